/*
 * Exercises sealing, opening and the key schedule with fixed vectors, round trips and hand-made
 * bad input. Most tests build a sender and a receiver from the same root, attempt id and context,
 * so both derive the same chain and must handle records in the same order. A failed Seal or Open
 * closes its owner for good, which is why the table tests build new owners for each case. The last
 * two tests bypass Seal: their fixture derives the first ratchet step itself and encrypts chosen
 * plaintext, so malformed messages still arrive properly authenticated.
 */
#include "internal/messagerecord/messagerecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::messagerecord {
namespace {

using base::Bytes;
using base::ByteView;
using protocol::cbor::testing::Cat;
using protocol::cbor::testing::Filled;
using protocol::cbor::testing::Hex;
namespace cbor = protocol::cbor;
namespace keycontext = protocol::keycontext;

// Bytes 00 to 1f, the same value as hexkey in the OpenSSL command below; changing it invalidates
// the fixed vectors.
Bytes Root() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
  return b;
}
// Sixteen bytes, used as the HKDF salt; New refuses other lengths.
Bytes Attempt() { return Hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"); }

// A context New accepts when the direction is valid. The ids are fixed, so equal arguments give
// equal chains. Direction and generation also appear in the record header, while the grant and
// stream ids affect the chain key alone.
keycontext::Context Ctx(uint32_t direction, uint32_t generation = 1) {
  keycontext::Context c;
  c.Scope = keycontext::ScopeStreamDirection;
  c.Generation = generation;
  c.Feature = protocol::featurecap::Message;
  c.GrantID = Hex("00112233445566778899aabbccddeeff");
  c.StreamID = Hex("102030405060708090a0b0c0d0e0f000");
  c.Direction = direction;
  return c;
}

// EXPECT rather than ASSERT because the function returns a value, and gtest's ASSERT macros need a
// void function.
std::unique_ptr<Owner> MakeOwner(uint32_t direction, uint32_t generation = 1) {
  auto owner = New(Root(), Attempt(), Ctx(direction, generation));
  EXPECT_TRUE(owner.ok()) << owner.error().text();
  return std::move(owner).value();
}

// Makes Seal deterministic: with the chain fixed by the inputs, the message id is the one random
// part of a record. `v` is captured by value because the returned function outlives this call.
Entropy Fixed(uint8_t v) {
  return [v](base::MutableByteView out) {
    for (uint8_t& b : out) b = v;
    return base::Error();
  };
}

// Copies the text out of the wiped buffer into an ordinary string so that gtest can compare and
// print it.
std::string Text(const base::SecretBytes& s) { return std::string(base::AsText(s.view())); }

// Made with:
//   openssl kdf -keylen 64 -kdfopt digest:SHA512
//     -kdfopt hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
//     -kdfopt hexsalt:a0a1a2a3a4a5a6a7a8a9aaabacadaeaf -kdfopt hexinfo:$CTX HKDF
// with CTX the encoded key context below, and
//   openssl kdf -keylen 108 -kdfopt digest:SHA512 -kdfopt mode:EXPAND_ONLY
//     -kdfopt hexkey:$CHAIN
//     -kdfopt hexinfo:006c4b65737472795265636f72642d763101010100000001000000010000000173746570
//     HKDF
TEST(MessageRecordTest, KeyScheduleMatchesOpenSSL) {
  // The three stages are compared one after another (encoded context, chain key, first step), so
  // the first mismatch shows which stage changed.
  auto ctx = keycontext::Marshal(Ctx(1));
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(*ctx, Hex("8918800103010158184b6573747279466561747572652f6d6573736167652e763150001122"
                      "33445566778899aabbccddeeff50102030405060708090a0b0c0d0e0f00001"));
  // Sized beforehand because DeriveChainKey refuses an output that is not exactly 64 bytes;
  // DeriveStep likewise needs exactly 108.
  Bytes chain(ChainKeyBytes);
  ASSERT_TRUE(DeriveChainKey(Root(), Attempt(), *ctx, chain).ok());
  EXPECT_EQ(chain, Hex("55F582629C8B622E051E02E60A4912CB22CAC8FBA53C0C07EE587D7FCAF1C8DAD3BE0330"
                       "6886178BFBAEDEC2EE62199E068CA4FB0691068BD377E3323A6F534A"));
  Bytes step(StepBytes);
  ASSERT_TRUE(DeriveStep(chain, 1, 1, 1, step).ok());
  // The first 32 bytes are the record key, the next 12 the nonce, and the last 64 the chain key
  // for sequence 2.
  EXPECT_EQ(step, Hex("8871DFF01304AEB7190B21D598B5AB69C667FC351B68EEF7EE97C7EB98E2E9C6056E569C88"
                      "50A0B034AD3353B971ACC86764E40D35634C98DA458D518346EAADDD4065AFFBEF12B8BD05"
                      "964C85B7ECC67699088C37D76B451E99D226FA0A2714DB4516BC4FEE205431FAACBA"));
  // Chains start at sequence 1. Zero is refused as closed before any derivation takes place.
  EXPECT_TRUE(DeriveStep(chain, 1, 1, 0, step).SameAs(ErrClosed));
}

// Records computed independently with Python's `cryptography` package
// (HKDF, HKDFExpand and AESGCM over the layouts in messagerecord.h), with
// message ids of sixteen 0x11 and sixteen 0x22 bytes.
TEST(MessageRecordTest, SealedRecordsKnownAnswer) {
  auto sender = MakeOwner(1);
  auto first = sender->Seal("hello", Fixed(0x11));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // 18 2c is the ciphertext length, 44: the message takes 1 + 2 + 1 + 16 + 1 + 1 + 5 + 1 = 28
  // bytes for "hello", and the GCM tag adds 16. 58 2c then heads the byte string of the same
  // length.
  EXPECT_EQ(*first, Hex("8b18410119010118510101010100182c582c9156f89c898fa1c0fb4aa453e46b9e3d41da"
                        "cf086db7564d5a5eb38b8f2a64690558e61dd89b087c1ea07f81"));
  auto second = sender->Seal("second message, \xc3\xbc", Fixed(0x22));
  ASSERT_TRUE(second.ok());
  // The sequence byte is now 02 and the length 0x39 = 57: the text has 18 bytes instead of 5, so
  // the total grows by 13.
  EXPECT_EQ(*second, Hex("8b18410119010118510101010200183958395f51db52b6aafc3ad7fbac14646c926855b4"
                         "7c6a440c1befd2bc873cc60d5d35b25fa2193459344fcca4a2811bcadb4dafeda5ce3edf"
                         "2c2c18"));

  // One receiver takes both records in order; opening the first moves its chain to the key the
  // second was sealed with.
  auto receiver = MakeOwner(1);
  EXPECT_EQ(Text(*receiver->Open(*first)), "hello");
  EXPECT_EQ(Text(*receiver->Open(*second)), "second message, \xc3\xbc");
}

TEST(MessageRecordTest, SealOpenInSequence) {
  auto sender = MakeOwner(1);
  auto receiver = MakeOwner(1);
  auto first = sender->Seal("hello");
  ASSERT_TRUE(first.ok());
  auto text = receiver->Open(*first);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(Text(*text), "hello");

  auto second = sender->Seal("again");
  ASSERT_TRUE(second.ok());
  // The sequence is item 8 of the record: 8B 18 41 01 19 01 01 18 51 01 01 01 <seq>.
  EXPECT_EQ((*second)[12], 0x02);
  EXPECT_TRUE(receiver->Open(*second).ok());
  // sequence() names the next record, so starting at 1 and handling two records leaves both ends
  // at 3.
  EXPECT_EQ(sender->sequence(), 3u);
  EXPECT_EQ(receiver->sequence(), 3u);
}

// Both senders are at sequence 1 of the same chain, so header and text are equal too, and a
// difference has to come from the id.
TEST(MessageRecordTest, FreshMessageIdsEachRecord) {
  auto a = MakeOwner(1);
  auto b = MakeOwner(1);
  auto ra = a->Seal("same");
  auto rb = b->Seal("same");
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_NE(*ra, *rb);  // same key and nonce, different random id
}

// Ids come from the random source in batches of 64: across refills every
// record still carries an id of its own, and the chain still opens.
TEST(MessageRecordTest, FreshMessageIdsAcrossIDBatches) {
  auto a = MakeOwner(1);
  auto b = MakeOwner(1);
  auto receiver = MakeOwner(1);
  // 193 records: a batch holds 1024 / 16 = 64 ids, so refills happen at records 1, 65, 129 and
  // 193, and the last pass uses the first id of a fourth batch.
  for (int i = 0; i < 3 * 64 + 1; ++i) {
    auto ra = a->Seal("same");
    auto rb = b->Seal("same");
    ASSERT_TRUE(ra.ok() && rb.ok());
    // a and b advance together, so at each pass they share key, nonce and header; equal records
    // would mean equal ids.
    EXPECT_NE(*ra, *rb) << i;
    auto opened = receiver->Open(*ra);
    ASSERT_TRUE(opened.ok()) << i << " " << opened.error().text();
    EXPECT_EQ(Text(*opened), "same");
  }
}

TEST(MessageRecordTest, OrderViolationsCloseTheReceiver) {
  struct Case {
    const char* name;
    int deliver;  // index of the record delivered after record 0 was opened
    uint32_t sender_direction;
    const base::Error* want;
  };
  // After record 0 the receiver expects sequence 2. The replay carries 1 and the skip carries 3.
  // The record from the other direction is stopped at item 5, the direction, before its sequence
  // is read.
  const Case cases[] = {
      {"replay", 0, 1, &ErrRecordContextMismatch},
      {"skip", 2, 1, &ErrRecordContextMismatch},
      {"other direction", 1, 2, &ErrRecordContextMismatch},
  };
  for (const Case& c : cases) {
    auto sender = MakeOwner(1);
    auto other = MakeOwner(c.sender_direction);
    auto receiver = MakeOwner(1);
    std::vector<Bytes> records;
    for (int i = 0; i < 3; ++i) {
      // Record 0 comes from the matching sender in each case, so the receiver has accepted one
      // record before the bad one arrives.
      Owner& from = (i == 0) ? *sender : (c.sender_direction == 1 ? *sender : *other);
      auto rec = from.Seal("msg " + std::to_string(i));
      ASSERT_TRUE(rec.ok());
      records.push_back(*rec);
    }
    ASSERT_TRUE(receiver->Open(records[0]).ok()) << c.name;
    auto got = receiver->Open(records[size_t(c.deliver)]);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().text();
    EXPECT_TRUE(receiver->closed()) << c.name;
    // For the replay and skip cases this is the record that was due next; it is still refused,
    // since closing wiped the chain.
    EXPECT_TRUE(receiver->Open(records[1]).error().SameAs(ErrClosed)) << c.name;
  }
}

TEST(MessageRecordTest, OtherGenerationOrStreamDoesNotOpen) {
  // The generation is item 6 of the header, so this mismatch is found before any decryption.
  auto sender = MakeOwner(1, 2);
  auto receiver = MakeOwner(1, 1);
  EXPECT_TRUE(receiver->Open(*sender->Seal("x")).error().SameAs(ErrRecordContextMismatch));

  keycontext::Context other = Ctx(1);
  // The stream id is not written in the record; it enters through the encoded context from which
  // the chain key is derived. One changed bit therefore gives another key under an identical
  // header.
  other.StreamID[0] ^= 1;
  auto foreign = New(Root(), Attempt(), other);
  ASSERT_TRUE(foreign.ok());
  auto same = MakeOwner(1);
  // Same header values, other chain: authentication fails.
  auto got = same->Open(*(*foreign)->Seal("x"));
  EXPECT_TRUE(base::Is(got.error(), base::crypto::ErrAuthentication)) << got.error().text();
}

TEST(MessageRecordTest, FlippedBitFailsAuthenticationAndCloses) {
  auto sender = MakeOwner(1);
  auto receiver = MakeOwner(1);
  auto rec = sender->Seal("hello");
  auto good = sender->Seal("later");
  Bytes bad = *rec;
  // The ciphertext is the record's last item, so this byte lies inside it. Header and lengths stay
  // valid, and the failure comes from decryption rather than parsing.
  bad[bad.size() - 3] ^= 0x04;
  auto got = receiver->Open(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::crypto::ErrAuthentication)) << got.error().text();
  EXPECT_TRUE(receiver->closed());
  // Not even the unaltered record can be retried, because the failed attempt closed the receiver.
  EXPECT_TRUE(receiver->Open(*rec).error().SameAs(ErrClosed));
  EXPECT_TRUE(receiver->Open(*good).error().SameAs(ErrClosed));
}

TEST(MessageRecordTest, TextBounds) {
  const std::string max(4096, 'a');
  const std::string over(4097, 'a');
  auto sender = MakeOwner(1);
  auto n = sender->EncodedLength(max);
  ASSERT_TRUE(n.ok());
  auto rec = sender->Seal(max);
  ASSERT_TRUE(rec.ok());
  // For 4096 bytes of text at sequence 1 the message is 4121 bytes, the ciphertext 4137, and the
  // record 4157 with its 20 bytes of heads and header items.
  EXPECT_EQ(rec->size(), *n);
  auto receiver = MakeOwner(1);
  EXPECT_EQ(Text(*receiver->Open(*rec)), max);

  struct Case {
    const char* name;
    std::string text;
  };
  // The first two break the length bounds and the rest are malformed UTF-8. The malformed ones are
  // shorter than 16 bytes, so the ASCII block skip passes over nothing and the full check sees
  // them whole.
  const Case bad[] = {
      {"empty", ""},
      {"4097 bytes", over},
      {"lone continuation", "\x80"},
      {"overlong slash", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"truncated sequence", "ok\xe2\x82"},
  };
  for (const Case& c : bad) {
    auto owner = MakeOwner(1);
    // Sizing has to come before sealing here: Seal closes the owner, after which EncodedLength
    // would report ErrClosed instead of ErrInvalid.
    auto len = owner->EncodedLength(c.text);
    ASSERT_FALSE(len.ok()) << c.name;
    EXPECT_TRUE(len.error().SameAs(ErrInvalid)) << c.name;
    EXPECT_FALSE(owner->closed()) << c.name;  // sizing closes nothing
    auto sealed = owner->Seal(c.text);
    ASSERT_FALSE(sealed.ok()) << c.name;
    EXPECT_TRUE(sealed.error().SameAs(ErrInvalid)) << c.name;
    EXPECT_TRUE(owner->closed()) << c.name;  // sealing does
    EXPECT_TRUE(owner->Seal("fine").error().SameAs(ErrClosed)) << c.name;
  }
}

TEST(MessageRecordTest, ValidUTF8Accepts) {
  // The last three sit on limits: U+FFFF is the highest three-byte code point, U+10FFFF the
  // highest of all, and U+D7FF the last before the surrogates. TextBounds rejects the values just
  // past the latter two.
  for (const char* s : {"plain", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
                        "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf"}) {
    EXPECT_TRUE(ValidUTF8(base::AsBytes(s))) << s;
  }
}

TEST(MessageRecordTest, EncodedLengthIsExactAndStable) {
  auto sender = MakeOwner(1);
  // Texts whose lengths cross every head boundary, and sequences that do.
  for (size_t len : {1u, 23u, 24u, 255u, 256u, 1000u, 4096u}) {
    const std::string text(len, 'x');
    auto a = sender->EncodedLength(text);
    // A second call must give the same answer, as sizing neither advances the chain nor uses up a
    // sequence number.
    auto b = sender->EncodedLength(text);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    auto rec = sender->Seal(text);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->size(), *a) << len;
  }
  // The sequence is written twice, in the header and inside the message, so going from 65535 to
  // 65536 lengthens the record by four bytes: 66 to 70 for "hello".
  auto late = NewAtSequenceForTesting(Root(), Attempt(), Ctx(1), 65535);
  ASSERT_TRUE(late.ok());
  for (int i = 0; i < 3; ++i) {  // 65535, 65536, 65537: the head grows by two bytes
    auto n = (*late)->EncodedLength("hello");
    auto rec = (*late)->Seal("hello");
    ASSERT_TRUE(n.ok() && rec.ok());
    EXPECT_EQ(rec->size(), *n);
  }
}

TEST(MessageRecordTest, CloseIsFinal) {
  auto owner = MakeOwner(1);
  auto peer = MakeOwner(1);
  // A record this owner would have accepted at sequence 1, so its refusal below is due to the
  // close alone.
  auto rec = peer->Seal("x");
  owner->Close();
  // Closing twice is allowed and changes nothing.
  owner->Close();
  EXPECT_TRUE(owner->EncodedLength("x").error().SameAs(ErrClosed));
  EXPECT_TRUE(owner->Seal("x").error().SameAs(ErrClosed));
  EXPECT_TRUE(owner->Open(*rec).error().SameAs(ErrClosed));
  EXPECT_EQ(owner->Open(*rec).error().text(), "V2_MESSAGE_RECORD_CLOSED");
}

TEST(MessageRecordTest, LastSequenceSealsOpensThenCloses) {
  auto sender = NewAtSequenceForTesting(Root(), Attempt(), Ctx(2), 4294967295u);
  auto receiver = NewAtSequenceForTesting(Root(), Attempt(), Ctx(2), 4294967295u);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto rec = (*sender)->Seal("the last one");
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  // The seal itself succeeds. Advancing past the largest uint32_t then closes the owner instead of
  // wrapping to 0.
  EXPECT_TRUE((*sender)->closed());
  auto text = (*receiver)->Open(*rec);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(Text(*text), "the last one");
  // The receiver behaves the same way: the text is returned, and the chain is closed behind it.
  EXPECT_TRUE((*receiver)->closed());
}

TEST(MessageRecordTest, NewChecks) {
  keycontext::Context grant_scope = Ctx(1);
  grant_scope.Scope = keycontext::ScopeGrant;
  keycontext::Context other_feature = Ctx(1);
  other_feature.Feature = protocol::featurecap::TCPConnect;
  // Direction is not among the values New compares itself; the context's own encoding step rejects
  // 3, hence the different error below.
  keycontext::Context bad_direction = Ctx(3);
  Bytes short_root(31);
  EXPECT_TRUE(New(short_root, Attempt(), Ctx(1)).error().SameAs(ErrInvalid));
  EXPECT_TRUE(New(Root(), Filled(15), Ctx(1)).error().SameAs(ErrInvalid));
  EXPECT_TRUE(New(Root(), Attempt(), grant_scope).error().SameAs(ErrInvalid));
  EXPECT_TRUE(New(Root(), Attempt(), other_feature).error().SameAs(ErrInvalid));
  EXPECT_TRUE(
      New(Root(), Attempt(), bad_direction).error().SameAs(keycontext::ErrDirectionInvalid));
}

TEST(MessageRecordTest, EntropyFailureClosesTheSender) {
  auto sender = MakeOwner(1);
  const base::Error no_entropy = base::Error::New("TEST_NO_ENTROPY");
  // The id is drawn before the step is derived, so no key has been used, yet the sender still
  // closes and hands back the source's own error.
  auto got = sender->Seal("x", [&](base::MutableByteView) { return no_entropy; });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(no_entropy));
  EXPECT_TRUE(sender->closed());
}

// Records made by hand from the exposed key schedule, so that the opener's
// checks of the record and of the message can be reached one by one.
class RawRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = keycontext::Marshal(Ctx(1));
    chain_.resize(ChainKeyBytes);
    ASSERT_TRUE(DeriveChainKey(Root(), Attempt(), *ctx, chain_).ok());
  }

  // [81, id, seq, text, reply] with each piece given as hex.
  static Bytes Message(const std::string& hex) { return Hex(hex); }

  // `items` is given separately because the associated data has a 10-item head while the record
  // has an 11-item head over the same integers.
  static Bytes Head(std::vector<uint32_t> ints, uint32_t items) {
    cbor::Encoder enc(8192, 6144);
    enc.Array(items);
    for (uint32_t v : ints) enc.Uint(v);
    return *enc.Output();
  }

  // The record for `plaintext` at sequence 1, direction 1, generation 1.
  Bytes Seal(const Bytes& plaintext) {
    Bytes step(StepBytes);
    EXPECT_TRUE(DeriveStep(chain_, 1, 1, 1, step).ok());
    // The 16 added bytes are the GCM tag; the header announces the length of the ciphertext, not
    // of the message.
    const uint32_t len = uint32_t(plaintext.size() + 16);
    // In order: tag, version, profile, message tag, direction, generation, fixed one, sequence,
    // fixed zero, length. Open requires the first nine exactly.
    std::vector<uint32_t> ints = {65, 1, 257, 81, 1, 1, 1, 1, 0, len};
    // Must match byte for byte what Open rebuilds as associated data, or each case would end in an
    // authentication error before its own check.
    Bytes aad = Head(ints, 10);
    auto ct = base::crypto::AesGcmSeal(ByteView(step).first(32), ByteView(step).subspan(32, 12),
                                       aad, plaintext);
    cbor::Encoder enc(8192, 6144);
    enc.Array(11);
    for (uint32_t v : ints) enc.Uint(v);
    enc.Bytes(*ct);
    return *enc.Output();
  }

  // The first chain key. It is never advanced, so the fixture's records are all for sequence 1 and
  // need a new receiver.
  Bytes chain_;
};

// 50 is the CBOR head of a 16-byte string; the id follows. The trailing space separates it from
// the next item.
const std::string kMsgID = "50 11111111111111111111111111111111 ";

TEST_F(RawRecords, MessageChecks) {
  struct Case {
    const char* name;
    std::string message_hex;
    const base::Error* want;  // null: accepted
  };
  // A valid message reads 85 (five items), 18 51 (81), the id, 01 (sequence), 42 6869 ("hi") and
  // 40 (no reply id). An 8-byte reply id passes the 0 to 16 bound and fails the later exact-size
  // check, while 17 bytes fail the bound itself, so their errors differ.
  const Case cases[] = {
      {"valid", "85 18 51 " + kMsgID + "01 42 6869 40", nullptr},
      {"16-byte reply id", "85 18 51 " + kMsgID + "01 42 6869 50 " + std::string(32, 'f'), nullptr},
      {"8-byte reply id", "85 18 51 " + kMsgID + "01 42 6869 48 0001020304050607", &ErrInvalid},
      {"17-byte reply id", "85 18 51 " + kMsgID + "01 42 6869 51 " + std::string(34, 'f'),
       &ErrReplyIDInvalid},
      {"reply id as uint", "85 18 51 " + kMsgID + "01 42 6869 00", &ErrReplyIDInvalid},
      {"four items", "84 18 51 " + kMsgID + "01 42 6869", &ErrMessageInvalid},
      {"wrong tag", "85 18 52 " + kMsgID + "01 42 6869 40", &ErrMessageInvalid},
      {"tag long form", "85 19 00 51 " + kMsgID + "01 42 6869 40", &ErrMessageInvalid},
      {"array head above 64", "98 41", &cbor::ErrArrayTooLarge},
      {"id 15 bytes", "85 18 51 4F 111111111111111111111111111111 01 42 6869 40",
       &ErrMessageIDInvalid},
      {"sequence 2", "85 18 51 " + kMsgID + "02 42 6869 40", &ErrMessageSequenceMismatch},
      {"sequence long form", "85 18 51 " + kMsgID + "18 01 42 6869 40",
       &ErrMessageSequenceMismatch},
      {"empty text", "85 18 51 " + kMsgID + "01 40 40", &ErrMessageTextInvalid},
      {"text not UTF-8", "85 18 51 " + kMsgID + "01 42 C0AF 40", &ErrInvalid},
      {"text as uint", "85 18 51 " + kMsgID + "01 01 40", &ErrMessageTextInvalid},
      {"trailing byte", "85 18 51 " + kMsgID + "01 42 6869 40 00", &cbor::ErrTrailingData},
      {"lone byte", "00", &ErrMessageInvalid},
  };
  for (const Case& c : cases) {
    auto receiver = MakeOwner(1);
    // The record around the message is valid and authenticates, so a refusal here comes from
    // decoding the decrypted message.
    auto got = receiver->Open(Seal(Message(c.message_hex)));
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(Text(*got), "hi") << c.name;
      EXPECT_FALSE(receiver->closed());
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().text();
      EXPECT_TRUE(receiver->closed()) << c.name;
    }
  }
  // A 4097-byte text exceeds the message's byte-string limit.
  Bytes big = Cat({Hex("85 18 51 " + kMsgID + "01 59 10 01"), Filled(4097, 'a'), Hex("40")});
  auto receiver = MakeOwner(1);
  // The whole message is 4122 bytes, below the 6128-byte frame limit, so the text's own bound is
  // what stops it.
  EXPECT_TRUE(receiver->Open(Seal(big)).error().SameAs(ErrMessageTextInvalid));
  // An empty plaintext is below the message's frame.
  auto empty = MakeOwner(1);
  // The ciphertext is then the 16-byte tag alone, exactly the minimum length. It passes the record
  // checks and authenticates, and the message decoder refuses it.
  EXPECT_TRUE(empty->Open(Seal({})).error().SameAs(cbor::ErrTruncatedOrOversized));
}

TEST_F(RawRecords, RecordChecks) {
  const Bytes good = Seal(Message("85 18 51 " + kMsgID + "01 42 6869 40"));
  // Item offsets in `good`: [0]=8B [1..2]=65 [3]=1 [4..6]=257 [7..8]=81 [9]=dir [10]=gen
  // [11]=1 [12]=seq [13]=0 [14..15]=length [16..17]=bytes head.
  struct Case {
    const char* name;
    Bytes in;
    const base::Error* want;
  };
  // Replaces `drop` bytes at `at` without sealing again, so each change must be caught before
  // decryption. For example, patched(14, "19 18 01", 2) swaps the length 18 29 (41) for 6145 and
  // makes the record one byte longer.
  auto patched = [&](size_t at, std::string hex, size_t drop = 1) {
    Bytes b = good;
    Bytes repl = Hex(hex);
    b.erase(b.begin() + long(at), b.begin() + long(at + drop));
    b.insert(b.begin() + long(at), repl.begin(), repl.end());
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes longer_length = good;  // announces one byte more than the string holds
  // Raises the announced length from 41 to 42, while the byte string's head at [16..17] still says
  // 41.
  longer_length[15] += 1;
  const Case cases[] = {
      {"valid", good, nullptr},
      {"empty", {}, &cbor::ErrTruncatedOrOversized},
      {"8193 bytes", Filled(8193, 0x8b), &cbor::ErrTruncatedOrOversized},
      {"ten items", patched(0, "8A"), &ErrRecordInvalid},
      {"head above 64", patched(0, "98 41"), &cbor::ErrArrayTooLarge},
      {"tag 66", patched(2, "42"), &ErrRecordContextMismatch},
      {"version 2", patched(3, "02"), &ErrRecordContextMismatch},
      {"profile 258", patched(6, "02"), &ErrRecordContextMismatch},
      {"inner tag 82", patched(8, "52"), &ErrRecordContextMismatch},
      {"direction 2", patched(9, "02"), &ErrRecordContextMismatch},
      {"generation 2", patched(10, "02"), &ErrRecordContextMismatch},
      {"fixed one", patched(11, "02"), &ErrRecordContextMismatch},
      {"sequence 2", patched(12, "02"), &ErrRecordContextMismatch},
      {"sequence long form", patched(12, "18 01"), &ErrRecordContextMismatch},
      {"fixed zero", patched(13, "01"), &ErrRecordContextMismatch},
      {"length 15", patched(14, "0F", 2), &ErrInvalid},
      {"length 6145", patched(14, "19 18 01", 2), &ErrInvalid},
      {"length as bytes", patched(14, "41 00", 2), &ErrInvalid},
      {"length one more", longer_length, &ErrRecordLengthInvalid},
      {"ciphertext as uint", Cat({ByteView(good).first(16), Hex("00")}), &ErrRecordLengthInvalid},
      {"ciphertext truncated", Bytes(good.begin(), good.end() - 1), &ErrRecordLengthInvalid},
      {"trailing byte", trailing, &cbor::ErrTrailingData},
  };
  for (const Case& c : cases) {
    auto receiver = MakeOwner(1);
    auto got = receiver->Open(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Comparing the exact error shows which check stopped the record; one that slipped through
      // to decryption would report an authentication failure instead.
      EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().text();
      EXPECT_TRUE(receiver->closed()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestry::messagerecord
