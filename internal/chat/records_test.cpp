/*
 * Pins the JSON text, signatures and hashes of the chat records byte for byte, and checks the
 * decoders, identities and validity rules. Goldens() supplies fixed records with their expected
 * text and signature, and one loop takes them through encoding, signing, openssl verification and
 * a decode and re-encode. The validity tests are tables whose functions build a record, change one
 * thing and, where the signature is not the point, sign again, so that the verdict rests on the
 * changed thing. The manifest and message tables capture the test's locals by reference, so their
 * functions must run before the test returns.
 */
#include "internal/chat/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/chat/policy.h"
#include "internal/chat/profiles.h"
#include "internal/chat/test_util.h"

namespace kestry::chat {
namespace {

using base::Bytes;
using base::Result;
using testing::MakeManifest;
using testing::MakeMessage;
using testing::Sign;
using testing::TestIdentity;

// The key pair of the first RFC 8032 test vector.
constexpr char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr char kMemberID[] = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";
constexpr char kConv[] = "0123456789abcdef0123456789abcdef";
constexpr char kMsgID[] = "fedcba9876543210fedcba9876543210";

// Dereferences the decode result unchecked, so pass it only literals that are valid hex.
Bytes Hex(std::string_view h) { return *base::HexDecode(h); }

// Signing takes 64 bytes, the 32-byte seed followed by the 32-byte public key; SignJSON answers
// ErrInvalid to a bare 32 bytes.
Bytes GoldenPrivate() {
  Bytes p = Hex(kSeedHex);
  Bytes pub = Hex(kPublicHex);
  p.insert(p.end(), pub.begin(), pub.end());
  return p;
}

// The name packs in cases the encoder must escape: the HTML characters <, > and &, the line
// separator U+2028, and a lone 0xFF byte that is not valid UTF-8.
Member GoldenMember() {
  Member m;
  m.ID = kMemberID;
  m.Name = "Ann <a&b>\xE2\x80\xA8\xFF";
  m.Public = Hex(kPublicHex);
  Bytes x(32);
  for (int i = 0; i < 32; ++i) x[i] = static_cast<uint8_t>(i + 1);
  m.Exchange = x;
  return m;
}

const char kGoldenMember[] =
    R"({"id":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
    R"("name":"Ann \u003ca\u0026b\u003e\u2028\ufffd",)"
    R"("public":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
    R"("exchange":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="})";

struct Golden {
  std::string name;
  std::function<std::string()> encode_unsigned;
  std::function<Bytes()> sign_unsigned;
  std::function<Result<std::string>(std::string_view)> round_trip;  // decode, re-encode
  std::string want;                                                 // unsigned JSON form
  std::string signature64;  // Ed25519 of the label and `want`, from an independent signer
};

// Wraps a typed decoder in the untyped form Golden stores. A function pointer carries no default
// arguments, so the mode has to be passed; strict suits text that holds the full set of members.
template <typename T>
std::function<Result<std::string>(std::string_view)> RoundTrip(Result<T> (*decode)(std::string_view,
                                                                                   DecodeMode)) {
  return [decode](std::string_view text) -> Result<std::string> {
    Result<T> v = decode(text, DecodeMode::kStrict);
    if (!v.ok()) return v.error();
    return Encode(*v);
  };
}

// The rows' lambdas capture by copy, since the records and the key are locals that are gone by the
// time the test runs them.
std::vector<Golden> Goldens() {
  Manifest man;
  man.ID = kConv;
  man.Kind = "group";
  man.Name = "Tea\tm \"q\" \\ \x01 \x7f \xC3\xA9";
  man.Owner = kMemberID;
  man.Epoch = 1;
  man.Members = std::vector<Member>{GoldenMember()};

  Message msg;
  msg.ID = kMsgID;
  msg.Conversation = kConv;
  msg.Author = kMemberID;
  msg.Sequence = 7;
  // Encode and sign apply no validity rules, so a negative epoch is fine here and tests the
  // number's sign.
  msg.Epoch = -3;
  msg.Created = "2026-03-01T09:30:05.12Z";
  msg.Body = "<b>&</b>\xE2\x80\xA9\xFE\n";
  msg.Targets = std::vector<std::string>{};

  Receipt rec;
  rec.Message = kMsgID;
  rec.Hash = std::string(64, 'a');
  for (size_t i = 1; i < 64; i += 2) rec.Hash[i] = 'b';
  rec.Member = kMemberID;

  Profile prof;
  prof.Kind = "nickname.v1";
  prof.Member = kMemberID;
  prof.Public = Hex(kPublicHex);
  prof.Name = "Zo\xC3\xAB <&>";
  prof.Revision = 2;

  const Bytes priv = GoldenPrivate();
  return {
      {"manifest", [=] { return Encode(man); }, [=] { return *sign(man, priv); },
       RoundTrip<Manifest>(&DecodeManifest),
       std::string(R"({"id":"0123456789abcdef0123456789abcdef","kind":"group",)") +
           R"("name":"Tea\tm \"q\" \\ \u0001 )" + "\x7f \xC3\xA9" +
           R"(","owner":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)" +
           R"("epoch":1,"previous":"","members":[)" + kGoldenMember + R"(],"signature":null})",
       "ElbqyuxW51kcoDe2niTu/fSkWbL2aQ3XJsBt3jn33/E/qm+PEGUxiD2ApDsMmea3ZMMeAJ7YvJShia7FcBZtCg=="},
      {"message", [=] { return Encode(msg); }, [=] { return *sign(msg, priv); },
       RoundTrip<Message>(&DecodeMessage),
       R"({"id":"fedcba9876543210fedcba9876543210","conversation":"0123456789abcdef0123456789abcdef",)"
       R"("author":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
       R"("sequence":7,"epoch":-3,"created":"2026-03-01T09:30:05.12Z",)"
       R"("body":"\u003cb\u003e\u0026\u003c/b\u003e\u2029\ufffd\n","targets":[],"signature":null})",
       "IFbF0ugH/yMjWOSpSnZXtBqae1bIfJ+zlKgSzMmI4mVi5xKabblIzvDY8gaSMRElNO0fKPYEWfeAKiPoWV7yAg=="},
      {"receipt", [=] { return Encode(rec); }, [=] { return *sign(rec, priv); },
       RoundTrip<Receipt>(&DecodeReceipt),
       R"({"message":"fedcba9876543210fedcba9876543210",)"
       R"("hash":"abababababababababababababababababababababababababababababababab",)"
       R"("member":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
       R"("signature":null})",
       "RegoledQuuT30bGd4EpjKWX9PsGqDf2Sh1XlfZJ8Twnbj6qKItnyjL/FiuhSdlrUEXYWNvmSuZsIcMGUXaOjAA=="},
      {"profile", [=] { return Encode(prof); }, [=] { return *sign(prof, priv); },
       RoundTrip<Profile>(&DecodeProfile),
       R"({"kind":"nickname.v1","member":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
       R"("public":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",)"
       "\"name\":\"Zo\xC3\xAB \\u003c\\u0026\\u003e\",\"revision\":2,\"signature\":null}",
       "LnN9FlXkqFVnDImLKEqANxpuM1/8z0tJie7xMRpUHg9l0um+DPXXWBBcyDpQXDD0PEkvb0hRR5aC8sG+Rpp7Aw=="},
  };
}

// mkdtemp writes the chosen name over the XXXXXX in the string's own buffer, so t holds the real
// path on return. The caller removes the directory.
std::string MakeTempDir() {
  std::string t = ::testing::TempDir() + "chat-records-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

// Binary mode and an explicit length, because the key and signature files may hold zero or newline
// bytes.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Verifies with the openssl command line tool, an implementation of its own.
bool OpensslVerifies(std::string_view signed_bytes, const Bytes& signature) {
  const std::string dir = MakeTempDir();
  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the key.
  Bytes der = Hex("302a300506032b6570032100");
  Bytes pub = Hex(kPublicHex);
  der.insert(der.end(), pub.begin(), pub.end());
  WriteFile(dir + "/pub.der", base::AsText(der));
  WriteFile(dir + "/msg", signed_bytes);
  WriteFile(dir + "/sig", base::AsText(signature));
  // Ed25519 signs the message itself, not a digest of it, hence -rawin. The output is discarded
  // and the exit status alone decides, so a machine without a suitable openssl tool also gives
  // false and fails the golden test.
  const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir +
                          "/pub.der -rawin -in " + dir + "/msg -sigfile " + dir +
                          "/sig >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  std::system(("rm -rf " + dir).c_str());
  return rc == 0;
}

// A row's signature is checked twice over: against the stored one, which can match because Ed25519
// signing is deterministic, and through openssl's own verification.
TEST(RecordsGolden, EncodeSignAndRoundTripByteForByte) {
  for (const Golden& g : Goldens()) {
    SCOPED_TRACE(g.name);
    const std::string got = g.encode_unsigned();
    EXPECT_EQ(got, g.want);
    const Bytes sig = g.sign_unsigned();
    EXPECT_EQ(base::Base64StdEncode(sig), g.signature64);
    // What is signed is kSigningLabel followed directly by the unsigned JSON, not the JSON alone.
    EXPECT_TRUE(OpensslVerifies(std::string(kSigningLabel) + got, sig));
    // The signed form carries the signature in place of null, and decoding
    // then re-encoding gives the same bytes (null and [] kept apart), except
    // that a byte written as \ufffd reads back as U+FFFD itself, which is
    // written raw: a record with broken UTF-8 does not survive a round trip.
    std::string signed_json = g.want;
    // The signature is the last member, so searching from the end finds its null and not an
    // earlier one; replacing four characters leaves the brace in place.
    const size_t at = signed_json.rfind("null}");
    ASSERT_NE(at, std::string::npos);
    signed_json.replace(at, 4, "\"" + g.signature64 + "\"");
    Result<std::string> again = g.round_trip(signed_json);
    ASSERT_TRUE(again.ok()) << again.error().text();
    std::string expect = signed_json;
    for (size_t p = expect.find("\\ufffd"); p != std::string::npos; p = expect.find("\\ufffd")) {
      expect.replace(p, 6, "\xEF\xBF\xBD");
    }
    EXPECT_EQ(*again, expect);
  }
}

TEST(RecordsGolden, HashIsOfTheSignedForm) {
  // The text is the golden message with its golden signature, so the hash is tied to the same
  // bytes as the table above.
  Result<Message> m = DecodeMessage(
      R"({"id":"fedcba9876543210fedcba9876543210","conversation":"0123456789abcdef0123456789abcdef",)"
      R"("author":"21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9",)"
      R"("sequence":7,"epoch":-3,"created":"2026-03-01T09:30:05.12Z",)"
      R"("body":"\u003cb\u003e\u0026\u003c/b\u003e\u2029\ufffd\n","targets":[],)"
      R"("signature":"IFbF0ugH/yMjWOSpSnZXtBqae1bIfJ+zlKgSzMmI4mVi5xKabblIzvDY8gaSMRElNO0fKPYEWfeAKiPoWV7yAg=="})");
  ASSERT_TRUE(m.ok());
  // Decoding turned the escaped U+FFFD into the character; put the broken
  // byte back so the record is the one that was signed.
  m->Body = "<b>&</b>\xE2\x80\xA9\xFE\n";
  EXPECT_EQ(m->Hash(), "8ed6c4010f9df9aaa405ee57e09cc3939bd92e63f4b63a68db3d359f953e3d85");
  EXPECT_NE(m->Unsigned().Hash(), m->Hash());
}

TEST(RecordsGolden, MemberAndPolicyForms) {
  EXPECT_EQ(Encode(GoldenMember()), kGoldenMember);
  Member empty;
  EXPECT_EQ(Encode(empty), R"({"id":"","name":"","public":null,"exchange":null})");
  EXPECT_EQ(Encode(ConnectionPolicy{-5, 10}), R"({"expiresAt":-5,"savedAt":10})");
  Result<ConnectionPolicy> p = DecodeConnectionPolicy(R"({"expiresAt":-5,"savedAt":10})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (ConnectionPolicy{-5, 10}));
}

TEST(RecordsJSON, NullAndEmptyListsStayApart) {
  Message m;
  // Null and empty must survive a round trip because signatures cover the encoded text: a message
  // signed with null targets no longer verifies once they read [].
  m.Targets.reset();
  const std::string null_form = Encode(m);
  m.Targets = std::vector<std::string>{};
  const std::string empty_form = Encode(m);
  EXPECT_NE(null_form.find("\"targets\":null"), std::string::npos);
  EXPECT_NE(empty_form.find("\"targets\":[]"), std::string::npos);
  EXPECT_EQ(Encode(*DecodeMessage(null_form)), null_form);
  EXPECT_EQ(Encode(*DecodeMessage(empty_form)), empty_form);
  Manifest man;
  EXPECT_NE(Encode(man).find("\"members\":null"), std::string::npos);
  EXPECT_EQ(Encode(*DecodeManifest(Encode(man))), Encode(man));
}

TEST(RecordsJSON, StrictAndLenientDecoding) {
  const Identity a = TestIdentity(1);
  const Identity b = TestIdentity(2);
  const Manifest man = MakeManifest(a, {&a, &b}, testing::ConvID(1));
  const std::string text = Encode(man);

  // Lenient: names in another case, unknown members, absent members.
  std::string shouted = text;
  // The search covers the whole text, so the id members of the nested member objects are
  // upper-cased too, not just the outer one.
  for (const char* name : {"\"id\"", "\"kind\"", "\"members\"", "\"signature\""}) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The replacement has the same length and no longer matches, so going on from at moves to the
    // next occurrence.
    for (size_t at = shouted.find(name); at != std::string::npos; at = shouted.find(name, at)) {
      shouted.replace(at, upper.size(), upper);
    }
  }
  shouted.insert(1, R"("extra":{"nested":[1,2]},)");
  Result<Manifest> lenient = DecodeManifest(shouted, DecodeMode::kLenient);
  ASSERT_TRUE(lenient.ok());
  // Re-encoding gives the usual names in the usual order and drops the unknown member, which is
  // why the signature still verifies on the next line.
  EXPECT_EQ(Encode(*lenient), text);
  EXPECT_TRUE(lenient->valid());
  EXPECT_FALSE(DecodeManifest(shouted, DecodeMode::kStrict).ok());
  // The Kelvin sign folds to k in a lenient match.
  std::string kelvin = text;
  kelvin.replace(kelvin.find("\"kind\""), 6, "\"\xE2\x84\xAAind\"");
  EXPECT_EQ(Encode(*DecodeManifest(kelvin, DecodeMode::kLenient)), text);

  struct Case {
    std::string name;
    std::string text;
    DecodeMode mode;
  };
  // Lenient mode forgives names and absent members, not malformed values: wrong types, unpadded
  // base64 or its URL alphabet, repeated members and trailing data must fail there too. Missing
  // and unknown members are refused only under strict, so those two rows use it.
  const Case bad[] = {
      {"missing member", R"({"message":"x","hash":"y","member":"z"})", DecodeMode::kStrict},
      {"unknown member", R"({"message":"x","hash":"y","member":"z","signature":null,"more":1})",
       DecodeMode::kStrict},
      {"wrong type", R"({"message":1,"hash":"y","member":"z","signature":null})",
       DecodeMode::kLenient},
      {"base64 url alphabet", R"({"message":"","hash":"","member":"","signature":"-_=="})",
       DecodeMode::kLenient},
      {"unpadded base64", R"({"message":"","hash":"","member":"","signature":"AAA"})",
       DecodeMode::kLenient},
      {"not an object", R"(["message"])", DecodeMode::kLenient},
      {"two values", R"({"message":""} {})", DecodeMode::kLenient},
      {"duplicate member", R"({"message":"a","message":"b"})", DecodeMode::kLenient},
      {"fraction",
       R"({"kind":"","member":"","public":null,"name":"","revision":1.5,)"
       R"("signature":null})",
       DecodeMode::kLenient},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    // A receipt has no number member, so the fraction case needs a profile, whose revision is one.
    if (c.name == "fraction") {
      EXPECT_TRUE(Is(DecodeProfile(c.text, c.mode).error(), ErrInvalid));
    } else {
      EXPECT_TRUE(Is(DecodeReceipt(c.text, c.mode).error(), ErrInvalid));
    }
  }
}

TEST(RecordsJSON, DecodersCapDepthAndSize) {
  std::string deep = R"({"message":"","hash":"","member":"","signature":null,"x":)";
  // The brackets are balanced and sit under an unknown member, which lenient mode would otherwise
  // skip, so nesting depth is the sole reason to refuse.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  EXPECT_TRUE(Is(DecodeReceipt(deep, DecodeMode::kLenient).error(), ErrInvalid));
  std::string big = R"({"message":")" + std::string(kMaxRecordJSONBytes, 'a') +
                    R"(","hash":"","member":"","signature":null})";
  EXPECT_TRUE(Is(DecodeReceipt(big, DecodeMode::kLenient).error(), ErrInvalid));
  // The largest real record fits: a 4000-byte body of characters escaped six
  // bytes each.
  Message m;
  m.Body = std::string(kMaxBodyBytes, '<');
  // Seven is the most a valid message can name, as a group has at most eight members and the
  // author is not a target; that adds 448 hex digits.
  m.Targets = std::vector<std::string>(7, std::string(64, 'f'));
  EXPECT_TRUE(DecodeMessage(Encode(m)).ok());
}

TEST(Identity, NewIdentityIsValidAndDistinct) {
  Result<Identity> a = newIdentity("laptop");
  Result<Identity> b = newIdentity("laptop");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->valid());
  EXPECT_EQ(a->Name, "laptop");
  EXPECT_NE(a->Member().ID, b->Member().ID);
  const Member m = a->Member();
  EXPECT_TRUE(validMember(m));
  EXPECT_EQ(*m.Exchange, *base::crypto::X25519PublicKey(a->Exchange.view()));
  EXPECT_EQ(m.ID, keyID(*m.Public));
}

TEST(Identity, ValidityRules) {
  struct Case {
    std::string name;
    std::function<void(Identity&)> change;
    bool valid;
  };
  // Name lengths count bytes, so 79 letters and one stray byte make exactly 80 and pass. Byte 40
  // of the private key lies in its second half, bytes 32 to 63, which must be the public key of
  // the seed in the first half.
  const Case cases[] = {
      {"as made", [](Identity&) {}, true},
      {"80-byte name with broken UTF-8",
       [](Identity& i) { i.Name = std::string(79, 'a') + "\xC3"; }, true},
      {"81-byte name", [](Identity& i) { i.Name = std::string(81, 'a'); }, false},
      {"public half does not match the seed", [](Identity& i) { i.Private[40] ^= 1; }, false},
      {"32-byte private key",
       [](Identity& i) { i.Private = base::SecretBytes(i.Private.view().first(32)); }, false},
      {"short exchange key", [](Identity& i) { i.Exchange = base::SecretBytes(31); }, false},
      {"short storage key", [](Identity& i) { i.Storage = base::SecretBytes(33); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Identity id = TestIdentity(9);
    c.change(id);
    EXPECT_EQ(id.valid(), c.valid);
  }
}

TEST(Identifiers, RandomIDAndKeyID) {
  const std::string a = randomID();
  const std::string b = randomID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(keyID(Hex(kPublicHex)), kMemberID);
}

TEST(Manifest, ValidityRules) {
  const Identity owner = TestIdentity(1);
  const Identity other = TestIdentity(2);
  std::vector<Identity> crowd;
  for (uint8_t i = 10; i < 19; ++i) crowd.push_back(TestIdentity(i));
  // Builds a list of n with the owner first. It returns pointers into crowd, which must not grow
  // afterwards, and n can be at most 10.
  auto group = [&](size_t n) {
    std::vector<const Identity*> ids{&owner};
    for (size_t i = 0; ids.size() < n; ++i) ids.push_back(&crowd[i]);
    return ids;
  };
  struct Case {
    std::string name;
    std::function<Manifest()> make;
    bool valid;
  };
  const std::string conv = testing::ConvID(7);
  // The pairs mark the limits: private takes 2 and not 3, a group 8 and not 9, the epoch 1 and not
  // 0. conv.substr(1) cuts the 32-digit ID to 31.
  const Case cases[] = {
      {"private of 2",
       [&] {
         return MakeManifest(owner, {&owner, &other}, conv, 1, "", "private");
       },
       true},
      {"owner alone", [&] { return MakeManifest(owner, {&owner}, conv); }, true},
      {"group of 8", [&] { return MakeManifest(owner, group(8), conv); }, true},
      {"owner not listed first",
       [&] {
         // The order of members is free when the owner signs; the later case that swaps them after
         // signing fails because the signed text has changed.
         return MakeManifest(owner, {&other, &owner}, conv);
       },
       true},
      {"private of 3", [&] { return MakeManifest(owner, group(3), conv, 1, "", "private"); },
       false},
      {"group of 9", [&] { return MakeManifest(owner, group(9), conv); }, false},
      {"no members", [&] { return MakeManifest(owner, {}, conv); }, false},
      {"members null",
       [&] {
         Manifest m = MakeManifest(owner, {&owner}, conv);
         m.Members.reset();
         // Signs again, so that the refusal comes from the null list and not from an outdated
         // signature; several cases below do the same after an edit.
         Sign(m, owner);
         return m;
       },
       false},
      {"kind Group", [&] { return MakeManifest(owner, {&owner}, conv, 1, "", "Group"); }, false},
      {"ID of 31", [&] { return MakeManifest(owner, {&owner}, conv.substr(1)); }, false},
      {"epoch 0", [&] { return MakeManifest(owner, {&owner}, conv, 0); }, false},
      {"duplicate member",
       [&] {
         return MakeManifest(owner, {&owner, &other, &other}, conv);
       },
       false},
      {"owner not a member",
       [&] {
         Manifest m = MakeManifest(owner, {&other}, conv);
         return m;
       },
       false},
      {"signed by a member who is not the owner",
       [&] {
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         // Replaces the owner's signature with a good one from a listed member, which is not
         // enough: the owner's key must have signed.
         Sign(m, other);
         return m;
       },
       false},
      {"members reordered after signing",
       [&] {
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         std::swap((*m.Members)[0], (*m.Members)[1]);
         return m;
       },
       false},
      {"no signature",
       [&] {
         Manifest m = MakeManifest(owner, {&owner}, conv);
         m.Signature.reset();
         return m;
       },
       false},
      {"name of 80",
       [&] {
         Manifest m = MakeManifest(owner, {&owner}, conv);
         m.Name = std::string(80, 'n');
         Sign(m, owner);
         return m;
       },
       true},
      {"name of 81",
       [&] {
         Manifest m = MakeManifest(owner, {&owner}, conv);
         m.Name = std::string(81, 'n');
         Sign(m, owner);
         return m;
       },
       false},
      {"member ID in upper case",
       [&] {
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         for (char& c : (*m.Members)[1].ID) c = static_cast<char>(std::toupper(c));
         Sign(m, owner);
         return m;
       },
       false},
      {"member name of 80 ending inside a character",
       [&] {
         // The name fits in 80 bytes but stops after the first byte of a two-byte character. An
         // Identity accepts such a name, a manifest does not.
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         (*m.Members)[1].Name = std::string(79, 'x') + "\xC3";
         Sign(m, owner);
         return m;
       },
       false},
      {"member name of 81",
       [&] {
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         (*m.Members)[1].Name = std::string(81, 'x');
         Sign(m, owner);
         return m;
       },
       false},
      {"member exchange key of 31",
       [&] {
         Manifest m = MakeManifest(owner, {&owner, &other}, conv);
         (*m.Members)[1].Exchange->pop_back();
         Sign(m, owner);
         return m;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().valid(), c.valid);
  }
}

TEST(Message, ValidityRules) {
  const Identity a = TestIdentity(1);
  const Identity b = TestIdentity(2);
  const Identity c = TestIdentity(3);
  // Three members, so a message from a has two targets, enough to be put in the wrong order.
  const Manifest man = MakeManifest(a, {&a, &b, &c}, testing::ConvID(1));
  const Manifest alone = MakeManifest(a, {&a}, testing::ConvID(2));
  // Starts from a valid message, applies the change and signs afterwards, so the signature matches
  // the changed text. Passing another signer gives a message whose signature is sound but not the
  // author's.
  auto edit = [&](std::function<void(Message&)> f, const Identity& signer) {
    Message m = MakeMessage(a, man, "hello", 1);
    f(m);
    Sign(m, signer);
    return m;
  };
  struct Case {
    std::string name;
    std::function<bool()> valid;
    bool want;
  };
  // A body may hold 4000 bytes, must be valid UTF-8 and must contain something other than white
  // space, where U+00A0, U+3000 and U+200A count as white space. The sequence starts at 1, and the
  // epoch and conversation must be the manifest's.
  const Case cases[] = {
      {"as made", [&] { return MakeMessage(a, man, "hello", 1).valid(man); }, true},
      {"body of 4000", [&] { return MakeMessage(a, man, std::string(4000, 'x'), 1).valid(man); },
       true},
      {"body of 4001", [&] { return MakeMessage(a, man, std::string(4001, 'x'), 1).valid(man); },
       false},
      {"blanks and line breaks", [&] { return MakeMessage(a, man, " \n\t \r\n", 1).valid(man); },
       false},
      {"no-break and ideographic spaces",
       [&] { return MakeMessage(a, man, "\xC2\xA0\xE3\x80\x80\xE2\x80\x8A", 1).valid(man); },
       false},
      {"text between blanks", [&] { return MakeMessage(a, man, "  x  ", 1).valid(man); }, true},
      {"empty body", [&] { return MakeMessage(a, man, "", 1).valid(man); }, false},
      {"broken UTF-8", [&] { return MakeMessage(a, man, "ok\xC3", 1).valid(man); }, false},
      {"sequence 0", [&] { return MakeMessage(a, man, "hi", 0).valid(man); }, false},
      {"ID of 33", [&] { return MakeMessage(a, man, "hi", 1, std::string(33, 'a')).valid(man); },
       false},
      {"author not a member", [&] { return MakeMessage(TestIdentity(5), man, "hi", 1).valid(man); },
       false},
      {"other epoch", [&] { return edit([](Message& m) { m.Epoch = 2; }, a).valid(man); }, false},
      {"other conversation",
       [&] { return edit([](Message& m) { m.Conversation[0] = 'f'; }, a).valid(man); }, false},
      {"created with an offset",
       [&] {
         // 11:30:05+02:00 is the same instant as 09:30:05Z; an offset is accepted, a time with no
         // zone is not.
         return edit([](Message& m) { m.Created = "2026-03-01T11:30:05+02:00"; }, a).valid(man);
       },
       true},
      {"created without a zone",
       [&] { return edit([](Message& m) { m.Created = "2026-03-01T09:30:05"; }, a).valid(man); },
       false},
      {"created on 30 February",
       [&] { return edit([](Message& m) { m.Created = "2026-02-30T09:30:05Z"; }, a).valid(man); },
       false},
      {"targets unsorted",
       [&] {
         // Targets must be the other members' IDs, sorted, complete and without the author, so
         // swapping two is enough to fail.
         return edit([](Message& m) { std::swap((*m.Targets)[0], (*m.Targets)[1]); }, a).valid(man);
       },
       false},
      {"targets list the author",
       [&] { return edit([&](Message& m) { m.Targets->push_back(m.Author); }, a).valid(man); },
       false},
      {"a target missing",
       [&] { return edit([](Message& m) { m.Targets->pop_back(); }, a).valid(man); }, false},
      {"targets null with others present",
       [&] { return edit([](Message& m) { m.Targets.reset(); }, a).valid(man); }, false},
      {"alone with []", [&] { return MakeMessage(a, alone, "hi", 1).valid(alone); }, true},
      {"alone with null",
       [&] {
         // With no other members, null and [] both mean nobody and both are accepted, provided the
         // signature was made over the form in use.
         Message m = MakeMessage(a, alone, "hi", 1);
         m.Targets.reset();
         Sign(m, a);
         return m.valid(alone);
       },
       true},
      {"signed by another member", [&] { return edit([](Message&) {}, b).valid(man); }, false},
      {"[] where null was signed",
       [&] {
         Message m = MakeMessage(a, alone, "hi", 1);
         m.Targets.reset();
         Sign(m, a);
         // Switching to [] after signing changes the encoded text, so the old signature fails
         // although either form would do when signed.
         m.Targets = std::vector<std::string>{};
         return m.valid(alone);
       },
       false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(cs.valid(), cs.want);
  }
}

TEST(Message, TargetsAndVerify) {
  const Identity a = TestIdentity(1);
  const Identity b = TestIdentity(2);
  const Manifest man = MakeManifest(a, {&a, &b}, testing::ConvID(1));
  const Message m = MakeMessage(a, man, "hi", 1);
  EXPECT_TRUE(m.targets(b.Member().ID));
  EXPECT_FALSE(m.targets(a.Member().ID));
  // verify answers false, never fails, on malformed lengths.
  Bytes short_sig(63, 0);
  // An Ed25519 signature has 64 bytes and a public key 32; the first two calls are one byte short
  // of these, and a signature that is not there counts as false too.
  EXPECT_FALSE(verify(m.Unsigned(), short_sig, a.Member().Public));
  EXPECT_FALSE(verify(m.Unsigned(), m.Signature, Bytes(31, 0)));
  EXPECT_FALSE(verify(m.Unsigned(), std::nullopt, a.Member().Public));
  EXPECT_TRUE(verify(m.Unsigned(), m.Signature, a.Member().Public));
  EXPECT_TRUE(Is(SignJSON("{}", Bytes(32, 1)).error(), ErrInvalid));
}

}  // namespace
}  // namespace kestry::chat
