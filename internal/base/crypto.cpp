#include "internal/base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// HMAC (RFC 2104) straight on a fetched digest. The generic MAC and KDF
// interfaces look their algorithms up by name and parse parameters on every
// call, which costs several times the few compression blocks a record key
// needs. The key is absorbed once into an inner and an outer state; each
// MAC copies those, so one key serves every block of an HKDF expansion.
// Both states and every pad are wiped when the key goes away.
class HmacKey {
 public:
  HmacKey() = default;
  HmacKey(const HmacKey&) = delete;
  HmacKey& operator=(const HmacKey&) = delete;
  ~HmacKey() {
    // EVP_MD_CTX_free cleanses the digest state it held.
    EVP_MD_CTX_free(inner_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(work_);
  }

  bool Init(const EVP_MD* md, ByteView key) {
    if (md == nullptr) return false;
    const size_t block = size_t(EVP_MD_get_block_size(md));
    size_ = size_t(EVP_MD_get_size(md));
    // A key may be set again on the same states (HKDF's extract, then its
    // expand), which saves their allocation.
    if (inner_ == nullptr) inner_ = EVP_MD_CTX_new();
    if (outer_ == nullptr) outer_ = EVP_MD_CTX_new();
    if (inner_ == nullptr || outer_ == nullptr || block > kMaxBlock || size_ > EVP_MAX_MD_SIZE) {
      return false;
    }
    uint8_t pad[kMaxBlock] = {};
    unsigned int len = 0;
    bool ok = true;
    // A key longer than a block is replaced by its digest.
    if (key.size() > block) {
      ok = EVP_DigestInit_ex(inner_, md, nullptr) == 1 &&
           EVP_DigestUpdate(inner_, key.data(), key.size()) == 1 &&
           EVP_DigestFinal_ex(inner_, pad, &len) == 1;
    } else if (!key.empty()) {
      std::memcpy(pad, key.data(), key.size());
    }
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36;
    ok = ok && EVP_DigestInit_ex(inner_, md, nullptr) == 1 &&
         EVP_DigestUpdate(inner_, pad, block) == 1;
    for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_, md, nullptr) == 1 &&
         EVP_DigestUpdate(outer_, pad, block) == 1;
    Wipe(MutableByteView(pad, sizeof pad));
    return ok;
  }

  size_t size() const { return size_; }

  // HMAC over the concatenation of `parts` into `out` (size() bytes). With
  // `last` the keyed states are used up instead of copied.
  bool Mac(std::initializer_list<ByteView> parts, uint8_t* out, bool last) {
    uint8_t inner[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* in = inner_;
    EVP_MD_CTX* outer = outer_;
    bool ok = true;
    if (!last) {
      if (work_ == nullptr) work_ = EVP_MD_CTX_new();
      ok = work_ != nullptr && EVP_MD_CTX_copy_ex(work_, inner_) == 1;
      in = work_;
    }
    for (ByteView p : parts) ok = ok && EVP_DigestUpdate(in, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(in, inner, &len) == 1 && len == size_;
    if (!last) {
      ok = ok && EVP_MD_CTX_copy_ex(work_, outer_) == 1;
      outer = work_;
    }
    ok = ok && EVP_DigestUpdate(outer, inner, size_) == 1 &&
         EVP_DigestFinal_ex(outer, out, &len) == 1 && len == size_;
    Wipe(MutableByteView(inner, sizeof inner));
    return ok;
  }

 private:
  static constexpr size_t kMaxBlock = 128;  // SHA-512's
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
  size_t size_ = 0;
};

template <size_t N>
std::array<uint8_t, N> Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  std::array<uint8_t, N> out{};
  HmacKey k;
  if (!k.Init(md, key) || k.size() != N || !k.Mac({data}, out.data(), true)) LibraryFailure();
  return out;
}

// HKDF-Extract: PRK = HMAC(salt, IKM). An absent salt is HashLen zero
// bytes (RFC 5869 section 2.2), which pads to the same block as no key.
bool HkdfExtractInto(HmacKey& k, const EVP_MD* md, ByteView salt, ByteView ikm, uint8_t* prk) {
  return k.Init(md, salt) && k.Mac({ikm}, prk, true);
}

// HKDF-Expand: T(i) = HMAC(PRK, T(i-1) || info || i), at most 255 blocks.
Error HkdfExpandInto(HmacKey& k, const EVP_MD* md, ByteView prk, ByteView info,
                     MutableByteView out) {
  if (out.empty()) return Error();
  bool ok = k.Init(md, prk);
  const size_t hash = k.size();
  if (!ok || hash == 0 || out.size() > 255 * hash) {
    Wipe(out);
    return ErrCrypto;
  }
  uint8_t t[EVP_MAX_MD_SIZE];
  size_t done = 0;
  for (uint8_t i = 1; ok && done < out.size(); ++i) {
    const bool last = out.size() - done <= hash;
    const ByteView previous = i == 1 ? ByteView() : ByteView(t, hash);
    ok = k.Mac({previous, info, ByteView(&i, 1)}, t, last);
    const size_t n = last ? out.size() - done : hash;
    if (ok) std::memcpy(out.data() + done, t, n);
    done += n;
  }
  Wipe(MutableByteView(t, sizeof t));
  if (!ok) {
    Wipe(out);
    return ErrCrypto;
  }
  return Error();
}

Error HkdfExpandInto(const EVP_MD* md, ByteView prk, ByteView info, MutableByteView out) {
  HmacKey k;
  return HkdfExpandInto(k, md, prk, info, out);
}

Error Hkdf(const EVP_MD* md, ByteView ikm, ByteView salt, ByteView info, MutableByteView out) {
  if (out.empty()) return Error();
  HmacKey k;
  uint8_t prk[EVP_MAX_MD_SIZE];
  Error err;
  if (md == nullptr || !HkdfExtractInto(k, md, salt, ikm, prk)) {
    Wipe(out);
    err = ErrCrypto;
  } else {
    err = HkdfExpandInto(k, md, ByteView(prk, size_t(EVP_MD_get_size(md))), info, out);
  }
  Wipe(MutableByteView(prk, sizeof prk));
  return err;
}

template <size_t N>
std::array<uint8_t, N> HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  std::array<uint8_t, N> prk{};
  HmacKey k;
  if (md == nullptr || size_t(EVP_MD_get_size(md)) != N ||
      !HkdfExtractInto(k, md, salt, ikm, prk.data())) {
    LibraryFailure();
  }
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

Digest32 HmacSha256(ByteView key, ByteView data) { return Hmac<32>(Sha256Md(), key, data); }
Digest64 HmacSha512(ByteView key, ByteView data) { return Hmac<64>(Sha512Md(), key, data); }

Error HkdfSha256(ByteView ikm, ByteView salt, ByteView info, MutableByteView out) {
  return Hkdf(Sha256Md(), ikm, salt, info, out);
}
Error HkdfSha512(ByteView ikm, ByteView salt, ByteView info, MutableByteView out) {
  return Hkdf(Sha512Md(), ikm, salt, info, out);
}
Error HkdfExpandSha256(ByteView prk, ByteView info, MutableByteView out) {
  return HkdfExpandInto(Sha256Md(), prk, info, out);
}
Error HkdfExpandSha512(ByteView prk, ByteView info, MutableByteView out) {
  return HkdfExpandInto(Sha512Md(), prk, info, out);
}
Digest32 HkdfExtractSha256(ByteView salt, ByteView ikm) {
  return HkdfExtract<32>(Sha256Md(), salt, ikm);
}
Digest64 HkdfExtractSha512(ByteView salt, ByteView ikm) {
  return HkdfExtract<64>(Sha512Md(), salt, ikm);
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
