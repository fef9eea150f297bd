/*
 * Exercises the signaling unit with one fixed secret, from its text form and derived keys through
 * the codec to the JSON readers. MakeCodec builds codecs on system randomness, while SealRaw and
 * OpenRaw derive the same direction keys and go around Codec, so a test can craft a plaintext or
 * read a sealed one without moving any counter. Codec tests pass envelopes between opposite roles,
 * and their call order matters because an accepted Open and a successful Seal both advance state.
 * Table tests name each case or print its text, so a failure can be traced to its row.
 */
#include "internal/signaling/signaling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/signaling/labels.h"

namespace kestry::signaling {
namespace {

// Bytes 0 to 31, the same key that the openssl commands quoted below use, so the expected vectors
// hold only for this value.
base::Bytes TestSecret() {
  base::Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i);
  return s;
}

std::unique_ptr<Codec> MakeCodec(std::string_view role, base::ByteView secret) {
  auto codec = NewCodec(secret, role);
  // ASSERT_TRUE needs a function that returns void, so the helper can only record the failure and
  // go on.
  EXPECT_TRUE(codec.ok()) << codec.error().text();
  return std::move(codec).value();
}

// The default SDP is not empty because Validate refuses an offer without one.
Signal Offer(std::string sdp = "v=0\r\n") { return Signal{"offer", std::move(sdp), std::nullopt}; }

// Seals an arbitrary plaintext the way a peer codec would, for crafting
// envelopes a real codec never writes.
Envelope SealRaw(std::string_view direction, std::string_view plaintext,
                 base::ByteView nonce = base::Bytes(12, 7)) {
  // The default nonce is a view of a temporary that lives until the end of the calling expression,
  // so it may be used here but not kept.
  auto key = DeriveDirectionKey(TestSecret(), direction);
  EXPECT_TRUE(key.ok());
  // Must match the prefix and label that NewCodecWithEntropy joins. With any other text Open would
  // stop at authentication and the plaintext checks would not be reached.
  std::string aad = std::string(kEnvelopeAADPrefix) + std::string(direction);
  auto sealed =
      base::crypto::AesGcmSeal(key->view(), nonce, base::AsBytes(aad), base::AsBytes(plaintext));
  EXPECT_TRUE(sealed.ok());
  return Envelope{1, base::Base64UrlEncode(nonce), base::Base64UrlEncode(*sealed)};
}

// Decrypts without a codec, so looking at a plaintext neither pins a sender nor advances a
// sequence. It expects a well-formed envelope, as both decoded members are taken without a check.
std::string OpenRaw(std::string_view direction, const Envelope& e) {
  auto key = DeriveDirectionKey(TestSecret(), direction);
  std::string aad = std::string(kEnvelopeAADPrefix) + std::string(direction);
  auto plain =
      base::crypto::AesGcmOpen(key->view(), base::Base64UrlDecode(e.IV).value(), base::AsBytes(aad),
                               base::Base64UrlDecode(e.Ciphertext).value());
  EXPECT_TRUE(plain.ok());
  return std::string(base::AsText(*plain));
}

// ---- Secret text and room id ----

TEST(InvitationSecretTest, RoundTripsThroughItsText) {
  auto text = EncodeInvitationSecret(TestSecret());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  auto back = ParseInvitationSecret(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::Bytes(back->view().begin(), back->view().end()), TestSecret());
}

TEST(InvitationSecretTest, EncodeRefusesOtherLengths) {
  // 31 and 33 sit on either side of the one accepted length, and 0 covers an empty secret.
  for (size_t n : {0, 16, 31, 33}) {
    EXPECT_TRUE(Is(EncodeInvitationSecret(base::Bytes(n)).error(), ErrInvalidInvitationLength));
    EXPECT_TRUE(Is(DeriveRoomID(base::Bytes(n)).error(), ErrInvalidInvitationLength));
  }
}

TEST(InvitationSecretTest, ParseRefusesNonCanonicalTexts) {
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  // Three of these texts keep 43 characters and so reach the decoder: the changed last character,
  // the "+" and the blank. The other four already fail on length. The last character goes from "8"
  // (value 60) to "9" (value 61), which sets one of the two spare bits and leaves the 32 bytes as
  // they were; only the canonical rule refuses it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"42 characters", good.substr(0, 42)},
      {"44 characters", good + "A"},
      {"trailing padding", good + "="},
      {"non-zero trailing bits", good.substr(0, 42) + "9"},
      {"standard alphabet", "+" + good.substr(1)},
      {"blank inside", good.substr(0, 20) + " " + good.substr(21)},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_TRUE(Is(ParseInvitationSecret(text).error(), ErrInvalidInvitationEncoding)) << name;
  }
}

TEST(RoomIDTest, MatchesHmacVector) {
  // printf 'kestry/rendezvous-id/v1' | openssl dgst -sha256 -mac HMAC
  //   -macopt hexkey:000102...1f -binary | base64 | tr '+/' '-_' | tr -d '='
  // (hex: 2452728cbd285ed304f9ca9bfbbd6bd0f8d081f2807b72a93bd7b809873a1d77)
  auto room = DeriveRoomID(TestSecret());
  ASSERT_TRUE(room.ok());
  // The expected text comes from a separate tool, so an error in the HMAC input cannot hide in
  // both sides of the comparison.
  EXPECT_EQ(*room, "JFJyjL0oXtME-cqb-71r0PjQgfKAe3KpO9e4CYc6HXc");
  EXPECT_EQ(room->size(), RoomIDChars);
  // The id must be repeatable, since each end derives it alone.
  EXPECT_EQ(*DeriveRoomID(TestSecret()), *room);
}

// ---- Key schedule ----

TEST(KeyScheduleTest, DirectionKeysMatchOpensslHkdf) {
  // SALT=$(printf 'kestry/signaling-salt/v1' | openssl dgst -sha512 -r | cut -d' ' -f1)
  // openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt hexkey:000102...1f
  //   -kdfopt hexsalt:$SALT -kdfopt info:kestry/signaling-key/v1/<direction> HKDF
  auto i2j = DeriveDirectionKey(TestSecret(), "initiator-to-joiner");
  auto j2i = DeriveDirectionKey(TestSecret(), "joiner-to-initiator");
  ASSERT_TRUE(i2j.ok());
  ASSERT_TRUE(j2i.ok());
  EXPECT_EQ(base::HexEncode(i2j->view()),
            "b7ce5ab036f16a307b081985076ef09a31d41f518a45a7a9f8fdd373b20f895f");
  EXPECT_EQ(base::HexEncode(j2i->view()),
            "c4a9eddf2a4c147a97d4336e0d2cdb78c318189e05189725fc2021926cb2f233");
  // Checks the salt on its own. If the salt label changes, this line fails along with both keys;
  // if only the key info changes, this line still holds.
  EXPECT_EQ(base::HexEncode(base::crypto::Sha512(base::AsBytes(kSignalingSaltLabel))),
            "b36a3f8f93affe28dc216a57023c36bb2e947cbba4333f6a94b1447938e0d5d7"
            "461f89fd3e3cc0b5a2ba4c2907d1e5121762fb1ebd33c80d88e513a13ce80eb9");
}

TEST(CodecTest, SealIsDeterministicUnderFixedEntropy) {
  // Sender bytes 0x10.., then the IV base 0x20...
  int calls = 0;
  Entropy entropy = [&](base::MutableByteView out) {
    // The first draw starts at 0x10 and later ones at 0x20. Were the codec to draw the IV base
    // first, both the sender id and the nonces below would come out different.
    uint8_t base = calls++ == 0 ? 0x10 : 0x20;
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(base + i);
    return base::Error();
  };
  auto codec = NewCodecWithEntropy(TestSecret(), "initiator", entropy);
  ASSERT_TRUE(codec.ok());
  EXPECT_EQ((*codec)->Sender(), "EBESExQVFhcYGRobHB0eHw");
  auto e1 = (*codec)->Seal(Signal{"restart", "", std::nullopt});
  auto e2 = (*codec)->Seal(Signal{"restart", "", std::nullopt});
  ASSERT_TRUE(e1.ok());
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(e1->Version, 1);
  // IV base 202122...2b with the sequence XORed into its last four bytes.
  EXPECT_EQ(base::HexEncode(base::Base64UrlDecode(e1->IV).value()), "202122232425262728292a2a");
  EXPECT_EQ(base::HexEncode(base::Base64UrlDecode(e2->IV).value()), "202122232425262728292a29");
  // Pins the exact plaintext, including member order and the absence of an empty "sdp".
  EXPECT_EQ(OpenRaw(kInitiatorToJoiner, *e1),
            R"({"sender":"EBESExQVFhcYGRobHB0eHw","sequence":1,"signal":{"type":"restart"}})");
}

// ---- Codec ----

TEST(CodecTest, OppositeRolesOpenEachOtherButNotThemselves) {
  auto initiator = MakeCodec("initiator", TestSecret());
  auto joiner = MakeCodec("joiner", TestSecret());
  // Sets all four optional members, with index 0 among them, to show that a present zero is not
  // lost on the way.
  Signal candidate{"candidate", "",
                   ICECandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "uf"}};
  auto offer = initiator->Seal(Offer());
  ASSERT_TRUE(offer.ok());
  auto opened = joiner->Open(*offer);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(*opened, Offer());

  auto cand = joiner->Seal(candidate);
  ASSERT_TRUE(cand.ok());
  auto got = initiator->Open(*cand);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, candidate);

  // The initiator opens with the joiner-to-initiator key, so its own envelope fails authentication
  // before the sender ids are ever compared.
  auto own = initiator->Seal(Offer());
  EXPECT_TRUE(Is(initiator->Open(*own).error(), ErrAuthenticationFailed));
  EXPECT_NE(initiator->Sender(), joiner->Sender());
}

TEST(CodecTest, NewCodecChecksInOrder) {
  // Both arguments are wrong here, and the length has to be reported first.
  EXPECT_TRUE(Is(NewCodec(base::Bytes(31), "nobody").error(), ErrInvalidInvitationLength));
  EXPECT_TRUE(Is(NewCodec(TestSecret(), "responder").error(), ErrRoleInvalid));
  const base::Error cause = base::Error::New("short read");
  auto failed =
      NewCodecWithEntropy(TestSecret(), "joiner", [&](base::MutableByteView) { return cause; });
  EXPECT_TRUE(Is(failed.error(), ErrEntropyFailed));
  // The wrapped error answers to its own code and to its cause, so callers can test for either.
  EXPECT_TRUE(Is(failed.error(), cause));
  EXPECT_EQ(failed.error().text(), "SIGNAL_ENTROPY_FAILED: short read");
}

TEST(CodecTest, SealsAtMost4096AndInvalidSignalsUseNoSequence) {
  auto initiator = MakeCodec("initiator", TestSecret());
  auto joiner = MakeCodec("joiner", TestSecret());
  // A restart must not carry an SDP. The next seal has to get sequence 1, which shows that this
  // refusal used no number.
  EXPECT_TRUE(Is(initiator->Seal(Signal{"restart", "x", std::nullopt}).error(), ErrSignalInvalid));
  auto first = initiator->Seal(Signal{"restart", "", std::nullopt});
  ASSERT_TRUE(first.ok());
  // The comma in the search text matters: without it, 10 or 1000 would match as well.
  EXPECT_NE(OpenRaw(kInitiatorToJoiner, *first).find("\"sequence\":1,"), std::string::npos);
  ASSERT_TRUE(joiner->Open(*first).ok());
  Envelope last;
  // Number 1 is already taken, so the loop makes 4095 more seals and ends exactly on the limit.
  for (uint32_t i = 2; i <= MaxSignalSequence; ++i) {
    auto e = initiator->Seal(Signal{"restart", "", std::nullopt});
    ASSERT_TRUE(e.ok()) << i;
    last = *e;
  }
  EXPECT_NE(OpenRaw(kInitiatorToJoiner, last).find("\"sequence\":4096,"), std::string::npos);
  // The joiner goes straight from sequence 1 to 4096, so skipped envelopes do not block later
  // ones.
  EXPECT_TRUE(joiner->Open(last).ok());
  EXPECT_TRUE(
      Is(initiator->Seal(Signal{"restart", "", std::nullopt}).error(), ErrSequenceExhausted));
  // The exhausted codec still opens.
  auto reply = joiner->Seal(Offer());
  EXPECT_TRUE(initiator->Open(*reply).ok());
}

TEST(CodecTest, ReplayAndReorderAreRefused) {
  auto initiator = MakeCodec("initiator", TestSecret());
  auto joiner = MakeCodec("joiner", TestSecret());
  auto a = initiator->Seal(Offer("a"));
  auto b = initiator->Seal(Offer("b"));
  ASSERT_TRUE(joiner->Open(*a).ok());
  // A sequence equal to the last accepted one is refused, not just a lower one.
  EXPECT_TRUE(Is(joiner->Open(*a).error(), ErrReplayRejected));
  ASSERT_TRUE(joiner->Open(*b).ok());

  // A new joiner starts with no pinned sender and sequence 0, so it can take the initiator's
  // fourth envelope first. The third is then refused although it was never opened before: late
  // counts as replayed.
  auto other = MakeCodec("joiner", TestSecret());
  auto c = initiator->Seal(Offer("c"));
  auto d = initiator->Seal(Offer("d"));
  ASSERT_TRUE(other->Open(*d).ok());
  EXPECT_TRUE(Is(other->Open(*c).error(), ErrReplayRejected));
}

TEST(CodecTest, SecondSenderIsRefusedAfterPinning) {
  auto first = MakeCodec("initiator", TestSecret());
  // Has the same secret and role as `first`, so its envelopes authenticate; only the random sender
  // id tells the two apart.
  auto second = MakeCodec("initiator", TestSecret());
  auto joiner = MakeCodec("joiner", TestSecret());
  ASSERT_TRUE(joiner->Open(*first->Seal(Offer())).ok());
  auto e = second->Seal(Offer());
  ASSERT_TRUE(e.ok());
  // This envelope also carries sequence 1, which the joiner has already seen. Getting the sender
  // error shows that the pin is checked before the sequence.
  EXPECT_TRUE(Is(joiner->Open(*e).error(), ErrRemoteSenderChanged));
  // Nothing changed: the pinned sender still gets through.
  EXPECT_TRUE(joiner->Open(*first->Seal(Offer())).ok());
}

TEST(CodecTest, OwnSenderIdIsAReflection) {
  auto joiner = MakeCodec("joiner", TestSecret());
  // Sealed below under the direction the joiner receives on, so it passes authentication and gets
  // as far as the sender comparison. An envelope from the joiner's own Seal would not.
  std::string plain =
      R"({"sender":")" + joiner->Sender() + R"(","sequence":1,"signal":{"type":"restart"}})";
  EXPECT_TRUE(Is(joiner->Open(SealRaw(kInitiatorToJoiner, plain)).error(), ErrReflectionRejected));
}

TEST(CodecTest, EnvelopeShapeChecks) {
  auto joiner = MakeCodec("joiner", TestSecret());
  auto initiator = MakeCodec("initiator", TestSecret());
  // Held back until the end of the test. Each case alters a copy, so the original stays openable.
  Envelope good = *initiator->Seal(Offer());
  struct Case {
    std::string name;
    Envelope envelope;
    base::Error want;
  };
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  // The expected codes follow the order of checks in Open. Wrong lengths stop at the shape check,
  // while "+" and "=" keep the IV at 16 characters and fail only on decoding. "AAAA" decodes to 3
  // bytes, fewer than the tag. The flipped IV is valid text for another nonce, so it fails
  // authentication; choosing between "A" and "B" makes sure that the character really changes.
  std::vector<Case> cases = {
      {"version 2", with([](Envelope& e) { e.Version = 2; }), ErrEnvelopeInvalid},
      {"version 0", with([](Envelope& e) { e.Version = 0; }), ErrEnvelopeInvalid},
      {"iv 15", with([](Envelope& e) { e.IV.pop_back(); }), ErrEnvelopeInvalid},
      {"iv 17", with([](Envelope& e) { e.IV += "A"; }), ErrEnvelopeInvalid},
      {"empty ciphertext", with([](Envelope& e) { e.Ciphertext.clear(); }), ErrEnvelopeInvalid},
      {"60001 ciphertext", with([](Envelope& e) { e.Ciphertext = std::string(60001, 'A'); }),
       ErrEnvelopeInvalid},
      {"iv with +", with([](Envelope& e) { e.IV[3] = '+'; }), ErrIVInvalid},
      {"iv with =", with([](Envelope& e) { e.IV[15] = '='; }), ErrIVInvalid},
      {"padded ciphertext", with([](Envelope& e) { e.Ciphertext += "="; }), ErrEnvelopeInvalid},
      {"shorter than tag", with([](Envelope& e) { e.Ciphertext = "AAAA"; }),
       ErrAuthenticationFailed},
      {"flipped iv", with([](Envelope& e) { e.IV[0] = e.IV[0] == 'A' ? 'B' : 'A'; }),
       ErrAuthenticationFailed},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(joiner->Open(c.envelope).error(), c.want)) << c.name;
  }
  // None of the failures touched the codec.
  EXPECT_TRUE(joiner->Open(good).ok());
}

TEST(CodecTest, PlaintextChecks) {
  // A canonical 22-character id, needed so that each case fails for its own reason and not for its
  // sender.
  const std::string sender = "EBESExQVFhcYGRobHB0eHw";
  auto plain = [&](std::string_view rest) {
    return R"({"sender":")" + sender + R"(",)" + std::string(rest) + "}";
  };
  // All of these pass authentication and must end in one code, whichever layer refuses them.
  // Sequences 0 and 4097 are good JSON but out of range, and a missing signal leaves an empty type
  // that Validate refuses. The short sender has 21 characters. The non-canonical one ends in "x"
  // (49) where "w" (48) has its spare bits at zero.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"extra member", plain(R"("sequence":1,"signal":{"type":"restart"},"x":1)")},
      {"extra member in signal", plain(R"("sequence":1,"signal":{"type":"restart","x":1})")},
      {"extra member in candidate",
       plain(R"("sequence":1,"signal":{"type":"candidate","candidate":{"x":"1"}})")},
      {"null candidate text",
       plain(R"("sequence":1,"signal":{"type":"candidate","candidate":{"candidate":null}})")},
      {"second value", plain(R"("sequence":1,"signal":{"type":"restart"})") + " {}"},
      {"trailing text", plain(R"("sequence":1,"signal":{"type":"restart"})") + "x"},
      {"sequence 0", plain(R"("sequence":0,"signal":{"type":"restart"})")},
      {"sequence 4097", plain(R"("sequence":4097,"signal":{"type":"restart"})")},
      {"sequence as text", plain(R"("sequence":"1","signal":{"type":"restart"})")},
      {"sequence fraction", plain(R"("sequence":1.5,"signal":{"type":"restart"})")},
      {"invalid carried signal", plain(R"("sequence":1,"signal":{"type":"restart","sdp":"x"})")},
      {"missing signal", plain(R"("sequence":1)")},
      {"short sender",
       R"({"sender":"EBESExQVFhcYGRobHB0eH","sequence":1,"signal":{"type":"restart"}})"},
      {"non-canonical sender",
       R"({"sender":"EBESExQVFhcYGRobHB0eHx","sequence":1,"signal":{"type":"restart"}})"},
      {"not an object", "[]"},
      {"not JSON", "sender"},
  };
  for (const auto& [name, text] : refused) {
    // A new joiner for each case, so that state left by one row cannot decide the next.
    auto joiner = MakeCodec("joiner", TestSecret());
    EXPECT_TRUE(Is(joiner->Open(SealRaw(kInitiatorToJoiner, text)).error(), ErrPlaintextInvalid))
        << name;
  }
  auto joiner = MakeCodec("joiner", TestSecret());
  // The accepted counterpart: blanks between tokens are allowed, the first sequence seen may be 7,
  // and a null "sdpMid" reads as absent.
  auto ok = joiner->Open(SealRaw(
      kInitiatorToJoiner,
      plain(R"( "sequence" : 7 , "signal":{"type":"candidate","candidate":{"sdpMid":null}} )")));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The candidate must be present with no members set, which is not the same as having no
  // candidate.
  EXPECT_EQ(ok->Candidate, ICECandidateInit{});
}

TEST(CodecTest, ConcurrentSealsGetDistinctSequences) {
  auto initiator = MakeCodec("initiator", TestSecret());
  std::vector<Envelope> a, b;
  // Each thread fills its own vector, so the codec is the only object both of them change.
  auto run = [&](std::vector<Envelope>* out) {
    for (int i = 0; i < 100; ++i) out->push_back(*initiator->Seal(Offer()));
  };
  std::thread t1(run, &a), t2(run, &b);
  // Both joins come before the lists are read, and before the locals captured by reference go
  // away.
  t1.join();
  t2.join();
  std::set<int> seen;
  for (const auto* list : {&a, &b}) {
    for (const auto& e : *list) {
      std::string p = OpenRaw(kInitiatorToJoiner, e);
      // 11 is the length of the quoted name plus its colon, which puts `at` on the first digit;
      // stoi then stops at the comma.
      auto at = p.find("\"sequence\":") + 11;
      seen.insert(std::stoi(p.substr(at)));
    }
  }
  // 200 distinct values with lowest 1 and highest 200 leave no room for a gap or a repeat.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 200);
}

// ---- Signals ----

TEST(SignalTest, ValidateTable) {
  // A candidate with no members set. It counts as present, so it is valid for type "candidate" and
  // refused for the other types.
  ICECandidateInit empty;
  struct Case {
    std::string name;
    Signal signal;
    bool valid;
  };
  // Limits are tested as a pair where both rows exist: 32768 and 32769 for the SDP, 4096 and 4097
  // for the candidate text, 256 and 257 for the mid. The remaining rows pair a type with a member
  // it must not have or lacks one that it needs.
  const std::vector<Case> cases = {
      {"offer", Offer(), true},
      {"answer", Signal{"answer", "x", std::nullopt}, true},
      {"offer 32768", Offer(std::string(32768, 'a')), true},
      {"offer 32769", Offer(std::string(32769, 'a')), false},
      {"offer empty", Offer(""), false},
      {"offer with candidate", Signal{"offer", "x", empty}, false},
      {"restart", Signal{"restart", "", std::nullopt}, true},
      {"restart with sdp", Signal{"restart", "x", std::nullopt}, false},
      {"restart with candidate", Signal{"restart", "", empty}, false},
      {"empty candidate", Signal{"candidate", "", empty}, true},
      {"candidate without one", Signal{"candidate", "", std::nullopt}, false},
      {"candidate with sdp", Signal{"candidate", "x", empty}, false},
      {"candidate 4096",
       Signal{"candidate", "", ICECandidateInit{std::string(4096, 'c'), {}, {}, {}}}, true},
      {"candidate 4097",
       Signal{"candidate", "", ICECandidateInit{std::string(4097, 'c'), {}, {}, {}}}, false},
      {"mid 256", Signal{"candidate", "", ICECandidateInit{{}, std::string(256, 'm'), {}, {}}},
       true},
      {"mid 257", Signal{"candidate", "", ICECandidateInit{{}, std::string(257, 'm'), {}, {}}},
       false},
      {"ufrag 257", Signal{"candidate", "", ICECandidateInit{{}, {}, {}, std::string(257, 'u')}},
       false},
      {"unknown type", Signal{"bye", "", std::nullopt}, false},
      {"empty type", Signal{}, false},
  };
  for (const auto& c : cases) {
    base::Error err = c.signal.Validate();
    if (c.valid) {
      EXPECT_TRUE(err.ok()) << c.name;
    } else {
      EXPECT_TRUE(Is(err, ErrSignalInvalid)) << c.name;
    }
  }
}

TEST(SignalJSONTest, WritesMembersOnlyWhenPresent) {
  EXPECT_EQ(MarshalSignal(Signal{"restart", "", std::nullopt}), R"({"type":"restart"})");
  EXPECT_EQ(MarshalSignal(Offer("v=0")), R"({"type":"offer","sdp":"v=0"})");
  Signal c{"candidate", "", ICECandidateInit{"candidate:x", "0", 0, "u<"}};
  EXPECT_EQ(
      MarshalSignal(c),
      R"({"type":"candidate","candidate":{"candidate":"candidate:x","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u\u003c"}})");
  auto back = UnmarshalSignal(MarshalSignal(c));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
}

TEST(SignalJSONTest, CandidateReaderTable) {
  struct Case {
    std::string text;
    base::Error want;  // empty: accepted
  };
  // Null is accepted for the three side members but refused for "candidate", where an empty text
  // is fine. 65535 is the largest value a uint16_t holds. A wrong value gives the candidate error,
  // whereas an unknown member or broken JSON gives the general one, and anything after the closing
  // brace gives the trailing one.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", {}},
      {R"({"candidate":""})", {}},
      {R"({"sdpMLineIndex":65535})", {}},
      {R"({"candidate":null})", ErrICECandidateInvalid},
      {R"({"candidate":1})", ErrICECandidateInvalid},
      {R"({"sdpMid":1})", ErrICECandidateInvalid},
      {R"({"usernameFragment":true})", ErrICECandidateInvalid},
      {R"({"sdpMLineIndex":70000})", ErrICECandidateInvalid},
      {R"({"sdpMLineIndex":-1})", ErrICECandidateInvalid},
      {R"({"sdpMLineIndex":1.5})", ErrICECandidateInvalid},
      {R"({"sdpMLineIndex":"1"})", ErrICECandidateInvalid},
      {R"({"candidate":"a","extra":1})", base::json::ErrInvalid},
      {R"({"candidate":"a"} {})", ErrTrailingJSON},
      {R"({"candidate":"a"}x)", ErrTrailingJSON},
      {R"({"candidate":"a")", base::json::ErrInvalid},
      {"[]", base::json::ErrInvalid},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalICECandidateInit(c.text);
    // An empty error converts to false, which marks the rows that must be accepted.
    if (!c.want) {
      EXPECT_TRUE(got.ok()) << c.text << ": " << got.error().text();
    } else {
      EXPECT_TRUE(Is(got.error(), c.want)) << c.text << ": " << got.error().text();
    }
  }
  auto full = UnmarshalICECandidateInit(
      R"({"candidate":"c","sdpMid":"m","sdpMLineIndex":3,"usernameFragment":"u"})");
  ASSERT_TRUE(full.ok());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*full, (ICECandidateInit{"c", "m", 3, "u"}));
}

TEST(SignalJSONTest, SignalReaderRefusesUnknownMembersAndTrailingText) {
  EXPECT_TRUE(Is(UnmarshalSignal(R"({"type":"offer","sdp":"x","extra":0})").error(),
                 base::json::ErrInvalid));
  // The first object is complete and valid, so only the second one can cause the refusal. Blanks
  // and a line break around a single value are fine, as the next check shows.
  EXPECT_TRUE(Is(UnmarshalSignal(R"({"type":"offer","sdp":"x"}  {"type":"offer"})").error(),
                 ErrTrailingJSON));
  EXPECT_TRUE(UnmarshalSignal(" {\"type\":\"offer\",\"sdp\":\"x\"} \n").ok());
  // The candidate's own code comes through the signal reader unchanged. Codec::Open, by contrast,
  // replaces it with ErrPlaintextInvalid.
  EXPECT_TRUE(Is(UnmarshalSignal(R"({"type":"candidate","candidate":{"candidate":null}})").error(),
                 ErrICECandidateInvalid));
}

// ---- Envelope JSON ----

TEST(EnvelopeJSONTest, RoundTripAndMemberOrder) {
  // Five characters cannot be valid base64url, yet this envelope must round-trip: the reader
  // checks member types and leaves the values to Codec::Open.
  Envelope e{1, "AAAAAAAAAAAAAAAA", "abc-_"};
  EXPECT_EQ(MarshalEnvelope(e), R"({"version":1,"iv":"AAAAAAAAAAAAAAAA","ciphertext":"abc-_"})");
  auto back = UnmarshalEnvelope(MarshalEnvelope(e));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, e);

  // Repeats the trip with a real envelope, to show that the JSON form changes nothing
  // authentication depends on.
  auto initiator = MakeCodec("initiator", TestSecret());
  auto joiner = MakeCodec("joiner", TestSecret());
  auto sealed = initiator->Seal(Offer());
  auto carried = UnmarshalEnvelope(MarshalEnvelope(*sealed));
  ASSERT_TRUE(carried.ok());
  EXPECT_TRUE(joiner->Open(*carried).ok());
}

TEST(EnvelopeJSONTest, StrictReader) {
  // Covers an unknown, a missing, a null, a mistyped and a repeated member, then a second value,
  // an array, an empty text and one a single byte over the size limit.
  const std::vector<std::string> refused = {
      R"({"version":1,"iv":"a","ciphertext":"b","extra":1})",
      R"({"version":1,"iv":"a"})",
      R"({"version":"1","iv":"a","ciphertext":"b"})",
      R"({"version":1.5,"iv":"a","ciphertext":"b"})",
      R"({"version":1,"iv":null,"ciphertext":"b"})",
      R"({"version":1,"iv":"a","ciphertext":"b"}{})",
      R"({"version":1,"iv":"a","iv":"a","ciphertext":"b"})",
      R"([1,"a","b"])",
      "",
      std::string(MaxEnvelopeJSONBytes + 1, ' '),
  };
  for (const auto& text : refused) {
    // Cuts the text to 80 characters in the failure message, since the last row is 65537 bytes
    // long.
    EXPECT_TRUE(Is(UnmarshalEnvelope(text).error(), ErrEnvelopeInvalid)) << text.substr(0, 80);
  }
  // The outer code hides nothing: the decoder's reason can still be matched through the wrapped
  // error.
  EXPECT_TRUE(Is(UnmarshalEnvelope(R"({"version":1,"iv":"a","ciphertext":"b"} x)").error(),
                 ErrTrailingJSON));
}

}  // namespace
}  // namespace kestry::signaling
