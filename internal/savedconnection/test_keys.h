// Fixed identity keys for the tests and the benchmark of this unit.
#ifndef KESTRY_INTERNAL_SAVEDCONNECTION_TEST_KEYS_H_
#define KESTRY_INTERNAL_SAVEDCONNECTION_TEST_KEYS_H_

#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::savedconnection::test_keys {

inline constexpr std::string_view kProviderSeedHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline constexpr std::string_view kJoinerSeedHex =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

// The 64-byte identity key (seed || public key) of a hexadecimal seed.
inline base::SecretBytes IdentityKey(std::string_view seedHex) {
  base::Bytes key = base::HexDecode(seedHex).value();
  base::Bytes pub = base::crypto::Ed25519PublicKey(key).value();
  key.insert(key.end(), pub.begin(), pub.end());
  return base::SecretBytes(std::move(key));
}

}  // namespace kestry::savedconnection::test_keys

#endif  // KESTRY_INTERNAL_SAVEDCONNECTION_TEST_KEYS_H_
