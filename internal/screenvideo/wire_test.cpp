/*
 * Pins the bytes of the chunk, report and stats messages and the errors a viewer's hello exchange
 * ends with. Chunk tests send frames into an in-memory pipe and inspect what it recorded.
 * Negotiation tests run a viewer session and play the peer by hand on the pipe's B side, then
 * compare the session's final error.
 */
#include "internal/screenvideo/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/test_harness.h"

namespace kestry::screenvideo {
namespace {

using testing::FastTimings;
using testing::Session;

TEST(ChunkTest, GoldenHeaderAndSplits) {
  Frame f;
  f.Sequence = 0x01020304;
  f.Width = 1920;
  f.Height = 1080;
  f.Codec = CodecVP8;
  f.Key = true;
  auto h = Binary(f);
  // 1920 is 0x0780 and 1080 is 0x0438, both high byte first; the sequence likewise keeps its
  // written order 1, 2, 3, 4.
  const uint8_t want[16] = {'O', 'V', 'F', '2', 1, 2, 3, 4, 0x07, 0x80, 0x04, 0x38, 1, 1, 0, 0};
  EXPECT_EQ(0, std::memcmp(h.data(), want, 16));

  struct Case {
    size_t n;
    std::vector<size_t> chunks;
  } cases[] = {{8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}, {1, {1}}};
  for (const auto& c : cases) {
    auto [a, b] = testsupport::NewMessagePipePair();
    Channel& ch = *a;
    Frame g = f;
    g.Data.assign(c.n, 0x5A);
    ASSERT_FALSE(sendFrame(*base::Background(), ch, g));
    auto sent = a->Sent();
    ASSERT_EQ(sent.size(), c.chunks.size()) << c.n;
    for (size_t i = 0; i < sent.size(); ++i) {
      base::ByteView m = base::AsBytes(sent[i]);
      // Each message is the 16-byte header, total and offset at four bytes each, then the chunk,
      // hence 24 + chunk size.
      EXPECT_EQ(m.size(), 24 + c.chunks[i]);
      EXPECT_EQ(0, std::memcmp(m.data(), h.data(), 16));
      EXPECT_EQ(ReadU32(m, 16), c.n);
      // Offsets count payload bytes from the frame's start, so the 20000-byte frame gives 0, 8192
      // and 16384.
      EXPECT_EQ(ReadU32(m, 20), i * 8192);
    }
  }
  // A frame without data is refused with ErrProtocol instead of being sent as a chunk of zero
  // bytes.
  Frame empty = f;
  auto [a, b] = testsupport::NewMessagePipePair();
  Channel& ch = *a;
  EXPECT_TRUE(Is(sendFrame(*base::Background(), ch, empty), ErrProtocol));
}

TEST(ReceiverReportTest, Table) {
  // Both limits are inclusive: 128 and 2000 survive the round trip, while one more in either field
  // is refused.
  EXPECT_EQ(*ParseReceiverReport(ReceiverReportMessage({128, 2000})), (ReceiverReport{128, 2000}));
  EXPECT_FALSE(ParseReceiverReport(ReceiverReportMessage({129, 0})).ok());
  EXPECT_FALSE(ParseReceiverReport(ReceiverReportMessage({0, 2001})).ok());
  base::Bytes long_report = ReceiverReportMessage({1, 1});
  // The thirteenth byte alone makes an otherwise valid report fail.
  long_report.push_back(0);
  EXPECT_FALSE(ParseReceiverReport(long_report).ok());
}

TEST(StatsTest, WireFormLeavesLocalFieldsOut) {
  Stats s;
  // The local-only fields are filled in first, so their absence from the wire text shows that they
  // are left out, not merely unset.
  s.GPU = std::make_shared<GPUCaptureTelemetry>();
  s.Delivery = std::make_shared<VideoDeliveryTelemetry>();
  s.Terminal = true;
  s.Scale = 1;
  s.Options = DefaultOptions();
  s.Backend = "GDI / RGBA";
  std::string local = MarshalStats(s);
  EXPECT_NE(local.find("\"gpu\""), std::string::npos);
  EXPECT_NE(local.find("\"delivery\""), std::string::npos);
  EXPECT_NE(local.find("\"terminal\""), std::string::npos);
  std::string wire = marshalWireStats(s);
  EXPECT_EQ(wire.find("\"gpu\""), std::string::npos);
  EXPECT_EQ(wire.find("\"delivery\""), std::string::npos);
  EXPECT_EQ(wire.find("\"terminal\""), std::string::npos);
  // rfind from position 0 can match only at the start, so this is a prefix test that also fixes
  // the field order.
  EXPECT_EQ(wire.rfind("{\"receiverFeedback\":false,\"pacedFPS\":0,", 0), 0u) << wire;
  EXPECT_NE(
      wire.find(
          R"("scale":1,"jitterMS":0,"sampledAt":0,"options":{"compression":"light","fps":30},"backend":"GDI / RGBA"})"),
      std::string::npos)
      << wire;
  EXPECT_EQ(
      MarshalDelivery({1, 2, 3, 4, 5}),
      R"({"framesSubmitted":1,"framesSendCompleted":2,"framesSendFailed":3,"payloadBytesSendCompleted":4,"peerAcknowledgedSequence":5})");
}

TEST(StatsTest, LenientReaderKeepsTheLastDuplicate) {
  Stats s;
  ASSERT_FALSE(internal::ReadStatsLenient(
      R"({"scale":0.5,"Scale":0.75,"extra":{"a":[1]},"options":{"compression":"light","fps":30}})",
      &s));
  EXPECT_EQ(s.Scale, 0.75);
  EXPECT_EQ(s.Options.FPS, 30);
}

struct HelloCase {
  const char* name;
  std::string peer_hello;
  const char* want;
};

// The session under test is a screen viewer, so the only acceptable answer is the screen profile
// with "provider". The "stop and more" case shows that a control tag with a trailing byte is
// treated as a wrong hello.
TEST(NegotiateTest, Table) {
  HelloCase cases[] = {
      {"remote profile", std::string(RemoteProfile) + "provider",
       "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
      {"same role", std::string(ScreenProfile) + "viewer",
       "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
      {"stop", "OSS1", "SCREEN_SHARING_STOPPED"},
      {"failed", "OSF1", "SCREEN_PEER_FAILED"},
      {"stop and more", "OSS1x", "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
  };
  for (const auto& c : cases) {
    Session s;
    s.StartViewer(FastTimings());
    ASSERT_EQ(s.RecvB(), HelloText(false, false));
    ASSERT_FALSE(s.SendB(c.peer_hello));
    EXPECT_EQ(s.Wait().text(), c.want) << c.name;
    EXPECT_FALSE(s.Active());
  }
}

TEST(NegotiateTest, ApprovalTimeoutAndCancellation) {
  {
    Session s;
    Timings t;
    // Only the wait for the peer's hello is shortened; nobody answers, so this limit ends the
    // session.
    t.hello_wait = std::chrono::milliseconds(50);
    s.StartViewer(t);
    EXPECT_TRUE(Is(s.Wait(), ErrApprovalTimeout));
  }
  {
    Session s;
    s.StartViewer(Timings{});
    // Reading the viewer's hello first shows that it was sent, so the cancellation lands on the
    // wait for the answer.
    ASSERT_EQ(s.RecvB(), HelloText(false, false));
    s.Cancel();
    EXPECT_TRUE(Is(s.Wait(), base::ErrCanceled));
  }
  {
    Session s;
    s.StartViewer(Timings{});
    ASSERT_EQ(s.RecvB(), HelloText(false, false));
    s.PipeB().Close().IgnoreError();
    EXPECT_TRUE(Is(s.Wait(), ErrPeerClosed));
  }
}

}  // namespace
}  // namespace kestry::screenvideo
