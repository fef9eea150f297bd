// Thin wrappers over OpenSSL EVP in the shapes kestry's protocols use.
// Every function reports failure as an Error; none throws.
#ifndef KESTRY_INTERNAL_BASE_CRYPTO_H_
#define KESTRY_INTERNAL_BASE_CRYPTO_H_

#include <array>
#include <cstdint>
#include <memory>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::base::crypto {

inline const Error ErrCrypto = Error::New("CRYPTO_FAILED");
// AES-GCM open: the tag did not verify.
inline const Error ErrAuthentication = Error::New("CRYPTO_AUTHENTICATION_FAILED");
inline const Error ErrKeySize = Error::New("CRYPTO_KEY_SIZE_INVALID");

using Digest32 = std::array<uint8_t, 32>;
using Digest64 = std::array<uint8_t, 64>;

// Cryptographically secure random bytes (RAND_bytes).
Error RandomFill(MutableByteView out);
Result<Bytes> RandomBytes(size_t n);

Digest32 Sha256(ByteView data);
Digest64 Sha512(ByteView data);

Digest32 HmacSha256(ByteView key, ByteView data);
Digest64 HmacSha512(ByteView key, ByteView data);

// HKDF (RFC 5869). Extract+expand, expand only, and extract only.
Error HkdfSha256(ByteView ikm, ByteView salt, ByteView info, MutableByteView out);
Error HkdfSha512(ByteView ikm, ByteView salt, ByteView info, MutableByteView out);
Error HkdfExpandSha256(ByteView prk, ByteView info, MutableByteView out);
Error HkdfExpandSha512(ByteView prk, ByteView info, MutableByteView out);
Digest32 HkdfExtractSha256(ByteView salt, ByteView ikm);
Digest64 HkdfExtractSha512(ByteView salt, ByteView ikm);

Error Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, MutableByteView out);

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// AES-256-GCM with a 12-byte nonce and 16-byte tag appended to the
// ciphertext. One-shot forms:
Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

// A keyed AES-256-GCM context for many frames under one key. Not
// thread-safe; the key schedule is wiped on destruction.
class AesGcm {
 public:
  static Result<AesGcm> New(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // out must hold plaintext.size() + 16 bytes; writes ciphertext || tag.
  Error Seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out);
  // out must hold sealed.size() - 16 bytes. ErrAuthentication on a bad tag
  // (out is zeroed then).
  Error Open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out);

 private:
  struct State;
  explicit AesGcm(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Ed25519 (RFC 8032, pure). Private keys are the 32-byte seed.
Result<SecretBytes> Ed25519GenerateSeed();
Result<Bytes> Ed25519PublicKey(ByteView seed);
Result<Bytes> Ed25519Sign(ByteView seed, ByteView message);
// False for any malformed key or signature.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// X25519 (RFC 7748).
Result<Bytes> X25519PublicKey(ByteView private_key);
Result<SecretBytes> X25519(ByteView private_key, ByteView peer_public);

}  // namespace kestry::base::crypto

#endif  // KESTRY_INTERNAL_BASE_CRYPTO_H_
