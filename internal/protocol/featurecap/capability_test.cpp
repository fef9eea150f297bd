/*
 * Checks the four capability records against fixed bytes, one deviation at a time. The valid
 * request and grant exist twice, as structs from the builder functions and as hex pieces, and the
 * vector tests tie the two forms together. Writer tables spoil a struct and name the error the
 * marshaller must return; decode tables swap, drop or append a piece and name the error of the
 * strict reader. The sample request sits at the maxima of its feature row, so a change to that row
 * in featurecap.cpp breaks expectations here.
 */
#include "internal/protocol/featurecap/capability.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"

namespace kestry::protocol::featurecap {
namespace {

using base::Bytes;
using cbor::testing::Filled;
using cbor::testing::Hex;

// The two ids differ in every byte, so a record that swapped request id and grant id could not
// match its vector.
const char* const kID = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
const char* const kGrantID = "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff";

Bytes ID() { return Hex(kID); }
Bytes GID() { return Hex(kGrantID); }

// Two digits per byte with no separator: 4f gives v >> 4 = 4 and v & 15 = 15, so "4f". An empty
// input gives an empty string.
std::string BytesHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// The struct form of kRequest. 300000 ms, one stream and 65536 bytes are the LogTail row's maxima,
// so adding one to a limit already makes it invalid. The descriptor stays empty, which is allowed
// and encodes as the single byte 40.
Request LogTailRequest() {
  Request r;
  r.Generation = 1;
  r.RequestID = ID();
  r.Feature = LogTail;
  r.RequestedDurationMS = 300000;
  r.MaxStreams = 1;
  r.MaxBytes = 65536;
  return r;
}

// Copies the limits unchanged, which makes the widest grant the request permits; tests that want
// another one edit the result.
Grant GrantFor(const Request& r) {
  Grant g;
  g.Generation = r.Generation;
  g.RequestID = r.RequestID;
  g.GrantID = GID();
  g.Feature = r.Feature;
  g.ResourceDescriptor = r.ResourceDescriptor;
  g.ValidForMS = r.RequestedDurationMS;
  g.MaxStreams = r.MaxStreams;
  g.MaxBytes = r.MaxBytes;
  return g;
}

// Each record as hex pieces, so that one case changes exactly one piece.
struct Pieces {
  // Element 0 is the array head, element 1 the tag, then the fields in order. The head is plain
  // text and is never recomputed, so adding or removing a piece leaves the declared item count as
  // it was.
  std::vector<std::string> parts;
  Bytes Build() const {
    std::string all;
    for (const std::string& p : parts) all += p + " ";
    return Hex(all);
  }
  Pieces With(size_t i, std::string hex) const {
    Pieces p = *this;
    p.parts[i] = std::move(hex);
    return p;
  }
  // Later pieces move down by one, so a chain that drops two takes the higher index first, as in
  // Without(4).Without(3).
  Pieces Without(size_t i) const {
    Pieces p = *this;
    p.parts.erase(p.parts.begin() + long(i));
    return p;
  }
  // With the head untouched the new piece is trailing data. With the head raised as well, "8A" and
  // Plus("01") make a ten-item request that fails on its count.
  Pieces Plus(std::string hex) const {
    Pieces p = *this;
    p.parts.push_back(std::move(hex));
    return p;
  }
};

// The head is given apart from the length, so it can also be non-canonical: "4F" announces 15
// bytes, while "58 10" spends two bytes on 16, which fits the one-byte head 50.
std::string BS(size_t n, const std::string& head) { return head + " " + BytesHex(Filled(n, 0x41)); }

// head, tag, version, generation, request id, feature, descriptor,
// duration, streams, bytes
const Pieces kRequest{{"89", "18 62", "01", "01", std::string("50 ") + kID, "19 05 03", "40",
                       "1A 00 04 93 E0", "01", "1A 00 01 00 00"}};
// head, tag, version, generation, request id, grant id, feature,
// descriptor, validity, streams, bytes
const Pieces kGrant{{"8A", "18 63", "01", "01", std::string("50 ") + kID,
                     std::string("50 ") + kGrantID, "19 05 03", "40", "1A 00 04 93 E0", "01",
                     "1A 00 01 00 00"}};
// head, tag, version, generation, features
const Pieces kAdvertisement{{"84", "18 61", "01", "01", "82 01 19 05 01"}};
// head, tag, version, generation, grant id, reason
const Pieces kRevoke{{"85", "18 64", "01", "01", std::string("50 ") + kGrantID, "07"}};

struct DecodeCase {
  const char* name;
  Bytes in;
  const base::Error* want;  // null: accepted
};

// A case that decodes when it should fail ends the whole table, because ASSERT returns from this
// function before the missing error is read. A wrong error code is only reported and the loop goes
// on.
template <typename Unmarshal>
void RunDecodeCases(const std::vector<DecodeCase>& cases, Unmarshal unmarshal) {
  for (const DecodeCase& c : cases) {
    auto got = unmarshal(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().SameAs(*c.want))
          << c.name << ": got " << got.error().text() << ", want " << c.want->text();
    }
  }
}

// The smallest advertisement: 84 for four items, 18 61 for tag 97, which is above 23 and needs a
// second byte, version 1, generation 1 and 80 for the empty array.
TEST(AdvertisementTest, EmptyVector) {
  auto out = MarshalAdvertisement(1, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Hex("84 18 61 01 01 80"));
  auto back = UnmarshalAdvertisement(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Generation, 1u);
  EXPECT_TRUE(back->Features.empty());
}

TEST(AdvertisementTest, FeatureSets) {
  struct Case {
    const char* name;
    std::vector<Feature> features;
    const base::Error* want;
  };
  // Features must ascend strictly, so "all 25" also fixes the order of the table: Profiles() has
  // to list its rows by rising feature number.
  std::vector<Feature> all;
  for (const Profile& p : Profiles()) all.push_back(p.Feature);
  std::vector<Feature> too_many = all;
  // Makes 26 entries, one more than the table has rows. ErrSetInvalid is expected because the
  // count is judged before the members.
  too_many.push_back(2000);
  const Case cases[] = {
      {"ascending", {1, 1281}, nullptr},
      {"all 25", all, nullptr},
      {"descending", {1281, 1}, &ErrNonCanonical},
      {"duplicate", {1, 1}, &ErrNonCanonical},
      {"legacy pointer", {1, 769}, &ErrProfileUnavailable},
      {"unknown 6", {1, 6}, &ErrUnknown},
      {"26 features", too_many, &ErrSetInvalid},
  };
  for (const Case& c : cases) {
    auto out = MarshalAdvertisement(Advertisement{3, c.features});
    if (c.want == nullptr) {
      ASSERT_TRUE(out.ok()) << c.name;
      auto back = UnmarshalAdvertisement(*out);
      ASSERT_TRUE(back.ok()) << c.name;
      EXPECT_EQ(back->Features, c.features);
      EXPECT_EQ(back->Generation, 3u);
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
    }
  }
}

// Walks the record from head to last item. A damaged field is reported under its own error even
// when the damage is a cut or an over-long integer; the codec's errors remain for the total size,
// an array head above 64 and trailing bytes.
TEST(AdvertisementTest, DecodeErrors) {
  const Pieces& a = kAdvertisement;
  Bytes oversized = Filled(4097, 0x80);
  std::vector<DecodeCase> cases = {
      {"valid", a.Build(), nullptr},
      {"empty input", {}, &cbor::ErrTruncatedOrOversized},
      {"oversized input", oversized, &cbor::ErrTruncatedOrOversized},
      {"three items", a.With(0, "83").Without(4).Build(), &ErrFrameInvalid},
      {"array head too large", a.With(0, "98 41").Build(), &cbor::ErrArrayTooLarge},
      {"array head long form", a.With(0, "98 04").Build(), &ErrFrameInvalid},
      {"map instead of array", a.With(0, "A4").Build(), &ErrFrameInvalid},
      {"request tag", a.With(1, "18 62").Build(), &ErrFrameInvalid},
      {"tag long form", a.With(1, "19 00 61").Build(), &ErrFrameInvalid},
      {"version 2", a.With(2, "02").Build(), &ErrVersionMismatch},
      {"version long form", a.With(2, "18 01").Build(), &ErrVersionMismatch},
      {"generation missing", a.Without(4).Without(3).Build(), &ErrGenerationInvalid},
      {"generation 64-bit", a.With(3, "1B 00 00 00 00 00 00 00 01").Build(), &ErrGenerationInvalid},
      {"generation long form", a.With(3, "18 01").Build(), &ErrGenerationInvalid},
      {"features not an array", a.With(4, "01").Build(), &ErrSetInvalid},
      {"features indefinite", a.With(4, "9F 01 FF").Build(), &ErrSetInvalid},
      {"features 26 items",
       a.With(4,
              [] {
                // 98 1A announces 26 items. They are all 1, which would be a duplicate error once
                // read, so ErrSetInvalid shows that the count is refused first.
                std::string h = "98 1A";
                for (int i = 0; i < 26; ++i) h += " 01";
                return h;
              }())
           .Build(),
       &ErrSetInvalid},
      {"features head above 64", a.With(4, "98 41").Build(), &cbor::ErrArrayTooLarge},
      {"feature as bytes", a.With(4, "81 41 01").Build(), &ErrUnknown},
      {"feature long form", a.With(4, "81 18 01").Build(), &ErrUnknown},
      {"feature truncated", a.With(4, "82 01 19 05").Build(), &ErrUnknown},
      {"features unknown", a.With(4, "81 06").Build(), &ErrUnknown},
      {"features legacy", a.With(4, "81 19 03 01").Build(), &ErrProfileUnavailable},
      {"features descending", a.With(4, "82 19 05 01 01").Build(), &ErrNonCanonical},
      {"trailing byte", a.Plus("00").Build(), &cbor::ErrTrailingData},
  };
  RunDecodeCases(cases, UnmarshalAdvertisement);
}

// The fixed bytes are compared first, since a round trip alone would pass if writer and reader
// shared a mistake.
TEST(RequestTest, VectorAndRoundTrip) {
  Request r = LogTailRequest();
  auto out = MarshalRequest(r);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, kRequest.Build());
  auto back = UnmarshalRequest(*out);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, r);

  // The upper ends: a descriptor of MaxResourceBytes, whose length needs the three-byte head 59 02
  // 00, and the largest 32-bit generation.
  r.ResourceDescriptor = Filled(512);
  r.Generation = 4294967295u;
  out = MarshalRequest(r);
  ASSERT_TRUE(out.ok());
  back = UnmarshalRequest(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

// Spoils the valid request in one place per case. The edges are tested from both sides: 300000 ms
// passes and 300001 fails, 1000 passes and 999 fails.
TEST(RequestTest, WriterChecks) {
  struct Case {
    const char* name;
    void (*change)(Request&);
    const base::Error* want;
  };
  const Case cases[] = {
      {"valid", [](Request&) {}, nullptr},
      {"generation 0", [](Request& r) { r.Generation = 0; }, nullptr},
      {"duration at maximum", [](Request& r) { r.RequestedDurationMS = 300000; }, nullptr},
      {"duration 1000", [](Request& r) { r.RequestedDurationMS = 1000; }, nullptr},
      {"request id 15", [](Request& r) { r.RequestID.pop_back(); }, &ErrRequestIDInvalid},
      {"request id 17", [](Request& r) { r.RequestID.push_back(1); }, &ErrRequestIDInvalid},
      {"request id empty", [](Request& r) { r.RequestID.clear(); }, &ErrRequestIDInvalid},
      {"unknown feature", [](Request& r) { r.Feature = 6; }, &ErrUnknown},
      {"legacy feature", [](Request& r) { r.Feature = 769; }, &ErrProfileUnavailable},
      {"descriptor 513", [](Request& r) { r.ResourceDescriptor = Filled(513); },
       &ErrResourceInvalid},
      {"duration 300001", [](Request& r) { r.RequestedDurationMS = 300001; }, &ErrDurationInvalid},
      {"duration 999", [](Request& r) { r.RequestedDurationMS = 999; }, &ErrDurationInvalid},
      {"streams 0", [](Request& r) { r.MaxStreams = 0; }, &ErrStreamLimitInvalid},
      {"streams 2", [](Request& r) { r.MaxStreams = 2; }, &ErrStreamLimitInvalid},
      {"bytes 0", [](Request& r) { r.MaxBytes = 0; }, &ErrByteLimitInvalid},
      {"bytes 65537", [](Request& r) { r.MaxBytes = 65537; }, &ErrByteLimitInvalid},
      // The order of the checks: the id before the feature, the feature
      // before the limits.
      {"id and feature",
       [](Request& r) {
         r.RequestID.clear();
         // Feature 6 alone gives ErrUnknown, as an earlier case shows, so getting the id error
         // here proves the order.
         r.Feature = 6;
       },
       &ErrRequestIDInvalid},
      {"feature and duration",
       [](Request& r) {
         r.Feature = 6;
         // A duration of 0 is invalid too, but the limits come from the feature's row and feature
         // 6 has none.
         r.RequestedDurationMS = 0;
       },
       &ErrUnknown},
  };
  for (const Case& c : cases) {
    Request r = LogTailRequest();
    c.change(r);
    auto out = MarshalRequest(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error().text();
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
    }
  }
}

// Pieces 3 to 9 are generation, request id, feature, descriptor, duration, streams and bytes. A
// correct value in a longer form fails with its field's error: duration 1000 passes as 19 03 E8
// and fails as 1A 00 00 03 E8. "eight items" adjusts the head to match, whereas "bytes missing"
// still promises nine items, so there the absent field is what fails.
TEST(RequestTest, DecodeErrors) {
  const Pieces& q = kRequest;
  std::vector<DecodeCase> cases = {
      {"valid", q.Build(), nullptr},
      {"generation 0", q.With(3, "00").Build(), nullptr},
      {"empty input", {}, &cbor::ErrTruncatedOrOversized},
      {"eight items", q.With(0, "88").Without(9).Build(), &ErrFrameInvalid},
      {"ten items", q.With(0, "8A").Plus("01").Build(), &ErrFrameInvalid},
      {"array head above 64", q.With(0, "98 41").Build(), &cbor::ErrArrayTooLarge},
      {"array head long form", q.With(0, "98 09").Build(), &ErrFrameInvalid},
      {"grant tag", q.With(1, "18 63").Build(), &ErrFrameInvalid},
      {"tag missing", Hex("89"), &ErrFrameInvalid},
      {"version 0", q.With(2, "00").Build(), &ErrVersionMismatch},
      {"version 18 01", q.With(2, "18 01").Build(), &ErrVersionMismatch},
      {"version as bytes", q.With(2, "41 01").Build(), &ErrVersionMismatch},
      {"generation negative", q.With(3, "20").Build(), &ErrGenerationInvalid},
      {"generation long form", q.With(3, "1A 00 00 00 01").Build(), &ErrGenerationInvalid},
      {"request id 15 bytes", q.With(4, BS(15, "4F")).Build(), &ErrRequestIDInvalid},
      {"request id 17 bytes", q.With(4, BS(17, "51")).Build(), &ErrRequestIDInvalid},
      {"request id long head", q.With(4, BS(16, "58 10")).Build(), &ErrRequestIDInvalid},
      {"request id as uint", q.With(4, "01").Build(), &ErrRequestIDInvalid},
      {"feature unknown", q.With(5, "06").Build(), &ErrUnknown},
      {"feature legacy", q.With(5, "19 03 01").Build(), &ErrProfileUnavailable},
      {"feature long form", q.With(5, "1A 00 00 05 03").Build(), &ErrUnknown},
      {"feature as bytes", q.With(5, "42 05 03").Build(), &ErrUnknown},
      {"descriptor 512", q.With(6, BS(512, "59 02 00")).Build(), nullptr},
      {"descriptor 513", q.With(6, BS(513, "59 02 01")).Build(), &ErrResourceInvalid},
      {"descriptor as uint", q.With(6, "00").Build(), &ErrResourceInvalid},
      {"descriptor long head", q.With(6, BS(3, "58 03")).Build(), &ErrResourceInvalid},
      {"duration 1000 in five bytes", q.With(7, "1A 00 00 03 E8").Build(), &ErrDurationInvalid},
      {"duration 1000", q.With(7, "19 03 E8").Build(), nullptr},
      {"duration 999", q.With(7, "19 03 E7").Build(), &ErrDurationInvalid},
      {"duration 300001", q.With(7, "1A 00 04 93 E1").Build(), &ErrDurationInvalid},
      {"streams 0", q.With(8, "00").Build(), &ErrStreamLimitInvalid},
      {"streams 2", q.With(8, "02").Build(), &ErrStreamLimitInvalid},
      {"streams as bytes", q.With(8, "41 01").Build(), &ErrStreamLimitInvalid},
      {"bytes 65537", q.With(9, "1A 00 01 00 01").Build(), &ErrByteLimitInvalid},
      {"bytes 0", q.With(9, "00").Build(), &ErrByteLimitInvalid},
      {"bytes truncated", q.With(9, "1A 00 01 00").Build(), &ErrByteLimitInvalid},
      {"bytes missing", q.Without(9).Build(), &ErrByteLimitInvalid},
      {"trailing byte", q.Plus("00").Build(), &cbor::ErrTrailingData},
  };
  RunDecodeCases(cases, UnmarshalRequest);
}

// The vector has 37 bytes, so prefixes of 0 to 36 are tried. The error is left open because it
// depends on the cut: no input is the codec's error, the head alone is ErrFrameInvalid.
TEST(RequestTest, EveryTruncationFails) {
  Bytes full = kRequest.Build();
  for (size_t n = 0; n < full.size(); ++n) {
    auto got = UnmarshalRequest(base::ByteView(full).first(n));
    EXPECT_FALSE(got.ok()) << n;
  }
}

TEST(GrantTest, VectorAndRoundTrip) {
  Grant g = GrantFor(LogTailRequest());
  auto out = MarshalGrant(g);
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, kGrant.Build());
  auto back = UnmarshalGrant(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, g);
}

// Grants are held to the row's limits even with no request at hand. Every case here fails, so the
// loop has no branch for success.
TEST(GrantTest, WriterChecks) {
  struct Case {
    const char* name;
    void (*change)(Grant&);
    const base::Error* want;
  };
  const Case cases[] = {
      {"request id first",
       [](Grant& g) {
         g.RequestID.clear();
         g.GrantID.clear();
       },
       &ErrRequestIDInvalid},
      {"grant id 15", [](Grant& g) { g.GrantID.pop_back(); }, &ErrGrantIDInvalid},
      {"legacy feature", [](Grant& g) { g.Feature = 769; }, &ErrProfileUnavailable},
      {"validity 999", [](Grant& g) { g.ValidForMS = 999; }, &ErrDurationInvalid},
      {"validity above row", [](Grant& g) { g.ValidForMS = 300001; }, &ErrDurationInvalid},
      {"streams 2", [](Grant& g) { g.MaxStreams = 2; }, &ErrStreamLimitInvalid},
      {"bytes 65537", [](Grant& g) { g.MaxBytes = 65537; }, &ErrByteLimitInvalid},
  };
  for (const Case& c : cases) {
    Grant g = GrantFor(LogTailRequest());
    c.change(g);
    auto out = MarshalGrant(g);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_TRUE(out.error().SameAs(*c.want)) << c.name << ": " << out.error().text();
  }
}

// The grant id is piece 5, so the feature and all later fields have an index one higher than in
// the request table.
TEST(GrantTest, DecodeErrors) {
  const Pieces& g = kGrant;
  std::vector<DecodeCase> cases = {
      {"valid", g.Build(), nullptr},
      {"nine items", g.With(0, "89").Without(10).Build(), &ErrFrameInvalid},
      {"request tag", g.With(1, "18 62").Build(), &ErrFrameInvalid},
      {"version 2", g.With(2, "02").Build(), &ErrVersionMismatch},
      {"generation as bytes", g.With(3, "41 00").Build(), &ErrGenerationInvalid},
      {"request id 15", g.With(4, BS(15, "4F")).Build(), &ErrRequestIDInvalid},
      {"grant id 15", g.With(5, BS(15, "4F")).Build(), &ErrGrantIDInvalid},
      {"grant id as uint", g.With(5, "00").Build(), &ErrGrantIDInvalid},
      {"feature unknown", g.With(6, "19 06 06").Build(), &ErrUnknown},
      {"descriptor 513", g.With(7, BS(513, "59 02 01")).Build(), &ErrResourceInvalid},
      {"validity long form", g.With(8, "1A 00 00 03 E8").Build(), &ErrDurationInvalid},
      {"validity 999", g.With(8, "19 03 E7").Build(), &ErrDurationInvalid},
      {"streams 2", g.With(9, "02").Build(), &ErrStreamLimitInvalid},
      {"bytes 65537", g.With(10, "1A 00 01 00 01").Build(), &ErrByteLimitInvalid},
      {"trailing byte", g.Plus("00").Build(), &cbor::ErrTrailingData},
  };
  RunDecodeCases(cases, UnmarshalGrant);
}

// The sample request already asks for the row's maxima, so one more millisecond makes the grant
// invalid by itself: 300001 gives ErrDurationInvalid, not ErrGrantWidened. The binding cases keep
// the grant valid alone, so that the comparison with the request is what fails.
TEST(GrantTest, WithinRequest) {
  const Request r = LogTailRequest();
  struct Case {
    const char* name;
    void (*change)(Grant&);
    const base::Error* want;
  };
  const Case cases[] = {
      {"equal", [](Grant&) {}, nullptr},
      {"narrower",
       [](Grant& g) {
         g.ValidForMS = 1000;
         g.MaxBytes = 1;
       },
       nullptr},
      {"one more millisecond", [](Grant& g) { g.ValidForMS += 1; }, &ErrDurationInvalid},
      {"one more byte", [](Grant& g) { g.MaxBytes += 1; }, &ErrByteLimitInvalid},
      {"invalid grant", [](Grant& g) { g.GrantID.clear(); }, &ErrGrantIDInvalid},
      {"another generation", [](Grant& g) { g.Generation = 2; }, &ErrGenerationMismatch},
      {"generation before any other difference",
       [](Grant& g) {
         // Five values change at once, yet the grant stays valid alone: the Message row allows
         // 300000 ms, one stream and exactly 16777216 bytes. Otherwise its own error would come
         // first and hide the order under test.
         g.Generation = 2;
         g.RequestID[0] ^= 1;
         g.Feature = Message;
         g.ResourceDescriptor = {1};
         g.MaxBytes = 16777216;
       },
       &ErrGenerationMismatch},
      {"another request id", [](Grant& g) { g.RequestID[15] ^= 1; }, &ErrRequestBindingMismatch},
      {"another feature", [](Grant& g) { g.Feature = DeviceHealthRead; }, &ErrFeatureMismatch},
      {"another descriptor", [](Grant& g) { g.ResourceDescriptor = {0}; }, &ErrResourceMismatch},
  };
  for (const Case& c : cases) {
    Grant g = GrantFor(r);
    c.change(g);
    base::Error err = ValidateGrantWithinRequest(r, g);
    if (c.want == nullptr) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
    } else {
      EXPECT_TRUE(err.SameAs(*c.want)) << c.name << ": " << err.text();
    }
  }

  // Widening, against a request that leaves room in the row.
  Request wide;
  // TCPConnect allows 3600000 ms, 8 streams and 4294967295 bytes. Asking for 60000, 4 and 1000000
  // leaves room for a grant that fits the row but exceeds the request.
  wide.Generation = 7;
  wide.RequestID = ID();
  wide.Feature = TCPConnect;
  wide.ResourceDescriptor = Hex("01 02");
  wide.RequestedDurationMS = 60000;
  wide.MaxStreams = 4;
  wide.MaxBytes = 1000000;
  // The unchanged grant has to pass, or the three failures below could have another cause.
  ASSERT_TRUE(ValidateGrantWithinRequest(wide, GrantFor(wide)).ok());
  const struct {
    const char* name;
    void (*change)(Grant&);
  } widen[] = {
      {"validity", [](Grant& g) { g.ValidForMS += 1; }},
      {"streams", [](Grant& g) { g.MaxStreams += 1; }},
      {"bytes", [](Grant& g) { g.MaxBytes += 1; }},
  };
  for (const auto& w : widen) {
    Grant g = GrantFor(wide);
    w.change(g);
    EXPECT_TRUE(ValidateGrantWithinRequest(wide, g).SameAs(ErrGrantWidened)) << w.name;
  }
  Request bad = wide;
  // Zero streams makes the request invalid. The grant is still built from wide, so its 4 streams
  // against 0 would count as widening; the stream error shows that the request is checked alone
  // first.
  bad.MaxStreams = 0;
  EXPECT_TRUE(ValidateGrantWithinRequest(bad, GrantFor(wide)).SameAs(ErrStreamLimitInvalid));
}

// The largest 32-bit reason passes, written as 1A FF FF FF FF. The expected bytes are the vector
// with generation and reason replaced.
TEST(RevokeTest, RoundTripAndChecks) {
  auto out = MarshalRevoke(9, GID(), 4294967295u);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, kRevoke.With(3, "09").With(5, "1A FF FF FF FF").Build());
  auto back = UnmarshalRevoke(*out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ReasonCode, 4294967295u);
  EXPECT_EQ(back->GrantID, GID());
  EXPECT_EQ(back->Generation, 9u);

  Bytes short_id = GID();
  short_id.pop_back();
  EXPECT_TRUE(MarshalRevoke(9, short_id, 1).error().SameAs(ErrGrantIDInvalid));
}

// Reason 7 has to be the single byte 07: 18 07 and the nine-byte 1B form hold the same number and
// are refused. "generation missing" is written out in full because it ends after the version.
TEST(RevokeTest, DecodeErrors) {
  const Pieces& v = kRevoke;
  std::vector<DecodeCase> cases = {
      {"valid", v.Build(), nullptr},
      {"four items", v.With(0, "84").Without(5).Build(), &ErrFrameInvalid},
      {"grant tag", v.With(1, "18 63").Build(), &ErrFrameInvalid},
      {"version 2", v.With(2, "02").Build(), &ErrVersionMismatch},
      {"generation missing", Hex("85 18 64 01"), &ErrGenerationInvalid},
      {"grant id 15", v.With(4, BS(15, "4F")).Build(), &ErrGrantIDInvalid},
      {"reason long form", v.With(5, "18 07").Build(), &ErrRevokeReasonInvalid},
      {"reason as bytes", v.With(5, "41 07").Build(), &ErrRevokeReasonInvalid},
      {"reason 64-bit", v.With(5, "1B 00 00 00 00 00 00 00 07").Build(), &ErrRevokeReasonInvalid},
      {"trailing byte", v.Plus("07").Build(), &cbor::ErrTrailingData},
  };
  RunDecodeCases(cases, UnmarshalRevoke);
}

// A record of one kind never decodes as another.
TEST(CapabilityTest, KindsDoNotCross) {
  Bytes request = kRequest.Build();
  Bytes grant = kGrant.Build();
  // These inputs differ from the wanted kind in item count as well as tag, for example 9 items
  // against 10. A wrong tag under the right count is covered by the decode tables.
  EXPECT_TRUE(UnmarshalGrant(request).error().SameAs(ErrFrameInvalid));
  EXPECT_TRUE(UnmarshalRequest(grant).error().SameAs(ErrFrameInvalid));
  EXPECT_TRUE(UnmarshalAdvertisement(request).error().SameAs(ErrFrameInvalid));
  EXPECT_TRUE(UnmarshalRevoke(grant).error().SameAs(ErrFrameInvalid));
}

}  // namespace
}  // namespace kestry::protocol::featurecap
