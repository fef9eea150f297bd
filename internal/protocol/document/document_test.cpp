/*
 * Checks the document records, their sealed frames, and the sender and receiver that exchange them
 * against hand-written bytes and named error values. Small builders make operations, a header and
 * a context from shared constants, and the refusal tests bend a valid value until one rule breaks.
 * Encoding comes first, then key derivation with Seal and Open, then replicas fed through a Pair,
 * and last the text rules. Sender and receiver must share root and context and stay in revision
 * order: a frame the receiver refuses has already used a sender revision, so tests start a new
 * stream after such a refusal.
 */
#include "internal/protocol/document/document.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::document {
namespace {

using base::Bytes;
using cbor::testing::Cat;
using cbor::testing::Hex;

// Yields 00, 01, 02 and so on, so kRoot is 00 to 1f, the same bytes as the hexkey in the openssl
// command quoted above the Derive test. Changing this pattern invalidates the expected key and
// nonce there.
Bytes Counting(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t(0));
  return b;
}
Bytes Text(std::string_view s) { return base::ToBytes(s); }
Bytes Rep(uint8_t v, size_t n) { return Bytes(n, v); }

const Bytes kRoot = Counting(32);
// The three ids have equal length but different fill bytes, so an encoder that swapped two of them
// would fail the byte comparisons.
const Bytes kGrant = Rep(0x01, 16);
const Bytes kLane = Rep(0x02, 16);
const Bytes kDoc = Rep(0x03, 16);

// The lane's Direction and WriterDirection are set alike because NewSender and NewReceiver refuse
// a context where they differ. The interval is the number of edits a receiver takes before it
// insists on a snapshot; tests of that rule pass 2 to reach it quickly.
ReceiverContext MakeContext(uint32_t interval = 32) {
  ReceiverContext c;
  c.Context = Context{5, kGrant, kLane, InitiatorToResponder};
  c.DocumentID = kDoc;
  c.DocumentGeneration = 1;
  c.WriterDirection = InitiatorToResponder;
  c.SnapshotInterval = interval;
  return c;
}

// Revision 1 makes the operation valid for a direct MarshalOperation call; a Sender replaces it
// with its own counter. The next version is derived from the base, as the transition rule demands:
// base 4 gives next 5.
Operation InsertOp(uint32_t base, uint32_t offset, std::string_view text) {
  Operation op;
  op.DocumentID = kDoc;
  op.DocumentGeneration = 1;
  op.Revision = 1;
  op.Kind = Insert;
  op.BaseVersion = base;
  op.NextVersion = base + 1;
  op.OffsetUTF8Bytes = offset;
  op.TextBytes = Text(text);
  return op;
}

Operation DeleteOp(uint32_t base, uint32_t offset, uint32_t length) {
  Operation op = InsertOp(base, offset, "");
  op.Kind = Delete;
  op.TextBytes.clear();
  op.DeleteByteLength = length;
  return op;
}

// A snapshot states one DocumentVersion instead of a base and next pair, so the pair that InsertOp
// filled in is put back to zero, matching what decoding a snapshot yields.
Operation SnapshotOp(uint32_t version, std::string_view text) {
  Operation op = InsertOp(0, 0, text);
  op.Kind = Snapshot;
  op.BaseVersion = op.NextVersion = 0;
  op.DocumentVersion = version;
  return op;
}

// ---- records ----

TEST(Descriptor, EncodesTheRecordAndRoundTrips) {
  // The expected bytes read: 86 array of six, 18 80 tag 128, 01 version, 50 a 16-byte string
  // holding the id, 01 generation, 02 direction, 18 20 interval 32. Values from 24 up need the 18
  // prefix, which is why the interval takes two bytes and the direction one.
  const ResourceDescriptor d{kDoc, 1, ResponderToInitiator, 32};
  const Bytes want = Cat({Hex("86 18 80 01 50"), kDoc, Hex("01 02 18 20")});
  base::Result<Bytes> got = MarshalResourceDescriptor(d);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, want);
  base::Result<ResourceDescriptor> back = UnmarshalResourceDescriptor(want);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->DocumentID, kDoc);
  EXPECT_EQ(back->WriterDirection, ResponderToInitiator);
  EXPECT_EQ(back->SnapshotInterval, 32u);
}

TEST(Descriptor, RefusesBadInput) {
  const Bytes id = kDoc;
  struct Case {
    std::string name;
    Bytes data;
    // Held by reference, so the named error objects must outlive the table; a temporary error must
    // not be put here.
    const base::Error& want;
  };
  // Rows differ from the valid encoding in one respect, so the error identifies the item that was
  // refused. The long-head row writes generation 1 as 18 01 instead of 01, which shows that a
  // longer spelling of a legal value is refused. In the last row 98 41 announces 65 elements and
  // supplies none, so the count is refused from the head alone.
  const std::vector<Case> cases = {
      {"empty", {}, cbor::ErrTruncatedOrOversized},
      {"oversized", Bytes(16385, 0x80), cbor::ErrTruncatedOrOversized},
      {"seven items", Cat({Hex("87 18 80 01 50"), id, Hex("01 02 18 20 00")}),
       ErrResourceDescriptorInvalid},
      {"wrong tag", Cat({Hex("86 18 81 01 50"), id, Hex("01 02 18 20")}),
       ErrResourceDescriptorInvalid},
      {"version 2", Cat({Hex("86 18 80 02 50"), id, Hex("01 02 18 20")}), ErrVersionMismatch},
      {"short id", Cat({Hex("86 18 80 01 4f"), Rep(3, 15), Hex("01 02 18 20")}),
       ErrDocumentIDInvalid},
      {"generation 0", Cat({Hex("86 18 80 01 50"), id, Hex("00 02 18 20")}),
       ErrDocumentGenerationInvalid},
      {"generation long head", Cat({Hex("86 18 80 01 50"), id, Hex("18 01 02 18 20")}),
       ErrDocumentGenerationInvalid},
      {"direction 3", Cat({Hex("86 18 80 01 50"), id, Hex("01 03 18 20")}), ErrDirectionInvalid},
      {"interval 0", Cat({Hex("86 18 80 01 50"), id, Hex("01 02 00")}), ErrSnapshotIntervalInvalid},
      {"interval 129", Cat({Hex("86 18 80 01 50"), id, Hex("01 02 18 81")}),
       ErrSnapshotIntervalInvalid},
      {"trailing", Cat({Hex("86 18 80 01 50"), id, Hex("01 02 18 20 00")}), cbor::ErrTrailingData},
      {"array of 65", Hex("98 41"), cbor::ErrArrayTooLarge},
  };
  for (const Case& c : cases) {
    base::Result<ResourceDescriptor> got = UnmarshalResourceDescriptor(c.data);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // Marshalling enforces the same field rules as decoding, so an out-of-range descriptor never
  // becomes bytes: interval 129, generation 0 and direction 3 fail here too.
  EXPECT_TRUE(
      base::Is(MarshalResourceDescriptor({kDoc, 1, 1, 129}).error(), ErrSnapshotIntervalInvalid));
  EXPECT_TRUE(
      base::Is(MarshalResourceDescriptor({kDoc, 0, 1, 1}).error(), ErrDocumentGenerationInvalid));
  EXPECT_TRUE(base::Is(MarshalResourceDescriptor({kDoc, 1, 3, 1}).error(), ErrDirectionInvalid));
}

TEST(Operation, EncodesEachKindItemByItem) {
  struct Case {
    Operation op;
    Bytes want;
  };
  // Inserts and deletes are arrays of ten (8a), snapshots of eight (88). After the id come
  // generation, revision and kind. The delete row continues 04 05 for base and next version, 02
  // for the offset and 19 01 2c for length 300 (0x012c). The snapshot row continues with version 7
  // and 40, an empty byte string, which is legal for a snapshot though not for an insert.
  const std::vector<Case> cases = {
      {InsertOp(0, 0, "hi"), Cat({Hex("8a 18 81 01 50"), kDoc, Hex("01 01 01 00 01 00 42 68 69")})},
      {DeleteOp(4, 2, 300), Cat({Hex("8a 18 81 01 50"), kDoc, Hex("01 01 02 04 05 02 19 01 2c")})},
      {SnapshotOp(7, ""), Cat({Hex("88 18 81 01 50"), kDoc, Hex("01 01 03 07 40")})},
  };
  for (const Case& c : cases) {
    base::Result<Bytes> got = MarshalOperation(c.op);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    base::Result<Operation> back = UnmarshalOperation(c.want);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back->Kind, c.op.Kind);
    EXPECT_EQ(back->TextBytes, c.op.TextBytes);
    EXPECT_EQ(back->DeleteByteLength, c.op.DeleteByteLength);
    EXPECT_EQ(back->DocumentVersion, c.op.DocumentVersion);
    // Members a kind does not carry decode as zero.
    if (c.op.Kind == Snapshot) {
      EXPECT_EQ(back->NextVersion, 0u);
    }
  }
}

TEST(Operation, ValidationRules) {
  // Takes the operation by value, so a row can alter a valid one in place and leave everything
  // else valid. Without that, an earlier rule might fail first and hide the one under test.
  auto with = [](Operation op, auto change) {
    change(op);
    return op;
  };
  struct Case {
    std::string name;
    Operation op;
    // A pointer rather than a reference, because null marks the rows that must be accepted.
    const base::Error* want;
  };
  // Limits are tested on both sides where possible: 4096 and 4097 bytes for insert text, 12288 and
  // 12289 for snapshot text. The delete range is offset plus length, so 12000 + 288 = 12288 passes
  // while 12000 + 289 = 12289 fails, although each number is acceptable alone. The NUL row passes
  // an explicit length of 3, since a plain literal would end at the NUL and test just "a".
  const std::vector<Case> cases = {
      {"tab and line feed", InsertOp(0, 0, "a\tb\nc"), nullptr},
      {"multi-byte", InsertOp(0, 0, "\xe4\xb8\xad\xf0\x9f\x98\x80"), nullptr},
      {"carriage return", InsertOp(0, 0, "a\rb"), &ErrInsertTextInvalid},
      {"nul", InsertOp(0, 0, std::string_view("a\0b", 3)), &ErrInsertTextInvalid},
      {"del", InsertOp(0, 0, "\x7f"), &ErrInsertTextInvalid},
      {"bad utf-8", InsertOp(0, 0, "\xc3"), &ErrInsertTextInvalid},
      {"overlong", InsertOp(0, 0, "\xc0\xaf"), &ErrInsertTextInvalid},
      {"surrogate", InsertOp(0, 0, "\xed\xa0\x80"), &ErrInsertTextInvalid},
      {"empty insert", InsertOp(0, 0, ""), &ErrInsertTextInvalid},
      {"insert 4096", InsertOp(0, 0, std::string(4096, 'a')), nullptr},
      {"insert 4097", InsertOp(0, 0, std::string(4097, 'a')), &ErrInsertTextInvalid},
      {"offset 12289", InsertOp(0, 12289, "a"), &ErrOffsetUTF8BytesInvalid},
      {"base max",
       with(InsertOp(0, 0, "a"),
            [](Operation& o) {
              // In 32-bit arithmetic UINT32_MAX + 1 wraps to 0, so next equals base + 1 here and a
              // plain comparison would let it through. The highest base version has to be refused
              // explicitly.
              o.BaseVersion = UINT32_MAX;
              o.NextVersion = 0;
            }),
       &ErrVersionTransitionInvalid},
      {"next not base+1", with(InsertOp(0, 0, "a"), [](Operation& o) { o.NextVersion = 2; }),
       &ErrVersionTransitionInvalid},
      {"short id", with(InsertOp(0, 0, "a"), [](Operation& o) { o.DocumentID.pop_back(); }),
       &ErrDocumentIDInvalid},
      {"generation 0", with(InsertOp(0, 0, "a"), [](Operation& o) { o.DocumentGeneration = 0; }),
       &ErrDocumentGenerationInvalid},
      {"revision 0", with(InsertOp(0, 0, "a"), [](Operation& o) { o.Revision = 0; }),
       &ErrRevisionInvalid},
      {"kind 4", with(InsertOp(0, 0, "a"), [](Operation& o) { o.Kind = 4; }),
       &ErrOperationKindInvalid},
      {"delete 0", DeleteOp(0, 0, 0), &ErrDeleteByteLengthInvalid},
      {"delete 12289", DeleteOp(0, 0, 12289), &ErrDeleteByteLengthInvalid},
      {"delete range", DeleteOp(0, 12000, 289), &ErrDeleteRangeInvalid},
      {"delete range at limit", DeleteOp(0, 12000, 288), nullptr},
      {"snapshot 12288", SnapshotOp(0, std::string(12288, 'a')), nullptr},
      {"snapshot 12289", SnapshotOp(0, std::string(12289, 'a')), &ErrSnapshotTextInvalid},
      {"snapshot cr", SnapshotOp(0, "\r"), &ErrSnapshotTextInvalid},
  };
  for (const Case& c : cases) {
    base::Result<Bytes> got = MarshalOperation(c.op);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().text();
    }
  }
}

TEST(Operation, StrictDecoding) {
  // Ten-item head up to and including the id. The rows append generation, revision, kind and then
  // the fields of that kind.
  const Bytes head = Cat({Hex("8a 18 81 01 50"), kDoc});
  struct Case {
    std::string name;
    Bytes data;
    const base::Error& want;
  };
  // Several rows stop right after the bad item, so the decoder must report that item before it
  // notices the missing rest. The item count must also fit the kind: an insert announced as eight
  // items, or a snapshot announced as ten, is refused as a whole. In the delete range row 19 2e e0
  // is 12000 and 19 01 21 is 289, which together pass the limit of 12288 by one. Both the empty
  // and the 16001-byte input give ErrPlaintextTooLarge.
  const std::vector<Case> cases = {
      {"empty", {}, ErrPlaintextTooLarge},
      {"too large", Bytes(16001, 0), ErrPlaintextTooLarge},
      {"not an array", Hex("01"), ErrOperationInvalid},
      {"array of 65", Hex("98 41"), cbor::ErrArrayTooLarge},
      {"wrong tag", Cat({Hex("8a 18 82 01 50"), kDoc}), ErrOperationInvalid},
      {"version", Cat({Hex("8a 18 81 02 50"), kDoc}), ErrVersionMismatch},
      {"kind 4", Cat({head, Hex("01 01 04")}), ErrOperationKindInvalid},
      {"insert of 8 items", Cat({Hex("88 18 81 01 50"), kDoc, Hex("01 01 01 00 01 00 41 61")}),
       ErrOperationInvalid},
      {"snapshot of 10 items", Cat({head, Hex("01 01 03 00 40 00 00 00")}), ErrOperationInvalid},
      {"base version bytes", Cat({head, Hex("01 01 01 40 01 00 41 61")}), ErrBaseVersionInvalid},
      {"next version long", Cat({head, Hex("01 01 01 00 18 01 00 41 61")}), ErrNextVersionInvalid},
      {"transition", Cat({head, Hex("01 01 01 00 02 00 41 61")}), ErrVersionTransitionInvalid},
      {"offset", Cat({head, Hex("01 01 01 00 01 40 41 61")}), ErrOffsetUTF8BytesInvalid},
      {"offset 12289", Cat({head, Hex("01 01 01 00 01 19 30 01 41 61")}),
       ErrOffsetUTF8BytesInvalid},
      {"empty insert", Cat({head, Hex("01 01 01 00 01 00 40")}), ErrInsertTextInvalid},
      {"insert cr", Cat({head, Hex("01 01 01 00 01 00 41 0d")}), ErrInsertTextInvalid},
      {"delete length 0", Cat({head, Hex("01 01 02 00 01 00 00")}), ErrDeleteByteLengthInvalid},
      {"delete range", Cat({head, Hex("01 01 02 00 01 19 2e e0 19 01 21")}), ErrDeleteRangeInvalid},
      {"trailing", Cat({head, Hex("01 01 01 00 01 00 41 61 00")}), cbor::ErrTrailingData},
      {"snapshot version", Cat({Hex("88 18 81 01 50"), kDoc, Hex("01 01 03 40 40")}),
       ErrDocumentVersionInvalid},
  };
  for (const Case& c : cases) {
    base::Result<Operation> got = UnmarshalOperation(c.data);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
}

// ---- header, key schedule, frames ----

Header SampleHeader() {
  // These values and kSampleAAD describe the same header, so a change to one needs the same change
  // in the other, and new expected output in the Derive test.
  Header h;
  h.Generation = 5;
  h.GrantID = kGrant;
  h.LaneID = kLane;
  h.Direction = 1;
  h.DocumentID = kDoc;
  h.DocumentGeneration = 1;
  h.Revision = 1;
  h.OperationKind = Insert;
  h.PayloadSHA256 = Rep(0x04, 32);
  h.CiphertextLength = 300;
  return h;
}

// Twelve items (8c): tag 130, version, generation 5, grant, lane, direction, document id, document
// generation, revision, kind, the 32-byte payload hash (58 20) and the ciphertext length 300 (19
// 01 2c).
const Bytes kSampleAAD = Cat({Hex("8c 18 82 01 05 50"), kGrant, Hex("50"), kLane, Hex("01 50"),
                              kDoc, Hex("01 01 01 58 20"), Rep(0x04, 32), Hex("19 01 2c")});

TEST(Header, EncodesTheTwelveItems) {
  base::Result<Bytes> aad = MarshalAAD(SampleHeader());
  ASSERT_TRUE(aad.ok()) << aad.error().text();
  EXPECT_EQ(*aad, kSampleAAD);
  EncryptedRecord rec{SampleHeader(), Rep(0xee, 300), {}};
  base::Result<Bytes> frame = MarshalEncrypted(rec);
  ASSERT_TRUE(frame.ok());
  // The frame equals the associated data except for its last item. There the length 300 is an
  // integer, 19 01 2c; here it becomes the head of a byte string, 59 01 2c, followed by the 300
  // bytes. Cutting three bytes removes exactly that integer.
  EXPECT_EQ(*frame, Cat({Bytes(kSampleAAD.begin(), kSampleAAD.end() - 3), Hex("59 01 2c"),
                         Rep(0xee, 300)}));
  // Leaves 299 bytes under a header that still says 300; the two must agree before a frame is
  // written.
  rec.Ciphertext.pop_back();
  EXPECT_TRUE(base::Is(MarshalEncrypted(rec).error(), ErrCiphertextLengthInvalid));
  Header h = SampleHeader();
  // Sealing adds 16 bytes, so 15 is one too few for even an empty plaintext. At the top, the
  // longest plaintext of 16000 bytes gives 16016, and 16017 is one too many.
  h.CiphertextLength = 15;
  EXPECT_TRUE(base::Is(MarshalAAD(h).error(), ErrCiphertextLengthInvalid));
  h.CiphertextLength = 16017;
  EXPECT_TRUE(base::Is(MarshalAAD(h).error(), ErrCiphertextLengthInvalid));
}

// The expected key and nonce come from the OpenSSL command line:
//   openssl kdf -keylen 44 -kdfopt digest:SHA512 -kdfopt mode:EXPAND_ONLY
//     -kdfopt hexkey:000102...1f
//     -kdfopt hexinfo:002c<hex of "KestryFeature/collab.document.v1/E2EE-v1"><kSampleAAD> HKDF
TEST(Derive, MatchesOpensslOverTheHeaderRecord) {
  // Root, suite label and the whole header record feed the derivation, so a change to a header
  // field such as the revision or payload hash changes the key and nonce as well.
  base::Result<KeyMaterial> m = Derive(kRoot, SampleHeader());
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(Bytes(m->Key.view().begin(), m->Key.view().end()),
            Hex("5B0E04ED7EC205F686CF459088BF4B1F83C8C361B8EF3AB62261DE9BA390EBD2"));
  EXPECT_EQ(Bytes(m->Nonce.view().begin(), m->Nonce.view().end()), Hex("DCBA02E840356C86D6AD7B66"));
  // The two-byte prefix 00 2c is 44, the output length: 32 bytes of key followed by 12 of nonce.
  // The label comes next and the associated data last, the same order as hexinfo in the command
  // above.
  EXPECT_EQ(Bytes(m->LabeledInfo.view().begin(), m->LabeledInfo.view().end()),
            Cat({Hex("00 2c"), base::AsBytes(SuiteLabel()), kSampleAAD}));
  EXPECT_EQ(SuiteLabel().size(), 40u);
  // One byte short and one byte long: the root must be exactly 32 bytes and is neither padded nor
  // cut.
  for (size_t n : {31, 33}) {
    EXPECT_TRUE(base::Is(Derive(Counting(n), SampleHeader()).error(), ErrRootKeyInvalid));
  }
}

TEST(SealOpen, RoundTripAndFrameSizeInAdvance) {
  const Context ctx = MakeContext().Context;
  const Operation op = InsertOp(0, 0, "hello");
  base::Result<Bytes> frame = Seal(kRoot, ctx, op);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  base::Result<Operation> back = Open(kRoot, ctx, *frame);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->TextBytes, Text("hello"));

  // The size a caller computes before sealing.
  base::Result<Bytes> plaintext = MarshalOperation(op);
  ASSERT_TRUE(plaintext.ok());
  // The frame size depends on field lengths, not contents, so zeros can stand for the hash and
  // ciphertext. The revision must be the real one, because its encoding grows from one byte to two
  // at 24. For "hello" the plaintext is 33 bytes, so the ciphertext length is 33 + 16 = 49.
  Header h = SampleHeader();
  h.Revision = 1;
  h.PayloadSHA256 = Bytes(32, 0);
  h.CiphertextLength = uint32_t(plaintext->size() + 16);
  base::Result<Bytes> sized = MarshalEncrypted({h, Bytes(h.CiphertextLength, 0), {}});
  ASSERT_TRUE(sized.ok());
  EXPECT_EQ(sized->size(), frame->size());

  // The rebuilt associated data is the header record.
  base::Result<EncryptedRecord> rec = UnmarshalEncrypted(*frame);
  ASSERT_TRUE(rec.ok());
  // The frame does not carry the associated data separately; decoding rebuilds it from the header.
  // It must match what the sealing side used byte for byte, or authentication fails.
  EXPECT_EQ(rec->AAD, *MarshalAAD(rec->Header));
  EXPECT_EQ(rec->Header.CiphertextLength, rec->Ciphertext.size());

  // Another lane: other key, nonce and associated data, so other bytes.
  Context other = ctx;
  other.LaneID = Rep(0x09, 16);
  base::Result<Bytes> frame2 = Seal(kRoot, other, op);
  ASSERT_TRUE(frame2.ok());
  // Compares the last 21 bytes, five for "hello" and 16 added by sealing. They lie inside the
  // ciphertext, so the difference cannot come merely from the lane id written in the header.
  EXPECT_NE(Bytes(frame->end() - 21, frame->end()), Bytes(frame2->end() - 21, frame2->end()));
}

TEST(SealOpen, RefusalsBeforeAndAtDecryption) {
  const Context ctx = MakeContext().Context;
  const Bytes frame = *Seal(kRoot, ctx, InsertOp(0, 0, "hello"));
  auto ctx_with = [&](auto change) {
    Context c = ctx;
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    Bytes root;
    Context ctx;
    Bytes frame;
    const base::Error& want;
  };
  Bytes appended = frame;
  appended.push_back(0);
  // Generation 5 rewritten with a two-byte head: 05 becomes 18 05.
  Bytes long_head = frame;
  // Offset 4 follows the array head 8c, the two-byte tag 18 82 and the version 01, so it is the
  // generation byte.
  long_head.erase(long_head.begin() + 4);
  long_head.insert(long_head.begin() + 4, {0x18, 0x05});
  Bytes tampered = frame;
  // Flips one bit in the ciphertext. The frame still parses and its header still matches the
  // context, so the refusal has to come from decryption.
  tampered.back() ^= 1;
  // The generation, grant and lane rows break a second field on purpose, which pins the order of
  // the checks: generation before lane, grant before direction, lane before direction. The
  // oversized row is filled with bytes that could start a header, yet the size error is expected,
  // so length is tested before decoding.
  const std::vector<Case> cases = {
      {"appended byte", kRoot, ctx, appended, cbor::ErrTrailingData},
      {"long head", kRoot, ctx, long_head, ErrGenerationInvalid},
      {"generation", kRoot, ctx_with([](Context& c) {
         c.Generation = 6;
         c.LaneID = Rep(9, 16);
       }),
       frame, ErrGenerationMismatch},
      {"grant", kRoot, ctx_with([](Context& c) {
         c.GrantID = Rep(9, 16);
         c.Direction = 2;
       }),
       frame, ErrGrantBindingMismatch},
      {"lane", kRoot, ctx_with([](Context& c) {
         c.LaneID = Rep(9, 16);
         c.Direction = 2;
       }),
       frame, ErrLaneBindingMismatch},
      {"direction", kRoot, ctx_with([](Context& c) { c.Direction = 2; }), frame,
       ErrDirectionMismatch},
      {"other root", Counting(32), ctx, frame, ErrAuthenticationFailed},
      {"short root", Counting(31), ctx, frame, ErrRootKeyInvalid},
      {"tampered", kRoot, ctx, tampered, ErrAuthenticationFailed},
      {"empty", kRoot, ctx, {}, ErrFrameTooLarge},
      {"oversized", kRoot, ctx, Bytes(16385, 0x8c), ErrFrameTooLarge},
  };
  Bytes other_root = kRoot;
  other_root[0] ^= 1;
  for (Case c : cases) {
    // The table row holds Counting(32), which equals kRoot, so the differing root is put in here.
    // The loop copies each case because it modifies it.
    if (c.name == "other root") c.root = other_root;
    base::Result<Operation> got = Open(c.root, c.ctx, c.frame);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
}

TEST(SealOpen, CiphertextBounds) {
  // 4f announces a byte string of 15, one less than the 16 bytes sealing adds.
  Bytes frame = Cat({Bytes(kSampleAAD.begin(), kSampleAAD.end() - 3), Hex("4f"), Rep(0, 15)});
  EXPECT_TRUE(base::Is(UnmarshalEncrypted(frame).error(), ErrCiphertextLengthInvalid));
}

// ---- sender and receiver ----

struct Pair {
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;
  // Builds both ends from the same root and equal contexts. The receiver expects revision 1 first,
  // so a sender started with another `first` produces frames it will refuse.
  explicit Pair(uint32_t interval = 32, uint32_t first = 1) {
    sender = std::move(NewSender(kRoot, MakeContext(interval), first).value());
    receiver = std::move(NewReceiver(kRoot, MakeContext(interval)).value());
  }
  // Returns the sealing error if there is one, otherwise the receiver's verdict. Sealing moves the
  // sender on even when the receiver then refuses the frame, so later calls on the same Pair meet
  // a revision gap.
  base::Error Feed(const Operation& op) {
    base::Result<Bytes> frame = sender->Seal(op);
    if (!frame.ok()) return frame.error();
    return receiver->Receive(*frame).error();
  }
};

// Covers the revision counter and snapshot count as well as text and version, so a refusal that
// left the text alone but moved a counter is still noticed.
bool SameState(const StateSnapshot& a, const StateSnapshot& b) {
  return a.NextRevision == b.NextRevision && a.MutationsSinceSnapshot == b.MutationsSinceSnapshot &&
         a.DocumentVersion == b.DocumentVersion && a.TextBytes == b.TextBytes;
}

TEST(Replica, EditsInOrder) {
  Pair p;
  ASSERT_TRUE(p.Feed(InsertOp(0, 0, "h\xc3\xa9llo")).ok());  // "héllo", é is 2 bytes
  ASSERT_TRUE(p.Feed(InsertOp(1, 6, " world")).ok());        // append at the end
  // Removes the one-byte "h". Offsets count bytes: "h\xc3\xa9llo" is six bytes long, which is why
  // the append above used offset 6 and not 5.
  ASSERT_TRUE(p.Feed(DeleteOp(2, 0, 1)).ok());
  StateSnapshot s = p.receiver->Snapshot();
  EXPECT_EQ(s.TextBytes, Text("\xc3\xa9llo world"));
  EXPECT_EQ(s.DocumentVersion, 3u);
  EXPECT_EQ(s.NextRevision, 4u);
  EXPECT_EQ(s.MutationsSinceSnapshot, 3u);
}

TEST(Replica, RefusalsLeaveTheReplicaUnchanged) {
  // Byte offsets in the starting text: h at 0, é at 1 and 2, l at 3 and 4, o at 5, end at 6.
  // Offset 2 splits é and 7 lies past the end. A delete is judged by its end too: 0 + 2 = 2 falls
  // inside é, and 3 + 4 = 7 runs past the text.
  struct Case {
    std::string name;
    Operation op;
    const base::Error& want;
  };
  // Replica before each case: "h\xc3\xa9llo" at version 1.
  const std::vector<Case> cases = {
      {"stale base version", InsertOp(0, 0, "x"), ErrVersionConflict},
      {"future base version", InsertOp(2, 0, "x"), ErrVersionConflict},
      {"insert inside character", InsertOp(1, 2, "x"), ErrOffsetUTF8BoundaryInvalid},
      {"insert beyond text", InsertOp(1, 7, "x"), ErrOffsetUTF8BoundaryInvalid},
      {"delete end inside character", DeleteOp(1, 0, 2), ErrOffsetUTF8BoundaryInvalid},
      {"delete beyond text", DeleteOp(1, 3, 4), ErrOffsetUTF8BoundaryInvalid},
      {"delete stale", DeleteOp(0, 0, 1), ErrVersionConflict},
      {"snapshot other text", SnapshotOp(1, "hello"), ErrSnapshotMismatch},
      {"snapshot other version", SnapshotOp(2, "h\xc3\xa9llo"), ErrSnapshotMismatch},
  };
  for (const Case& c : cases) {
    // After a refusal the sender would be at revision 3 while the receiver still waits for 2, so
    // sharing one pair would make the next case fail with a gap instead of its own error.
    Pair p;
    ASSERT_TRUE(p.Feed(InsertOp(0, 0, "h\xc3\xa9llo")).ok());
    const StateSnapshot before = p.receiver->Snapshot();
    // Check refuses exactly what Receive refuses, and changes nothing.
    EXPECT_TRUE(base::Is(p.receiver->Check(c.op), c.want)) << c.name;
    EXPECT_TRUE(base::Is(p.Feed(c.op), c.want)) << c.name;
    EXPECT_TRUE(SameState(before, p.receiver->Snapshot())) << c.name;
    // The refused frame consumed a sender revision; a fresh stream would be
    // needed, so the point here is the unchanged replica.
  }
}

TEST(Replica, CheckAcceptsWhatReceiveAccepts) {
  Pair p;
  // A new replica is empty at version 0, so an insert with base 0 and an empty snapshot of version
  // 0 are both acceptable. Neither check advances it, which lets the second follow the first.
  EXPECT_TRUE(p.receiver->Check(InsertOp(0, 0, "a")).ok());
  EXPECT_TRUE(p.receiver->Check(SnapshotOp(0, "")).ok());
  EXPECT_TRUE(base::Is(p.receiver->Check(InsertOp(0, 0, "\r")), ErrInsertTextInvalid));
  // Check fills in the replica's own id and revision.
  Operation foreign = InsertOp(0, 0, "a");
  foreign.DocumentID = Rep(9, 16);
  foreign.Revision = 77;
  EXPECT_TRUE(p.receiver->Check(foreign).ok());
  EXPECT_EQ(p.receiver->Snapshot().NextRevision, 1u);
}

TEST(Replica, FirstFramesAndSizeLimit) {
  {
    Pair p;
    EXPECT_TRUE(p.Feed(SnapshotOp(0, "")).ok());
  }
  // Three inserts of 4096 bytes fill the document to exactly 12288, the largest size allowed.
  Pair p(128);
  uint32_t version = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.Feed(InsertOp(version, 0, std::string(4096, 'a'))).ok());
    ++version;
  }
  EXPECT_EQ(p.receiver->Snapshot().TextBytes.size(), 12288u);
  const StateSnapshot full = p.receiver->Snapshot();
  // The insert is valid by itself, with one byte and the right base version. What fails is the
  // resulting size of 12289, which depends on the replica's state and not on the operation.
  EXPECT_TRUE(base::Is(p.Feed(InsertOp(version, 0, "a")), ErrDocumentTooLarge));
  EXPECT_TRUE(SameState(full, p.receiver->Snapshot()));
}

TEST(Replica, SnapshotInterval) {
  // With interval 2, two edits are accepted and the third is refused, even though its base version
  // and offset are right.
  Pair p(2);
  ASSERT_TRUE(p.Feed(InsertOp(0, 0, "a")).ok());
  ASSERT_TRUE(p.Feed(InsertOp(1, 1, "b")).ok());
  EXPECT_TRUE(base::Is(p.Feed(InsertOp(2, 2, "c")), ErrSnapshotRequired));
  // That refused frame used revision 3 at the sender; a new pair shows the
  // rest of the rule.
  Pair q(2);
  ASSERT_TRUE(q.Feed(InsertOp(0, 0, "a")).ok());
  ASSERT_TRUE(q.Feed(InsertOp(1, 1, "b")).ok());
  // A snapshot that differs from the replica does not satisfy the requirement. The count stays at
  // 2, so a matching snapshot is still due.
  EXPECT_TRUE(base::Is(q.Feed(SnapshotOp(2, "ax")), ErrSnapshotMismatch));
  EXPECT_EQ(q.receiver->Snapshot().MutationsSinceSnapshot, 2u);
}

TEST(Replica, MatchingSnapshotResetsTheCount) {
  auto sender = std::move(NewSender(kRoot, MakeContext(2), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext(2)).value());
  auto feed = [&](const Operation& op) { return receiver->Receive(*sender->Seal(op)).error(); };
  ASSERT_TRUE(feed(InsertOp(0, 0, "a")).ok());
  ASSERT_TRUE(feed(InsertOp(1, 1, "b")).ok());
  // A matching snapshot uses a revision but does not change the document version. The count
  // returns to 0 and the next insert is still based on version 2.
  ASSERT_TRUE(feed(SnapshotOp(2, "ab")).ok());
  StateSnapshot s = receiver->Snapshot();
  EXPECT_EQ(s.MutationsSinceSnapshot, 0u);
  EXPECT_EQ(s.DocumentVersion, 2u);
  EXPECT_EQ(s.TextBytes, Text("ab"));
  EXPECT_TRUE(feed(InsertOp(2, 2, "c")).ok());
}

TEST(Replica, ReplayAndGap) {
  auto sender = std::move(NewSender(kRoot, MakeContext(), 1).value());
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  const Bytes f1 = *sender->Seal(InsertOp(0, 0, "a"));
  const Bytes f2 = *sender->Seal(InsertOp(1, 1, "b"));
  const Bytes f3 = *sender->Seal(InsertOp(2, 2, "c"));
  ASSERT_TRUE(receiver->Receive(f1).ok());
  const StateSnapshot after_first = receiver->Snapshot();
  // The receiver now expects revision 2. Revision 1 lies behind it and counts as a replay,
  // revision 3 lies ahead and counts as a gap. Neither moves the expected revision, so f2 and then
  // f3 are accepted afterwards.
  EXPECT_TRUE(base::Is(receiver->Receive(f1).error(), ErrRevisionReplayed));
  EXPECT_TRUE(base::Is(receiver->Receive(f3).error(), ErrRevisionGap));
  EXPECT_TRUE(SameState(after_first, receiver->Snapshot()));
  EXPECT_TRUE(receiver->Receive(f2).ok());
  EXPECT_TRUE(receiver->Receive(f3).ok());
}

TEST(Replica, ForeignFrames) {
  auto receiver = std::move(NewReceiver(kRoot, MakeContext()).value());
  ReceiverContext other_doc = MakeContext();
  other_doc.DocumentID = Rep(9, 16);
  // The operation built below names kDoc, but the sender writes the document id of its own
  // context. That is why the receiver sees a foreign document.
  auto s1 = std::move(NewSender(kRoot, other_doc, 1).value());
  EXPECT_TRUE(
      base::Is(receiver->Receive(*s1->Seal(InsertOp(0, 0, "a"))).error(), ErrDocumentMismatch));
  ReceiverContext other_lane = MakeContext();
  other_lane.Context.LaneID = Rep(9, 16);
  auto s2 = std::move(NewSender(kRoot, other_lane, 1).value());
  EXPECT_TRUE(
      base::Is(receiver->Receive(*s2->Seal(InsertOp(0, 0, "a"))).error(), ErrLaneBindingMismatch));
}

TEST(Sender, RevisionRules) {
  Pair p;
  // A failed seal consumes nothing.
  EXPECT_TRUE(base::Is(p.sender->Seal(InsertOp(0, 0, "\r")).error(), ErrInsertTextInvalid));
  Operation op = InsertOp(0, 0, "a");
  op.Revision = 7;             // ignored
  op.DocumentID = Rep(9, 16);  // ignored
  base::Result<Bytes> frame = p.sender->Seal(op);
  ASSERT_TRUE(frame.ok());
  // Revision 1 shows two things: the failed seal above did not use it up, and the 7 set by the
  // caller was overwritten.
  EXPECT_EQ(UnmarshalEncrypted(*frame)->Header.Revision, 1u);
  EXPECT_TRUE(p.receiver->Receive(*frame).ok());

  // The highest revision can be used once. The next seal is refused rather than wrapping round to
  // 0, which is not a valid revision.
  auto last = std::move(NewSender(kRoot, MakeContext(), 0xFFFFFFFF).value());
  EXPECT_TRUE(last->Seal(InsertOp(0, 0, "a")).ok());
  EXPECT_TRUE(base::Is(last->Seal(InsertOp(0, 0, "a")).error(), ErrRevisionExhausted));
  last->Close();
  last->Close();
  // The sender is both exhausted and closed here, and the closed state is the one reported.
  EXPECT_TRUE(base::Is(last->Seal(InsertOp(0, 0, "a")).error(), ErrSenderClosed));
}

TEST(Constructors, Refusals) {
  ReceiverContext mismatch = MakeContext();
  mismatch.WriterDirection = 2;
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, mismatch).error(), ErrWriterDirectionMismatch));
  EXPECT_TRUE(base::Is(NewSender(kRoot, mismatch, 1).error(), ErrWriterDirectionMismatch));
  EXPECT_TRUE(base::Is(NewSender(Counting(33), MakeContext(), 1).error(), ErrRootKeyInvalid));
  EXPECT_TRUE(base::Is(NewSender(kRoot, MakeContext(), 0).error(), ErrRevisionInvalid));
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, MakeContext(0)).error(), ErrSnapshotIntervalInvalid));
  // Removes one byte from the grant id, leaving 15, so the id length is checked at construction
  // and not first at the arrival of a frame.
  ReceiverContext short_grant = MakeContext();
  short_grant.Context.GrantID.pop_back();
  EXPECT_TRUE(base::Is(NewReceiver(kRoot, short_grant).error(), ErrGrantIDInvalid));
}

TEST(Receiver, CloseWipesAndIsIdempotent) {
  Pair p;
  ASSERT_TRUE(p.Feed(InsertOp(0, 0, "abc")).ok());
  p.receiver->Close();
  p.receiver->Close();
  StateSnapshot s = p.receiver->Snapshot();
  // Zero cannot be confused with a live receiver, whose next revision starts at 1.
  EXPECT_EQ(s.NextRevision, 0u);
  EXPECT_EQ(s.DocumentVersion, 0u);
  EXPECT_TRUE(s.TextBytes.empty());
  // Ten zero bytes are no valid frame, yet the expected error is the closed one, so the state is
  // tested before the input is parsed.
  EXPECT_TRUE(base::Is(p.receiver->Receive(Bytes(10, 0)).error(), ErrReceiverClosed));
  EXPECT_TRUE(base::Is(p.receiver->Check(InsertOp(0, 0, "a")), ErrReceiverClosed));
}

TEST(Text, Boundaries) {
  // Bytes 61 c3 a9. Offset 2 points at the continuation byte of é. Offset 3, the end of the text,
  // is a boundary, so appending is possible; 4 is out of range.
  const Bytes t = Text("a\xc3\xa9");
  EXPECT_TRUE(IsUTF8Boundary(t, 0));
  EXPECT_TRUE(IsUTF8Boundary(t, 1));
  EXPECT_FALSE(IsUTF8Boundary(t, 2));
  EXPECT_TRUE(IsUTF8Boundary(t, 3));
  EXPECT_FALSE(IsUTF8Boundary(t, 4));
  // The word-at-a-time path and the byte path agree around every position.
  for (size_t pos = 0; pos < 20; ++pos) {
    // The same byte is overwritten in turn, so one position at a time differs from 'a'. The length
    // 20 is no multiple of eight, which leaves bytes over after whole 64-bit words.
    Bytes s(20, 'a');
    s[pos] = 0x0d;
    EXPECT_FALSE(ValidText(s, 100, false)) << pos;
    s[pos] = 0x7f;
    EXPECT_FALSE(ValidText(s, 100, false)) << pos;
    s[pos] = 0x80;
    EXPECT_FALSE(ValidText(s, 100, false)) << pos;
    s[pos] = 0x09;
    EXPECT_TRUE(ValidText(s, 100, false)) << pos;
  }
}

TEST(Text, BlockPathAgreesWithTheBytePathAtEveryPosition) {
  // Long enough for several 64-byte blocks and a tail.
  constexpr size_t kLength = 200;
  // 200 is three blocks of 64 plus a tail of 8, so the loop places the odd byte in each block, at
  // both sides of the block edges and in the tail.
  for (size_t pos = 0; pos < kLength; ++pos) {
    Bytes s(kLength, 'a');
    // Covers disallowed control characters, DEL, a continuation byte without a lead (80), a lead
    // without its continuation (c3) and a byte that UTF-8 never uses (ff).
    for (uint8_t bad : {0x00, 0x0d, 0x1f, 0x7f, 0x80, 0xc3, 0xff}) {
      s[pos] = bad;
      EXPECT_FALSE(ValidText(s, kLength, false)) << pos << " " << int(bad);
    }
    // Tab and line feed are the permitted control characters; 20 and 7e are the two ends of the
    // printable ASCII range, next to the refused 1f and 7f.
    for (uint8_t good : {0x09, 0x0a, 0x20, 0x7e}) {
      s[pos] = good;
      EXPECT_TRUE(ValidText(s, kLength, false)) << pos << " " << int(good);
    }
  }
  // A sequence may start in one block and end in the next.
  for (size_t pos = 0; pos + 4 <= kLength; ++pos) {
    Bytes s(kLength, 'a');
    const uint8_t four[] = {0xf0, 0x9f, 0x98, 0x80};
    // At position 62, for example, two bytes of the sequence fall in the first block and two in
    // the second, so validation must carry its state across the edge.
    std::copy(std::begin(four), std::end(four), s.begin() + pos);
    EXPECT_TRUE(ValidText(s, kLength, false)) << pos;
    // Leaves f0 9f 98 followed by a letter. The sequence is missing its fourth byte, which must be
    // noticed even when that byte would have been in the next block.
    s[pos + 3] = 'a';  // cut short
    EXPECT_FALSE(ValidText(s, kLength, false)) << pos;
  }
}

}  // namespace
}  // namespace kestry::protocol::document
