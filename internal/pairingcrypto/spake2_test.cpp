/*
 * Runs the SPAKE2 exchange end to end, first with fixed scalars through `start`, where each output
 * has a known answer, then with random ones through `Start`, where only agreement or failure can
 * be checked. In a two-sided run the public messages cross into `Finish`, then the confirmations
 * cross into `Verify`, which alone reveals whether password, identities and AAD matched. Since
 * `Finish` ends a participant and `Verify` ends a result, outgoing values are copied before either
 * call. Table-driven cases cover the length and range limits, and the last tests check that a
 * failed step also uses up its object.
 */
#include "internal/pairingcrypto/spake2.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"

namespace kestry::pairingcrypto {
namespace {

// A malformed literal is reported without stopping the test and becomes empty bytes. EXPECT is
// needed here because gtest's ASSERT macros only work in functions returning void.
Bytes Hex(std::string_view h) {
  auto r = base::HexDecode(h);
  EXPECT_TRUE(r.ok()) << h;
  return r.ok() ? *r : Bytes();
}
std::string ToHex(ByteView b) { return base::HexEncode(b); }

// AAD has an upper limit but no lower one, so the empty default is valid; an identity has to hold
// at least one byte.
Context Ctx(std::string a, std::string b, std::string aad = "") {
  return Context{base::ToBytes(a), base::ToBytes(b), base::ToBytes(aad)};
}

// RFC 9382, appendix B: SPAKE2(A='server', B='client') on P-256.
constexpr std::string_view kW = "2ee57912099d31560b3a44b1184b9b4866e904c49d12ac5042c97dca461b1a5f";
// kX and kPA belong to role A, kY and kPB to role B. Swapping the scalars would change both public
// messages, since the roles mask with different points.
constexpr std::string_view kX = "43dd0fd7215bdcb482879fca3220c6a968e66d70b1356cac18bb26c84a78d729";
constexpr std::string_view kPA =
    "04a56fa807caaa53a4d28dbb9853b9815c61a411118a6fe516a8798434751470f9010153ac33d0d5f2047ffdb1a3e4"
    "2c9b4e6be662766e1eeb4116988ede5f912c";
constexpr std::string_view kY = "dcb60106f276b02606d8ef0a328c02e4b629f84f89786af5befb0bc75b6e66be";
constexpr std::string_view kPB =
    "0406557e482bd03097ad0cbaa5df82115460d951e3451962f1eaf4367a420676d09857ccbc522686c83d1852abfa8e"
    "d6e4a1155cf8f1543ceca528afb591a1e0b7";
constexpr std::string_view kKe = "0e0672dc86f8e45565d338b0540abe69";
// This is what A sends and B verifies; kConfB goes the other way.
constexpr std::string_view kConfA =
    "58ad4aa88e0b60d5061eb6b5dd93e80d9c4f00d127c65b3b35b1b5281fee38f0";
constexpr std::string_view kConfB =
    "d3e2e547f1ae04f2dbdbf0fc4b79f8ecff2dff314b5d32fe9fcef2fb26dc459b";

// Checks the stages in order (public messages, confirmations, key), so the first mismatch shows
// how far the computation was right.
TEST(Spake2, Rfc9382P256Vector) {
  Context ctx = Ctx("server", "client");
  auto a = start(RoleA, Hex(kW), Hex(kX), ctx);
  auto b = start(RoleB, Hex(kW), Hex(kY), ctx);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok()) << b.error().text();
  // Both messages are copied before either `Finish`, after which `PublicMessage` would return
  // empty bytes.
  Bytes pa = (*a)->PublicMessage(), pb = (*b)->PublicMessage();
  EXPECT_EQ(ToHex(pa), kPA);
  EXPECT_EQ(ToHex(pb), kPB);

  auto ra = (*a)->Finish(pb);
  auto rb = (*b)->Finish(pa);
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  EXPECT_EQ(ToHex((*ra)->Confirmation()), kConfA);
  EXPECT_EQ(ToHex((*rb)->Confirmation()), kConfB);
  // The peer confirmations come from the vector, not from the other result, so each side is
  // checked independently of its partner.
  auto ka = (*ra)->Verify(Hex(kConfB));
  auto kb = (*rb)->Verify(Hex(kConfA));
  ASSERT_TRUE(ka.ok()) << ka.error().text();
  ASSERT_TRUE(kb.ok()) << kb.error().text();
  EXPECT_EQ(ToHex(ka->view()), kKe);
  EXPECT_EQ(ToHex(kb->view()), kKe);
}

// The PBKDF2 output behind this scalar was cross-checked with
//   openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt 'pass:correct horse'
//     -kdfopt hexsalt:9da10dd29a0ae729cc8c30258477177b94433cd442ebc01592a3648ef5216171
//     -kdfopt iter:120000 PBKDF2
// where the salt is SHA-256 of the salt prefix, the 8-byte little-endian
// length 16 and the bytes 00..0f. It prints 5D6987ED...62DEFEEE, which
// reduces as (v mod (n-1)) + 1 to the scalar below.
TEST(Spake2, DerivePasswordScalarKnownAnswer) {
  // Sixteen bytes, 00 to 0f, which is also the shortest salt accepted.
  Bytes salt;
  for (int i = 0; i < 16; ++i) salt.push_back(uint8_t(i));
  auto s = DerivePasswordScalar(base::AsBytes("correct horse"), salt);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(ToHex(s->view()), "b32d253db196fe3fefaa79bfab80c2ab330358ea9b5876e0521dea77fe8a6daf");
}

// Each refused case sits one step outside a single bound while the other length is valid: password
// 0 and 4097, salt 15 and 4097. The two accepted cases take both minimums and both maximums.
TEST(Spake2, DerivePasswordScalarLengths) {
  struct Case {
    size_t password, salt;
    bool ok;
  } cases[] = {{0, 16, false},   {4097, 16, false}, {1, 15, false},
               {1, 4097, false}, {1, 16, true},     {4096, 4096, true}};
  for (const Case& c : cases) {
    auto s = DerivePasswordScalar(Bytes(c.password, 'p'), Bytes(c.salt, 's'));
    EXPECT_EQ(s.ok(), c.ok) << c.password << "/" << c.salt;
    if (c.ok) {
      EXPECT_EQ(s->size(), 32u);
    } else {
      EXPECT_TRUE(base::Is(s.error(), ErrPasswordOrSaltLength));
    }
  }
}

TEST(Spake2, StartRefusesBadArguments) {
  const Bytes w = Hex(kW), x = Hex(kX);
  // The order of the P-256 group. Scalars run from 1 to n-1, and n itself must be refused, not
  // reduced to zero.
  const Bytes n = Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes n_minus_1 = n;
  // The last byte goes from 0x51 to 0x50, so no borrow is needed.
  n_minus_1.back() -= 1;
  struct Case {
    const char* name;
    Role role;
    Bytes w, x;
    Context ctx;
    Error want;
  } cases[] = {
      {"role 67", 67, w, x, Ctx("a", "b"), ErrRole},
      {"zero w", RoleA, Bytes(32, 0), x, Ctx("a", "b"), ErrScalar},
      {"w = n", RoleA, n, x, Ctx("a", "b"), ErrScalar},
      {"short w", RoleA, Bytes(31, 1), x, Ctx("a", "b"), ErrScalar},
      {"x = n", RoleB, w, n, Ctx("a", "b"), ErrScalar},
      {"empty identity A", RoleA, w, x, Ctx("", "b"), ErrContext},
      {"empty identity B", RoleA, w, x, Ctx("a", ""), ErrContext},
      {"identity of 1025", RoleA, w, x, Ctx(std::string(1025, 'i'), "b"), ErrContext},
      {"AAD of 8177", RoleA, w, x, Ctx("a", "b", std::string(8177, 'd')), ErrContext},
      {"w = n - 1", RoleB, n_minus_1, x, Ctx("a", "b", std::string(8176, 'd')), Error()},
  };
  // Each refused case spoils one argument only, so the expected error can have just one cause. The
  // last case is accepted at two limits at once: the largest scalar and an AAD of 8176 bytes.
  for (const Case& c : cases) {
    auto p = start(c.role, c.w, c.x, c.ctx);
    // A default `Error` tests false and here means that success is expected.
    if (!c.want) {
      EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().text();
    } else {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_TRUE(base::Is(p.error(), c.want)) << c.name << ": " << p.error().text();
    }
  }
}

TEST(Spake2, ValidatePublicMessage) {
  Bytes off_curve = Hex(kPA);
  // Changes the lowest bit of y and leaves tag and length intact, so the message passes the
  // encoding check and fails on the curve equation.
  off_curve[64] ^= 1;
  Bytes compressed = Hex("02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f");
  Bytes wrong_tag = Hex(kPA);
  wrong_tag[0] = 0x05;
  // The function returns an `Error`, so false means the message was accepted.
  EXPECT_FALSE(ValidatePublicMessage(Hex(kPA)));
  EXPECT_TRUE(base::Is(ValidatePublicMessage(compressed), ErrPublicMessageEncoding));
  EXPECT_TRUE(base::Is(ValidatePublicMessage(wrong_tag), ErrPublicMessageEncoding));
  EXPECT_TRUE(base::Is(ValidatePublicMessage({}), ErrPublicMessageEncoding));
  EXPECT_TRUE(base::Is(ValidatePublicMessage(off_curve), ErrPublicMessage));
  // The point (0, 0) with a correct tag. It is off the curve because the constant term of the
  // P-256 equation is not zero.
  Bytes zero(65, 0);
  zero[0] = 4;
  EXPECT_TRUE(base::Is(ValidatePublicMessage(zero), ErrPublicMessage));
}

struct Pair {
  std::unique_ptr<Result> a, b;
};

// Takes a scalar and context for each side so that they can differ. Both `Finish` calls must
// succeed even then: a mismatch changes the derived values, not the validity of the points.
Pair RunBoth(const Bytes& wa, const Bytes& wb, const Context& ca, const Context& cb) {
  auto a = Start(RoleA, wa, ca);
  auto b = Start(RoleB, wb, cb);
  EXPECT_TRUE(a.ok() && b.ok());
  Bytes pa = (*a)->PublicMessage(), pb = (*b)->PublicMessage();
  auto ra = (*a)->Finish(pb);
  auto rb = (*b)->Finish(pa);
  EXPECT_TRUE(ra.ok() && rb.ok());
  return Pair{std::move(*ra), std::move(*rb)};
}

TEST(Spake2, SameInputsAgreeAndAnyDifferenceFailsBoth) {
  const Bytes w = Hex(kW);
  Bytes w2 = w;
  // The last byte goes from 0x5f to 0x5e, still a valid scalar, so `Start` accepts it and the
  // difference surfaces only in `Verify`.
  w2[31] ^= 1;
  const Context base_ctx = Ctx("joiner", "creator", "round");
  struct Case {
    const char* name;
    Bytes wb;
    Context cb;
    bool agree;
  } cases[] = {
      {"same", w, base_ctx, true},
      {"other password", w2, base_ctx, false},
      {"other identity A", w, Ctx("joiner2", "creator", "round"), false},
      {"other identity B", w, Ctx("joiner", "creator2", "round"), false},
      {"other AAD", w, Ctx("joiner", "creator", "round2"), false},
  };
  for (Case& c : cases) {
    Pair p = RunBoth(w, c.wb, base_ctx, c.cb);
    // Copied before either `Verify`, which empties the confirmation of its own result.
    Bytes ca = p.a->Confirmation(), cb = p.b->Confirmation();
    auto ka = p.a->Verify(cb);
    auto kb = p.b->Verify(ca);
    EXPECT_EQ(ka.ok(), c.agree) << c.name;
    EXPECT_EQ(kb.ok(), c.agree) << c.name;
    if (c.agree && ka.ok() && kb.ok()) {
      EXPECT_EQ(ka->size(), 16u);
      EXPECT_EQ(ToHex(ka->view()), ToHex(kb->view()));
    } else {
      EXPECT_TRUE(base::Is(ka.error(), ErrConfirmation)) << c.name;
      EXPECT_TRUE(base::Is(kb.error(), ErrConfirmation)) << c.name;
    }
  }
}

TEST(Spake2, ReflectionEndsTheParticipant) {
  auto a = Start(RoleA, Hex(kW), Ctx("a", "b"));
  ASSERT_TRUE(a.ok());
  Bytes own = (*a)->PublicMessage();
  auto r = (*a)->Finish(own);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrReflection));
  EXPECT_TRUE((*a)->PublicMessage().empty());
  // A valid message from role B no longer helps, because the refused reflection has already ended
  // the participant.
  auto again = (*a)->Finish(Hex(kPB));
  EXPECT_TRUE(base::Is(again.error(), ErrParticipantEnded));
}

TEST(Spake2, InvalidPeerEndsTheParticipant) {
  auto a = Start(RoleA, Hex(kW), Ctx("a", "b"));
  ASSERT_TRUE(a.ok());
  Bytes bad = Hex(kPB);
  // Byte 10 lies in the x coordinate (bytes 1 to 32), so the shape stays right and the error is
  // ErrPublicMessage, not ErrPublicMessageEncoding.
  bad[10] ^= 0x40;
  EXPECT_TRUE(base::Is((*a)->Finish(bad).error(), ErrPublicMessage));
  EXPECT_TRUE(base::Is((*a)->Finish(Hex(kPB)).error(), ErrParticipantEnded));
}

TEST(Spake2, ResultIsSingleUse) {
  const Context ctx = Ctx("a", "b");
  struct Case {
    const char* name;
    bool truncate, flip;
  } cases[] = {{"31 bytes", true, false}, {"one bit", false, true}};
  for (const Case& c : cases) {
    Pair p = RunBoth(Hex(kW), Hex(kW), ctx, ctx);
    Bytes cb = p.b->Confirmation();
    // A wrong length gives the same error as a wrong value and uses up the result in the same way.
    if (c.truncate) cb.pop_back();
    if (c.flip) cb[5] ^= 0x01;
    EXPECT_TRUE(base::Is(p.a->Verify(cb).error(), ErrConfirmation)) << c.name;
    EXPECT_TRUE(p.a->Confirmation().empty()) << c.name;
    // A second guess against the same run is impossible, even the right one.
    EXPECT_TRUE(base::Is(p.a->Verify(p.b->Confirmation()).error(), ErrResultEnded)) << c.name;
  }
  // Success must end the result too, so a repeated `Verify` with the right confirmation yields no
  // second key.
  Pair p = RunBoth(Hex(kW), Hex(kW), ctx, ctx);
  ASSERT_TRUE(p.a->Verify(p.b->Confirmation()).ok());
  EXPECT_TRUE(p.a->Confirmation().empty());
  EXPECT_TRUE(base::Is(p.a->Verify(p.b->Confirmation()).error(), ErrResultEnded));
  // `b` has never verified anything, so the first `Destroy` is what ends it; the second shows that
  // repeating it is harmless.
  p.b->Destroy();
  p.b->Destroy();
  EXPECT_TRUE(p.b->Confirmation().empty());
}

}  // namespace
}  // namespace kestry::pairingcrypto
