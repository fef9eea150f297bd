/*
 * Wipes buffers through OpenSSL and compares byte strings in a time that does not depend on where
 * they differ.
 */
#include "internal/base/bytes.h"

#include <openssl/crypto.h>

namespace kestry::base {

void Wipe(MutableByteView b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

void Wipe(Bytes& b) {
  // Must precede clear(), which sets the size to 0 and would leave nothing to wipe.
  Wipe(MutableByteView(b));
  b.clear();
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestry::base
