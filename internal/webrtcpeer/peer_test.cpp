// The Peer on the fake stack: creation, states, signals, control frames,
// directness, stream, datagram and v2 control channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/rtc/fake.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using rtc::FakeDataChannel;
using rtc::FakePeerConnection;

// A safety net only: every wait ends long before it when the code works.
constexpr auto kWait = 10s;

// Waits for a condition that has no notification of its own (an
// intermediate state); bounded by kWait.
template <typename F>
bool Eventually(F f) {
  // The condition is tried before the clock is read, so one that already holds returns at once. It
  // runs on the calling thread about once a millisecond and has to do its own locking.
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fills 16 bytes counting up from the seed, modulo 256: Id(1) is 1, 2, up to 16. The first byte is
// the seed, so different seeds give different ids.
base::Bytes Id(uint8_t seed) {
  base::Bytes id(16);
  for (size_t i = 0; i < id.size(); ++i) id[i] = uint8_t(seed + i);
  return id;
}

// Byte i is seed + 7 * i modulo 256, so Frame(3, 5) is 5, 12, 19. The first byte is the seed,
// which lets a test tell frames of equal length apart and check their order.
base::Bytes Frame(size_t n, uint8_t seed = 1) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

// Records every signal a peer hands to its sink.
struct Sink {
  // The sink can be called from the caller's thread and from the thread that sends candidates, so
  // the records are written under this lock.
  std::mutex mu;
  std::vector<signaling::Signal> got;
  std::vector<std::thread::id> threads;
  // Returned for each signal after it has been recorded; the default means success. Set it before
  // the peer starts, since tests write it without the lock.
  base::Error err;
  base::Queue<signaling::Signal> queue{4096};

  // The returned function keeps a pointer to this Sink, so the Sink must outlive the peer that
  // uses it.
  SendSignal Fn() {
    return [this](const base::Context&, const signaling::Signal& s) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(s);
      threads.push_back(std::this_thread::get_id());
      queue.TryPush(s).IgnoreError();
      return err;
    };
  }
  // Moves the records out, so a later Take or Count sees just what arrived since. The thread ids
  // stay, which keeps threads[0] the thread of the very first signal.
  std::vector<signaling::Signal> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(got);
  }
  size_t Count(std::string_view type) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (auto& s : got) n += s.Type == type;
    return n;
  }
};

// The factory ignores the configuration and returns the given fake, so the test keeps a handle on
// the connection inside the peer. The empty server list is engaged, which keeps the environment's
// servers out. The shortened timings let runs that use up their retries or bounds end quickly.
Options FakeOptions(std::shared_ptr<FakePeerConnection> pc) {
  Options o;
  o.ICEServers = std::vector<std::string>{};
  o.NewPeerConnection =
      [pc](const rtc::Configuration&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    return std::shared_ptr<rtc::PeerConnection>(pc);
  };
  o.Timings.DirectnessRetry = 1ms;
  o.Timings.DatagramOpenBound = 200ms;
  o.Timings.V2ControlSendBound = 100ms;
  return o;
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
// EXPECT and the caller gets null.
std::shared_ptr<Peer> MustNew(std::string_view role, Sink& sink, Options o) {
  auto p = New(role, sink.Fn(), std::move(o));
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? *p : nullptr;
}

// Waits for "direct" at generation `gen` or later. A failure is recorded without stopping the
// test, and the last state seen is returned either way.
State WaitDirect(Peer& p, uint32_t gen = 0) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto [s, err] = p.WaitDirect(*ctx, gen);
  cancel();
  EXPECT_FALSE(err) << err.text();
  return s;
}

// Selects a pair and lets the fake deliver its event before any peer
// listens, so that no late event starts a validation behind a test's back.
void SelectQuietly(FakePeerConnection& pc, std::optional<rtc::CandidatePair> pair) {
  base::Event delivered;
  // The listener refers to a local event. The function therefore waits for the delivery and
  // removes the listener before it returns.
  pc.OnSelectedCandidatePairChange([&](const rtc::CandidatePair&) { delivered.Set(); });
  pc.SetSelectedPair(pair);
  // Clearing the pair is not waited for; with no value there is no pair to deliver.
  if (pair) {
    EXPECT_TRUE(delivered.WaitFor(kWait));
  }
  pc.OnSelectedCandidatePairChange(nullptr);
}

// Two peers on linked fake connections with a host/host pair selected: both
// reach "direct" as soon as the control channel opens.
struct FakePair {
  explicit FakePair(std::function<void(Options&)> tune = nullptr, bool reach_direct = true) {
    // Linking and selecting come before the peers exist. A pair selected after New would reach the
    // peer's own callback and could start a validation of its own.
    FakePeerConnection::Link(*ipc, *jpc);
    SelectQuietly(*ipc, FakePeerConnection::HostPair());
    SelectQuietly(*jpc, FakePeerConnection::HostPair());
    Options io = FakeOptions(ipc), jo = FakeOptions(jpc);
    if (tune) {
      tune(io);
      tune(jo);
    }
    // The joiner is made first: New creates the initiator's control channel at once, and by then
    // the joiner's callbacks must be registered to receive it.
    joiner = MustNew("joiner", jsink, jo);
    initiator = MustNew("initiator", isink, io);
    // Both sides are awaited, since one can be direct while the other is still validating.
    if (reach_direct) {
      WaitDirect(*initiator);
      WaitDirect(*joiner);
    }
  }
  // MustNew may have returned null, hence the tests. Closing joins the callback threads while the
  // sinks they write to still exist.
  ~FakePair() {
    if (initiator) initiator->Close().IgnoreError();
    if (joiner) joiner->Close().IgnoreError();
  }
  // Returns the first channel with the label, so one announced later under the same label is not
  // found this way. Gives null when there is none.
  std::shared_ptr<FakeDataChannel> Channel(FakePeerConnection& pc, std::string_view label) {
    for (auto& c : pc.channels()) {
      if (c->label() == label) return c;
    }
    return nullptr;
  }
  // Members are destroyed in reverse order, so the sinks declared here outlive the peers that hold
  // pointers to them.
  Sink isink, jsink;
  std::shared_ptr<FakePeerConnection> ipc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakePeerConnection> jpc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<Peer> initiator, joiner;
};

// The options are engaged with zero fields, which turns streams on with the default limits.
void WithStreams(Options& o) { o.StreamChannels = StreamChannelOptions{}; }

// ---------------------------------------------------------------- creation

TEST(PeerNew, ChecksInOrder) {
  Sink sink;
  // `want` points at one of the error constants, so base::Is can match the error even when a
  // detail is attached to it.
  struct Case {
    std::string name;
    std::string role;
    bool sink;
    std::function<void(Options&)> tune;
    const base::Error* want;
  };
  // The first case is wrong twice, with an unknown role and datagrams without v2; the datagram
  // error it expects pins that check as the earlier one. The other cases break one option on top
  // of valid ones.
  const std::vector<Case> cases = {
      {"datagrams before role", "nobody", true, [](Options& o) { o.DatagramChannels = true; },
       &ErrDatagramV2OptInRequired},
      {"role", "observer", true, nullptr, &ErrRoleInvalid},
      {"sink", "joiner", false, nullptr, &ErrSignalSenderInvalid},
      {"stream active", "joiner", true,
       [](Options& o) {
         // Nine is one above the limit of 8 active streams; the zeros take defaults and pass.
         o.StreamChannels = StreamChannelOptions{9, 0, 0, 0, 0};
       },
       &ErrStreamOptionsActiveLimitInvalid},
      {"stream high", "joiner", true,
       [](Options& o) {
         // A high mark of 8192 cannot hold a single frame of 16384 bytes.
         o.StreamChannels = StreamChannelOptions{0, 0, 16384, 8192, 0};
       },
       &ErrStreamOptionsHighWaterInvalid},
      {"control high", "joiner", true,
       [](Options& o) {
         // The zero low mark becomes the default of 65536, which is above 8192 as well. The high
         // mark is checked first, so its error is the one returned.
         o.ControlChannel = ControlChannelOptions{8192, 0};
       },
       &ErrControlHighWaterInvalid},
      {"control low", "joiner", true,
       [](Options& o) {
         // The high mark holds exactly one frame and passes, which leaves the low mark, one byte
         // above it, as the fault to report.
         o.ControlChannel = ControlChannelOptions{16384, 16385};
       },
       &ErrControlLowWaterInvalid},
      {"timeouts and api", "joiner", true,
       [](Options& o) {
         // FakeOptions has also set a connection factory, yet the conflict is still reported,
         // because New checks the timeouts before it looks at the factory.
         o.API = std::make_shared<rtc::Api>(rtc::ApiSettings{});
         o.ICETimeouts = ICETimeoutOptions{5s, 10s, 2s};
       },
       &ErrICETimeoutAPIConflict},
      {"zero keepalive", "joiner", true,
       [](Options& o) {
         o.ICETimeouts = ICETimeoutOptions{5s, 10s, 0ms};
       },
       &ErrICETimeoutInvalid},
  };
  for (const auto& c : cases) {
    Options o = FakeOptions(std::make_shared<FakePeerConnection>());
    if (c.tune) c.tune(o);
    // A default-constructed SendSignal holds no function, which is what the `!sink` check in New
    // catches.
    auto p = New(c.role, c.sink ? sink.Fn() : SendSignal(), o);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_TRUE(base::Is(p.error(), *c.want)) << c.name << ": " << p.error().text();
  }
}

// Covers two places where the stack can refuse: making the connection and making the initiator's
// control channel. In both, the text is our code followed by the cause, and base::Is still matches
// our code.
TEST(PeerNew, StackFailuresCarryTheirCause) {
  Sink sink;
  base::Error cause = base::Error::New("NO_ENGINE");
  Options o;
  o.NewPeerConnection =
      [cause](const rtc::Configuration&) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    return cause;
  };
  auto p = New("joiner", sink.Fn(), o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "WEBRTC_PEER_CREATE_FAILED: NO_ENGINE");
  EXPECT_TRUE(base::Is(p.error(), ErrPeerCreateFailed));

  auto pc = std::make_shared<FakePeerConnection>();
  // The failure is armed before New, because an initiator creates its control channel inside New.
  pc->FailNext(FakePeerConnection::Op::kCreateChannel, cause);
  auto q = New("initiator", sink.Fn(), FakeOptions(pc));
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().text(), "WEBRTC_CONTROL_CHANNEL_CREATE_FAILED: NO_ENGINE");
  // New had a connection by the time the channel failed, so it must close it before returning the
  // error.
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::kClosed);
}

// Two URLs given as options arrive as one server entry with two urls, without a username. The
// factory keeps a copy of the configuration so that it can be examined after New.
TEST(PeerNew, IceServersReachTheStack) {
  Sink sink;
  rtc::Configuration seen;
  Options o;
  auto pc = std::make_shared<FakePeerConnection>();
  o.ICEServers = std::vector<std::string>{"stun:127.0.0.1:3478", "stun:127.0.0.1:3479"};
  o.NewPeerConnection =
      [&](const rtc::Configuration& c) -> base::Result<std::shared_ptr<rtc::PeerConnection>> {
    seen = c;
    return std::shared_ptr<rtc::PeerConnection>(pc);
  };
  auto p = New("joiner", sink.Fn(), o);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(seen.ice_servers.size(), 1u);
  EXPECT_EQ(seen.ice_servers[0].urls, *o.ICEServers);
  EXPECT_TRUE(seen.ice_servers[0].username.empty());
  EXPECT_EQ(seen.bundle_policy, rtc::BundlePolicy::kMaxBundle);
  EXPECT_EQ(seen.ice_transport_policy, rtc::IceTransportPolicy::kAll);
  (*p)->Close().IgnoreError();
}

// Runs the resolver alone, without a peer. Field order in the table is active, incoming frames,
// frame size, high mark, low mark, and a zero takes the default.
TEST(StreamOptions, Resolution) {
  struct Case {
    std::string name;
    StreamChannelOptions in;
    const base::Error* want;  // nullptr: valid
  };
  // The last two cases sit on either side of one limit. With 16384-byte frames a high mark of
  // 20000 leaves 3616 bytes, less than the low mark of 8192, and is refused. A high mark of 24576
  // leaves exactly 8192 and passes.
  const std::vector<Case> cases = {
      {"defaults", {}, nullptr},
      {"share v2", {8, 4, 16384, 65536, 16384}, nullptr},
      {"tunnel", {3, 128, 16384, 524288, 65536}, nullptr},
      {"active 9", {9, 0, 0, 0, 0}, &ErrStreamOptionsActiveLimitInvalid},
      {"active -1", {-1, 0, 0, 0, 0}, &ErrStreamOptionsActiveLimitInvalid},
      {"incoming 129", {0, 129, 0, 0, 0}, &ErrStreamOptionsIncomingQueueInvalid},
      {"frame 16385", {0, 0, 16385, 0, 0}, &ErrStreamOptionsFrameSizeInvalid},
      {"high below frame", {0, 0, 16384, 8192, 0}, &ErrStreamOptionsHighWaterInvalid},
      {"high above profile", {0, 0, 0, 524289, 0}, &ErrStreamOptionsHighWaterInvalid},
      {"low above high", {0, 0, 1024, 2048, 4096}, &ErrStreamOptionsLowWaterInvalid},
      // A whole frame must fit above the low mark, or a sender waiting at or
      // below it is never woken.
      {"no frame above low", {0, 0, 16384, 20000, 8192}, &ErrStreamOptionsLowWaterInvalid},
      {"frame just fits", {0, 0, 16384, 24576, 8192}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = ResolveStreamChannelOptions(c.in);
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      ASSERT_TRUE(r->has_value());
      // What matters to a sender: once the buffer has drained to the low mark, a frame of the
      // largest size fits below the high mark.
      EXPECT_GE((*r)->HighWaterBytes - uint64_t((*r)->MaxFrameBytes), (*r)->LowWaterBytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(base::Is(r.error(), *c.want)) << c.name << ": " << r.error().text();
    }
  }
  auto d = ResolveStreamChannelOptions(StreamChannelOptions{});
  ASSERT_TRUE(d.ok());
  // Pins the defaults as numbers, so that a change to a constant shows up here. The high mark of
  // 262144 is half of the highest accepted value, 524288.
  EXPECT_EQ(**d, (StreamChannelOptions{8, 128, 16384, 262144, 65536}));
  auto none = ResolveStreamChannelOptions(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// ---------------------------------------------------------------- state

TEST(PeerState, FreshPeerIsNewAndJson) {
  Sink sink;
  auto p = MustNew("joiner", sink, FakeOptions(std::make_shared<FakePeerConnection>()));
  EXPECT_EQ(p->State().Kind, StateKind::kNew);
  EXPECT_EQ(p->State().Generation, 0u);
  // The empty reason, types and path leave no keys behind.
  EXPECT_EQ(base::json::Write(StateToJSON(p->State())), R"({"kind":"new","generation":0})");
  State d;
  d.Kind = StateKind::kDirect;
  d.Generation = 1;
  d.LocalCandidateType = "host";
  d.RemoteCandidateType = "prflx";
  d.ConnectionPath = "loopback";
  EXPECT_EQ(base::json::Write(StateToJSON(d)),
            R"({"kind":"direct","generation":1,"localCandidateType":"host",)"
            R"("remoteCandidateType":"prflx","connectionPath":"loopback"})");
  // The context is cancelled before the wait starts. The state "new" is neither direct nor final,
  // so the wait ends through the context and still hands back the state it saw.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto [s, err] = p->WaitDirect(*ctx, 0);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(s.Kind, StateKind::kNew);
  p->Close().IgnoreError();
}

// The state and a fresh look at the selected pair must agree on the path. The fake's host pair
// uses loopback addresses on both ends, hence "loopback".
TEST(PeerState, ReachesDirectOnBothSides) {
  FakePair pair;
  for (auto* p : {pair.initiator.get(), pair.joiner.get()}) {
    State s = p->State();
    EXPECT_EQ(s.Kind, StateKind::kDirect);
    EXPECT_EQ(s.LocalCandidateType, "host");
    EXPECT_EQ(s.RemoteCandidateType, "host");
    EXPECT_EQ(s.ConnectionPath, "loopback");
    auto sel = p->SelectedCandidatePair();
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->ConnectionPath, "loopback");
  }
}

// Follows one peer from failure to closed and checks what the calls answer in between.
TEST(PeerState, FailureIsFinalAndCloseIsOnce) {
  FakePair pair;
  auto& p = *pair.initiator;
  pair.ipc->SetIceConnectionState(rtc::IceConnectionState::kFailed);
  ASSERT_TRUE(p.Done().WaitFor(kWait));
  // A second failure event after the first: Fail returns early on a final state, so the reason
  // stays the ICE one.
  pair.ipc->SetConnectionState(rtc::PeerConnectionState::kFailed);
  EXPECT_EQ(p.State().Kind, StateKind::kFailed);
  EXPECT_EQ(p.State().Reason, "ICE_CONNECTION_FAILED");
  auto ctx = base::Background();
  // Signalling calls report the peer as closed once it has failed, while a frame is refused
  // because the path is not ready.
  EXPECT_TRUE(base::Is(p.Start(*ctx), ErrClosed));
  EXPECT_TRUE(base::Is(p.HandleSignal(*ctx, {"restart", "", {}}), ErrClosed));
  auto [s, err] = p.WaitDirect(*ctx, 0);
  EXPECT_EQ(err.text(), "WEBRTC_NOT_DIRECT: ICE_CONNECTION_FAILED");
  EXPECT_TRUE(base::Is(p.SendFrame(*ctx, Frame(10)), ErrApplicationPathNotReady));
  // The second call does no work and returns the error stored by the first.
  base::Error first = p.Close();
  base::Error second = p.Close();
  EXPECT_TRUE(first.SameAs(second));
  // Close replaces "failed" with "closed", so the reason has to be read before closing.
  EXPECT_EQ(p.State().Kind, StateKind::kClosed);
}

// The first failure wins, so each event needs a fresh pair. The closed event counts as a failure
// here because nobody called Close on the joiner.
TEST(PeerState, ConnectionEventsFailWithTheirReasons) {
  struct Case {
    std::function<void(FakePeerConnection&)> event;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](FakePeerConnection& pc) { pc.SetConnectionState(rtc::PeerConnectionState::kFailed); },
       "PEER_CONNECTION_FAILED"},
      {[](FakePeerConnection& pc) { pc.SetConnectionState(rtc::PeerConnectionState::kClosed); },
       "PEER_CONNECTION_CLOSED"},
      {[](FakePeerConnection& pc) { pc.SetIceConnectionState(rtc::IceConnectionState::kFailed); },
       "ICE_CONNECTION_FAILED"},
  };
  for (const auto& c : cases) {
    FakePair pair;
    c.event(*pair.jpc);
    ASSERT_TRUE(pair.joiner->Done().WaitFor(kWait));
    EXPECT_EQ(pair.joiner->State().Reason, c.reason);
  }
}

TEST(PeerState, WaitDirectSurvivesAFullUpdateQueue) {
  FakePair pair;
  // Many validations publish far more than 32 states with nobody reading.
  rtc::CandidatePair other = FakePeerConnection::HostPair();
  // The port changes each time, 41000 to 41039, so that no pair equals the one before it and gets
  // taken as already validated.
  for (int i = 0; i < 40; ++i) {
    other.remote.port = uint16_t(41000 + i);
    pair.ipc->SetSelectedPair(other);
  }
  // This can return on a "direct" that holds between two runs. The check that follows therefore
  // allows for more validation before the last pair settles.
  State s = WaitDirect(*pair.initiator);
  EXPECT_EQ(s.Kind, StateKind::kDirect);
  EXPECT_TRUE(Eventually([&] {
    auto sel = pair.initiator->SelectedCandidatePair();
    return pair.initiator->State().Kind == StateKind::kDirect && sel.ok();
  }));
}

// A deliberate Close ends in "closed" without a failure, even though the connection then reports
// itself closed too. The far side did not ask for it, so there it is a failure with a reason.
TEST(PeerState, ClosingDoesNotFail) {
  FakePair pair;
  ASSERT_FALSE(pair.initiator->Close());
  EXPECT_EQ(pair.initiator->State().Kind, StateKind::kClosed);
  // The other side sees its control channel close.
  ASSERT_TRUE(pair.joiner->Done().WaitFor(kWait));
  EXPECT_EQ(pair.joiner->State().Reason, "CONTROL_CHANNEL_CLOSED");
}

// ---------------------------------------------------------------- directness

TEST(Directness, ConnectionPaths) {
  struct Case {
    std::string local, remote, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "loopback"},
      {"::1", "127.0.0.2", "loopback"},
      {"192.168.1.2", "10.0.0.5", "private"},
      {"172.16.0.1", "fd00::1", "private"},
      {"169.254.1.1", "fe80::1", "private"},
      {"::ffff:192.168.1.2", "192.168.1.3", "private"},
      {"192.168.1.2", "203.0.113.7", "internet"},
      {"2001:db8::1", "10.0.0.1", "internet"},
      {"172.32.0.1", "172.31.255.255", "internet"},
      {"127.0.0.1", "192.168.1.2", "direct"},
      {"abcd.local", "192.168.1.2", "direct"},
      {"127.0.0.1", "1f3e2a64-2a8c-4b4b-a8b6-8d2e3c4f5a6b.local", "direct"},
      {"0.0.0.0", "127.0.0.1", "direct"},
      {"255.255.255.255", "10.0.0.1", "direct"},
      {"224.0.0.1", "10.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectionPath(c.local, c.remote), c.want) << c.local << " " << c.remote;
  }
}

// A relay pair is a failure without retries, unlike a missing pair or an unsupported type. The
// open stream closes with that same reason.
TEST(Directness, RelayFailsAtOnceAndClosesStreams) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok()) << s.error().text();
  pair.ipc->SetSelectedPair(FakePeerConnection::RelayPair());
  ASSERT_TRUE((*s)->Done().WaitFor(kWait));
  EXPECT_EQ(pair.initiator->State().Reason, "TURN_RELAY_CANDIDATE_REJECTED");
  EXPECT_TRUE(base::Is((*s)->Err(), ErrTURNRelayCandidateRejected));
  // The relay pair is still the selected one, so asking for it after the failure gives the error,
  // not a result.
  auto sel = pair.initiator->SelectedCandidatePair();
  EXPECT_TRUE(base::Is(sel.error(), ErrTURNRelayCandidateRejected));
}

// Opens a stream and a lane first, so that their closing can be observed when the retries run out.
// The 1 ms retry interval from FakeOptions keeps the run short.
TEST(Directness, UnverifiedAfterTwentyTriesClosesChannels) {
  FakePair pair([](Options& o) {
    o.StreamChannels = StreamChannelOptions{};
    o.PeerSessionV2 = true;
    o.DatagramChannels = true;
  });
  auto ctx = base::Background();
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok());
  auto lane = pair.initiator->OpenDatagramChannel(*ctx, Id(2));
  ASSERT_TRUE(lane.ok()) << lane.error().text();
  // With no pair left, the "connected" event makes the peer validate again, and each try finds
  // nothing to check.
  pair.ipc->SetSelectedPair(std::nullopt);
  pair.ipc->SetConnectionState(rtc::PeerConnectionState::kConnected);
  ASSERT_TRUE(
      Eventually([&] { return pair.initiator->State().Kind == StateKind::kDirectnessUnverified; }));
  EXPECT_EQ(pair.initiator->State().Reason, "SELECTED_CANDIDATE_PAIR_UNAVAILABLE");
  ASSERT_TRUE((*s)->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is((*s)->Err(), ErrDirectnessUnverified));
  // Checked without a wait, which relies on the lanes being closed before the streams, the order
  // CloseAllStreams uses.
  EXPECT_TRUE((*lane)->Done().IsSet());
  EXPECT_FALSE(pair.initiator->Done().IsSet());  // not failed
  // An unverified peer ends the wait at once with ErrNotDirect, although it may still recover
  // later.
  auto [s2, err2] = pair.initiator->WaitDirect(*ctx, 0);
  EXPECT_EQ(err2.text(), "WEBRTC_NOT_DIRECT: SELECTED_CANDIDATE_PAIR_UNAVAILABLE");
  auto sel = pair.initiator->SelectedCandidatePair();
  EXPECT_TRUE(base::Is(sel.error(), ErrSelectedCandidatePairUnavailable));
  EXPECT_EQ(sel.ok(), false);
  // A later pair starts a run that can still reach "direct".
  pair.ipc->SetSelectedPair(FakePeerConnection::HostPair());
  EXPECT_TRUE(Eventually([&] { return pair.initiator->State().Kind == StateKind::kDirect; }));
}

// A different pair must be validated and show up in the state: both ends are private addresses, so
// the path moves from "loopback" to "private", and the remote type becomes "srflx".
TEST(Directness, SamePairStartsNoRunAnotherDoes) {
  FakePair pair;
  auto& p = *pair.initiator;
  // The validated pair again: no "validating" in between.
  pair.ipc->SetSelectedPair(FakePeerConnection::HostPair());
  rtc::CandidatePair priv = FakePeerConnection::HostPair();
  priv.local.address = "192.168.1.2";
  priv.remote.address = "10.0.0.5";
  priv.remote.type = "srflx";
  pair.ipc->SetSelectedPair(priv);
  ASSERT_TRUE(Eventually([&] { return p.State().ConnectionPath == "private"; }));
  EXPECT_EQ(p.State().RemoteCandidateType, "srflx");
  EXPECT_EQ(p.State().Kind, StateKind::kDirect);
}

// An unknown candidate type is an error for the caller who asks for the pair, but the peer retries
// and ends as unverified. Done stays unset, in contrast to the relay case.
TEST(Directness, UnsupportedTypeIsRetriedNotFailed) {
  FakePair pair;
  rtc::CandidatePair odd = FakePeerConnection::HostPair();
  odd.remote.type = "unknown";
  pair.ipc->SetSelectedPair(odd);
  auto sel = pair.initiator->SelectedCandidatePair();
  EXPECT_TRUE(base::Is(sel.error(), ErrUnsupportedCandidateType));
  ASSERT_TRUE(
      Eventually([&] { return pair.initiator->State().Kind == StateKind::kDirectnessUnverified; }));
  EXPECT_FALSE(pair.initiator->Done().IsSet());
}

// ---------------------------------------------------------------- signals

TEST(Signals, ExtractICEUfrag) {
  // Lines may end in CRLF, LF or nothing. An empty value is skipped in favour of a later one, as
  // with "wxyz", and an SDP without a usable fragment gives an empty text.
  EXPECT_EQ(ExtractICEUfrag("v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:x\r\n"), "abcd");
  EXPECT_EQ(ExtractICEUfrag("v=0\na=ice-ufrag:\na=ice-ufrag:wxyz\n"), "wxyz");
  EXPECT_EQ(ExtractICEUfrag("a=ice-ufrag:abcd"), "abcd");
  EXPECT_EQ(ExtractICEUfrag("v=0\r\n"), "");
  EXPECT_EQ(ExtractICEUfrag("a=ice-ufrag:\r\n"), "");
}

// Two peers on unlinked fakes, negotiated through their sinks.
struct Negotiated {
  // The fakes are not linked, so nothing passes between the peers unless a test takes a signal
  // from one sink and hands it to the other peer.
  explicit Negotiated(bool trickle_off) {
    Options io = FakeOptions(ipc), jo = FakeOptions(jpc);
    // The same trickle setting goes to both sides. With trickle off, descriptions leave with their
    // candidates inside; with it on, candidates follow as signals of their own.
    io.DisableTrickleICE = jo.DisableTrickleICE = trickle_off;
    initiator = MustNew("initiator", isink, io);
    joiner = MustNew("joiner", jsink, jo);
  }
  ~Negotiated() {
    initiator->Close().IgnoreError();
    joiner->Close().IgnoreError();
  }
  Sink isink, jsink;
  std::shared_ptr<FakePeerConnection> ipc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<FakePeerConnection> jpc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<Peer> initiator, joiner;
};

// With trickle off, Start and HandleSignal wait for gathering and call the sink before they
// return, so the signals can be taken without waiting.
TEST(Signals, TrickleOffHandsOneCompleteOfferAndAnswerOnTheCallersThread) {
  Negotiated n(true);
  auto ctx = base::Background();
  ASSERT_FALSE(n.initiator->Start(*ctx));
  auto offers = n.isink.Take();
  // Exactly one signal also rules out a candidate sent separately, which the later Count could not
  // see once Take has emptied the record.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].Type, "offer");
  EXPECT_NE(offers[0].SDP.find("a=candidate:"), std::string::npos);
  // Take leaves the thread ids in place, so index 0 still belongs to the offer.
  EXPECT_EQ(n.isink.threads[0], std::this_thread::get_id());
  EXPECT_EQ(n.initiator->State().Kind, StateKind::kNegotiating);
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, offers[0]));
  auto answers = n.jsink.Take();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Type, "answer");
  EXPECT_NE(answers[0].SDP.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(n.jsink.threads[0], std::this_thread::get_id());
  ASSERT_FALSE(n.initiator->HandleSignal(*ctx, answers[0]));
  // No candidate signal, ever.
  EXPECT_EQ(n.isink.Count("candidate") + n.jsink.Count("candidate"), 0u);
}

// Candidates may come through before or after Start returns, so the count is polled, and the loop
// skips the offer wherever it stands. "fake" is the username fragment that the fake connection
// puts into its descriptions.
TEST(Signals, TrickleOnEmitsCandidates) {
  Negotiated n(false);
  auto ctx = base::Background();
  ASSERT_FALSE(n.initiator->Start(*ctx));
  ASSERT_TRUE(Eventually([&] { return n.isink.Count("candidate") == 1; }));
  auto got = n.isink.Take();
  for (auto& s : got) {
    if (s.Type != "candidate") continue;
    ASSERT_TRUE(s.Candidate && s.Candidate->Candidate);
    EXPECT_EQ(s.Candidate->UsernameFragment, std::optional<std::string>("fake"));
  }
}

TEST(Signals, SlowCandidateSinkDoesNotHoldTheConnectionsEvents) {
  auto pc = std::make_shared<FakePeerConnection>();
  // `entered` says that the sink holds a candidate and `release` lets it go, so the failure event
  // is raised while the sink is certainly still blocked.
  base::Event entered, release;
  std::mutex mu;
  std::optional<base::TimePoint> deadline;
  base::TimePoint called;
  auto p = New(
      "initiator",
      [&](const base::Context& ctx, const signaling::Signal& s) {
        // Signals other than candidates pass straight through, so the only blocking here is on the
        // candidate.
        if (s.Type != "candidate") return base::Error();
        {
          std::lock_guard<std::mutex> lock(mu);
          // The deadline is read on the thread that delivers the candidate and compared later on
          // the test's thread, hence the mutex.
          deadline = ctx.Deadline();
          called = base::Clock::now();
        }
        entered.Set();
        release.Wait();
        return base::Error();
      },
      FakeOptions(pc));
  ASSERT_TRUE(p.ok());
  // The candidate may reach the sink before the offer does, and the sink
  // takes one signal at a time, so the offer can wait behind the held
  // candidate: Start runs on a thread of its own.
  base::Error started;
  std::thread start([&] { started = (*p)->Start(*base::Background()); });
  // The thread must be released and joined before FAIL returns from the function: destroying a
  // joinable std::thread ends the whole program.
  if (!entered.WaitFor(kWait)) {
    release.Set();
    start.join();
    FAIL() << "the candidate never reached the sink";
  }
  // The sink still holds the candidate; the connection's next event gets
  // through all the same.
  pc->SetConnectionState(rtc::PeerConnectionState::kFailed);
  EXPECT_TRUE((*p)->Done().WaitFor(kWait));
  EXPECT_EQ((*p)->State().Reason, "PEER_CONNECTION_FAILED");
  release.Set();
  start.join();
  // The offer goes out, or meets the peer already failed.
  EXPECT_TRUE(!started || base::Is(started, ErrClosed)) << started.text();
  (*p)->Close().IgnoreError();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_TRUE(deadline.has_value());
  // The clock was read after the deadline had been set, so the time left is at most the timeout.
  // The lower bound allows one second for delays in between.
  EXPECT_LE(*deadline - called, CandidateSignalTimeout);
  EXPECT_GT(*deadline - called, CandidateSignalTimeout - 1s);
}

// Each role accepts part of the signals, and the error names what was out of place. The made-up
// SDP is enough where the call is refused for its role or its timing.
TEST(Signals, WrongSignalsForTheRole) {
  Negotiated n(true);
  auto ctx = base::Background();
  const signaling::Signal answer{"answer", "v=0\r\n", {}};
  const signaling::Signal offer{"offer", "v=0\r\n", {}};
  const signaling::Signal restart{"restart", "", {}};
  EXPECT_TRUE(base::Is(n.joiner->Start(*ctx), ErrOnlyInitiatorCanStartOffer));
  EXPECT_TRUE(base::Is(n.joiner->HandleSignal(*ctx, answer), ErrUnexpectedAnswer));
  EXPECT_TRUE(base::Is(n.joiner->HandleSignal(*ctx, restart), ErrUnexpectedRestart));
  EXPECT_TRUE(base::Is(n.initiator->HandleSignal(*ctx, offer), ErrUnexpectedOffer));
  EXPECT_TRUE(base::Is(n.initiator->HandleSignal(*ctx, answer), ErrStaleOrUnexpectedAnswer));
  // An offer is wrong for the initiator anyway, but the empty SDP is reported first: a signal is
  // checked for validity before its role is considered.
  EXPECT_TRUE(
      base::Is(n.initiator->HandleSignal(*ctx, {"offer", "", {}}), signaling::ErrSignalInvalid));
  ASSERT_FALSE(n.initiator->Start(*ctx));
  EXPECT_TRUE(base::Is(n.initiator->Start(*ctx), ErrOfferAlreadyInFlight));
  // A restart while the offer is out changes nothing.
  EXPECT_FALSE(n.initiator->HandleSignal(*ctx, restart));
  EXPECT_EQ(n.initiator->RestartAttempts(), 0u);
  EXPECT_EQ(n.isink.Count("offer"), 1u);
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, n.isink.Take()[0]));
  ASSERT_FALSE(n.initiator->HandleSignal(*ctx, n.jsink.Take()[0]));
  // The same answer type was accepted one line earlier. With no offer outstanding any more,
  // another one counts as stale.
  EXPECT_TRUE(base::Is(n.initiator->HandleSignal(*ctx, answer), ErrStaleOrUnexpectedAnswer));
}

// The number goes into the foundation and the port, 40000 + i, so that order and identity can be
// read back from what the connection received. Without a fragment the candidate names no
// generation.
signaling::Signal Candidate(int i, std::optional<std::string> ufrag = std::nullopt) {
  signaling::ICECandidateInit c;
  c.Candidate = "candidate:" + std::to_string(i) + " 1 UDP 2130706431 127.0.0.1 " +
                std::to_string(40000 + i) + " typ host";
  c.SDPMid = "0";
  c.SDPMLineIndex = 0;
  c.UsernameFragment = std::move(ufrag);
  return signaling::Signal{"candidate", "", c};
}

TEST(Signals, EarlyCandidatesAreHeldBackAndBounded) {
  Negotiated n(true);
  auto ctx = base::Background();
  // The joiner has no remote description yet, so 128 candidates are accepted and held, and the
  // next one is refused.
  for (int i = 0; i < 128; ++i) ASSERT_FALSE(n.joiner->HandleSignal(*ctx, Candidate(i)));
  EXPECT_TRUE(base::Is(n.joiner->HandleSignal(*ctx, Candidate(128)), ErrICECandidateQueueLimit));
  EXPECT_TRUE(n.jpc->remote_candidates().empty());
  ASSERT_FALSE(n.initiator->Start(*ctx));
  // Applying the offer flushes the held candidates in the order they arrived. Numbers 0 and 127
  // sit at the two ends, and number 128 is missing because it was refused.
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, n.isink.Take()[0]));
  auto applied = n.jpc->remote_candidates();
  ASSERT_EQ(applied.size(), 128u);
  EXPECT_EQ(applied[0].candidate, *Candidate(0).Candidate->Candidate);
  EXPECT_EQ(applied[127].candidate, *Candidate(127).Candidate->Candidate);
  // Applied at once now; a username fragment of another generation is not.
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, Candidate(200)));
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, Candidate(201, "fake")));
  EXPECT_TRUE(base::Is(n.joiner->HandleSignal(*ctx, Candidate(202, "other")),
                       ErrStaleICECandidateRejected));
  // 128 flushed, plus 200 without a fragment and 201 with the matching one; 202 was refused.
  EXPECT_EQ(n.jpc->remote_candidates().size(), 130u);
}

// The initiator has no remote description until the answer arrives. A candidate that overtakes the
// answer is held and applied together with it.
TEST(Signals, InitiatorHoldsCandidatesWhileItsOfferIsOut) {
  Negotiated n(true);
  auto ctx = base::Background();
  ASSERT_FALSE(n.initiator->Start(*ctx));
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, n.isink.Take()[0]));
  ASSERT_FALSE(n.initiator->HandleSignal(*ctx, Candidate(1)));
  EXPECT_TRUE(n.ipc->remote_candidates().empty());
  ASSERT_FALSE(n.initiator->HandleSignal(*ctx, n.jsink.Take()[0]));
  EXPECT_EQ(n.ipc->remote_candidates().size(), 1u);
}

// The joiner holds two candidates when the offer arrives, and the connection refuses one. The
// error goes back to the caller and no answer is sent, but the peer itself has not failed.
TEST(Signals, FlushFailureStopsAndReportsIt) {
  Negotiated n(true);
  auto ctx = base::Background();
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, Candidate(1)));
  ASSERT_FALSE(n.joiner->HandleSignal(*ctx, Candidate(2)));
  n.jpc->FailNext(FakePeerConnection::Op::kAddCandidate, base::Error::New("BAD"));
  ASSERT_FALSE(n.initiator->Start(*ctx));
  base::Error err = n.joiner->HandleSignal(*ctx, n.isink.Take()[0]);
  EXPECT_EQ(err.text(), "ICE_CANDIDATE_INVALID: BAD");
  EXPECT_EQ(n.jsink.Count("answer"), 0u);
  EXPECT_FALSE(n.joiner->Done().IsSet());
}

// Start returns the stack's own error, while the state carries a fixed reason naming the step that
// failed.
TEST(Signals, OfferFailuresFailTheInitiator) {
  struct Case {
    FakePeerConnection::Op op;
    std::string reason;
  };
  for (const auto& c :
       std::vector<Case>{{FakePeerConnection::Op::kCreateOffer, "OFFER_CREATION_FAILED"},
                         {FakePeerConnection::Op::kSetLocal, "LOCAL_OFFER_FAILED"}}) {
    Negotiated n(true);
    base::Error cause = base::Error::New("STACK_SAYS_NO");
    n.ipc->FailNext(c.op, cause);
    base::Error err = n.initiator->Start(*base::Background());
    EXPECT_TRUE(err.SameAs(cause)) << err.text();
    EXPECT_EQ(n.initiator->State().Kind, StateKind::kFailed);
    EXPECT_EQ(n.initiator->State().Reason, c.reason);
  }
  Negotiated n(true);
  // Gathering never completes here and trickle is off, so Start waits for it until the 20 ms
  // context ends. The half-finished offer must not reach the sink.
  n.ipc->SetAutoGather(false);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  base::Error err = n.initiator->Start(*ctx);
  cancel();
  EXPECT_EQ(err.text(), "ICE_GATHERING_ABORTED: context deadline exceeded");
  EXPECT_EQ(n.initiator->State().Reason, "ICE_GATHERING_FAILED");
  EXPECT_EQ(n.isink.Count("offer"), 0u);
}

// The joiner reports a bad offer to the caller with the failed step in front of the cause and
// keeps running, where the initiator would have failed for good.
TEST(Signals, JoinerFailuresDoNotFailThePeer) {
  struct Case {
    FakePeerConnection::Op op;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {FakePeerConnection::Op::kSetRemote, "REMOTE_OFFER_INVALID: NO"},
           {FakePeerConnection::Op::kCreateAnswer, "ANSWER_CREATION_FAILED: NO"},
           {FakePeerConnection::Op::kSetLocal, "LOCAL_ANSWER_FAILED: NO"},
       }) {
    Negotiated n(true);
    auto ctx = base::Background();
    ASSERT_FALSE(n.initiator->Start(*ctx));
    n.jpc->FailNext(c.op, base::Error::New("NO"));
    EXPECT_EQ(n.joiner->HandleSignal(*ctx, n.isink.Take()[0]).text(), c.want);
    EXPECT_FALSE(n.joiner->Done().IsSet());
  }
}

// The candidate goes out on its own, apart from the Start call, so its failure has nobody to
// return to and fails the peer.
TEST(Signals, CandidateSinkFailureFailsThePeer) {
  Negotiated n(false);
  // Set before Start, while no other thread can be inside the sink.
  n.isink.err = base::Error::New("RELAY_GONE");
  base::Error err = n.initiator->Start(*base::Background());
  EXPECT_TRUE(err);  // the offer itself was refused too
  ASSERT_TRUE(n.initiator->Done().WaitFor(kWait));
  EXPECT_EQ(n.initiator->State().Reason, "ICE_SIGNAL_SEND_FAILED");
}

// Drives an ICE restart from the initiator through both sinks.
base::Error Restart(FakePair& pair) {
  auto ctx = base::Background();
  // Signals left from an earlier round are dropped; an old offer or answer replayed here would
  // count as stale or as another restart.
  pair.isink.Take();
  pair.jsink.Take();
  // The restart makes the initiator create a new offer before the call returns, so it can be taken
  // from the sink right away.
  KESTRY_RETURN_IF_ERROR(pair.initiator->HandleSignal(*ctx, {"restart", "", {}}));
  for (auto& s : pair.isink.Take()) {
    if (s.Type == "offer") KESTRY_RETURN_IF_ERROR(pair.joiner->HandleSignal(*ctx, s));
  }
  for (auto& s : pair.jsink.Take()) {
    if (s.Type == "answer") KESTRY_RETURN_IF_ERROR(pair.initiator->HandleSignal(*ctx, s));
  }
  return base::Error();
}

// Brings a fake pair through a real first offer and answer.
void Negotiate(FakePair& pair) {
  // Returns nothing so that ASSERT can be used, which means a failure here ends the helper but not
  // the calling test.
  auto ctx = base::Background();
  ASSERT_FALSE(pair.initiator->Start(*ctx));
  for (auto& s : pair.isink.Take()) {
    if (s.Type == "offer") {
      ASSERT_FALSE(pair.joiner->HandleSignal(*ctx, s));
    }
  }
  for (auto& s : pair.jsink.Take()) {
    if (s.Type == "answer") {
      ASSERT_FALSE(pair.initiator->HandleSignal(*ctx, s));
    }
  }
  // The fake never connects by itself; the joiner validates on "connected".
  pair.jpc->SetConnectionState(rtc::PeerConnectionState::kConnected);
  WaitDirect(*pair.initiator);
  WaitDirect(*pair.joiner);
}

// Runs two restarts, then a third that is refused. Trickle is off, so one offer and one answer are
// enough to carry each of them.
TEST(Signals, RestartsWithinBudgetCloseStreamsAndKeepFrameLimits) {
  FakePair pair([](Options& o) {
    o.StreamChannels = StreamChannelOptions{};
    o.DisableTrickleICE = true;
  });
  Negotiate(pair);
  auto ctx = base::Background();
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok());
  // The limit is set for a stream that does not exist yet, so the duplicate error after the
  // restart can come only from the stored limit.
  ASSERT_FALSE(pair.joiner->LimitStreamReceive(Id(9), 1024, 4));
  ASSERT_FALSE(Restart(pair));
  EXPECT_TRUE(base::Is((*s)->Err(), ErrICERestarting));
  EXPECT_EQ(WaitDirect(*pair.initiator, 1).Generation, 1u);
  EXPECT_EQ(WaitDirect(*pair.joiner, 1).Generation, 1u);
  // The limit recorded before the restart still applies.
  EXPECT_TRUE(
      base::Is(pair.joiner->LimitStreamReceive(Id(9), 1024, 4), ErrStreamFrameBoundDuplicate));
  ASSERT_FALSE(Restart(pair));
  EXPECT_EQ(WaitDirect(*pair.joiner, 2).Generation, 2u);
  EXPECT_EQ(pair.initiator->RestartAttempts(), 2u);
  // The refused restart is not counted on the initiator, which stays at 2 attempts.
  EXPECT_TRUE(base::Is(pair.initiator->HandleSignal(*ctx, {"restart", "", {}}),
                       ErrICERestartBudgetExhausted));
  EXPECT_EQ(pair.initiator->RestartAttempts(), 2u);
}

// The joiner treats a further offer as a restart. The same offer is handed over three times: the
// first two reach generations 1 and 2, and the third goes over the budget.
TEST(Signals, RefusedThirdReofferLeavesTheJoinerDirect) {
  FakePair pair([](Options& o) { o.DisableTrickleICE = true; });
  Negotiate(pair);
  auto ctx = base::Background();
  ASSERT_FALSE(pair.initiator->Start(*ctx));  // fake: makes a fresh offer
  signaling::Signal offer;
  for (auto& s : pair.isink.Take()) {
    if (s.Type == "offer") offer = s;
  }
  ASSERT_FALSE(offer.Type.empty());
  ASSERT_FALSE(pair.joiner->HandleSignal(*ctx, offer));
  EXPECT_EQ(WaitDirect(*pair.joiner, 1).Generation, 1u);
  ASSERT_FALSE(pair.joiner->HandleSignal(*ctx, offer));
  EXPECT_EQ(WaitDirect(*pair.joiner, 2).Generation, 2u);
  EXPECT_TRUE(base::Is(pair.joiner->HandleSignal(*ctx, offer), ErrICERestartBudgetExhausted));
  // The joiner counts the refused attempt as well, so this reads 3 although the generation stays
  // at 2.
  EXPECT_EQ(pair.joiner->RestartAttempts(), 3u);
  // The refused attempt moved nothing: still direct at generation 2, and a
  // wait for it returns instead of hanging in "validating".
  State s = pair.joiner->State();
  EXPECT_EQ(s.Kind, StateKind::kDirect);
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_EQ(WaitDirect(*pair.joiner, 2).Generation, 2u);
}

// The sink runs while the signal lock is held, and CloseOnce needs that lock. Close therefore
// cannot finish until the sink returns, and this sink listens to nothing but its context.
TEST(Signals, BlockingSinkHoldsCloseUntilItsContextEnds) {
  auto pc = std::make_shared<FakePeerConnection>();
  base::Event entered;
  Options o = FakeOptions(pc);
  o.DisableTrickleICE = true;
  auto p = New(
      "joiner",
      [&](const base::Context& ctx, const signaling::Signal&) {
        entered.Set();
        ctx.Done().Wait();
        return ctx.Err();
      },
      o);
  ASSERT_TRUE(p.ok());
  // This pair serves to produce a valid offer that the joiner under test can answer.
  Negotiated n(true);
  ASSERT_FALSE(n.initiator->Start(*base::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, offer = n.isink.Take()[0]] {
    EXPECT_TRUE(base::Is((*p)->HandleSignal(*ctx, offer), base::ErrCanceled));
  });
  ASSERT_TRUE(entered.WaitFor(kWait));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    (*p)->Close().IgnoreError();
    closed = true;
  });
  std::this_thread::sleep_for(20ms);  // give Close a chance to (wrongly) finish
  // The close is still waiting for the sink. Cancelling the context afterwards lets the sink
  // return, then HandleSignal, then Close.
  EXPECT_FALSE(closed.load());
  cancel();
  t.join();
  closer.join();
  EXPECT_TRUE(closed.load());
}

// ---------------------------------------------------------------- control

TEST(ControlChannel, FrameSizesAndPath) {
  Sink sink;
  auto pc = std::make_shared<FakePeerConnection>();
  auto early = MustNew("initiator", sink, FakeOptions(pc));
  auto ctx = base::Background();
  // A fresh initiator already has its control channel object, but the path is not validated, so
  // the frame is refused.
  EXPECT_TRUE(base::Is(early->SendFrame(*ctx, Frame(10)), ErrApplicationPathNotReady));
  early->Close().IgnoreError();

  FakePair pair;
  auto& p = *pair.initiator;
  // The accepted sizes run from 1 to 16384 bytes; both neighbours of that range are refused before
  // the largest frame goes through.
  EXPECT_TRUE(base::Is(p.SendFrame(*ctx, {}), ErrApplicationFrameSizeInvalid));
  EXPECT_TRUE(base::Is(p.SendFrame(*ctx, Frame(16385)), ErrApplicationFrameSizeInvalid));
  ASSERT_FALSE(p.SendFrame(*ctx, Frame(16384, 3)));
  auto got = pair.joiner->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Frame(16384, 3));
  auto [c2, cancel] = base::WithCancel(base::Background());
  cancel();
  // The buffer has room, and the cancelled context is honoured all the same.
  EXPECT_TRUE(base::Is(p.SendFrame(*c2, Frame(1)), base::ErrCanceled));
}

TEST(ControlChannel, SenderWaitsAboveTheHighMarkUntilTheLowEvent) {
  FakePair pair;
  auto ch = pair.Channel(*pair.ipc, ControlChannelLabel);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->buffered_amount_low_threshold(), LowWaterBytes);
  auto ctx = base::Background();
  // Exactly at the high mark a frame still goes out, and one byte more makes the sender wait. The
  // control channel looks at what is buffered already, while a stream adds the new frame to it
  // first.
  ch->SetBufferedAmount(262144);
  ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Frame(100)));
  ch->SetBufferedAmount(262145);
  std::atomic<bool> sent{false};
  base::Event started;
  std::thread t([&] {
    started.Set();
    EXPECT_FALSE(pair.initiator->SendFrame(*ctx, Frame(100)));
    sent = true;
  });
  // The sender must have seen the full buffer before it drops below the
  // high mark: one that starts late would find room and send at once.
  started.Wait();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  // There is room again below the high mark, but a sender that waits is woken by the fall to the
  // low mark, and 65537 is one byte short of that.
  ch->SetBufferedAmount(65537);  // still above the low mark: no event
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(sent.load());
  ch->SetBufferedAmount(65536);
  t.join();
  EXPECT_TRUE(sent.load());
  // A blocked sender ends with the peer.
  ch->SetBufferedAmount(300000);
  base::Event entered;
  std::thread t2([&] {
    entered.Set();
    EXPECT_TRUE(base::Is(pair.initiator->SendFrame(*ctx, Frame(1)), ErrClosed));
  });
  // A thread that has started is in its wait microseconds later; a close
  // before that would find no sender to end.
  entered.Wait();
  std::this_thread::sleep_for(50ms);
  pair.initiator->Close().IgnoreError();
  t2.join();
}

// A text message, a frame one byte too long and an empty frame are put straight into the joiner's
// channel, since SendFrame would refuse the bad sizes at the other end. Each ends the peer with
// the same reason.
TEST(ControlChannel, BadMessagesFailThePeer) {
  struct Case {
    base::Bytes data;
    bool binary;
  };
  for (const auto& c : std::vector<Case>{{Frame(5), false}, {Frame(16385), true}, {{}, true}}) {
    FakePair pair;
    pair.Channel(*pair.jpc, ControlChannelLabel)->InjectMessage(c.data, c.binary);
    ASSERT_TRUE(pair.joiner->Done().WaitFor(kWait));
    EXPECT_EQ(pair.joiner->State().Reason, "APPLICATION_FRAME_INVALID");
  }
}

TEST(ControlChannel, FullQueueHoldsDeliveryWithoutLosingOrBlockingOthers) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto ch = pair.Channel(*pair.ipc, ControlChannelLabel);
  // The joiner's queue takes 128 frames and one more stays in its delivery callback. The seeds 0
  // to 128 are distinct, so the order can be checked to the end.
  for (int i = 0; i < 129; ++i) ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Frame(8, uint8_t(i))));
  auto& q = pair.joiner->IncomingFrames();
  ASSERT_TRUE(Eventually([&] { return q.Size() == 128; }));
  // The 129th waits in the delivery callback. Meanwhile other channels,
  // buffered-low events and connection events keep moving.
  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(5));
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto accepted = pair.joiner->AcceptStreamChannel(*ctx);
  ASSERT_TRUE(accepted.ok());
  ASSERT_FALSE((*s)->SendFrame(*ctx, Frame(100, 9)));
  auto f = (*accepted)->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, Frame(100, 9));
  ch->SetBufferedAmount(300000);
  // If this thread starts after the amount is back at 0, it sends at once; both paths end in
  // success. Its frame is the 130th and lines up behind the ones read below.
  std::thread blocked([&] { EXPECT_FALSE(pair.initiator->SendFrame(*ctx, Frame(8))); });
  ch->SetBufferedAmount(0);  // the low event reaches the blocked sender
  blocked.join();
  // Reading one frame lets the held one in, in order.
  auto first = q.Pop(*ctx);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, Frame(8, 0));
  ASSERT_TRUE(Eventually([&] { return q.Size() == 128; }));
  // The queue was full again after one read, which shows that the held frame moved in; these reads
  // confirm that it comes last, as number 128.
  for (int i = 1; i < 129; ++i) {
    auto g = q.Pop(*ctx);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, Frame(8, uint8_t(i)));
  }
}

TEST(ControlChannel, CloseDropsTheHeldFrameAndEndsTheQueue) {
  FakePair pair;
  auto ctx = base::Background();
  // 128 frames fill the queue, one is held in the callback and one waits behind it.
  for (int i = 0; i < 130; ++i) ASSERT_FALSE(pair.initiator->SendFrame(*ctx, Frame(8, uint8_t(i))));
  auto& q = pair.joiner->IncomingFrames();
  ASSERT_TRUE(Eventually([&] { return q.Size() == 128; }));
  pair.joiner->Close().IgnoreError();
  // What was queued before the close can still be read. The held frame is not added, so the next
  // read finds the queue closed and empty.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.Pop(*ctx).ok());
  EXPECT_TRUE(base::Is(q.Pop(*ctx).error(), base::ErrQueueClosed));
}

// A peer keeps one control channel. The extra ones are closed without harm to the connection, so
// the joiner is still direct at the end.
TEST(ControlChannel, ExtraControlChannelsAreClosed) {
  FakePair pair;
  // Toward the initiator, which made its own.
  auto to_initiator = pair.ipc->AnnounceChannel(std::string(ControlChannelLabel));
  ASSERT_TRUE(Eventually([&] { return to_initiator->close_called(); }));
  auto second = pair.jpc->AnnounceChannel(std::string(ControlChannelLabel));
  ASSERT_TRUE(Eventually([&] { return second->close_called(); }));
  rtc::DataChannelInit proto;
  // A control label with a sub-protocol is refused as well, whatever its label says.
  proto.protocol = "x";
  auto odd = pair.jpc->AnnounceChannel(std::string(ControlChannelLabel), proto);
  ASSERT_TRUE(Eventually([&] { return odd->close_called(); }));
  EXPECT_EQ(pair.joiner->State().Kind, StateKind::kDirect);
}

// ---------------------------------------------------------------- streams

TEST(StreamLabels, StrictParse) {
  auto label = StreamChannelLabel(Id(0));
  ASSERT_TRUE(label.ok());
  // 16 bytes take 22 characters of unpadded base64, which leaves 17 for the prefix.
  EXPECT_EQ(label->size(), 39u);
  auto back = ParseStreamChannelLabel(*label);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Id(0));
  EXPECT_TRUE(base::Is(StreamChannelLabel(Frame(15)).error(), ErrStreamIDInvalid));
  const std::string p(StreamChannelLabelPrefix);
  const std::string body = label->substr(p.size());
  // The rejected forms are one character short, one and two too long, padded, with "+" from the
  // other base64 alphabet, with spare bits set, and with a different prefix. 22 characters carry
  // 132 bits for a 128-bit id, so the last one has 4 bits that must be zero; "B" sets the lowest
  // of them.
  for (const std::string& bad :
       {p + body.substr(0, 21), p + body + "A", p + body + "AA",
        p + body.substr(0, 20) + "==", p + body.substr(0, 21) + "+",
        // "AAAAAAAAAAAAAAAAAAAAAB": the last character carries stray bits
        p + std::string(21, 'A') + "B", std::string("kestry-stream-v2/") + body}) {
    EXPECT_FALSE(ParseStreamChannelLabel(bad)) << bad;
  }
  // With "A" in the last place the spare bits are zero, so the same body is the valid text of an
  // id of 16 zero bytes.
  EXPECT_TRUE(ParseStreamChannelLabel(p + std::string(21, 'A') + "A"));
}

// Without the option no stream queue exists, the calls are refused, and a channel the remote side
// opens under a stream label is closed.
TEST(Streams, DisabledWithoutOptions) {
  FakePair pair;
  auto ctx = base::Background();
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenStreamChannel(*ctx, Id(1)).error(), ErrStreamChannelsDisabled));
  EXPECT_TRUE(
      base::Is(pair.initiator->AcceptStreamChannel(*ctx).error(), ErrStreamChannelsDisabled));
  EXPECT_TRUE(
      base::Is(pair.initiator->LimitStreamReceive(Id(1), 10, 1), ErrStreamFrameBoundInvalid));
  EXPECT_EQ(pair.initiator->IncomingStreamChannels(), nullptr);
  auto label = *StreamChannelLabel(Id(3));
  auto in = pair.jpc->AnnounceChannel(label);
  ASSERT_TRUE(Eventually([&] { return in->close_called(); }));
}

TEST(Streams, OpenAcceptBothWaysAndGuardedSends) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  // The second round swaps the roles, since either side may open streams. Each round uses its own
  // id.
  for (int dir = 0; dir < 2; ++dir) {
    Peer& a = dir == 0 ? *pair.initiator : *pair.joiner;
    Peer& b = dir == 0 ? *pair.joiner : *pair.initiator;
    auto s = a.OpenStreamChannel(*ctx, Id(uint8_t(10 + dir)));
    ASSERT_TRUE(s.ok()) << s.error().text();
    auto r = b.AcceptStreamChannel(*ctx);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->StreamID(), Id(uint8_t(10 + dir)));
    EXPECT_TRUE((*r)->Accepted());
    std::vector<std::string> calls;
    ASSERT_FALSE((*s)->SendFrameGuardedAdmitted(
        *ctx, Frame(16384, 4),
        [&] {
          calls.push_back("authorize");
          return base::Error();
        },
        [&](const SendOperation& send) {
          calls.push_back("guard");
          return send();
        },
        [&] {
          calls.push_back("charge");
          return base::Error();
        }));
    // Authority is asked for twice, at the start and again just before the guard. The charge comes
    // after "guard" because it runs inside the `send` that the guard calls.
    EXPECT_EQ(calls, (std::vector<std::string>{"authorize", "authorize", "guard", "charge"}));
    auto f = (*r)->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Frame(16384, 4));
    ASSERT_FALSE((*r)->SendFrame(*ctx, Frame(3, 5)));
    auto g = (*s)->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, Frame(3, 5));
  }
}

// Goes through the callbacks in order and checks that a refusal in one keeps the later ones from
// running and the frame from leaving.
TEST(Streams, GuardedSendRefusals) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto s = *pair.initiator->OpenStreamChannel(*ctx, Id(1));
  auto ok = [] { return base::Error(); };
  auto run = [](const SendOperation& send) { return send(); };
  EXPECT_TRUE(base::Is(s->SendFrameGuardedAdmitted(*ctx, Frame(1), nullptr, run, ok),
                       ErrStreamAuthorityRequired));
  EXPECT_TRUE(base::Is(s->SendFrame(*ctx, {}), ErrStreamFrameSizeInvalid));
  EXPECT_TRUE(base::Is(s->SendFrame(*ctx, Frame(16385)), ErrStreamFrameSizeInvalid));

  base::Error no = base::Error::New("NOT_NOW");
  int authorize_calls = 0, guard_calls = 0, charge_calls = 0;
  // Allows the first request and refuses the second, as when authority is lost while a sender
  // waits for room.
  auto second_refuses = [&] { return ++authorize_calls == 1 ? base::Error() : no; };
  auto counting_guard = [&](const SendOperation& send) {
    guard_calls++;
    return send();
  };
  auto counting_charge = [&] {
    charge_calls++;
    return base::Error();
  };
  EXPECT_TRUE(
      s->SendFrameGuardedAdmitted(*ctx, Frame(5), second_refuses, counting_guard, counting_charge)
          .SameAs(no));
  EXPECT_EQ(guard_calls, 0);
  EXPECT_EQ(charge_calls, 0);

  // This guard returns without calling `send`, so the charge inside it is not reached.
  auto refusing_guard = [&](const SendOperation&) { return no; };
  EXPECT_TRUE(
      s->SendFrameGuardedAdmitted(*ctx, Frame(5), ok, refusing_guard, counting_charge).SameAs(no));
  EXPECT_EQ(charge_calls, 0);
  // The charge comes before the bytes are handed over, so a refused charge must leave nothing
  // sent.
  auto failing_charge = [&] { return no; };
  EXPECT_TRUE(s->SendFrameGuardedAdmitted(*ctx, Frame(5), ok, run, failing_charge).SameAs(no));
  auto ch = pair.Channel(*pair.ipc, s->Label());
  // Covers all the refused sends above at once, because nothing has been taken from the channel
  // before.
  EXPECT_TRUE(ch->TakeSent().empty());
}

TEST(Streams, OpenRefusals) {
  FakePair pair([](Options& o) { o.StreamChannels = StreamChannelOptions{2, 0, 0, 0, 0}; });
  auto ctx = base::Background();
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenStreamChannel(*ctx, Frame(15)).error(), ErrStreamIDInvalid));
  auto a = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(a.ok());
  // One of two places is taken, so this refusal comes from the id and not from the limit.
  EXPECT_TRUE(base::Is(pair.initiator->OpenStreamChannel(*ctx, Id(1)).error(), ErrStreamDuplicate));
  auto b = pair.initiator->OpenStreamChannel(*ctx, Id(2));
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenStreamChannel(*ctx, Id(3)).error(), ErrStreamActiveLimit));
  // The joiner takes both, so that its accept queue has room again.
  ASSERT_TRUE(pair.joiner->AcceptStreamChannel(*ctx).ok());
  ASSERT_TRUE(pair.joiner->AcceptStreamChannel(*ctx).ok());
  // A stream label opened toward a side that has its id registered, or is
  // at its limit, is closed at once.
  auto dup = pair.jpc->AnnounceChannel(*StreamChannelLabel(Id(1)));
  ASSERT_TRUE(Eventually([&] { return dup->close_called(); }));
  (*a)->Close().IgnoreError();
  // The label is free again once the stream left both tables.
  ASSERT_TRUE(Eventually([&] { return !pair.joiner->LimitStreamReceive(Id(1), 10, 1); }));
  // The successful probe above has recorded a 10-byte limit for this id. Left in place, it would
  // bind the stream that is opened next.
  pair.joiner->ForgetStreamFrameLimit(Id(1));
  auto again = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(again.ok()) << again.error().text();
  // The failure is armed first and stream 2 closed next, so that a place is free and the open gets
  // as far as creating the channel. Otherwise the active limit would answer instead.
  pair.ipc->FailNext(FakePeerConnection::Op::kCreateChannel, base::Error::New("FULL"));
  (*b)->Close().IgnoreError();
  EXPECT_EQ(pair.initiator->OpenStreamChannel(*ctx, Id(4)).error().text(),
            "STREAM_CHANNEL_CREATE_FAILED: FULL");
  // Unordered, limited or sub-protocol stream labels never become streams.
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  auto u = pair.jpc->AnnounceChannel(*StreamChannelLabel(Id(7)), unordered);
  ASSERT_TRUE(Eventually([&] { return u->close_called(); }));
}

// A limit must be set before its stream exists; it then replaces the configured frame size and
// queue length for that one stream.
TEST(Streams, FrameLimits) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto& j = *pair.joiner;
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Frame(3), 1, 1), ErrStreamIDInvalid));
  // Zero and values just above the configured maxima of 16384 bytes and 128 frames are refused, so
  // a limit can lower the configuration but not raise it.
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(1), 0, 1), ErrStreamFrameBoundInvalid));
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(1), 16385, 1), ErrStreamFrameBoundInvalid));
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(1), 1, 129), ErrStreamFrameBoundInvalid));
  ASSERT_FALSE(j.LimitStreamReceive(Id(1), 1024, 4));
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(1), 1024, 4), ErrStreamFrameBoundDuplicate));
  // With Id(1) these make eight stored limits, as many as there may be active streams. The ninth
  // is refused until one is forgotten.
  for (uint8_t i = 2; i <= 8; ++i) ASSERT_FALSE(j.LimitStreamReceive(Id(i), 10, 1));
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(9), 10, 1), ErrStreamFrameBoundLimit));
  j.ForgetStreamFrameLimit(Id(8));
  j.ForgetStreamFrameLimit(Frame(3));  // nothing happens
  ASSERT_FALSE(j.LimitStreamReceive(Id(9), 10, 1));
  // Clears the others and leaves the 1024-byte limit on Id(1), which the rest of the test needs.
  for (uint8_t i = 2; i <= 7; ++i) j.ForgetStreamFrameLimit(Id(i));
  j.ForgetStreamFrameLimit(Id(9));

  auto s = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  ASSERT_TRUE(s.ok());
  auto r = j.AcceptStreamChannel(*ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(base::Is(j.LimitStreamReceive(Id(1), 10, 1), ErrStreamFrameBoundTooLate));
  // The limit binds what the joiner sends on this stream too, not just what it receives.
  EXPECT_TRUE(base::Is((*r)->SendFrame(*ctx, Frame(1025)), ErrStreamFrameSizeInvalid));
  ASSERT_FALSE((*r)->SendFrame(*ctx, Frame(1024)));
  // Another stream keeps the configured maximum.
  auto other = pair.initiator->OpenStreamChannel(*ctx, Id(2));
  ASSERT_TRUE(other.ok());
  auto other_r = j.AcceptStreamChannel(*ctx);
  ASSERT_TRUE(other_r.ok());
  ASSERT_FALSE((*other_r)->SendFrame(*ctx, Frame(16384)));
  // 1025 bytes arriving close the limited stream.
  ASSERT_FALSE((*s)->SendFrame(*ctx, Frame(1025)));
  ASSERT_TRUE((*r)->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is((*r)->Err(), ErrStreamFrameInvalid));
}

TEST(Streams, FullReceiveQueueHoldsDeliveryWithoutCredit) {
  // The fake stack announces nothing, like a peer that never heard of
  // credit: a full queue holds the channel's delivery instead of closing.
  FakePair pair([](Options& o) {
    // A queue of 4 frames makes the receiver fill up quickly.
    o.StreamChannels = StreamChannelOptions{8, 4, 16384, 65536, 16384};
  });
  auto ctx = base::Background();
  auto s = *pair.initiator->OpenStreamChannel(*ctx, Id(1));
  auto r = *pair.joiner->AcceptStreamChannel(*ctx);
  EXPECT_FALSE(s->Credited() || r->Credited());
  // Four frames are queued, one is held in the delivery callback and one waits behind it. The
  // sends succeed because the send buffer has room.
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(s->SendFrame(*ctx, Frame(10, uint8_t(i))));
  ASSERT_TRUE(Eventually([&] { return r->IncomingFrames().Size() == 4; }));
  EXPECT_FALSE(r->Done().IsSet());
  // Reading lets the held frames follow, in order and without a gap.
  for (int i = 0; i < 6; ++i) {
    auto f = r->IncomingFrames().Pop(*ctx);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(*f, Frame(10, uint8_t(i)));
  }
  EXPECT_FALSE(r->Err());
  // A close while delivery is held ends the wait; the held frame is wiped.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(s->SendFrame(*ctx, Frame(10, uint8_t(i))));
  ASSERT_TRUE(Eventually([&] { return r->IncomingFrames().Size() == 4; }));
  ASSERT_FALSE(r->Close());
  // The four queued frames survive the close; the fifth was held outside the queue and is gone.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r->IncomingFrames().Pop(*ctx).ok());
  EXPECT_TRUE(base::Is(r->IncomingFrames().Pop(*ctx).error(), base::ErrQueueClosed));
}

// A stream can close while it still waits to be accepted. AcceptStreamChannel passes over it and
// returns the next one.
TEST(Streams, AcceptQueueLimitAndSkippedClosedStreams) {
  FakePair pair([](Options& o) { o.StreamChannels = StreamChannelOptions{2, 0, 0, 0, 0}; });
  auto ctx = base::Background();
  // The joiner registers two remote streams; nobody accepts them yet.
  auto a = pair.initiator->OpenStreamChannel(*ctx, Id(1));
  auto b = pair.initiator->OpenStreamChannel(*ctx, Id(2));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(Eventually([&] { return pair.joiner->IncomingStreamChannels()->Size() == 2; }));
  (*a)->Close().IgnoreError();
  // Once the joiner's copy of stream 1 has closed, its id is free there.
  ASSERT_TRUE(Eventually([&] { return !pair.joiner->LimitStreamReceive(Id(1), 10, 1); }));
  // Removes the limit that the polling line stored when it finally succeeded.
  pair.joiner->ForgetStreamFrameLimit(Id(1));
  auto r = pair.joiner->AcceptStreamChannel(*ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->StreamID(), Id(2));  // the closed one was skipped
}

TEST(Streams, BlockedSenderWakesOrEnds) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto s = *pair.initiator->OpenStreamChannel(*ctx, Id(1));
  auto ch = pair.Channel(*pair.ipc, s->Label());
  EXPECT_EQ(ch->buffered_amount_low_threshold(), StreamDefaultLowWaterBytes);
  // 262044 buffered plus 100 is exactly the high mark and goes out. With 101 the sum is one byte
  // over, so that sender waits for the low event at 65536.
  ch->SetBufferedAmount(262144 - 100);
  ASSERT_FALSE(s->SendFrame(*ctx, Frame(100)));
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(s->SendFrame(*ctx, Frame(101)));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  ch->SetBufferedAmount(65536);
  t.join();

  ch->SetBufferedAmount(262144);
  std::thread t2(
      [&] { EXPECT_TRUE(base::Is(s->SendFrame(*ctx, Frame(1)), ErrStreamChannelClosed)); });
  // If the sender has not reached its wait by then, it meets a closed stream and gets the same
  // error, so the result does not hang on this sleep.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->Close());
  t2.join();

  auto s2 = *pair.initiator->OpenStreamChannel(*ctx, Id(2));
  pair.Channel(*pair.ipc, s2->Label())->SetBufferedAmount(262144);
  auto [c, cancel] = base::WithTimeout(base::Background(), 20ms);
  // The caller's own deadline ends the wait, and the stream stays open for the next part.
  EXPECT_TRUE(base::Is(s2->SendFrame(*c, Frame(1)), base::ErrDeadlineExceeded));
  cancel();
  // The sender is to be inside its wait when the peer closes: wait for the
  // thread to be running, then give it the few steps to its wait.
  base::Event started;
  std::thread t3([&] {
    started.Set();
    // When the peer closes, the waiting sender gets the peer's reason, ErrClosed, and not the
    // ErrStreamChannelClosed that a close of the stream itself gives.
    EXPECT_TRUE(base::Is(s2->SendFrame(*ctx, Frame(1)), ErrClosed));
  });
  started.Wait();
  std::this_thread::sleep_for(10ms);
  pair.initiator->Close().IgnoreError();
  t3.join();
  EXPECT_TRUE(base::Is(s2->Err(), ErrClosed));
}

// The later Close does not replace the reason given first. A send afterwards reports the plain
// closed error, so the reason has to be read from Err.
TEST(Streams, CloseIsOnceAndKeepsTheFirstReason) {
  FakePair pair(WithStreams);
  auto ctx = base::Background();
  auto s = *pair.initiator->OpenStreamChannel(*ctx, Id(1));
  base::Error mine = base::Error::New("MY_REASON");
  base::Error first = s->CloseWithReason(mine);
  base::Error second = s->Close();
  EXPECT_EQ(first.ok(), second.ok());
  EXPECT_TRUE(s->Err().SameAs(mine));
  EXPECT_TRUE(base::Is(s->SendFrame(*ctx, Frame(1)), ErrStreamChannelClosed));
}

TEST(Streams, RemoteCloseBeforeOpen) {
  // An unlinked fake: its stream channel never opens until we say so.
  auto lone_pc = std::make_shared<FakePeerConnection>();
  // Make a direct peer whose channels the test opens and closes by hand.
  Sink sink;
  // The pair is in place before the peer exists, and announcing the control channel below then
  // takes the lone joiner to "direct".
  SelectQuietly(*lone_pc, FakePeerConnection::HostPair());
  Options o = FakeOptions(lone_pc);
  o.StreamChannels = StreamChannelOptions{};
  auto p = MustNew("joiner", sink, o);
  lone_pc->AnnounceChannel(std::string(ControlChannelLabel));
  WaitDirect(*p);
  auto ctx = base::Background();
  std::shared_ptr<StreamChannel> stream;
  base::Error err;
  // The open waits for a channel that does not open by itself, so it runs on its own thread while
  // the test plays the remote side.
  std::thread opener([&] {
    auto r = p->OpenStreamChannel(*ctx, Id(1));
    err = r.ok() ? base::Error() : r.error();
  });
  std::shared_ptr<FakeDataChannel> ch;
  // The channel appears once the opener has created it. It is looked up by label and kept for the
  // close that follows.
  ASSERT_TRUE(Eventually([&] {
    for (auto& c : lone_pc->channels()) {
      if (c->label() == *StreamChannelLabel(Id(1))) ch = c;
    }
    return ch != nullptr;
  }));
  ch->SetRemoteClosed();
  opener.join();
  // A remote close during the open is reported as a closed channel, distinct from an open that was
  // aborted.
  EXPECT_TRUE(base::Is(err, ErrStreamChannelClosed)) << err.text();
  EXPECT_FALSE(base::Is(err, ErrStreamOpenAborted));
  p->Close().IgnoreError();
}

// ---------------------------------------------------------------- datagrams

void WithDatagrams(Options& o) {
  // Datagrams need the v2 option as well; New refuses one without the other.
  o.PeerSessionV2 = true;
  o.DatagramChannels = true;
}

// Sends with a guard that lets everything through. `admits`, when given, counts how often the
// charge callback ran, so a test can see whether a refusal came before it.
base::Error SendLane(DatagramChannel& lane, base::ByteView frame, int* admits = nullptr) {
  return lane.SendGuardedAdmitted(
      *base::Background(), frame, [](const SendOperation& send) { return send(); },
      [admits] {
        if (admits) ++*admits;
        return base::Error();
      });
}

TEST(Datagrams, NewestKeptWithCounters) {
  FakePair pair(WithDatagrams);
  auto ctx = base::Background();
  EXPECT_TRUE(pair.initiator->DatagramChannelsEnabled());
  auto lane = pair.initiator->OpenDatagramChannel(*ctx, Id(1));
  ASSERT_TRUE(lane.ok()) << lane.error().text();
  auto in = pair.joiner->IncomingDatagramChannels()->Pop(*ctx);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ((*in)->ID(), Id(1));
  // A datagram holds 1 to 256 bytes; the next size up and an empty one are refused.
  EXPECT_TRUE(base::Is(SendLane(**lane, Frame(257)), ErrDatagramSendInvalid));
  EXPECT_TRUE(base::Is(SendLane(**lane, {}), ErrDatagramSendInvalid));
  ASSERT_FALSE(SendLane(**lane, Frame(256, 1)));
  ASSERT_FALSE(SendLane(**lane, Frame(10, 2)));
  ASSERT_FALSE(SendLane(**lane, Frame(20, 3)));
  // Whatever the consumer catches on the way carries the counters up to it;
  // the newest frame always ends up alone in the queue.
  DatagramFrame last;
  int taken = 0;
  ASSERT_TRUE(Eventually([&] {
    auto f = (*in)->IncomingFrames().TryPop();
    if (!f) return false;
    taken++;
    // The counters travel with the frame and include frames that were replaced unread: 256, then
    // 256 + 10 = 266, then 266 + 20 = 286. The number of a frame thus fixes its byte count,
    // whichever ones the test happens to catch.
    EXPECT_EQ(f->ReceivedBytes, f->ReceivedFrames == 1   ? 256u
                                : f->ReceivedFrames == 2 ? 266u
                                                         : 286u);
    if (f->ReceivedFrames != 3) return false;
    last = std::move(*f);
    return true;
  }));
  // Between one and three frames are seen, depending on how many were replaced before the test
  // looked.
  EXPECT_LE(taken, 3);
  EXPECT_EQ(last.Bytes, Frame(20, 3));
  EXPECT_EQ(last.ReceivedBytes, 286u);
  EXPECT_EQ((*in)->IncomingFrames().Size(), 0u);
}

// A lane label is spent by its first use, so an id is refused both while its lane is open and
// after it has closed on both sides.
TEST(Datagrams, LabelsAreUsedOncePerPeerAndBounded) {
  FakePair pair(WithDatagrams);
  auto ctx = base::Background();
  auto lane = pair.initiator->OpenDatagramChannel(*ctx, Id(1));
  ASSERT_TRUE(lane.ok());
  auto& incoming = *pair.joiner->IncomingDatagramChannels();
  auto first_in = incoming.Pop(*ctx);
  ASSERT_TRUE(first_in.ok());
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenDatagramChannel(*ctx, Id(1)).error(), ErrDatagramOpenRejected));
  (*lane)->Close().IgnoreError();
  ASSERT_TRUE((*first_in)->Done().WaitFor(kWait));  // gone on both sides
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenDatagramChannel(*ctx, Id(1)).error(), ErrDatagramOpenRejected));
  std::vector<std::shared_ptr<DatagramChannel>> lanes;
  // Eight more lanes are accepted and one beyond them is refused. Both ends are kept in the vector
  // so that they stay open through the check.
  for (uint8_t i = 2; i < 10; ++i) {
    auto l = pair.initiator->OpenDatagramChannel(*ctx, Id(i));
    ASSERT_TRUE(l.ok()) << l.error().text();
    lanes.push_back(*l);
    auto in = incoming.Pop(*ctx);  // keep the joiner's queue from filling
    ASSERT_TRUE(in.ok());
    lanes.push_back(*in);
  }
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenDatagramChannel(*ctx, Id(20)).error(), ErrDatagramOpenRejected));
  EXPECT_TRUE(
      base::Is(pair.initiator->OpenDatagramChannel(*ctx, Frame(3)).error(), ErrDatagramIDInvalid));
  // An incoming lane with a label seen before is closed.
  rtc::DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto seen = pair.ipc->AnnounceChannel(*DatagramLabel(Id(1)), init);
  ASSERT_TRUE(Eventually([&] { return seen->close_called(); }));
  // A lane label on a reliable channel breaks the policy.
  auto reliable = pair.jpc->AnnounceChannel(*DatagramLabel(Id(40)));
  ASSERT_TRUE(Eventually([&] { return reliable->close_called(); }));
}

TEST(Datagrams, BusyBackpressureAndPath) {
  FakePair pair(WithDatagrams);
  auto ctx = base::Background();
  auto lane = *pair.initiator->OpenDatagramChannel(*ctx, Id(1));
  auto ch = pair.Channel(*pair.ipc, *DatagramLabel(Id(1)));
  base::Event inside, release;
  // The guard of the first send is held open, which keeps the lane's one send taken. A second
  // sender is turned away with a busy error instead of waiting.
  std::thread holder([&] {
    EXPECT_FALSE(lane->SendGuardedAdmitted(
        *ctx, Frame(5),
        [&](const SendOperation& send) {
          inside.Set();
          release.Wait();
          return send();
        },
        nullptr));
  });
  ASSERT_TRUE(inside.WaitFor(kWait));
  EXPECT_TRUE(base::Is(SendLane(*lane, Frame(5)), ErrDatagramSendBusy));
  release.Set();
  holder.join();

  // 3900 + 256 = 4156 is over the 4096 bytes a lane may have buffered.
  ch->SetBufferedAmount(3900);
  int admits = 0;
  bool guarded = false;
  // Drops the frame of the holder thread, so that the emptiness check below speaks for the refused
  // send alone.
  ch->TakeSent();
  EXPECT_TRUE(base::Is(lane->SendGuardedAdmitted(
                           *ctx, Frame(256),
                           [&](const SendOperation& send) {
                             guarded = true;
                             return send();
                           },
                           [&] {
                             admits++;
                             return base::Error();
                           }),
                       ErrDatagramBackpressure));
  // The guard ran but the charge did not: room is checked inside `send`, ahead of the charge, so a
  // refused frame costs nothing.
  EXPECT_TRUE(guarded);
  EXPECT_EQ(admits, 0);
  EXPECT_TRUE(ch->TakeSent().empty());
  ASSERT_FALSE(SendLane(*lane, Frame(196), &admits));  // 3900 + 196 = 4096 fits
  EXPECT_EQ(admits, 1);

  // Off the direct path: sends refuse and the next arriving message closes.
  auto in = *pair.joiner->IncomingDatagramChannels()->Pop(*ctx);
  // Taking the pair away and reporting "connected" makes the joiner validate again, which is
  // enough to leave "direct".
  pair.jpc->SetSelectedPair(std::nullopt);
  pair.jpc->SetConnectionState(rtc::PeerConnectionState::kConnected);
  ASSERT_TRUE(Eventually([&] { return pair.joiner->State().Kind != StateKind::kDirect; }));
  EXPECT_TRUE(base::Is(SendLane(*in, Frame(5)), ErrDatagramPathUnavailable));
}

// The context has no deadline, so the error comes from the 200 ms open bound in FakeOptions. The
// failed attempt still uses up the label.
TEST(Datagrams, OpenThatNeverGetsReadyBurnsTheLabel) {
  Sink sink;
  auto pc = std::make_shared<FakePeerConnection>();
  SelectQuietly(*pc, FakePeerConnection::HostPair());
  Options o = FakeOptions(pc);
  WithDatagrams(o);
  auto p = MustNew("joiner", sink, o);
  pc->AnnounceChannel(std::string(ControlChannelLabel));
  WaitDirect(*p);
  auto ctx = base::Background();
  auto r = p->OpenDatagramChannel(*ctx, Id(1));  // unlinked: the channel never opens
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().text();
  EXPECT_TRUE(base::Is(p->OpenDatagramChannel(*ctx, Id(1)).error(), ErrDatagramOpenRejected));
  p->Close().IgnoreError();
}

// Three ways to end a lane: a message too long, a text message, and a local close. After each one
// the queue is closed and sends are refused.
TEST(Datagrams, BadMessagesCloseTheLaneAndCloseWipesTheQueue) {
  for (int variant = 0; variant < 3; ++variant) {
    FakePair pair(WithDatagrams);
    auto ctx = base::Background();
    auto lane = *pair.initiator->OpenDatagramChannel(*ctx, Id(1));
    auto in = *pair.joiner->IncomingDatagramChannels()->Pop(*ctx);
    auto ch = pair.Channel(*pair.jpc, *DatagramLabel(Id(1)));
    if (variant == 0) ch->InjectMessage(Frame(257), true);
    if (variant == 1) ch->InjectMessage(Frame(3), false);
    if (variant == 2) {
      ASSERT_FALSE(SendLane(*lane, Frame(5)));
      ASSERT_TRUE(Eventually([&] { return in->IncomingFrames().Size() == 1; }));
      base::Error a = in->Close();
      EXPECT_TRUE(a.SameAs(in->Close()));
      // A lane's close empties its queue, while a stream leaves the queued frames readable.
      EXPECT_EQ(in->IncomingFrames().Size(), 0u);
    }
    ASSERT_TRUE(in->Done().WaitFor(kWait));
    EXPECT_TRUE(base::Is(in->IncomingFrames().Pop(*ctx).error(), base::ErrQueueClosed));
    EXPECT_TRUE(base::Is(SendLane(*in, Frame(1)), ErrDatagramClosed));
  }
}

// Uses the lane through the MessagePipe interface, where a full buffer is an answer and not a
// wait, and the writable hook tells when to try again.
TEST(Datagrams, AsAPipeSendsNeverWaitAndTheHookFollowsTheDrain) {
  FakePair pair(WithDatagrams);
  auto ctx = base::Background();
  auto lane = *pair.initiator->OpenDatagramChannel(*ctx, Id(1));
  auto in = *pair.joiner->IncomingDatagramChannels()->Pop(*ctx);
  auto ch = pair.Channel(*pair.ipc, *DatagramLabel(Id(1)));
  base::MessagePipe<DatagramFrame>& out = *lane;
  std::atomic<int> writable{0};
  out.SetWritableHook([&] { writable++; });

  ch->SetBufferedAmount(3900);
  ch->TakeSent();
  EXPECT_TRUE(base::Is(out.TrySend(Frame(256)), ErrDatagramBackpressure));
  // Send gives the same answer at once, however long its context allows.
  auto [long_ctx, cancel] = base::WithTimeout(ctx, std::chrono::hours(1));
  EXPECT_TRUE(base::Is(out.Send(*long_ctx, Frame(256)), ErrDatagramBackpressure));
  cancel();
  EXPECT_TRUE(ch->TakeSent().empty());
  EXPECT_EQ(writable.load(), 0);
  // Draining the buffer is what fires the hook; until here it has not run.
  ch->SetBufferedAmount(0);
  ASSERT_TRUE(Eventually([&] { return writable.load() == 1; }));

  // The receiving end's consumer takes from the ready hook and may call the
  // lane from there: the hook runs on no lock of the lane's.
  base::MessagePipe<DatagramFrame>& rx = *in;
  std::mutex mu;
  std::vector<DatagramFrame> got;
  rx.Incoming().SetReadyHook([&] {
    // The hook can also fire for the closing of the queue, and there may be nothing to take, so
    // both are tested.
    if (in->Closing()) return;
    if (auto f = rx.Incoming().TryPop()) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(std::move(*f));
    }
  });
  ASSERT_FALSE(out.TrySend(Frame(7, 1)));
  ASSERT_FALSE(out.Send(*ctx, Frame(9, 2)));
  EXPECT_EQ(ch->TakeSent().size(), 2u);
  // The second frame may have replaced the first before the hook ran, so the check asks for the
  // newest frame and not for two entries.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !got.empty() && got.back().ReceivedFrames == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(got.back().Bytes, Frame(9, 2));
    // 7 + 9 bytes, counted even if the first frame was not seen.
    EXPECT_EQ(got.back().ReceivedBytes, 16u);
  }
  // The hook refers to local variables, so it is taken off before the lane closes and they go out
  // of scope.
  rx.Incoming().SetReadyHook(nullptr);

  // The end: the writable hook once more, done set, sends refused.
  base::Error first = out.Close();
  EXPECT_TRUE(first.SameAs(out.Close()));
  EXPECT_TRUE(out.Done().IsSet());
  // One call for the drain and one for the close; the second Close adds none.
  EXPECT_EQ(writable.load(), 2);
  EXPECT_TRUE(base::Is(out.TrySend(Frame(1)), ErrDatagramClosed));
  ASSERT_TRUE(rx.Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(rx.Incoming().Pop(*ctx).error(), base::ErrQueueClosed));
  out.SetWritableHook(nullptr);
}

TEST(Datagrams, OffWithoutTheOption) {
  FakePair pair;
  EXPECT_FALSE(pair.initiator->DatagramChannelsEnabled());
  EXPECT_EQ(pair.initiator->IncomingDatagramChannels(), nullptr);
  EXPECT_TRUE(base::Is(pair.initiator->OpenDatagramChannel(*base::Background(), Id(1)).error(),
                       ErrDatagramOpenRejected));
}

// ---------------------------------------------------------------- v2 control

void WithV2(Options& o) { o.PeerSessionV2 = true; }

// One side opens the v2 control and the other waits for it. After that both ends send frames the
// same way, up to 4096 bytes.
TEST(V2Control, OpenedByTheInitiatorAwaitedByTheJoiner) {
  FakePair pair(WithV2);
  auto ctx = base::Background();
  EXPECT_TRUE(base::Is(pair.joiner->OpenV2Control(*ctx).error(), ErrV2ControlInitiatorRequired));
  auto mine = pair.initiator->OpenV2Control(*ctx);
  ASSERT_TRUE(mine.ok()) << mine.error().text();
  auto theirs = pair.joiner->WaitV2Control(*ctx);
  ASSERT_TRUE(theirs.ok()) << theirs.error().text();
  auto own = pair.initiator->WaitV2Control(*ctx);
  ASSERT_TRUE(own.ok());
  // On the initiator, waiting returns the very object that opening returned.
  EXPECT_EQ(own->get(), mine->get());
  EXPECT_TRUE(base::Is(pair.initiator->OpenV2Control(*ctx).error(), ErrV2ControlAlreadyOwned));
  EXPECT_TRUE(base::Is((*mine)->SendFrame(*ctx, Frame(4097)), ErrV2ControlFrameInvalid));
  EXPECT_TRUE(base::Is((*mine)->SendFrame(*ctx, {}), ErrV2ControlFrameInvalid));
  ASSERT_FALSE((*mine)->SendFrame(*ctx, Frame(4096, 2)));
  auto f = (*theirs)->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, Frame(4096, 2));
  ASSERT_FALSE((*theirs)->SendFrame(*ctx, Frame(7, 3)));
  auto g = (*mine)->IncomingFrames().Pop(*ctx);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, Frame(7, 3));
  // A second channel toward the joiner, or one toward the initiator, closes.
  auto second = pair.jpc->AnnounceChannel(std::string(V2ControlChannelLabel));
  ASSERT_TRUE(Eventually([&] { return second->close_called(); }));
  auto toward = pair.ipc->AnnounceChannel(std::string(V2ControlChannelLabel));
  ASSERT_TRUE(Eventually([&] { return toward->close_called(); }));
  // After its close the peer still has no second one.
  (*mine)->Close().IgnoreError();
  // Closing does not free the place: a new open is still refused, and a wait reports the control
  // as closed.
  EXPECT_TRUE(base::Is(pair.initiator->OpenV2Control(*ctx).error(), ErrV2ControlAlreadyOwned));
  EXPECT_TRUE(base::Is(pair.initiator->WaitV2Control(*ctx).error(), ErrV2ControlClosed));
}

// One send at a time may be under way; a second one meanwhile gets the busy error. The one that
// waits for room gives up after the 100 ms bound set in FakeOptions.
TEST(V2Control, BusyAndBoundedSend) {
  FakePair pair(WithV2);
  auto ctx = base::Background();
  auto c = *pair.initiator->OpenV2Control(*ctx);
  auto ch = pair.Channel(*pair.ipc, V2ControlChannelLabel);
  ch->SetBufferedAmount(64000);
  // The waiter holds the one send until its bound; a probe that finds the
  // send free waits only a millisecond, so the two meet without a sleep.
  std::thread waiter([&] {
    base::Error err;
    // A probe may hold the send when this thread arrives, so busy answers are retried until this
    // send gets its turn and runs into the bound.
    do {
      err = c->SendFrame(*ctx, Frame(2000));
    } while (base::Is(err, ErrV2ControlSendBusy));
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  });
  for (;;) {
    auto [probe, cancel] = base::WithTimeout(ctx, 1ms);
    // Too big for the room left, so a probe that wins the send only waits.
    if (base::Is(c->SendFrame(*probe, Frame(2000)), ErrV2ControlSendBusy)) break;
  }
  waiter.join();
  // With the buffer empty the same size goes through, so the earlier timeout has not damaged the
  // channel.
  ch->SetBufferedAmount(0);
  EXPECT_FALSE(c->SendFrame(*ctx, Frame(2000)));
}

// The v2 control ends on overflow, where the frame control channel holds delivery back. The other
// two cases are a frame of 4097 bytes and a text message.
TEST(V2Control, OverflowAndBadMessagesEndTheChannel) {
  for (int variant = 0; variant < 3; ++variant) {
    FakePair pair(WithV2);
    auto ctx = base::Background();
    auto c = *pair.initiator->OpenV2Control(*ctx);
    auto j = *pair.joiner->WaitV2Control(*ctx);
    auto ch = pair.Channel(*pair.jpc, V2ControlChannelLabel);
    if (variant == 0) {
      for (int i = 0; i < 17; ++i) ch->InjectMessage(Frame(10, uint8_t(i)), true);
    }
    if (variant == 1) ch->InjectMessage(Frame(4097), true);
    if (variant == 2) ch->InjectMessage(Frame(4), false);
    ASSERT_TRUE(j->Done().WaitFor(kWait));
    // The first read already finds the queue closed, so frames that had arrived earlier are
    // dropped with it.
    EXPECT_TRUE(base::Is(j->IncomingFrames().Pop(*ctx).error(), base::ErrQueueClosed));
  }
}

// Without the option both roles get "not available"; with it, a joiner that waits must be let go
// when its own peer closes.
TEST(V2Control, UnavailableWithoutTheOptionAndEndsWithThePeer) {
  FakePair plain;
  auto ctx = base::Background();
  EXPECT_TRUE(base::Is(plain.joiner->WaitV2Control(*ctx).error(), ErrV2ControlNotAvailable));
  EXPECT_TRUE(base::Is(plain.initiator->OpenV2Control(*ctx).error(), ErrV2ControlNotAvailable));

  FakePair pair(WithV2);
  // The delay gives the wait below time to begin; nobody opens a control in this pair, so the
  // close is what ends it.
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    pair.joiner->Close().IgnoreError();
  });
  EXPECT_TRUE(base::Is(pair.joiner->WaitV2Control(*ctx).error(), ErrClosed));
  closer.join();

  // The watcher ends a control whose peer fails, even if its data channel
  // says nothing.
  FakePair third(WithV2);
  auto c = *third.initiator->OpenV2Control(*ctx);
  // Just the connection state changes here; the test leaves the control's data channel alone.
  third.ipc->SetIceConnectionState(rtc::IceConnectionState::kFailed);
  ASSERT_TRUE(c->Done().WaitFor(kWait));
  EXPECT_TRUE(base::Is(c->IncomingFrames().Pop(*ctx).error(), base::ErrQueueClosed));
}

}  // namespace
}  // namespace kestry::webrtcpeer
