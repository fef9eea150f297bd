/*
 * Runs the shared collaboration frame templates with a toy protocol that adds one counter to the
 * common items. EncodeToy builds the expected bytes item by item, apart from the templates, and
 * the tests compare sealed and marshalled frames with it, decode them again and open them. The
 * refusal tests then break one thing at a time and check which of the protocol's codes comes back,
 * which also fixes the order of the checks.
 */
#include "internal/protocol/featureframe/collab_frame.h"

#include <gtest/gtest.h>

#include <numeric>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::featureframe {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;

// kCodes holds references to these objects, not copies, so they have to live as long as it does.
// Distinct texts let a failing case show which check answered.
const Error kFrameInvalid = Error::New("TOY_FRAME_INVALID");
const Error kVersionMismatch = Error::New("TOY_VERSION_MISMATCH");
const Error kGenerationInvalid = Error::New("TOY_GENERATION_INVALID");
const Error kGrantIDInvalid = Error::New("TOY_GRANT_ID_INVALID");
const Error kLaneIDInvalid = Error::New("TOY_LANE_ID_INVALID");
const Error kDirectionInvalid = Error::New("TOY_DIRECTION_INVALID");
const Error kCiphertextLengthInvalid = Error::New("TOY_CIPHERTEXT_LENGTH_INVALID");
const Error kFrameNonCanonical = Error::New("TOY_FRAME_NON_CANONICAL");
const Error kFrameTooLarge = Error::New("TOY_FRAME_TOO_LARGE");
const Error kRootKeyInvalid = Error::New("TOY_ROOT_KEY_INVALID");
const Error kCounterInvalid = Error::New("TOY_COUNTER_INVALID");
const Error kAuthFailed = Error::New("TOY_AUTHENTICATION_FAILED");

// A protocol of the smallest shape: the binding items, one counter of its
// own, and the ciphertext.
struct ToyHeader {
  uint32_t Generation = 0;
  Bytes GrantID;
  Bytes LaneID;
  uint32_t Direction = 0;
  uint32_t Counter = 0;
  uint32_t CiphertextLength = 0;
};

struct ToyRecord {
  ToyHeader Header;
  Bytes Ciphertext;
  Bytes AAD;
};

constexpr uint32_t kToyKind = 7;

// Frame and associated data differ only in the last item. With ciphertext_form it is the
// ciphertext as a byte string; without it, the header's CiphertextLength as an integer, and the
// ciphertext argument is ignored.
Bytes EncodeToy(const ToyHeader& h, bool ciphertext_form, ByteView ciphertext) {
  cbor::Encoder enc;
  enc.Array(8);
  enc.Uint(kToyKind);
  enc.Uint(Version);
  enc.Uint(h.Generation);
  enc.Bytes(h.GrantID);
  enc.Bytes(h.LaneID);
  enc.Uint(h.Direction);
  enc.Uint(h.Counter);
  if (ciphertext_form) {
    enc.Bytes(ciphertext);
  } else {
    enc.Uint(h.CiphertextLength);
  }
  base::Result<Bytes> out = enc.Output();
  return out.ok() ? std::move(out).value() : Bytes();
}

struct ToyTraits {
  using Header = ToyHeader;
  static constexpr uint32_t kRecordKind = kToyKind;
  static constexpr uint32_t kItems = 8;
  // Leaves 32 bytes for everything but the ciphertext's content when that is at its 128-byte
  // limit. The last test needs this to be too little, so raising the limit can remove its
  // kFrameTooLarge cases.
  static constexpr size_t kMaxFrameBytes = 160;
  static constexpr size_t kMaxCiphertextBytes = 128;
  static constexpr size_t kRootKeyBytes = FormARootKeyBytes;
  // Positional, and every field has the same type, so a swapped pair compiles and only shows up as
  // a wrong code. Follow the field order of CollabFrameCodes.
  static inline const CollabFrameCodes kCodes{
      kFrameInvalid,  kVersionMismatch,  kGenerationInvalid,       kGrantIDInvalid,
      kLaneIDInvalid, kDirectionInvalid, kCiphertextLengthInvalid, kFrameNonCanonical,
      kFrameTooLarge, kRootKeyInvalid};
  // The first failing check decides the code, so a header wrong in two ways reports the earlier
  // one. Generation is not checked here.
  static Error ValidateHeader(const Header& h) {
    if (h.GrantID.size() != IDBytes) return kGrantIDInvalid;
    if (h.LaneID.size() != IDBytes) return kLaneIDInvalid;
    if (h.Direction != InitiatorToResponder && h.Direction != ResponderToInitiator) {
      return kDirectionInvalid;
    }
    if (h.Counter == 0) return kCounterInvalid;
    // The lower bound is a bare tag, which is what sealing an empty plaintext gives.
    if (h.CiphertextLength < AEADTagBytes || h.CiphertextLength > kMaxCiphertextBytes) {
      return kCiphertextLengthInvalid;
    }
    return {};
  }
  // Takes cbor::Encoder and not any sink, so the requires test in EncodeCollabAAD fails for
  // ItemCounter and the toy protocol goes through the encoder branch. Making this a template would
  // move these tests to the other branch.
  static void EncodeItems(cbor::Encoder& enc, const Header& h) { enc.Uint(h.Counter); }
  static Error DecodeItems(cbor::Decoder& dec, Header& h) {
    KESTRY_ASSIGN_OR_RETURN(h.Counter, dec.Uint32(kCounterInvalid));
    return {};
  }
  // SealCollabFrame does not check the root key's size itself, so a key of the wrong size is
  // refused here, with kRootKeyInvalid.
  static base::Result<KeyMaterial> DeriveFromAAD(ByteView root_key, ByteView aad) {
    return DeriveFormA(root_key, SuiteLabel("toy.v1"), aad, kRootKeyInvalid, kRootKeyInvalid);
  }
};

// Bytes that count up from start and wrap after 255; Counting(20, 0xA0) runs from 0xA0 to 0xB3.
Bytes Counting(size_t n, uint8_t start = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), start);
  return b;
}

ToyHeader ValidHeader(uint32_t ciphertext_length) {
  ToyHeader h;
  h.Generation = 3;
  // The two ids start at different bytes, so a mix-up of grant and lane would be noticed.
  h.GrantID = Counting(IDBytes, 0x10);
  h.LaneID = Counting(IDBytes, 0x40);
  h.Direction = InitiatorToResponder;
  h.Counter = 9;
  h.CiphertextLength = ciphertext_length;
  return h;
}

void ExpectSameHeader(const ToyHeader& a, const ToyHeader& b) {
  EXPECT_EQ(a.Generation, b.Generation);
  EXPECT_EQ(a.GrantID, b.GrantID);
  EXPECT_EQ(a.LaneID, b.LaneID);
  EXPECT_EQ(a.Direction, b.Direction);
  EXPECT_EQ(a.Counter, b.Counter);
  EXPECT_EQ(a.CiphertextLength, b.CiphertextLength);
}

TEST(CollabFrame, SealedFrameDecodesAndOpens) {
  const Bytes root = Counting(32);
  const ByteView text = base::AsBytes("toy plaintext");
  const Bytes plaintext(text.begin(), text.end());
  // The sealed length is part of the associated data, so it has to be known before sealing:
  // plaintext plus tag.
  const ToyHeader h = ValidHeader(uint32_t(plaintext.size() + AEADTagBytes));
  base::Result<Bytes> frame = SealCollabFrame<ToyTraits>(root, h, plaintext);
  ASSERT_TRUE(frame.ok()) << frame.error().text();

  DecodedCollabFrame<ToyHeader> decoded;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means decoding succeeded.
  // decoded.ciphertext is a view into *frame, which must stay alive and unchanged while it is
  // used.
  ASSERT_FALSE(DecodeCollabFrame<ToyTraits>(*frame, decoded));
  ExpectSameHeader(decoded.header, h);
  EXPECT_EQ(decoded.aad, EncodeToy(h, false, {}));
  // The frame is the item-by-item encoding around the sealed bytes.
  EXPECT_EQ(*frame, EncodeToy(h, true, decoded.ciphertext));

  // The key is derived from the original header, while opening uses the data rebuilt by the
  // decoder; it works only if both give the same associated data.
  base::Result<KeyMaterial> material = DeriveCollabKey<ToyTraits>(root, h);
  ASSERT_TRUE(material.ok()) << material.error().text();
  base::Result<base::SecretBytes> opened =
      OpenSealed(*material, decoded.aad, decoded.ciphertext, kAuthFailed);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plaintext);
}

TEST(CollabFrame, MarshalledRecordRoundTrips) {
  // No cipher is involved, so any bytes will do as long as their count lies within
  // ValidateHeader's ciphertext bounds.
  const Bytes ciphertext = Counting(20, 0xA0);
  const ToyHeader h = ValidHeader(uint32_t(ciphertext.size()));
  base::Result<Bytes> frame = MarshalCollabFrame<ToyTraits>(h, ciphertext);
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(*frame, EncodeToy(h, true, ciphertext));

  DecodedCollabFrame<ToyHeader> decoded;
  ASSERT_FALSE(DecodeCollabFrame<ToyTraits>(*frame, decoded));
  // Moves the header out of decoded, so the checks below read the record instead.
  const ToyRecord record = CollabRecordFrom<ToyRecord>(decoded);
  ExpectSameHeader(record.Header, h);
  EXPECT_EQ(record.Ciphertext, ciphertext);
  EXPECT_EQ(record.AAD, EncodeToy(h, false, {}));
  EXPECT_EQ(*MarshalCollabAAD<ToyTraits>(h), record.AAD);
}

TEST(CollabFrame, DecodeGivesTheProtocolsCodes) {
  const Bytes ciphertext = Counting(AEADTagBytes);
  const ToyHeader good = ValidHeader(uint32_t(ciphertext.size()));
  const Bytes frame = EncodeToy(good, true, ciphertext);
  struct Case {
    const char* name;
    Bytes frame;
    const Error& want;
  };
  // EncodeToy writes the id's actual length, so the frame is well-formed CBOR and only the
  // exact-size read refuses it.
  ToyHeader short_grant = good;
  short_grant.GrantID.pop_back();
  // Breaks a rule of ValidateHeader, which runs after all items and the ciphertext have been read.
  ToyHeader zero_counter = good;
  zero_counter.Counter = 0;
  Bytes wrong_kind = frame;
  wrong_kind[1] = 0x08;  // 0x88 array(8), then the kind
  Bytes wrong_version = frame;
  wrong_version[2] = 0x02;
  Bytes short_array = frame;
  // 0x87 is the head of an array of 7 where the traits ask for 8.
  short_array[0] = 0x87;
  const Case cases[] = {
      {"array length", short_array, kFrameInvalid},
      {"record kind", wrong_kind, kFrameInvalid},
      {"version", wrong_version, kVersionMismatch},
      {"grant id", EncodeToy(short_grant, true, ciphertext), kGrantIDInvalid},
      {"own item", EncodeToy(zero_counter, true, ciphertext), kCounterInvalid},
      {"short ciphertext", EncodeToy(good, true, Counting(AEADTagBytes - 1)),
       kCiphertextLengthInvalid},
  };
  for (const Case& c : cases) {
    DecodedCollabFrame<ToyHeader> decoded;
    const Error err = DecodeCollabFrame<ToyTraits>(c.frame, decoded);
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.text();
  }
}

TEST(CollabFrame, MarshalSealAndDeriveRefusals) {
  const ToyHeader h = ValidHeader(AEADTagBytes);
  // The header itself is valid, so the refusal comes from comparing its declared length with the
  // 17 bytes given.
  EXPECT_TRUE(
      base::Is(MarshalCollabFrame<ToyTraits>(h, Counting(17)).error(), kCiphertextLengthInvalid));
  ToyHeader bad = h;
  bad.Direction = 0;
  EXPECT_TRUE(
      base::Is(MarshalCollabFrame<ToyTraits>(bad, Counting(16)).error(), kDirectionInvalid));
  EXPECT_TRUE(base::Is(MarshalCollabAAD<ToyTraits>(bad).error(), kDirectionInvalid));
  EXPECT_TRUE(base::Is(DeriveCollabKey<ToyTraits>(Counting(32), bad).error(), kDirectionInvalid));
  // The key's size is checked before the header, and the line above uses a 32-byte key so that the
  // header check is reached.
  EXPECT_TRUE(base::Is(DeriveCollabKey<ToyTraits>(Counting(31), h).error(), kRootKeyInvalid));
  EXPECT_TRUE(
      base::Is(SealCollabFrame<ToyTraits>(Counting(33), h, Bytes()).error(), kRootKeyInvalid));

  // Ciphertexts the header allows can still make a frame over the frame limit.
  const ToyHeader big = ValidHeader(ToyTraits::kMaxCiphertextBytes);
  // 128 bytes pass ValidateHeader, and the associated data is small because it holds only the
  // length; the limit is exceeded once the ciphertext is joined on.
  EXPECT_TRUE(
      base::Is(MarshalCollabFrame<ToyTraits>(big, Counting(ToyTraits::kMaxCiphertextBytes)).error(),
               kFrameTooLarge));
  // The plaintext is shorter by one tag, so the sealed bytes come to exactly the 128 the header
  // declares. The frame's size is checked after sealing.
  EXPECT_TRUE(
      base::Is(SealCollabFrame<ToyTraits>(Counting(32), big,
                                          Counting(ToyTraits::kMaxCiphertextBytes - AEADTagBytes))
                   .error(),
               kFrameTooLarge));
}

}  // namespace
}  // namespace kestry::protocol::featureframe
