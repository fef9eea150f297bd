/*
 * Sends control frames into one end of an in-memory message pipe and reads them at the other, so
 * that marshalling, the channel and parsing are tested together. Each test makes its own pair, p
 * as the sender and q as the receiver. The cases cover frames of the wrong type, empty frames, a
 * closed pipe, a passed deadline and an encoding that fails. A failed parse still takes its frame
 * off the queue, so the order of sends and receives within a test matters.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

// A grant that marshals without error. PostGrantRecords repeats its generation 1 and its id of
// sixteen 2 bytes in a revoke, so the two must change together.
featurecap::Grant TestGrant() {
  featurecap::Grant g;
  g.Generation = 1;
  g.RequestID = base::Bytes(16, 1);
  g.GrantID = base::Bytes(16, 2);
  g.Feature = featurecap::TCPConnect;
  g.ResourceDescriptor = *protocol::tcpresource::Marshal({4, {127, 0, 0, 1}, 22});
  g.ValidForMS = 60000;
  g.MaxStreams = 2;
  g.MaxBytes = 100;
  return g;
}

TEST(Control, RequestBeforeGrantOnly) {
  auto [p, q] = testsupport::NewMessagePipePair();
  auto bg = base::Background();
  ASSERT_FALSE(sendGrant(*bg, *p, TestGrant()));
  EXPECT_TRUE(base::Is(receiveRequest(*bg, *q).error(), ErrRequestInvalid));
  // The grant above was consumed by the failed receiveRequest, so this empty frame is the next one
  // q sees.
  ASSERT_FALSE(q->Inject(base::ByteView()));
  EXPECT_TRUE(base::Is(receiveGrant(*bg, *q).error(), ErrControlInvalid));
  ASSERT_FALSE(sendGrant(*bg, *p, TestGrant()));
  auto g = receiveGrant(*bg, *q);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, TestGrant());
  EXPECT_TRUE(base::Is(receiveControlFrame(nullptr, q.get()).error(), ErrControlContextInvalid));
  EXPECT_TRUE(base::Is(receiveControlFrame(bg.get(), nullptr).error(), ErrControlContextInvalid));
  p->Close().IgnoreError();
  EXPECT_TRUE(base::Is(receiveGrant(*bg, *q).error(), ErrControlClosed));
}

TEST(Control, DeadlineWinsOverClosedWait) {
  auto [p, q] = testsupport::NewMessagePipePair();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(1));
  // Nothing was sent and p is still open, so the wait can end only by the 1 ms deadline.
  EXPECT_TRUE(base::Is(receiveGrant(*ctx, *q).error(), base::ErrDeadlineExceeded));
  cancel();
}

TEST(Control, PostGrantRecords) {
  auto [p, q] = testsupport::NewMessagePipePair();
  auto bg = base::Background();
  ASSERT_FALSE(sendRevoke(*bg, *p, 1, base::Bytes(16, 2), 3));
  auto r = receivePostGrantControl(*bg, *q);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Revoke);
  EXPECT_EQ(r->Revoke->ReasonCode, 3u);
  EXPECT_TRUE(sameGrantRevoke(*r->Revoke, TestGrant()));

  ASSERT_FALSE(sendRejectedBestEffort(*p, 1, base::Bytes(16, 5), streamRejectDial));
  // A rejected record carries neither grant id nor feature.
  EXPECT_EQ(base::HexEncode(base::AsBytes(p->Sent().back())),
            "851867010150" + std::string("05050505050505050505050505050505") + "03");
  r = receivePostGrantControl(*bg, *q);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Stream);
  EXPECT_EQ(r->Stream->Kind, peerstream::RejectedKind);
  EXPECT_EQ(r->Stream->ReasonCode, streamRejectDial);

  featurecap::Request req;
  req.Generation = 1;
  req.RequestID = base::Bytes(16, 1);
  req.Feature = featurecap::TCPConnect;
  req.ResourceDescriptor = TestGrant().ResourceDescriptor;
  req.RequestedDurationMS = 60000;
  req.MaxStreams = 2;
  req.MaxBytes = 100;
  ASSERT_FALSE(sendRequest(*bg, *p, req));
  // The request is well formed, yet it is neither a revoke nor a stream record.
  EXPECT_TRUE(base::Is(receivePostGrantControl(*bg, *q).error(), ErrControlInvalid));
}

TEST(Control, BestEffortRevokeAfterCancel) {
  auto [p, q] = testsupport::NewMessagePipePair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(sendRevokeBestEffort(*p, RevokeReasonCanceled, TestGrant()));
  auto r = receivePostGrantControl(*base::Background(), *q);
  ASSERT_TRUE(r.ok() && r->Revoke);
  EXPECT_EQ(r->Revoke->ReasonCode, RevokeReasonCanceled);
}

TEST(Control, EncodingErrorSendsNothing) {
  auto [p, q] = testsupport::NewMessagePipePair();
  auto g = TestGrant();
  // Leaves 15 of the 16 id bytes, which the marshaller refuses before the channel is touched.
  g.GrantID.pop_back();
  EXPECT_TRUE(base::Is(sendGrant(*base::Background(), *p, g), featurecap::ErrGrantIDInvalid));
  EXPECT_TRUE(p->Sent().empty());
}

}  // namespace
}  // namespace kestry::tunnel
