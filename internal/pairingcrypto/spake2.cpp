/*
 * Runs the SPAKE2 password-authenticated key exchange on P-256 with OpenSSL. DerivePasswordScalar
 * turns a password into the shared scalar w, Start draws a private scalar and start builds a
 * Participant whose public message goes to the peer. Finish takes the peer's message, derives the
 * session key and confirmation codes into a Result, and Verify releases the key only when the
 * peer's code matches. Participant and Result each guard their state with a mutex and work once:
 * Finish and Verify wipe the object whatever the outcome.
 */
#include "internal/pairingcrypto/spake2.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/pairingcrypto/labels.h"

namespace kestry::pairingcrypto {
namespace {

namespace crypto = base::crypto;

// The RFC 9382 mask points for P-256, compressed SEC1.
constexpr std::string_view kPointM =
    "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
constexpr std::string_view kPointN =
    "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// Room set aside for the transcript, so that secrets appended to it do not leave copies behind in
// blocks freed by a growing vector while the contents fit.
constexpr size_t kTranscriptReserve = 2300;

struct GroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointDeleter {
  // The clearing variants overwrite the memory before it is released, since points and numbers
  // here can depend on the password or private scalar.
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupDeleter>;
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;

// The curve description is immutable once built, so one copy serves every
// thread; it carries no per-run state.
const EC_GROUP* Group() {
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

PointPtr NewPoint() { return PointPtr(EC_POINT_new(Group())); }

BnPtr SecretBn() { return BnPtr(BN_secure_new()); }

Error CryptoFailure(std::string_view what) { return base::WithDetail(crypto::ErrCrypto, what); }

// Decodes M (role A) or N (role B); done on every use.
PointPtr MaskPoint(Role role, BN_CTX* ctx) {
  // The leading 02 or 03 byte of each constant gives the parity of y, and OpenSSL computes y from
  // x while decoding. A null result stands for any failure, and the callers turn it into a crypto
  // error.
  auto hex = base::HexDecode(role == RoleA ? kPointM : kPointN);
  if (!hex.ok()) return nullptr;
  PointPtr p = NewPoint();
  if (!p || EC_POINT_oct2point(Group(), p.get(), hex->data(), hex->size(), ctx) != 1) {
    return nullptr;
  }
  return p;
}

BnPtr ScalarFromBytes(ByteView b) {
  BnPtr bn = SecretBn();
  if (!bn || BN_bin2bn(b.data(), int(b.size()), bn.get()) == nullptr) return nullptr;
  return bn;
}

bool validScalar(ByteView s) {
  if (s.size() != kScalarSize) return false;
  BnPtr bn = ScalarFromBytes(s);
  if (!bn) return false;
  // Accepts 1 to n - 1, where n is the group order: zero would remove the term it multiplies, and
  // a value of n or more would be a second spelling of a smaller scalar.
  return !BN_is_zero(bn.get()) && BN_cmp(bn.get(), EC_GROUP_get0_order(Group())) < 0;
}

Bytes EncodePoint(const EC_POINT* p, BN_CTX* ctx) {
  Bytes out(kPublicMessageSize);
  size_t n =
      EC_POINT_point2oct(Group(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx);
  // The point at infinity encodes as a single byte, so it gives an empty result here just as an
  // encoder failure does.
  if (n != kPublicMessageSize) return {};
  return out;
}

// Length as 8 bytes little-endian, then the bytes.
void prefix(Bytes& out, ByteView b) {
  // The length keeps neighbouring fields apart: "ab","c" and "a","bc" would otherwise give the
  // same bytes. A 65-byte field starts with 41 and seven zero bytes.
  uint64_t n = b.size();
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), b.begin(), b.end());
}

// Parses a message already known to be 65 bytes starting with 0x04.
Error DecodePublic(ByteView message, EC_POINT* out, BN_CTX* ctx) {
  // P-256 has cofactor 1, so a point that is on the curve and not infinity is already in the right
  // group and needs no further subgroup check.
  if (EC_POINT_oct2point(Group(), out, message.data(), message.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(Group(), out) || EC_POINT_is_on_curve(Group(), out, ctx) != 1) {
    return ErrPublicMessage;
  }
  return Error();
}

}  // namespace

// Both ends must pass the same password and salt to reach the same scalar. The caller's salt is
// hashed behind a fixed label and its length, which ties the PBKDF2 salt to this use.
base::Result<SecretBytes> DerivePasswordScalar(ByteView password, ByteView salt) {
  if (password.empty() || password.size() > 4096 || salt.size() < 16 || salt.size() > 4096) {
    return ErrPasswordOrSaltLength;
  }
  Bytes salt_input;
  salt_input.reserve(kPbkdf2SaltPrefix.size() + 8 + salt.size());
  salt_input.insert(salt_input.end(), kPbkdf2SaltPrefix.begin(), kPbkdf2SaltPrefix.end());
  prefix(salt_input, salt);
  crypto::Digest32 pbkdf2_salt = crypto::Sha256(salt_input);
  base::Wipe(salt_input);

  uint8_t wide[48];
  Error err = crypto::Pbkdf2Sha256(password, pbkdf2_salt, PasswordIterations, wide);
  base::Wipe(pbkdf2_salt);
  if (err) {
    // wide is a plain array that nothing clears on its own, so it is wiped on the error path here
    // and again once its value has been loaded.
    base::Wipe(base::MutableByteView(wide));
    return err;
  }

  // (v mod (n - 1)) + 1: 48 bytes keep the bias below 2^-128.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr v = ScalarFromBytes(base::ByteView(wide, sizeof(wide)));
  base::Wipe(base::MutableByteView(wide));
  BnPtr n_minus_1(BN_dup(EC_GROUP_get0_order(Group())));
  SecretBytes out(kScalarSize);
  // Null checks come first, so the arithmetic runs only on valid objects. The result lies in 1 to
  // n - 1: with n = 7, v mod 6 gives 0 to 5 and adding one gives 1 to 6.
  if (!ctx || !v || !n_minus_1 || !BN_sub_word(n_minus_1.get(), 1) ||
      !BN_nnmod(v.get(), v.get(), n_minus_1.get(), ctx.get()) || !BN_add_word(v.get(), 1) ||
      BN_bn2binpad(v.get(), out.data(), int(out.size())) != int(kScalarSize)) {
    if (v) BN_zero(v.get());
    return CryptoFailure("password scalar");
  }
  BN_zero(v.get());
  return out;
}

Error ValidatePublicMessage(ByteView message) {
  // Only the uncompressed form is taken. Wrong length or first byte has its own error, separate
  // from bytes that are well formed but are not a usable point.
  if (message.size() != kPublicMessageSize || message[0] != 0x04) return ErrPublicMessageEncoding;
  BnCtxPtr ctx(BN_CTX_new());
  PointPtr p = NewPoint();
  if (!ctx || !p) return CryptoFailure("point");
  return DecodePublic(message, p.get(), ctx.get());
}

// Draws the private scalar and leaves every check of role, w and context to start, which takes the
// scalar from its caller and so gives a repeatable message for fixed inputs.
base::Result<std::unique_ptr<Participant>> Start(Role role, ByteView w, const Context& context) {
  SecretBytes x(kScalarSize);
  {
    BnPtr bn = SecretBn();
    if (!bn) return CryptoFailure("scalar");
    // Uniform in 1..n-1, as a P-256 private key is drawn.
    do {
      if (BN_priv_rand_range_ex(bn.get(), EC_GROUP_get0_order(Group()), 0, nullptr) != 1) {
        return base::WithDetail(crypto::ErrCrypto, "random source");
      }
    } while (BN_is_zero(bn.get()));
    if (BN_bn2binpad(bn.get(), x.data(), int(x.size())) != int(kScalarSize)) {
      return CryptoFailure("scalar");
    }
  }
  return start(role, w, x.view(), context);  // x is wiped when it leaves scope
}

base::Result<std::unique_ptr<Participant>> start(Role role, ByteView w, ByteView x,
                                                 const Context& context) {
  if (role != RoleA && role != RoleB) return ErrRole;
  // Both scalars are checked before any curve arithmetic; start can be called directly, so x is
  // not assumed to come from Start.
  if (!validScalar(w) || !validScalar(x)) return ErrScalar;
  if (context.IdentityA.empty() || context.IdentityA.size() > kMaxIdentitySize ||
      context.IdentityB.empty() || context.IdentityB.size() > kMaxIdentitySize ||
      context.AAD.size() > kMaxAADSize) {
    return ErrContext;
  }
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr wb = ScalarFromBytes(w), xb = ScalarFromBytes(x);
  PointPtr mask = ctx ? MaskPoint(role, ctx.get()) : nullptr;
  PointPtr t = NewPoint();
  if (!ctx || !wb || !xb || !mask || !t) return CryptoFailure("start");
  // T = x*G + w*(M or N) in one call.
  if (EC_POINT_mul(Group(), t.get(), xb.get(), mask.get(), wb.get(), ctx.get()) != 1) {
    return CryptoFailure("start");
  }
  // x*G and w times the mask can cancel out. That point has no 65-byte encoding, so it gets its
  // own error.
  if (EC_POINT_is_at_infinity(Group(), t.get())) return ErrPublicPoint;
  Bytes pub = EncodePoint(t.get(), ctx.get());
  if (pub.empty()) return CryptoFailure("start");

  // Created only after every step that can fail here, so a caller never receives a half-built
  // participant.
  std::unique_ptr<Participant> p(new Participant());
  p->role_ = role;
  p->w_ = SecretBytes(w);
  p->private_ = SecretBytes(x);
  p->public_ = std::move(pub);
  p->identity_a_ = context.IdentityA;
  p->identity_b_ = context.IdentityB;
  p->aad_ = context.AAD;
  return p;
}

Participant::~Participant() { Destroy(); }

Bytes Participant::PublicMessage() const {
  base::MutexLock lock(mu_);
  // Gives an empty message once the participant has ended, so it must be fetched before Finish.
  if (closed_) return {};
  return public_;
}

void Participant::Destroy() {
  base::MutexLock lock(mu_);
  destroyLocked();
}

// The caller must hold mu_. It runs from Destroy and at the end of Finish, and running it again is
// harmless.
void Participant::destroyLocked() {
  closed_ = true;
  w_.Wipe();
  private_.Wipe();
  base::Wipe(public_);
  base::Wipe(identity_a_);
  base::Wipe(identity_b_);
  base::Wipe(aad_);
}

base::Result<std::unique_ptr<Result>> Participant::Finish(ByteView peer) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrParticipantEnded;
  // Ends the participant on every return below, including a malformed peer message, so one private
  // scalar is never used against two peer messages. It is declared after the lock and therefore
  // runs while the mutex is still held.
  struct EndOnExit {
    Participant* p;
    ~EndOnExit() { p->destroyLocked(); }
  } end_on_exit{this};

  if (peer.size() != kPublicMessageSize || peer[0] != 0x04) return ErrPublicMessageEncoding;
  // A peer that merely sends our own message back is refused before it enters the calculation.
  if (base::ConstantTimeEqual(peer, public_)) return ErrReflection;

  BnCtxPtr ctx(BN_CTX_secure_new());
  PointPtr peer_point = NewPoint(), unmasked = NewPoint(), shared = NewPoint();
  if (!ctx || !peer_point || !unmasked || !shared) return CryptoFailure("finish");
  KESTRY_RETURN_IF_ERROR(DecodePublic(peer, peer_point.get(), ctx.get()));

  // Y' = peer - w * (the other side's mask).
  BnPtr wb = ScalarFromBytes(w_.view()), xb = ScalarFromBytes(private_.view());
  // Role A masks with M and role B with N, so each side has to remove the mask it did not use
  // itself.
  PointPtr other_mask = MaskPoint(role_ == RoleA ? RoleB : RoleA, ctx.get());
  // Computes w*N, negates it and adds the peer's message. For role A the peer sent y*G + w*N,
  // which leaves y*G, and multiplying by x gives xy*G. Role B reaches the same point only if its w
  // is the same.
  if (!wb || !xb || !other_mask ||
      EC_POINT_mul(Group(), unmasked.get(), nullptr, other_mask.get(), wb.get(), ctx.get()) != 1 ||
      EC_POINT_invert(Group(), unmasked.get(), ctx.get()) != 1 ||
      EC_POINT_add(Group(), unmasked.get(), peer_point.get(), unmasked.get(), ctx.get()) != 1) {
    return CryptoFailure("finish");
  }
  // Infinity times any scalar is infinity again, which would make the shared point independent of
  // the private scalar.
  if (EC_POINT_is_at_infinity(Group(), unmasked.get())) return ErrUnmaskedPoint;
  if (EC_POINT_mul(Group(), shared.get(), nullptr, unmasked.get(), xb.get(), ctx.get()) != 1) {
    return CryptoFailure("finish");
  }
  if (EC_POINT_is_at_infinity(Group(), shared.get())) return ErrSharedPoint;
  SecretBytes k(EncodePoint(shared.get(), ctx.get()));
  if (k.empty()) return CryptoFailure("finish");

  SecretBytes tt;
  {
    Bytes buf;
    buf.reserve(kTranscriptReserve);
    prefix(buf, identity_a_);
    prefix(buf, identity_b_);
    // A's message always comes before B's, whichever side is running; otherwise the two ends would
    // hash different transcripts.
    if (role_ == RoleA) {
      prefix(buf, public_);
      prefix(buf, peer);
    } else {
      prefix(buf, peer);
      prefix(buf, public_);
    }
    prefix(buf, k.view());
    prefix(buf, w_.view());
    tt = SecretBytes(std::move(buf));
  }
  crypto::Digest32 hash = crypto::Sha256(tt.view());
  uint8_t kc[32];
  Bytes info;
  constexpr std::string_view kInfo = "ConfirmationKeys";
  info.insert(info.end(), kInfo.begin(), kInfo.end());
  info.insert(info.end(), aad_.begin(), aad_.end());
  // The 32-byte hash is split: bytes 0 to 15 become the session key and 16 to 31 feed HKDF. The
  // caller's additional data enters only through info, so a difference in it shows up as failing
  // confirmation and not as a different key.
  Error err = crypto::HkdfSha256(base::ByteView(hash).subspan(16, 16), {}, info, kc);
  if (err) {
    base::Wipe(hash);
    base::Wipe(base::MutableByteView(kc));
    return err;
  }
  // The first 16 bytes of kc key A's code and the last 16 key B's, so the two codes differ and one
  // cannot be returned as the other.
  crypto::Digest32 ca = crypto::HmacSha256(base::ByteView(kc, 16), tt.view());
  crypto::Digest32 cb = crypto::HmacSha256(base::ByteView(kc + 16, 16), tt.view());

  std::unique_ptr<Result> r(new Result());
  r->key_ = SecretBytes(base::ByteView(hash).subspan(0, 16));
  // Each side sends the code of its own role and expects the other: A sends ca and waits for cb, B
  // the reverse.
  r->local_ = SecretBytes(role_ == RoleA ? base::ByteView(ca) : base::ByteView(cb));
  r->peer_ = SecretBytes(role_ == RoleA ? base::ByteView(cb) : base::ByteView(ca));
  base::Wipe(hash);
  base::Wipe(base::MutableByteView(kc));
  base::Wipe(ca);
  base::Wipe(cb);
  return r;
}

Result::~Result() { Destroy(); }

Bytes Result::Confirmation() const {
  base::MutexLock lock(mu_);
  // Empty once Verify or Destroy has run, so the local code must be read before the peer's is
  // verified.
  if (closed_) return {};
  return Bytes(local_.view().begin(), local_.view().end());
}

base::Result<SecretBytes> Result::Verify(ByteView confirmation) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrResultEnded;
  // The comparison and the copy of the key both have to come before destroyLocked, which wipes the
  // values they read. The length is tested first, and the codes are then compared in constant
  // time.
  bool match =
      confirmation.size() == peer_.size() && base::ConstantTimeEqual(confirmation, peer_.view());
  SecretBytes key = key_.Clone();
  destroyLocked();
  // A mismatch has already ended the result, so a second attempt gets ErrResultEnded and a peer
  // has one guess per exchange.
  if (!match) return ErrConfirmation;
  return key;
}

void Result::Destroy() {
  base::MutexLock lock(mu_);
  destroyLocked();
}

// The caller must hold mu_. Setting closed_ is what makes Confirmation and Verify refuse the wiped
// values afterwards.
void Result::destroyLocked() {
  closed_ = true;
  key_.Wipe();
  local_.Wipe();
  peer_.Wipe();
}

}  // namespace kestry::pairingcrypto
