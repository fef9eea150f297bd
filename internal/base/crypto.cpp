#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kestry::base::crypto {

namespace {

// OpenSSL refuses a NULL buffer for some zero-length inputs (an HMAC key, a
// KDF secret); empty views are handed over as a pointer to this instead.
const uint8_t kEmpty[1] = {0};

const uint8_t* Ptr(ByteView b) { return b.empty() ? kEmpty : b.data(); }

// Algorithms are fetched once; explicit fetching avoids the per-call
// implicit lookup that EVP_sha256() and friends do in OpenSSL 3.
const EVP_MD* FetchedMd(const char* name) { return EVP_MD_fetch(nullptr, name, nullptr); }
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchedMd("SHA2-256");
  return md;
}
const EVP_MD* Sha512Md() {
  static const EVP_MD* md = FetchedMd("SHA2-512");
  return md;
}
EVP_MAC* HmacAlg() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
EVP_KDF* HkdfAlg() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_KDF* Pbkdf2Alg() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  return kdf;
}
const EVP_CIPHER* Aes256GcmCipher() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// Digests and MACs have no error result in this API: with a fetched
// algorithm they fail only when memory runs out. Returning a made-up value
// would be a silent wrong result, so the process stops instead.
[[noreturn]] void LibraryFailure() { std::abort(); }

template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N) {
    LibraryFailure();
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> Hmac(const char* digest, ByteView key, ByteView data) {
  std::array<uint8_t, N> out{};
  EVP_MAC_CTX* ctx = HmacAlg() ? EVP_MAC_CTX_new(HmacAlg()) : nullptr;
  if (ctx == nullptr) LibraryFailure();
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, Ptr(key), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == N;
  EVP_MAC_CTX_free(ctx);  // cleanses the key schedule
  if (!ok) LibraryFailure();
  return out;
}

// One HKDF run. `mode` is "EXTRACT_AND_EXPAND", "EXPAND_ONLY" or
// "EXTRACT_ONLY"; `key` is the IKM, or the PRK for expand-only.
Error Hkdf(const char* digest, const char* mode, ByteView key, ByteView salt, ByteView info,
           MutableByteView out) {
  if (out.empty()) return Error();
  EVP_KDF_CTX* ctx = HkdfAlg() ? EVP_KDF_CTX_new(HkdfAlg()) : nullptr;
  if (ctx == nullptr) return ErrCrypto;
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>(mode), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(Ptr(key)), key.size());
  // An absent salt is HashLen zero bytes (RFC 5869 section 2.2), which is
  // what OpenSSL uses when no salt is set.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    Wipe(out);
    return ErrCrypto;
  }
  return Error();
}

template <size_t N>
std::array<uint8_t, N> HkdfExtract(const char* digest, ByteView salt, ByteView ikm) {
  std::array<uint8_t, N> prk{};
  if (Hkdf(digest, "EXTRACT_ONLY", ikm, salt, {}, MutableByteView(prk))) LibraryFailure();
  return prk;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

Pkey PrivateKey(const char* type, ByteView raw) {
  return Pkey(EVP_PKEY_new_raw_private_key_ex(nullptr, type, nullptr, raw.data(), raw.size()));
}
Pkey PublicKey(const char* type, ByteView raw) {
  return Pkey(EVP_PKEY_new_raw_public_key_ex(nullptr, type, nullptr, raw.data(), raw.size()));
}

Result<Bytes> RawPublicKey(EVP_PKEY* key) {
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) return ErrCrypto;
  return pub;
}

// EVP_CipherUpdate takes int lengths; longer inputs go in chunks.
bool CipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  constexpr size_t kChunk = size_t{1} << 30;
  while (len > 0) {
    int part = static_cast<int>(len < kChunk ? len : kChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, part) != 1 || written != part) return false;
    if (out != nullptr) out += part;
    in += part;
    len -= static_cast<size_t>(part);
  }
  return true;
}

}  // namespace

Error RandomFill(MutableByteView out) {
  size_t done = 0;
  while (done < out.size()) {
    size_t part = out.size() - done;
    if (part > INT_MAX) part = INT_MAX;
    if (RAND_bytes(out.data() + done, static_cast<int>(part)) != 1) {
      Wipe(out);
      return ErrCrypto;
    }
    done += part;
  }
  return Error();
}

Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  KESTRY_RETURN_IF_ERROR(RandomFill(MutableByteView(b)));
  return b;
}

Digest32 Sha256(ByteView data) { return Digest<32>(Sha256Md(), data); }
Digest64 Sha512(ByteView data) { return Digest<64>(Sha512Md(), data); }

Digest32 HmacSha256(ByteView key, ByteView data) { return Hmac<32>("SHA2-256", key, data); }
Digest64 HmacSha512(ByteView key, ByteView data) { return Hmac<64>("SHA2-512", key, data); }

Error HkdfSha256(ByteView ikm, ByteView salt, ByteView info, MutableByteView out) {
  return Hkdf("SHA2-256", "EXTRACT_AND_EXPAND", ikm, salt, info, out);
}
Error HkdfSha512(ByteView ikm, ByteView salt, ByteView info, MutableByteView out) {
  return Hkdf("SHA2-512", "EXTRACT_AND_EXPAND", ikm, salt, info, out);
}
Error HkdfExpandSha256(ByteView prk, ByteView info, MutableByteView out) {
  return Hkdf("SHA2-256", "EXPAND_ONLY", prk, {}, info, out);
}
Error HkdfExpandSha512(ByteView prk, ByteView info, MutableByteView out) {
  return Hkdf("SHA2-512", "EXPAND_ONLY", prk, {}, info, out);
}
Digest32 HkdfExtractSha256(ByteView salt, ByteView ikm) {
  return HkdfExtract<32>("SHA2-256", salt, ikm);
}
Digest64 HkdfExtractSha512(ByteView salt, ByteView ikm) {
  return HkdfExtract<64>("SHA2-512", salt, ikm);
}

Error Pbkdf2Sha256(ByteView password, ByteView salt, uint32_t iterations, MutableByteView out) {
  if (iterations == 0 || out.empty()) return ErrCrypto;
  EVP_KDF_CTX* ctx = Pbkdf2Alg() ? EVP_KDF_CTX_new(Pbkdf2Alg()) : nullptr;
  if (ctx == nullptr) return ErrCrypto;
  uint64_t iter = iterations;
  // pkcs5=1: plain PKCS #5 semantics, without the SP 800-132 lower bounds
  // on salt, iteration count and output length.
  int pkcs5 = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA2-256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(Ptr(password)), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(Ptr(salt)),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_end()};
  int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) {
    Wipe(out);
    return ErrCrypto;
  }
  return Error();
}

// ---- AES-256-GCM ----

struct AesGcm::State {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~State() { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key schedule
};

AesGcm::AesGcm(std::unique_ptr<State> s) : state_(std::move(s)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kAesGcmKeySize) return ErrKeySize;
  auto state = std::make_unique<State>();
  state->ctx = EVP_CIPHER_CTX_new();
  if (state->ctx == nullptr || Aes256GcmCipher() == nullptr) return ErrCrypto;
  // The key schedule is computed once here; each frame only sets its nonce.
  // GCM uses the forward cipher in both directions, so one context serves
  // Seal and Open.
  if (EVP_CipherInit_ex(state->ctx, Aes256GcmCipher(), nullptr, key.data(), nullptr, 1) != 1) {
    return ErrCrypto;
  }
  return AesGcm(std::move(state));
}

Error AesGcm::Seal(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (!state_) return ErrCrypto;
  if (nonce.size() != kAesGcmNonceSize) return WithDetail(ErrCrypto, "nonce size");
  if (out.size() < plaintext.size() + kAesGcmTagSize) {
    return WithDetail(ErrCrypto, "output too small");
  }
  EVP_CIPHER_CTX* ctx = state_->ctx;
  int final_len = 0;
  bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
            CipherUpdate(ctx, nullptr, aad.data(), aad.size()) &&
            CipherUpdate(ctx, out.data(), plaintext.data(), plaintext.size()) &&
            EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAesGcmTagSize,
                                out.data() + plaintext.size()) == 1;
  if (!ok) {
    Wipe(out.first(plaintext.size() + kAesGcmTagSize));
    return ErrCrypto;
  }
  return Error();
}

Error AesGcm::Open(ByteView nonce, ByteView aad, ByteView sealed, MutableByteView out) {
  if (!state_) return ErrCrypto;
  if (nonce.size() != kAesGcmNonceSize) return WithDetail(ErrCrypto, "nonce size");
  if (sealed.size() < kAesGcmTagSize) return ErrAuthentication;
  const size_t n = sealed.size() - kAesGcmTagSize;
  if (out.size() < n) return WithDetail(ErrCrypto, "output too small");
  EVP_CIPHER_CTX* ctx = state_->ctx;
  // The tag is copied first: `out` may alias `sealed` (in-place open).
  uint8_t tag[kAesGcmTagSize];
  std::memcpy(tag, sealed.data() + n, kAesGcmTagSize);
  int final_len = 0;
  bool setup = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAesGcmTagSize, tag) == 1 &&
               CipherUpdate(ctx, nullptr, aad.data(), aad.size()) &&
               CipherUpdate(ctx, out.data(), sealed.data(), n);
  if (!setup) {
    Wipe(out.first(n));
    return ErrCrypto;
  }
  if (EVP_CipherFinal_ex(ctx, out.data() + n, &final_len) != 1) {
    Wipe(out.first(n));
    return ErrAuthentication;
  }
  return Error();
}

Result<Bytes> AesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  KESTRY_ASSIGN_OR_RETURN(AesGcm gcm, AesGcm::New(key));
  Bytes out(plaintext.size() + kAesGcmTagSize);
  KESTRY_RETURN_IF_ERROR(gcm.Seal(nonce, aad, plaintext, MutableByteView(out)));
  return out;
}

Result<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  KESTRY_ASSIGN_OR_RETURN(AesGcm gcm, AesGcm::New(key));
  if (sealed.size() < kAesGcmTagSize) return ErrAuthentication;
  Bytes out(sealed.size() - kAesGcmTagSize);
  Error err = gcm.Open(nonce, aad, sealed, MutableByteView(out));
  if (err) {
    Wipe(out);
    return err;
  }
  return out;
}

// ---- Ed25519 ----

Result<SecretBytes> Ed25519GenerateSeed() {
  SecretBytes seed(32);
  KESTRY_RETURN_IF_ERROR(RandomFill(seed.mutable_view()));
  return seed;
}

Result<Bytes> Ed25519PublicKey(ByteView seed) {
  if (seed.size() != 32) return ErrKeySize;
  Pkey key = PrivateKey("ED25519", seed);
  if (!key) return ErrCrypto;
  return RawPublicKey(key.get());
}

Result<Bytes> Ed25519Sign(ByteView seed, ByteView message) {
  if (seed.size() != 32) return ErrKeySize;
  Pkey key = PrivateKey("ED25519", seed);
  if (!key) return ErrCrypto;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return ErrCrypto;
  Bytes sig(64);
  size_t len = sig.size();
  // Pure Ed25519: no digest is named; the message is signed whole.
  bool ok =
      EVP_DigestSignInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
      EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  if (!ok) return ErrCrypto;
  return sig;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key = PublicKey("ED25519", public_key);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  bool ok =
      EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) ==
          1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---- X25519 ----

Result<Bytes> X25519PublicKey(ByteView private_key) {
  if (private_key.size() != 32) return ErrKeySize;
  Pkey key = PrivateKey("X25519", private_key);
  if (!key) return ErrCrypto;
  return RawPublicKey(key.get());
}

Result<SecretBytes> X25519(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32) return ErrKeySize;
  Pkey key = PrivateKey("X25519", private_key);
  Pkey peer = PublicKey("X25519", peer_public);
  if (!key || !peer) return ErrCrypto;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  if (ctx == nullptr) return ErrCrypto;
  SecretBytes shared(32);
  size_t len = shared.size();
  // OpenSSL refuses an all-zero result (a low-order peer point), which is
  // the check RFC 7748 section 6.1 recommends.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return ErrCrypto;
  return shared;
}

}  // namespace kestry::base::crypto
