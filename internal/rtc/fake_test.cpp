/*
 * Tests of the fake peer connection, driven from the test thread while its callbacks run on
 * threads of the fake. Those callbacks hand results back through queues, events or an atomic, and
 * the test blocks on these before it asserts. One test links two fakes and follows a channel from
 * creation to close; the other sets states, faults and buffer levels on a lone fake.
 */
#include "internal/rtc/fake.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;

template <typename T>
std::optional<T> Pop(base::Queue<T>& q) {
  // Bounds the wait, so an event that never fires becomes nullopt and a failed expectation rather
  // than a hung test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto r = q.Pop(*ctx);
  cancel();
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

TEST(FakeTest, LinkedPairCarriesChannelsMessagesAndCloses) {
  FakePeerConnection a, b;
  FakePeerConnection::Link(a, b);
  base::Queue<std::shared_ptr<DataChannel>> incoming(4);
  b.OnDataChannel([&](std::shared_ptr<DataChannel> ch) { incoming.TryPush(ch).IgnoreError(); });
  auto ch = a.CreateDataChannel("kestry-control-v1", {});
  ASSERT_TRUE(ch.ok());
  base::Event opened;
  (*ch)->OnOpen([&] { opened.Set(); });  // already open: runs once
  ASSERT_TRUE(opened.WaitFor(10s));
  auto theirs = Pop(incoming);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->label(), "kestry-control-v1");
  EXPECT_EQ((*theirs)->ready_state(), DataChannelState::kOpen);
  base::Queue<std::string> got(4);
  base::Event closed;
  (*theirs)->OnMessage(
      [&](base::ByteView d, bool) { got.TryPush(std::string(base::AsText(d))).IgnoreError(); });
  (*theirs)->OnClose([&] { closed.Set(); });
  // An error converts to true when it holds a failure, so ASSERT_FALSE here means the send
  // succeeded.
  ASSERT_FALSE((*ch)->SendText("hi"));
  EXPECT_EQ(Pop(got), "hi");
  (*ch)->Close();
  ASSERT_TRUE(closed.WaitFor(10s));
  EXPECT_EQ((*theirs)->ready_state(), DataChannelState::kClosed);
}

TEST(FakeTest, StatesPairsAndFaultsAreSetByTheTest) {
  FakePeerConnection pc;
  base::Queue<PeerConnectionState> states(8);
  base::Queue<CandidatePair> pairs(8);
  pc.OnConnectionStateChange([&](PeerConnectionState s) { states.TryPush(s).IgnoreError(); });
  pc.OnSelectedCandidatePairChange([&](const CandidatePair& p) { pairs.TryPush(p).IgnoreError(); });
  EXPECT_FALSE(pc.SelectedCandidatePair());
  pc.SetConnectionState(PeerConnectionState::kConnected);
  EXPECT_EQ(Pop(states), PeerConnectionState::kConnected);
  pc.SetSelectedPair(FakePeerConnection::RelayPair());
  auto p = Pop(pairs);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->remote.type, "relay");
  EXPECT_EQ(pc.SelectedCandidatePair()->remote.related_address, "198.51.100.4");

  auto offer = pc.CreateOffer(false);
  ASSERT_TRUE(offer.ok());
  // The event is taken before SetLocalDescription, which by default emits a host candidate and
  // completes gathering. Waiting on it comes before the search for a candidate line in the SDP.
  auto gathered = pc.GatheringComplete();
  ASSERT_FALSE(pc.SetLocalDescription(*offer));
  ASSERT_TRUE(gathered->WaitFor(10s));
  EXPECT_NE(pc.LocalDescription()->sdp.find("a=candidate:"), std::string::npos);

  base::Error boom = base::Error::New("BOOM");
  pc.FailNext(FakePeerConnection::Op::kSetRemote, boom);
  EXPECT_TRUE(base::Is(pc.SetRemoteDescription(*offer), boom));

  auto ch = pc.AnnounceChannel("x");
  base::Queue<std::string> errors(2);
  ch->OnError([&](base::Error e) { errors.TryPush(e.text()).IgnoreError(); });
  ch->InjectError(boom);
  EXPECT_EQ(Pop(errors), "BOOM");
  // Unlike FailNext, which covers one call, this holds for later sends until an empty error is
  // set.
  ch->FailSends(boom);
  EXPECT_TRUE(base::Is(ch->SendText("x"), boom));

  std::atomic<int> low{0};
  ch->OnBufferedAmountLow([&] { low++; });
  ch->SetBufferedAmountLowThreshold(100);
  // The rise to 500 fires nothing; the fall from 500 to 50 crosses the threshold of 100 once,
  // hence the expected count of 1.
  ch->SetBufferedAmount(500);
  base::Event done;
  ch->SetBufferedAmount(50);
  ch->OnClose([&] { done.Set(); });
  ch->SetRemoteClosed();
  ASSERT_TRUE(done.WaitFor(10s));  // events run in order: the low one came first
  EXPECT_EQ(low.load(), 1);
  EXPECT_FALSE(pc.Close());
  EXPECT_EQ(pc.connection_state(), PeerConnectionState::kClosed);
}

}  // namespace
}  // namespace kestry::rtc
