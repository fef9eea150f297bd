/*
 * Checks the admission records against bytes assembled by hand, so that encoder and decoder are
 * not merely tested against each other. Small helpers build single CBOR items, and the decode
 * tests replace one item of a good record, then compare the resulting error text. Two further
 * tables move one context value or clock reading at a time around the limits. The good payload and
 * preimage are shared by these tests, and their fill bytes and times are tied to the numbers in
 * the tables, so changing one means changing the expectations too.
 */
#include "internal/protocol/nativeadmission/nativeadmission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::nativeadmission {
namespace {

using base::Bytes;

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// Each byte field has its own fill value, so swapping the two 32-byte fields would break the
// equality checks. The lifetime of 1000 to 1120 is exactly the 120 s maximum, which lets a table
// cross the limit by adding one second.
CredentialPayload GoodPayload() {
  return CredentialPayload{Fill(32, 1), RoleJoiner, Fill(32, 2), Fill(16, 3), 1000, 1120, 1};
}

// Dated 1010 to fall inside GoodPayload's lifetime. ProofContextTest repeats the fill values 4 and
// 6 as its expected credential and path digests.
ProofPreimage GoodPreimage() {
  return ProofPreimage{Fill(32, 4), Fill(32, 5), MethodGET, Fill(32, 6), Fill(16, 7), 1010};
}

// Hand-built items so tests can write what the encoder refuses to.
Bytes Head(uint8_t major, uint32_t v) {
  Bytes out;
  cbor::AppendHead(out, major, v);
  return out;
}
// AppendHead picks the head for the value, so longer heads have to be written as raw bytes in the
// tables.
Bytes U(uint32_t v) { return Head(cbor::MajorUnsigned, v); }
Bytes B(const Bytes& b) {
  Bytes out = Head(cbor::MajorBytes, uint32_t(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Items are joined as they are, with no check on their content. Without `count` the head states
// the real number of items; a given `count` is written instead, even if it disagrees.
Bytes Arr(const std::vector<Bytes>& items, size_t count = SIZE_MAX) {
  Bytes out = Head(cbor::MajorArray, uint32_t(count == SIZE_MAX ? items.size() : count));
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// The tag and version are literal numbers here, so a changed constant in the header shows up as a
// failing test. Positions matter: the tables replace items by index, 0 for the tag, 1 for the
// version, 2 for the room and so on to 8 for the policy.
std::vector<Bytes> PayloadItems(const CredentialPayload& p) {
  return {U(113),
          U(1),
          B(p.RoomID),
          U(p.Role),
          B(p.ClientKeyHash),
          B(p.RequestNonce),
          U(p.IssuedAtSec),
          U(p.ExpiresAtSec),
          U(p.Policy)};
}

// `input` is a function, so the bytes are built only when RunTable reaches the case. A default
// `want` means that decoding must succeed.
struct DecodeCase {
  std::string name;
  std::function<Bytes()> input;
  base::Error want;
};

// Errors are compared by text, and success is expected as the text of a default Error. The trace
// puts the case name into a failure message, as the expectation itself is the same line for every
// case.
void RunTable(const std::vector<DecodeCase>& cases,
              const std::function<base::Error(const Bytes&)>& decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = decode(c.input());
    EXPECT_EQ(err.text(), c.want.text());
  }
}

TEST(CredentialPayloadTest, RoundTripIsExactAndWithinSize) {
  auto bytes = MarshalCredentialPayload(GoodPayload());
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // 101 is the largest size: 1 for the array head, 2 for the tag, 1 for the version, 34 each for
  // room and key hash, 1 for the role, 17 for the nonce, 5 for each time and 1 for the policy.
  // These times need only 3 bytes each, so this record takes 97.
  EXPECT_LE(bytes->size(), 101u);
  EXPECT_EQ(*bytes, Arr(PayloadItems(GoodPayload())));
  auto back = UnmarshalCredentialPayload(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, GoodPayload());
  CredentialPayload big = GoodPayload();
  // Times near the top of the 32-bit range take the full 5 bytes each, which reaches the maximum
  // exactly, still with a 120 s lifetime.
  big.IssuedAtSec = 4294967295u - 120;
  big.ExpiresAtSec = 4294967295u;
  auto max = MarshalCredentialPayload(big);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->size(), 101u);
}

TEST(CredentialPayloadTest, DecodeErrors) {
  // Returns a function that rebuilds the good record and swaps in one item. The captures are
  // copies because the function runs after this call has returned.
  auto with = [](int index, Bytes item) {
    return [index, item] {
      auto items = PayloadItems(GoodPayload());
      items[index] = item;
      return Arr(items);
    };
  };
  auto good = [] { return Arr(PayloadItems(GoodPayload())); };
  // The long heads carry acceptable values in more bytes than needed: 0x18 0x01 is 1, and 0x03e8
  // is 1000. They are refused while being read, so the field's own code is expected and not
  // ErrNonCanonical. Role 3 and policy 2 read correctly and fail in validation.
  std::vector<DecodeCase> cases = {
      {"empty", [] { return Bytes{}; }, ErrFrameInvalid},
      {"4097 bytes", [] { return Bytes(4097, 0); }, ErrFrameInvalid},
      {"eight items",
       [] {
         auto i = PayloadItems(GoodPayload());
         i.pop_back();
         return Arr(i);
       },
       ErrFrameInvalid},
      {"envelope tag", with(0, U(114)), ErrFrameInvalid},
      {"version 2", with(1, U(2)), ErrVersionMismatch},
      {"version in a long head", with(1, Bytes{0x18, 0x01}), ErrVersionMismatch},
      {"room 31 bytes", with(2, B(Fill(31, 1))), ErrRoomIDInvalid},
      {"role as bytes", with(3, B(Fill(1, 1))), ErrRoleInvalid},
      {"role 3", with(3, U(3)), ErrRoleInvalid},
      {"key hash 33", with(4, B(Fill(33, 2))), ErrClientKeyHashInvalid},
      {"nonce 15", with(5, B(Fill(15, 3))), ErrRequestNonceInvalid},
      {"issued long head", with(6, Bytes{0x1a, 0, 0, 0x03, 0xe8}), ErrIssuedAtInvalid},
      {"expires 64-bit", with(7, Bytes{0x1b, 0, 0, 0, 0, 0, 0, 0x04, 0x60}), ErrExpiresAtInvalid},
      {"policy 2", with(8, U(2)), ErrPolicyUnsupported},
      {"expires equal issued", with(7, U(1000)), ErrLifetimeInvalid},
      {"121 s", with(7, U(1121)), ErrLifetimeExceeded},
      {"trailing byte",
       [good] {
         auto b = good();
         b.push_back(0);
         return b;
       },
       cbor::ErrTrailingData},
  };
  RunTable(cases, [](const Bytes& b) {
    auto r = UnmarshalCredentialPayload(b);
    return r.ok() ? base::Error() : r.error();
  });
  // The accepted neighbour of the 121 s case: expiry at 1120 gives exactly 120 s.
  auto ok = UnmarshalCredentialPayload(with(7, U(1120))());
  EXPECT_TRUE(ok.ok());
}

TEST(CredentialEnvelopeTest, RoundTripAndKeyIDExtremes) {
  auto payload = MarshalCredentialPayload(GoodPayload());
  ASSERT_TRUE(payload.ok());
  // No key id is reserved, so both ends of the range must survive. They also cover the shortest
  // and longest heads, 1 and 5 bytes.
  for (uint32_t id : {0u, 4294967295u}) {
    CredentialEnvelope e{id, *payload, Fill(64, 9)};
    auto bytes = MarshalCredentialEnvelope(e);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    // 178 is the bound for a 101-byte payload: 1 + 2 + 1 + 5 for the heads and key id, 103 for the
    // payload and 66 for the signature. The 97-byte payload used here stays below it.
    EXPECT_LE(bytes->size(), 178u);
    auto back = UnmarshalCredentialEnvelope(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, e);
  }
}

TEST(CredentialEnvelopeTest, DecodeErrors) {
  Bytes payload = *MarshalCredentialPayload(GoodPayload());
  auto items = [payload] {
    return std::vector<Bytes>{U(114), U(1), U(7), B(payload), B(Fill(64, 9))};
  };
  auto with = [items](int index, Bytes item) {
    return [items, index, item] {
      auto i = items();
      i[index] = item;
      return Arr(i);
    };
  };
  // MarshalCredentialPayload would refuse this room, so the nested record has to be put together
  // from items.
  auto bad_room = GoodPayload();
  bad_room.RoomID = Fill(31, 1);
  auto bad_payload = PayloadItems(bad_room);
  // The first case gives a good envelope to the envelope decoder and expects success, which shows
  // that the hand-built items are valid before the others alter them. The payload decoder gets the
  // same bytes after the table.
  std::vector<DecodeCase> cases = {
      {"payload decoder given an envelope", [items] { return Arr(items()); }, base::Error()},
      {"tag", with(0, U(113)), ErrFrameInvalid},
      {"version", with(1, U(0)), ErrVersionMismatch},
      {"key id as bytes", with(2, B(Fill(4, 0))), ErrKeyIDInvalid},
      {"empty payload", with(3, B({})), ErrPayloadBytesInvalid},
      {"513-byte payload", with(3, B(Fill(513, 0))), ErrPayloadBytesInvalid},
      {"signature 63", with(4, B(Fill(63, 9))), ErrIssuerSignatureInvalid},
      {"nested 31-byte room", with(3, B(Arr(bad_payload))), ErrRoomIDInvalid},
      {"nested trailing byte",
       with(3,
            [payload] {
              // The extra byte sits inside the payload's byte string, so the envelope itself is
              // well formed and the error comes from decoding the nested record.
              auto p = payload;
              p.push_back(0);
              return B(p);
            }()),
       cbor::ErrTrailingData},
  };
  RunTable(cases, [](const Bytes& b) {
    auto r = UnmarshalCredentialEnvelope(b);
    return r.ok() ? base::Error() : r.error();
  });
  // An envelope's bytes are not a payload.
  auto r = UnmarshalCredentialPayload(Arr(items()));
  // The array head already differs, 5 elements where a payload has 9, so the tag is not reached.
  EXPECT_TRUE(base::Is(r.error(), ErrFrameInvalid));
}

TEST(ProofPreimageTest, RoundTripAndDecodeErrors) {
  auto bytes = MarshalProofPreimage(GoodPreimage());
  ASSERT_TRUE(bytes.ok());
  // The maximum is 1 + 2 + 1 for the heads and version, 34 for each of the three 32-byte fields, 1
  // for the method, 17 for the nonce and 5 for the time.
  EXPECT_LE(bytes->size(), 129u);
  EXPECT_EQ(*UnmarshalProofPreimage(*bytes), GoodPreimage());
  auto items = [] {
    auto p = GoodPreimage();
    return std::vector<Bytes>{U(115),
                              U(1),
                              B(p.CredentialDigest),
                              B(p.ClientPublicKey),
                              U(p.Method),
                              B(p.PathDigest),
                              B(p.RequestNonce),
                              U(p.IssuedAtSec)};
  };
  auto with = [items](int index, Bytes item) {
    return [items, index, item] {
      auto i = items();
      i[index] = item;
      return Arr(i);
    };
  };
  // The first case proves the unaltered items good. Method 2 is a readable number refused by
  // validation, while the path given as a number fails on its type.
  std::vector<DecodeCase> cases = {
      {"good", [items] { return Arr(items()); }, base::Error()},
      {"count",
       [items] {
         auto i = items();
         i.pop_back();
         return Arr(i);
       },
       ErrFrameInvalid},
      {"tag", with(0, U(116)), ErrFrameInvalid},
      {"version", with(1, U(2)), ErrVersionMismatch},
      {"digest", with(2, B(Fill(31, 4))), ErrCredentialDigestInvalid},
      {"public key", with(3, B(Fill(33, 5))), ErrClientPublicKeyInvalid},
      {"method 2", with(4, U(2)), ErrMethodUnsupported},
      {"path", with(5, U(6)), ErrPathDigestInvalid},
      {"nonce", with(6, B(Fill(17, 7))), ErrProofNonceInvalid},
      {"issued long head", with(7, Bytes{0x1a, 0, 0, 0x03, 0xf2}), ErrProofIssuedAtInvalid},
      {"trailing",
       [items] {
         auto b = Arr(items());
         b.push_back(1);
         return b;
       },
       cbor::ErrTrailingData},
  };
  RunTable(cases, [](const Bytes& b) {
    auto r = UnmarshalProofPreimage(b);
    return r.ok() ? base::Error() : r.error();
  });
}

TEST(EncoderChecksTest, OrderAndCodes) {
  Bytes payload = *MarshalCredentialPayload(GoodPayload());
  Bytes preimage = *MarshalProofPreimage(GoodPreimage());
  struct Case {
    std::string name;
    base::Error got;
    base::Error want;
  };
  // Where a case breaks two things, it pins the order: an empty payload with a 1-byte signature
  // must report the payload. A record of another kind is refused by its array head, as payload and
  // preimage differ in element count.
  std::vector<Case> cases = {
      {"input empty", BuildIssuerSignatureInput(1, {}).error(), ErrPayloadBytesInvalid},
      {"input not a payload", BuildIssuerSignatureInput(1, preimage).error(), ErrFrameInvalid},
      {"envelope signature", MarshalCredentialEnvelope({1, payload, Fill(1, 0)}).error(),
       ErrIssuerSignatureInvalid},
      {"envelope payload first", MarshalCredentialEnvelope({1, {}, Fill(1, 0)}).error(),
       ErrPayloadBytesInvalid},
      {"proof bytes", MarshalProofEnvelope({{}, Fill(64, 0)}).error(), ErrProofBytesInvalid},
      {"proof signature", MarshalProofEnvelope({preimage, Fill(65, 0)}).error(),
       ErrClientSignatureInvalid},
      {"proof not a preimage", MarshalProofEnvelope({payload, Fill(64, 0)}).error(),
       ErrFrameInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.text(), c.want.text()) << c.name;
  auto input = BuildIssuerSignatureInput(4294967295u, payload);
  ASSERT_TRUE(input.ok());
  // Spelling out the expected bytes fixes the layout that gets signed; an encoder change that
  // altered it would invalidate existing signatures.
  Bytes want = Arr({U(117), U(1), U(4294967295u), B(payload)});
  EXPECT_EQ(*input, want);
  auto proof = MarshalProofEnvelope({preimage, Fill(64, 8)});
  ASSERT_TRUE(proof.ok());
  EXPECT_EQ(*proof, Arr({U(116), U(1), B(preimage), B(Fill(64, 8))}));
  // With the largest preimage the envelope takes 1 + 2 + 1 + 131 + 66 bytes.
  EXPECT_LE(proof->size(), 201u);
}

TEST(CredentialContextTest, Table) {
  auto ctx = [](uint32_t now) {
    return CredentialContext{Fill(32, 1), RoleJoiner, Fill(32, 2), now};
  };
  struct Case {
    std::string name;
    CredentialPayload payload;
    CredentialContext context;
    base::Error want;
  };
  auto p = GoodPayload();
  // Alters a single value in a context that otherwise passes at time 1000, so the expected code
  // can only come from that value.
  auto other = [&](auto mutate) {
    auto c = ctx(1000);
    mutate(c);
    return c;
  };
  // Here NowSec + 30 is 4294967300, beyond 32 bits, so this case passes only if the sum is made in
  // a wider type.
  CredentialPayload top = p;
  top.IssuedAtSec = 4294967290u;
  top.ExpiresAtSec = 4294967295u;
  // The early limit is 30 s: 970 + 30 reaches the issue time of 1000, 969 + 30 falls one short.
  // Expiry is inclusive, so 1120 passes and 1121 does not.
  std::vector<Case> cases = {
      {"at issue", p, ctx(1000), base::Error()},
      {"30 s early", p, ctx(970), base::Error()},
      {"31 s early", p, ctx(969), ErrNotYetValid},
      {"at expiry", p, ctx(1120), base::Error()},
      {"after expiry", p, ctx(1121), ErrExpired},
      {"room", p, other([](auto& c) { c.ExpectedRoomID = Fill(32, 9); }), ErrRoomMismatch},
      {"role", p, other([](auto& c) { c.ExpectedRole = RoleCreator; }), ErrRoleMismatch},
      {"key", p, other([](auto& c) { c.ExpectedClientKeyHash = Fill(32, 9); }),
       ErrClientKeyMismatch},
      {"expected role 0", p, other([](auto& c) { c.ExpectedRole = 0; }), ErrRoleInvalid},
      {"expected room short", p, other([](auto& c) { c.ExpectedRoomID = Fill(3, 1); }),
       ErrRoomIDInvalid},
      {"top of the range", top, ctx(4294967270u), base::Error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidateCredentialContext(c.payload, c.context).text(), c.want.text()) << c.name;
  }
}

TEST(ProofContextTest, Table) {
  auto make = [](uint32_t proof_at, uint32_t now) {
    // The last fill is simply GoodPayload's ClientKeyHash; it need not be a real hash of the
    // preimage's key, because the validator only compares bytes.
    ProofContext c{GoodPayload(), GoodPreimage(), Fill(32, 4), Fill(32, 6), Fill(32, 2), now};
    c.Proof.IssuedAtSec = proof_at;
    return c;
  };
  struct Case {
    std::string name;
    ProofContext context;
    base::Error want;
  };
  // Covers both sums near the top of the range: in 32 bits the proof time plus 30 would wrap to 29
  // and make the proof look stale.
  auto top = make(4294967295u, 4294967270u);
  top.Payload.IssuedAtSec = 4294967290u;
  top.Payload.ExpiresAtSec = 4294967295u;
  auto digest = make(1010, 1010);
  digest.ExpectedCredentialDigest = Fill(32, 0);
  auto path = make(1010, 1010);
  path.ExpectedPathDigest = Fill(32, 0);
  auto key = make(1010, 1010);
  key.ComputedClientKeyHash = Fill(32, 0);
  // The proofs dated 999 and 1121 are within 30 s of their clocks, so only the credential's
  // lifetime can refuse them. Those dated 1010 and 1041 lie inside the lifetime, leaving the clock
  // to decide: 1010 + 30 allows 1040 but not 1041.
  std::vector<Case> cases = {
      {"fresh", make(1010, 1010), base::Error()},
      {"dated at expiry", make(1120, 1120), base::Error()},
      {"before the credential", make(999, 1000), ErrProofOutsideCredentialLifetime},
      {"after the credential", make(1121, 1121), ErrProofOutsideCredentialLifetime},
      {"30 s old", make(1010, 1040), base::Error()},
      {"31 s old", make(1010, 1041), ErrProofStale},
      {"31 s ahead", make(1041, 1010), ErrProofNotYetValid},
      {"digest", digest, ErrCredentialDigestMismatch},
      {"path", path, ErrPathMismatch},
      {"key", key, ErrClientKeyMismatch},
      {"top of the range", top, base::Error()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidateProofContext(c.context).text(), c.want.text()) << c.name;
}

}  // namespace
}  // namespace kestry::protocol::nativeadmission
