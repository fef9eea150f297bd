/*
 * Pins the enrollment encoding and signatures to fixed texts, then checks what decodes and which
 * code each refused message gets. Small builders make an unsigned offer, accept, ack and decline
 * from fixed keys and byte ranges, and Signed adds a signature. The golden tests compare these
 * with stored vectors, while the table test changes one valid exchange row by row, signs it again
 * and runs a single check on it. Changes come before signing there, so that the intended check
 * refuses and not merely the signature check.
 */
#include "internal/savedconnection/enrollment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/savedconnection/test_keys.h"

namespace kestry::savedconnection {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using test_keys::kJoinerSeedHex;
using test_keys::kProviderSeedHex;

// Meant for well-formed constants: value() is taken without looking at the result first.
Bytes Hex(std::string_view h) { return base::HexDecode(h).value(); }
// 32 consecutive byte values, so Range(0x40) is 40..5f. Different starts give different values,
// which the rows for a wrong secret or nonce rely on.
Bytes Range(int from) {
  Bytes b(32);
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}
base::SecretBytes SecretRange(int from) { return base::SecretBytes(Range(from)); }
std::string Text(const base::SecretBytes& b) { return std::string(base::AsText(b.view())); }

// The fixed exchange behind the vectors below: seeds 00..1f (provider) and
// 20..3f (joiner), secret 40..5f, provider nonce 60..7f, joiner nonce 80..9f,
// provider endpoint "network.v1:127.0.0.1:22", joiner endpoint empty.
constexpr int64_t kCreated = 1700000000;
// One hour, 3600 seconds, after kCreated.
constexpr int64_t kExpires = 1700003600;
// Uses all sixteen hexadecimal digits, each twice, which makes the 32 that validGrantID asks for.
constexpr std::string_view kID = "00112233445566778899aabbccddeeff";
// Every character the encoding escapes beyond the usual ones.
constexpr std::string_view kFeature = "ssh<&>\u2028\u2029";
// Its digest appears in the vectors as base64, so changing this text invalidates the stored JSON
// and signatures.
constexpr std::string_view kProviderEndpoint = "network.v1:127.0.0.1:22";

// The full keys sign; the public halves go into messages and verify.
struct Keys {
  base::SecretBytes provider, joiner;  // seed || public key
  Bytes providerPublic, joinerPublic;
};

Keys MakeKeys() {
  Keys k;
  k.provider = test_keys::IdentityKey(kProviderSeedHex);
  k.joiner = test_keys::IdentityKey(kJoinerSeedHex);
  // The public key is the second half of the 64-byte identity key, from byte 32 to the end.
  k.providerPublic.assign(k.provider.view().begin() + 32, k.provider.view().end());
  k.joinerPublic.assign(k.joiner.view().begin() + 32, k.joiner.view().end());
  return k;
}

// Built once and kept until the program ends, because the Golden rows hold pointers into it.
const Keys& TestKeys() {
  static const Keys keys = MakeKeys();
  return keys;
}

// Unsigned, like the other builders: the golden test needs the form with a null signature first,
// and the table test changes members before it signs.
enrollmentMessage Offer() {
  enrollmentMessage m;
  m.type = "offer";
  m.version = 1;
  m.id = kID;
  m.secret = SecretRange(0x40);
  m.feature = kFeature;
  m.providerAction = "provide";
  m.providerEndpointDigest = endpointDigest(kProviderEndpoint);
  m.createdAt = kCreated;
  m.expiresAt = kExpires;
  m.providerPublicKey = TestKeys().providerPublic;
  m.providerNonce = SecretRange(0x60);
  return m;
}

// Starts from Offer so that the members an accept must repeat are equal, then adds the joiner's
// part.
enrollmentMessage Accept() {
  enrollmentMessage m = Offer();
  m.type = "accept";
  m.joinerAction = "join";
  // The joiner has no endpoint here, but the accept must still carry a 32-byte digest, that of the
  // empty text.
  m.joinerEndpointDigest = endpointDigest("");
  m.joinerPublicKey = TestKeys().joinerPublic;
  m.joinerNonce = SecretRange(0x80);
  return m;
}

// Differs from the accept in type alone, since validateAck requires the rest to be the same.
enrollmentMessage Ack() {
  enrollmentMessage m = Accept();
  m.type = "ack";
  return m;
}

// Built from an empty message and not from Offer, because validateDecline refuses a secret,
// digests, keys and times.
enrollmentMessage Decline() {
  enrollmentMessage m;
  m.type = "decline";
  m.version = 1;
  m.id = kID;
  m.feature = kFeature;
  m.providerAction = "provide";
  m.joinerAction = "join";
  m.providerNonce = SecretRange(0x60);
  return m;
}

// Used for the encoding vectors; none of the checks in this test takes a decline-ack.
enrollmentMessage DeclineAck() {
  enrollmentMessage m = Decline();
  m.type = "decline-ack";
  return m;
}

// Takes the message by value, as it can be moved but not copied; callers pass a temporary or move
// theirs in and assign the result back. An Error is true on failure, hence EXPECT_FALSE.
enrollmentMessage Signed(enrollmentMessage m, const base::SecretBytes& key) {
  EXPECT_FALSE(signEnrollment(m, key.view()));
  return m;
}

// Verifies with the openssl command line tool, an implementation of its own;
// skipped (true) where the tool is missing.
bool OpensslVerifies(std::string_view signedBytes, ByteView publicKey, ByteView signature) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) return true;
  std::string dir = ::testing::TempDir() + "savedconnection-XXXXXX";
  // mkdtemp replaces the X characters in place, so `dir` holds the real directory name from here
  // on.
  if (::mkdtemp(dir.data()) == nullptr) return false;
  auto write = [&](const std::string& name, ByteView data) {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  };
  // SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the key.
  Bytes der = Hex("302a300506032b6570032100");
  // The 12-byte prefix and the 32-byte key make a file of 44 bytes.
  der.insert(der.end(), publicKey.begin(), publicKey.end());
  write("pub.der", der);
  write("msg", base::AsBytes(signedBytes));
  write("sig", signature);
  const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir +
                          "/pub.der -rawin -in " + dir + "/msg -sigfile " + dir +
                          "/sig >/dev/null 2>&1";
  // The result is kept before the clean-up below runs a command of its own.
  const int rc = std::system(cmd.c_str());
  std::system(("rm -rf " + dir).c_str());
  return rc == 0;
}

// The vectors: the JSON with "signature":null and, for the signed messages,
// the signature, made with the openssl command line tool from the seeds
// above (PKCS#8 DER = 302e020100300506032b657004220420 || seed):
//   printf 'kestry.savedconnection.v1/enroll/%s' "$json" > msg
//   openssl pkeyutl -sign -rawin -keyform DER -inkey seed.der -in msg -out sig
struct Golden {
  // One vector. The text and signature are stored, not computed, so an encoder change that still
  // round-trips is caught as well.
  std::string name;
  // A builder and not a message, because a message cannot be copied into the list below.
  std::function<enrollmentMessage()> make;
  const base::SecretBytes* signer;  // nullptr: never signed
  // Null together with `signer`; read only when there is a signer.
  const Bytes* verifier;
  // The form with a null signature, which is both the encoding before signing and the signed part
  // after the domain.
  std::string json;
  // Empty for the messages that are never signed.
  std::string signature64;
};

// The JSON of an accept and of its ack, which differ in their type only.
std::string AcceptJSON(std::string_view type) {
  // The adjacent raw literals join into one line without spaces. The secret and nonces are the
  // byte ranges of the builders in base64, and the feature shows < & > and both line separators
  // escaped.
  return R"({"type":")" + std::string(type) +
         R"(","version":1,"id":"00112233445566778899aabbccddeeff",)"
         R"("secret":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=",)"
         R"("feature":"ssh\u003c\u0026\u003e\u2028\u2029","providerAction":"provide",)"
         R"("joinerAction":"join",)"
         R"("providerEndpointDigest":"tt0zuQbHZ9+syJ9R1phh4PnnRcFPpu0+2lJ6s+wS/jg=",)"
         R"("joinerEndpointDigest":"korX7OOWslYSdYrEQip/uLSFdiPtV0Vbj7HM6NHayRU=",)"
         R"("createdAt":1700000000,"expiresAt":1700003600,)"
         R"("providerPublicKey":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=",)"
         R"("joinerPublicKey":"Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=",)"
         R"("providerNonce":"YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=",)"
         R"("joinerNonce":"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=","signature":null})";
}

// The JSON of a decline and of its ack, likewise.
std::string DeclineJSON(std::string_view type) {
  // Shows both rules for empty members: the provider digest and key are written as null, while the
  // secret and the joiner's digest, key and nonce are left out.
  return R"({"type":")" + std::string(type) +
         R"(","version":1,"id":"00112233445566778899aabbccddeeff",)"
         R"("feature":"ssh\u003c\u0026\u003e\u2028\u2029","providerAction":"provide",)"
         R"("joinerAction":"join","providerEndpointDigest":null,"createdAt":0,"expiresAt":0,)"
         R"("providerPublicKey":null,)"
         R"("providerNonce":"YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=","signature":null})";
}

std::vector<Golden> Goldens() {
  // The rows keep addresses inside this object, so it has to be the static one and not a local
  // copy.
  const Keys& k = TestKeys();
  return {
      {"offer", Offer, &k.provider, &k.providerPublic,
       R"({"type":"offer","version":1,"id":"00112233445566778899aabbccddeeff",)"
       R"("secret":"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=",)"
       R"("feature":"ssh\u003c\u0026\u003e\u2028\u2029","providerAction":"provide",)"
       R"("providerEndpointDigest":"tt0zuQbHZ9+syJ9R1phh4PnnRcFPpu0+2lJ6s+wS/jg=",)"
       R"("createdAt":1700000000,"expiresAt":1700003600,)"
       R"("providerPublicKey":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=",)"
       R"("providerNonce":"YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=","signature":null})",
       "9+qt5KYgbX7NsNL14npYi18OBjNJPvU1GIh5G+yEm0lQhOAeLukwdmPjpKJLDwHbejzXx+1NPtMOtGSFyWnmAg=="},
      {"accept", Accept, &k.joiner, &k.joinerPublic, AcceptJSON("accept"),
       "/7blOI5D0Y1mhg4qHlDeMTnmEOo/8YrOL2Nj+AVuAdcwmNP+ROAr47wCnwgkEKswb+D58eVafe/YLwWWh6yICg=="},
      {"ack", Ack, &k.provider, &k.providerPublic, AcceptJSON("ack"),
       "iiIrExcxE6LJsggk+G1BfWNkW2FjHNlRGyTL+JhHH8cvmLjS+zIGG9fN1a3bE1KieiEvZLexMYJccO755P1PDg=="},
      {"decline", Decline, nullptr, nullptr, DeclineJSON("decline"), ""},
      {"decline-ack", DeclineAck, nullptr, nullptr, DeclineJSON("decline-ack"), ""},
  };
}

// Takes each vector through unsigned encoding, signing, wire form, decoding and encoding again,
// comparing whole texts at each step so that a change in member order or escaping shows.
TEST(EnrollmentGolden, BytesSignaturesAndRoundTrip) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    enrollmentMessage m = g.make();
    EXPECT_EQ(Text(encodeEnrollment(m)), g.json);
    EXPECT_EQ(Text(signInput(m)), std::string(kSignatureDomain) + g.json);
    // Remains the null-signature text for a decline, which goes on the wire unsigned.
    std::string wire = g.json;
    if (g.signer != nullptr) {
      m = Signed(std::move(m), *g.signer);
      // Ed25519 signatures are deterministic, so the same key and bytes must give exactly the
      // stored signature.
      EXPECT_EQ(base::Base64StdEncode(m.signature), g.signature64);
      EXPECT_TRUE(verifyEnrollment(m, *g.verifier));
      EXPECT_TRUE(
          OpensslVerifies(std::string(kSignatureDomain) + g.json, *g.verifier, m.signature));
      // The signed bytes never include the signature itself.
      EXPECT_EQ(Text(signInput(m)), std::string(kSignatureDomain) + g.json);
      // Searches from the end, because a text may hold other nulls. Four characters are replaced,
      // the word null, and the closing brace stays.
      wire.replace(wire.rfind("null}"), 4, "\"" + g.signature64 + "\"");
    }
    EXPECT_EQ(Text(encodeEnrollment(m)), wire);
    base::Result<enrollmentMessage> back = decodeEnrollment(base::AsBytes(wire));
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Encoding the decoded message must give the identical text, since verification works on
    // rebuilt bytes.
    EXPECT_EQ(Text(encodeEnrollment(*back)), wire);
    EXPECT_TRUE(sameEnrollment(*back, m));
    // sameEnrollment ignores type and signature, so both are compared separately.
    EXPECT_EQ(back->type, m.type);
    EXPECT_EQ(back->signature, m.signature);
  }
}

TEST(EnrollmentGolden, Lengths) {
  // Both domains go in front of the data without a separator or length, so their exact text is
  // part of what is signed or hashed.
  EXPECT_EQ(kSignatureDomain.size(), 33u);
  EXPECT_EQ(kEndpointDigestDomain.size(), 35u);
  // The same digest as in the JSON vectors, in hexadecimal: the bytes b6 dd 33 are the "tt0z" that
  // starts the base64 there.
  EXPECT_EQ(base::HexEncode(endpointDigest(kProviderEndpoint)),
            "b6dd33b906c767dfacc89f51d69861e0f9e745c14fa6ed3eda527ab3ec12fe38");
  EXPECT_EQ(base::HexEncode(endpointDigest("")),
            "928ad7ece396b25612758ac4422a7fb8b4857623ed57455b8fb1cce8d1dac915");
  enrollmentMessage a = Signed(Accept(), TestKeys().joiner);
  // Padded base64: 44 characters for 32 bytes, 88 for the signature.
  EXPECT_NE(Text(encodeEnrollment(a))
                .find(R"("signature":")" + base::Base64StdEncode(a.signature) + "\"}"),
            std::string::npos);
  // 64 bytes make 22 groups of up to three, at four characters each: 88.
  EXPECT_EQ(base::Base64StdEncode(a.signature).size(), 88u);
}

// The encoder does not judge values, so an otherwise empty message will do. The empty joinerAction
// is left out but the empty providerAction is written as "", and -5 is written because only 0
// counts as absent.
TEST(EnrollmentEncoding, OptionalMembersAndOtherTexts) {
  enrollmentMessage m;
  m.type = "x\"\\\n";
  m.joinerExpiresAt = -5;
  m.feature = "\x01";
  EXPECT_EQ(Text(encodeEnrollment(m)),
            R"({"type":"x\"\\\n","version":0,"id":"","feature":"\u0001","providerAction":"",)"
            R"("providerEndpointDigest":null,"createdAt":0,"expiresAt":0,"joinerExpiresAt":-5,)"
            R"("providerPublicKey":null,"providerNonce":null,"signature":null})");
}

// Accepted rows stand beside the refused ones to mark where the decoder stops: it settles form and
// types, not lengths or meaning.
TEST(EnrollmentDecode, Refusals) {
  // A complete signed offer, so that the rows with white space, trailing text or a second object
  // differ from a good message in that one respect.
  const std::string valid = Text(encodeEnrollment(Signed(Offer(), TestKeys().provider)));
  struct Case {
    std::string name, text;
    bool ok;
  };
  // "QUJD" is three whole bytes and decodes, though no check would take it as a secret. "QUJ=" is
  // refused because the last two bits of J are not zero; the canonical text for those two bytes is
  // "QUI=". Version 256 is the first value that does not fit the field.
  std::vector<Case> cases = {
      {"valid", valid, true},
      {"white space around", " \n\t" + valid + " \r\n", true},
      {"empty object", "{}", true},
      {"null byte strings", R"({"secret":null,"joinerNonce":null})", true},
      {"empty", "", false},
      {"extra member", R"({"type":"offer","extra":1})", false},
      {"two objects", valid + valid, false},
      {"trailing text", valid + "x", false},
      {"array", "[]", false},
      {"duplicate member", R"({"type":"offer","type":"offer"})", false},
      {"version as text", R"({"version":"1"})", false},
      {"version 256", R"({"version":256})", false},
      {"version negative", R"({"version":-1})", false},
      {"version fraction", R"({"version":1.0})", false},
      {"createdAt beyond 64 bits", R"({"createdAt":9223372036854775808})", false},
      {"text null", R"({"type":null})", false},
      {"text number", R"({"feature":3})", false},
      {"nested object", R"({"feature":{"a":1}})", false},
      {"bytes of three", R"({"secret":"QUJD"})", true},
      {"bytes without padding", R"({"secret":"QUI"})", false},
      {"bytes url alphabet", R"({"signature":"-_8="})", false},
      {"bytes not canonical", R"({"signature":"QUJ="})", false},
      {"bytes as array", R"({"secret":[1,2]})", false},
      {"invalid UTF-8", "{\"feature\":\"\xff\"}", false},
      {"too long", R"({"feature":")" + std::string(kMaxMessageBytes, 'a') + "\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<enrollmentMessage> m = decodeEnrollment(base::AsBytes(c.text));
    EXPECT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      // Parse errors, wrong types and excess length all come back as the same code, so a peer's
      // text does not decide which error is reported.
      EXPECT_TRUE(m.error().SameAs(ErrProtocol)) << m.error().text();
    }
  }
  // Exactly the largest message a peer may send still decodes.
  std::string largest = R"({"feature":")";
  // The opening is 12 characters and the closing quote and brace take 2, leaving kMaxMessageBytes
  // - 14 letters. Such a feature is too long for validateFeature, but the decoder does not apply
  // that limit.
  largest += std::string(kMaxMessageBytes - largest.size() - 2, 'a') + "\"}";
  ASSERT_EQ(largest.size(), kMaxMessageBytes);
  EXPECT_TRUE(decodeEnrollment(base::AsBytes(largest)).ok());
}

// Runs both checks on the same texts, since they differ in three points: the empty text, line
// breaks and the length limit.
TEST(EnrollmentInput, FeatureAndEndpoint) {
  struct Case {
    std::string text;
    bool feature, endpoint;
  };
  // The pairs 128/129 and 4096/4097 sit on either side of the two limits. The text with NUL needs
  // its explicit length 3, or it would end after "a". In "\xc3\x28" the first byte announces a
  // two-byte character that the second does not continue.
  const std::vector<Case> cases = {
      {"", false, true},
      {"ssh", true, true},
      {std::string(128, 'f'), true, true},
      {std::string(129, 'f'), false, true},
      {"a\nb", false, true},
      {"a\rb", false, true},
      {std::string("a\0b", 3), false, false},
      {"\xc3\x28", false, false},
      {"network.v1:\xe4\xb8\xad", true, true},
      {std::string(4096, 'e'), false, true},
      {std::string(4097, 'e'), false, false},
  };
  for (const Case& c : cases) {
    // Cut to 16 bytes so that the 4096-byte texts do not flood a failure message; PrintToString
    // makes control bytes visible.
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 16)));
    Error f = validateFeature(c.text);
    Error e = validateEndpoint(c.text);
    EXPECT_EQ(f.ok(), c.feature);
    EXPECT_EQ(e.ok(), c.endpoint);
    // An Error tests true when it holds a failure; its code is compared only then.
    if (f) {
      EXPECT_TRUE(f.SameAs(ErrInvalidGrant));
    }
    if (e) {
      EXPECT_TRUE(e.SameAs(ErrInvalidGrant));
    }
  }
}

TEST(EnrollmentInput, GrantIDs) {
  // Covers both letter cases, then 31 digits, 33 digits, a letter just past f at the right length,
  // and the empty text.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"00112233445566778899aabbccddeeff", true},  {"00112233445566778899AABBCCDDEEFF", true},
      {"00112233445566778899aabbccddeef", false},  {"00112233445566778899aabbccddeeff0", false},
      {"00112233445566778899aabbccddeefg", false}, {"", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(validGrantID(id), valid) << id;
}

TEST(EnrollmentExpiry, PassedAtOrAfter) {
  struct Case {
    int64_t expires, now;
    bool expired;
  };
  // The first row pairs no expiry with a very late time; the others step across the boundary at
  // 99, 100 and 101.
  for (const Case& c : std::vector<Case>{
           {0, 1LL << 62, false}, {100, 99, false}, {100, 100, true}, {100, 101, true}}) {
    EXPECT_EQ(enrollmentExpired(c.expires, c.now), c.expired) << c.expires << " " << c.now;
  }
}

// Every refusal of the received-message checks. Each row starts from a valid
// offer, accept, ack and decline, changes them, and names the check that
// must refuse and its code; the untouched messages pass every check.
struct Messages {
  // Starts out empty; Valid fills the four messages, and the members below supply what the
  // checking side knows by itself.
  enrollmentMessage offer, accept, ack, decline;
  // Ten seconds after creation, well inside the hour before expiry.
  int64_t now = kCreated + 10;
  // The feature the receiver expects. A row that changes it together with the offer's gets past
  // the comparison and reaches validateFeature.
  std::string feature = std::string(kFeature);
  Bytes providerKey = TestKeys().providerPublic;
  // Passed to validateOffer as the receiver's own key; a row sets it to the provider's to imitate
  // an offer that came back to its maker.
  Bytes joinerKey = TestKeys().joinerPublic;
  // Signs what the row left unsigned (rows that clear a signature on
  // purpose set keepSignature).
  bool keepSignature = false;
};

// Names the function a row runs, so that a refusal by some other check cannot pass for the
// expected one.
enum class Check { kOfferCommon, kOffer, kAccept, kAck, kDecline };

Error RunCheck(Check c, const Messages& m) {
  switch (c) {
    case Check::kOfferCommon:
      return validateOfferCommon(m.offer, m.feature, m.now);
    case Check::kOffer:
      return validateOffer(m.offer, m.feature, m.joinerKey, m.now);
    case Check::kAccept:
      return validateAccept(m.accept, m.offer, m.feature, m.providerKey);
    case Check::kAck:
      // Takes the provider key from the offer and not from the accept, so a row that changes the
      // key in both ack and accept is still noticed.
      return validateAck(m.ack, m.accept, m.offer.providerPublicKey);
    case Check::kDecline:
      return validateDecline(m.decline, m.offer);
  }
  // Not reached for the enumerators above, each of which returns.
  return Error();
}

// Returned unsigned; SignAll has to run before a check that looks at signatures can pass.
Messages Valid() {
  Messages m;
  m.offer = Offer();
  m.accept = Accept();
  m.ack = Ack();
  m.decline = Decline();
  return m;
}

void SignAll(Messages& m) {
  const Keys& k = TestKeys();
  // Leaves all three messages as they are, so a row that sets the flag must itself sign whatever
  // its check needs signed.
  if (m.keepSignature) return;
  m.offer = Signed(std::move(m.offer), k.provider);
  // The accept is the joiner's message, while offer and ack are the provider's. The decline stays
  // unsigned, as validateDecline demands.
  m.accept = Signed(std::move(m.accept), k.joiner);
  m.ack = Signed(std::move(m.ack), k.provider);
}

// Each row carries one fault, or two where the order of the checks is the point, and expects an
// exact code, so moving a check can fail a row even if the message is still refused.
TEST(EnrollmentChecks, EveryRefusal) {
  using M = Messages&;
  struct Case {
    std::string name;
    Check check;
    std::function<void(M)> change;
    // A pointer to the shared error value, which must stay alive while the table is used.
    const Error* want;
  };
  const Error* P = &ErrProtocol;
  const Error* A = &ErrAuthentication;
  const Error* E = &ErrExpired;
  const std::vector<Case> cases = {
      // The offer's common checks, in their order.
      {"offer version", Check::kOfferCommon, [](M m) { m.offer.version = 2; }, P},
      {"offer type", Check::kOfferCommon, [](M m) { m.offer.type = "accept"; }, P},
      {"offer provider action", Check::kOfferCommon, [](M m) { m.offer.providerAction = "join"; },
       P},
      {"offer joiner action", Check::kOfferCommon, [](M m) { m.offer.joinerAction = "join"; }, P},
      {"offer id 31 digits", Check::kOfferCommon, [](M m) { m.offer.id.pop_back(); }, P},
      {"offer id 33 digits", Check::kOfferCommon, [](M m) { m.offer.id += "0"; }, P},
      {"offer id not hex", Check::kOfferCommon, [](M m) { m.offer.id[0] = 'g'; }, P},
      {"offer other feature", Check::kOfferCommon, [](M m) { m.offer.feature = "tunnel"; }, A},
      {"offer feature with line feed", Check::kOfferCommon,
       [](M m) { m.offer.feature = m.feature = "a\nb"; }, A},
      {"offer other feature before bad secret", Check::kOfferCommon,
       [](M m) {
         // Two faults at once: the feature would give the authentication code, the missing secret
         // the protocol code. The feature is checked first, so its code is expected.
         m.offer.feature = "tunnel";
         m.offer.secret = base::SecretBytes();
       },
       A},
      {"offer endpoint digest short", Check::kOfferCommon,
       [](M m) { m.offer.providerEndpointDigest.pop_back(); }, A},
      {"offer secret short", Check::kOfferCommon,
       [](M m) { m.offer.secret = base::SecretBytes(31); }, P},
      {"offer public key absent", Check::kOfferCommon,
       [](M m) {
         // The length check refuses the absent key before any signature is verified, so leaving
         // the offer unsigned does not affect the code.
         m.offer.providerPublicKey.clear();
         m.keepSignature = true;
       },
       P},
      {"offer nonce long", Check::kOfferCommon,
       [](M m) { m.offer.providerNonce = base::SecretBytes(33); }, P},
      {"offer createdAt 0", Check::kOfferCommon, [](M m) { m.offer.createdAt = 0; }, E},
      {"offer expiresAt negative", Check::kOfferCommon, [](M m) { m.offer.expiresAt = -1; }, E},
      {"offer expiresAt equal to createdAt", Check::kOfferCommon,
       [](M m) { m.offer.expiresAt = m.offer.createdAt; }, E},
      {"offer already expired", Check::kOfferCommon, [](M m) { m.now = kExpires; }, E},
      {"offer expired before bad signature", Check::kOfferCommon,
       [](M m) {
         // Both expired and unsigned: getting the expiry code shows that the times are checked
         // before the signature.
         m.now = kExpires;
         m.keepSignature = true;
       },
       E},
      {"offer unsigned", Check::kOfferCommon, [](M m) { m.keepSignature = true; }, A},
      {"offer signed by another key", Check::kOfferCommon,
       [](M m) {
         // The offer still names the provider's public key, so the joiner's signature cannot
         // verify against it.
         m.offer = Signed(std::move(m.offer), TestKeys().joiner);
         m.keepSignature = true;
       },
       A},
      {"offer changed after signing", Check::kOfferCommon,
       [](M m) {
         // Signed first, changed afterwards. One second more is still a valid expiry, so the
         // signature is the only thing left to refuse it.
         m.offer = Signed(std::move(m.offer), TestKeys().provider);
         m.offer.expiresAt += 1;
         m.keepSignature = true;
       },
       A},
      {"offer with the joiner's own key", Check::kOffer, [](M m) { m.joinerKey = m.providerKey; },
       A},
      // The accept.
      {"accept version", Check::kAccept, [](M m) { m.accept.version = 0; }, P},
      {"accept type", Check::kAccept, [](M m) { m.accept.type = "hello"; }, P},
      {"accept provider action", Check::kAccept, [](M m) { m.accept.providerAction = "join"; }, P},
      {"accept joiner action", Check::kAccept, [](M m) { m.accept.joinerAction.clear(); }, P},
      {"accept other id", Check::kAccept, [](M m) { m.accept.id[31] = '0'; }, A},
      {"accept other feature", Check::kAccept, [](M m) { m.accept.feature = "ssh"; }, A},
      {"accept other createdAt", Check::kAccept, [](M m) { m.accept.createdAt += 1; }, A},
      {"accept other expiresAt", Check::kAccept, [](M m) { m.accept.expiresAt = 0; }, A},
      {"accept joinerExpiresAt", Check::kAccept, [](M m) { m.accept.joinerExpiresAt = 5; }, A},
      {"accept other secret", Check::kAccept, [](M m) { m.accept.secret = SecretRange(0x41); }, A},
      {"accept other provider key", Check::kAccept,
       [](M m) { m.accept.providerPublicKey = TestKeys().joinerPublic; }, A},
      {"accept other provider digest", Check::kAccept,
       [](M m) { m.accept.providerEndpointDigest = endpointDigest("x"); }, A},
      {"accept joiner digest absent", Check::kAccept,
       [](M m) { m.accept.joinerEndpointDigest.clear(); }, A},
      {"accept joiner key short", Check::kAccept,
       [](M m) {
         // 31 bytes. The length condition stands before verification, so the missing signature is
         // not what is tested.
         m.accept.joinerPublicKey.pop_back();
         m.keepSignature = true;
       },
       A},
      {"accept provider nonce short", Check::kAccept,
       [](M m) { m.accept.providerNonce = base::SecretBytes(16); }, A},
      {"accept joiner nonce absent", Check::kAccept,
       [](M m) { m.accept.joinerNonce = base::SecretBytes(); }, A},
      {"accept with the provider's key", Check::kAccept,
       [](M m) {
         // The provider signs under its own key, which makes the signature valid for the key in
         // the message; what refuses is the rule that the two keys differ.
         m.accept.joinerPublicKey = m.providerKey;
         m.accept = Signed(std::move(m.accept), TestKeys().provider);
         m.offer = Signed(std::move(m.offer), TestKeys().provider);
         m.keepSignature = true;
       },
       A},
      {"accept signed by the provider", Check::kAccept,
       [](M m) {
         // The message still names the joiner's key, so all comparisons hold and the signature
         // alone is wrong.
         m.accept = Signed(std::move(m.accept), TestKeys().provider);
         m.offer = Signed(std::move(m.offer), TestKeys().provider);
         m.keepSignature = true;
       },
       A},
      // The ack.
      {"ack type", Check::kAck, [](M m) { m.ack.type = "accept"; }, A},
      {"ack version", Check::kAck, [](M m) { m.ack.version = 2; }, A},
      {"ack other id", Check::kAck, [](M m) { m.ack.id[0] = 'f'; }, A},
      {"ack other feature", Check::kAck, [](M m) { m.ack.feature = "ssh"; }, A},
      {"ack other provider action", Check::kAck, [](M m) { m.ack.providerAction = "x"; }, A},
      {"ack other joiner action", Check::kAck, [](M m) { m.ack.joinerAction = "x"; }, A},
      {"ack other provider digest", Check::kAck,
       [](M m) { m.ack.providerEndpointDigest = endpointDigest("x"); }, A},
      {"ack other joiner digest", Check::kAck,
       [](M m) { m.ack.joinerEndpointDigest = endpointDigest("x"); }, A},
      {"ack other createdAt", Check::kAck, [](M m) { m.ack.createdAt -= 1; }, A},
      {"ack other expiresAt", Check::kAck, [](M m) { m.ack.expiresAt -= 1; }, A},
      {"ack joinerExpiresAt", Check::kAck, [](M m) { m.ack.joinerExpiresAt = 1; }, A},
      {"ack other secret", Check::kAck, [](M m) { m.ack.secret = SecretRange(1); }, A},
      {"ack other joiner key", Check::kAck,
       [](M m) { m.ack.joinerPublicKey = endpointDigest("k"); }, A},
      {"ack other provider nonce", Check::kAck, [](M m) { m.ack.providerNonce = SecretRange(2); },
       A},
      {"ack other joiner nonce", Check::kAck, [](M m) { m.ack.joinerNonce = SecretRange(3); }, A},
      {"ack and accept with another provider key", Check::kAck,
       [](M m) { m.ack.providerPublicKey = m.accept.providerPublicKey = TestKeys().joinerPublic; },
       A},
      {"ack signed by the joiner", Check::kAck,
       [](M m) {
         // Signs everything as usual, then replaces the ack's signature. The flag has to be set
         // after this call, because SignAll does nothing once it is set.
         SignAll(m);
         m.ack = Signed(std::move(m.ack), TestKeys().joiner);
         m.keepSignature = true;
       },
       A},
      {"ack unsigned", Check::kAck,
       [](M m) {
         SignAll(m);
         // The rest of the ack still matches the accept, so the refusal comes from the rule that
         // an empty signature never verifies.
         m.ack.signature.clear();
         m.keepSignature = true;
       },
       A},
      // The decline, checked against the offer.
      {"decline type", Check::kDecline, [](M m) { m.decline.type = "decline-ack"; }, P},
      {"decline version", Check::kDecline, [](M m) { m.decline.version = 0; }, P},
      {"decline other id", Check::kDecline, [](M m) { m.decline.id[5] = 'a'; }, P},
      {"decline other feature", Check::kDecline, [](M m) { m.decline.feature = "ssh"; }, P},
      {"decline provider action", Check::kDecline, [](M m) { m.decline.providerAction.clear(); },
       P},
      {"decline joiner action", Check::kDecline, [](M m) { m.decline.joinerAction = "provide"; },
       P},
      {"decline other provider nonce", Check::kDecline,
       [](M m) { m.decline.providerNonce = SecretRange(0x61); }, P},
      {"decline with a secret", Check::kDecline, [](M m) { m.decline.secret = SecretRange(0x40); },
       P},
      {"decline with a provider digest", Check::kDecline,
       [](M m) { m.decline.providerEndpointDigest = m.offer.providerEndpointDigest; }, P},
      {"decline with a joiner digest", Check::kDecline,
       [](M m) { m.decline.joinerEndpointDigest = endpointDigest(""); }, P},
      {"decline with a provider key", Check::kDecline,
       [](M m) { m.decline.providerPublicKey = m.providerKey; }, P},
      {"decline with a joiner key", Check::kDecline,
       [](M m) { m.decline.joinerPublicKey = m.joinerKey; }, P},
      {"decline with a joiner nonce", Check::kDecline,
       [](M m) { m.decline.joinerNonce = SecretRange(0x80); }, P},
      {"decline signed", Check::kDecline, [](M m) { m.decline.signature = Bytes(64, 1); }, P},
      {"decline createdAt", Check::kDecline, [](M m) { m.decline.createdAt = kCreated; }, P},
      {"decline expiresAt", Check::kDecline, [](M m) { m.decline.expiresAt = 1; }, P},
      {"decline joinerExpiresAt", Check::kDecline, [](M m) { m.decline.joinerExpiresAt = 1; }, P},
  };

  // The unchanged messages pass, with and without an expiry.
  for (int64_t expires : {kExpires, int64_t{0}}) {
    Messages m = Valid();
    // Changed in all three together: the accept must repeat the offer's expiry and the ack the
    // accept's. The decline carries no times.
    m.offer.expiresAt = m.accept.expiresAt = m.ack.expiresAt = expires;
    // An offer without an expiry never expires.
    m.now = expires == 0 ? int64_t{1} << 40 : kExpires - 1;
    // After the change of expiry, since the signatures cover it.
    SignAll(m);
    for (Check c :
         {Check::kOfferCommon, Check::kOffer, Check::kAccept, Check::kAck, Check::kDecline}) {
      EXPECT_FALSE(RunCheck(c, m)) << static_cast<int>(c) << " " << RunCheck(c, m).text();
    }
  }
  // Before the check runs every message is signed as a valid one would be,
  // unless the row keeps its own signatures.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Messages m = Valid();
    // Runs before SignAll, so the signature covers the changed member and the check under test has
    // to find the fault itself.
    c.change(m);
    SignAll(m);
    Error err = RunCheck(c.check, m);
    // Compares the code, so a message refused for another reason fails the row too.
    EXPECT_TRUE(err.SameAs(*c.want)) << "got \"" << err.text() << "\"";
  }
}

TEST(EnrollmentChecks, DeclineDoesNotLookAtKeysOrSignatures) {
  // What a decliner needs from an offer: the common checks only. An offer
  // carrying the decliner's own key still passes them.
  Messages m = Valid();
  SignAll(m);
  // Passes although the key is the decliner's own, because this function is not told whose key
  // that is.
  EXPECT_FALSE(validateOfferCommon(m.offer, m.feature, m.now));
  // The same offer and time with the provider's key given as the receiver's own: the comparison
  // added by validateOffer is what refuses it.
  EXPECT_TRUE(validateOffer(m.offer, m.feature, m.providerKey, m.now).SameAs(ErrAuthentication));
}

}  // namespace
}  // namespace kestry::savedconnection
