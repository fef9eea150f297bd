/*
 * Plays the remote end of a multiplexer session by hand over an in-memory pipe, so that the frames
 * it sends can be compared field by field and in order. NewRaw puts a session on one end and a
 * RawPeer on the other; a test sends raw headers, then reads the answers or uses the stream. The
 * session handles frames on its own threads, so a test first reads an answer or calls Barrier, and
 * only then looks at state or stream counts. Timer tests move a ManualClock instead of waiting,
 * and hook tests count calls in a HookLog. One test joins two real sessions and echoes data
 * through them.
 */
#include "internal/streammux/streammux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/streammux/byte_stream.h"
#include "internal/streammux/memory_pipe.h"

namespace kestry::streammux {
namespace {

using base::Bytes;
using std::chrono::seconds;

// The other end of a session, speaking raw frames.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<ByteStream> s) : s_(std::move(s)) {}

  // Blocks until a whole header has arrived. If the frame carries data, the caller must take the
  // payload next, or the following call would decode payload bytes as a header.
  Header ReadHeader() {
    uint8_t raw[HeaderSize];
    base::Error err = ReadFull(*s_, base::MutableByteView(raw, HeaderSize));
    EXPECT_FALSE(err) << err.text();
    return DecodeHeader(raw);
  }
  Bytes ReadPayload(size_t n) {
    Bytes out(n);
    EXPECT_FALSE(ReadFull(*s_, out));
    return out;
  }
  // Reads frames until one that is not a window update without flags (the
  // window refills a reader sends as it consumes).
  Header ReadSkippingPlainUpdates() {
    for (;;) {
      Header h = ReadHeader();
      if (h.type == TypeWindowUpdate && h.flags == 0) continue;
      return h;
    }
  }
  // The length field and the payload are independent: a test can announce bytes it does not send,
  // which is enough where the session rejects a frame from its header alone.
  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, const Bytes& payload = {}) {
    Bytes frame = HeaderBytes(Header{0, type, flags, id, length});
    frame.insert(frame.end(), payload.begin(), payload.end());
    ASSERT_FALSE(s_->Write(frame).err);
  }
  // Returns once the session's reader has handled everything sent before:
  // it answers pings in order.
  void Barrier() {
    // Shared by the whole test program and started at 1000, which keeps these ids apart from the
    // small ones, 0 to 77, that tests use for their own pings.
    static std::atomic<uint32_t> next{1000};
    uint32_t id = next++;
    Send(TypePing, FlagSYN, 0, id);
    // Frames read before the matching answer are dropped, so a test must read the ones it wants to
    // check before it calls Barrier. Data payloads are consumed to stay aligned on the next
    // header.
    for (;;) {
      Header h = ReadHeader();
      if (h.type == TypeData) ReadPayload(h.length);
      if (h.type == TypePing && h.flags == FlagACK && h.length == id) return;
    }
  }
  void SendRaw(const Bytes& bytes) { ASSERT_FALSE(s_->Write(bytes).err); }
  ByteStream& stream() { return *s_; }

 private:
  std::unique_ptr<ByteStream> s_;
};

// The first field is the version, fixed at 0 here. The case that needs another version builds its
// Header directly.
Header H(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  return Header{0, type, flags, id, length};
}

// Members are destroyed in reverse order, so the peer's end of the pipe goes away before the
// session does.
struct RawPair {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
};

// The default pipe of 4 MiB holds several full 1 MiB windows, so a test can send a large frame and
// read the answer from the same thread. The flag picks the role and with it the stream numbering:
// odd ids for a client, even for a server.
RawPair NewRaw(bool client, Config cfg = {}, size_t pipe = 4 << 20) {
  auto [a, b] = NewMemoryPipe(pipe);
  RawPair p;
  p.session = client ? Session::Client(std::move(a), cfg) : Session::Server(std::move(a), cfg);
  p.peer = std::make_unique<RawPeer>(std::move(b));
  return p;
}

// Without keepalive no ping can slip in between the frames a test expects, and no keepalive timer
// shows up on the clock. The clock is held by pointer, so a test declares it before the session
// and it outlives it.
Config NoKeepalive(Clock* clock = nullptr) {
  Config cfg;
  cfg.enable_keepalive = false;
  cfg.clock = clock;
  return cfg;
}

TEST(StreamMux, ClientOpenSendsSynAndServerAnswersAck) {
  RawPair p = NewRaw(true, NoKeepalive());
  auto s = p.session->Open();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ((*s)->ID(), 1u);
  // 786432 is 1048576 - 262144: a stream starts with a 256 KiB receive window, and the SYN raises
  // it to 1 MiB in the same frame.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 1, 786432));
  EXPECT_EQ((*s)->state(), Stream::State::kSYNSent);
  p.peer->Send(TypeWindowUpdate, FlagACK, 1, 786432);
  // The ACK is handled on the session's reader, so the state may be checked only after the ping
  // answer that follows it.
  p.peer->Barrier();
  EXPECT_EQ((*s)->state(), Stream::State::kEstablished);

  ASSERT_FALSE((*s)->Write(base::AsBytes("hello")).err);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 5));
  EXPECT_EQ(base::AsText(p.peer->ReadPayload(5)), "hello");

  auto s2 = p.session->Open();
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ((*s2)->ID(), 3u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 3, 786432));

  ASSERT_FALSE((*s)->Close());
  // A close travels as a window update of 0 with FIN. Only this side has ended, so the stream
  // still counts until the peer's FIN arrives.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagFIN, 1, 0));
  EXPECT_EQ((*s)->state(), Stream::State::kLocalClose);
  EXPECT_EQ((*s)->Write(base::AsBytes("x")).err.text(), "stream closed");
  EXPECT_EQ(p.session->NumStreams(), 2u);
  p.peer->Send(TypeWindowUpdate, FlagFIN, 1, 0);
  uint8_t byte;
  EXPECT_TRUE(base::Is((*s)->Read(base::MutableByteView(&byte, 1)).err, ErrEOF));
  // The end-of-stream result shows that the FIN was seen, not that the reader has finished with
  // that frame; the barrier does. Stream 3 is the one left in the count.
  p.peer->Barrier();
  EXPECT_EQ(p.session->NumStreams(), 1u);
}

TEST(StreamMux, ServerAcceptSendsAckAndNumbersItsStreamsEven) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 786432);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->ID(), 1u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  EXPECT_EQ((*s)->state(), Stream::State::kEstablished);

  auto mine = p.session->Open();
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)->ID(), 2u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 2, 786432));
  auto next = p.session->Open();
  ASSERT_TRUE(next.ok());
  // Ids go up by two from the role's first one: 2, 4 for a server, as 1, 3 for a client.
  EXPECT_EQ((*next)->ID(), 4u);
}

TEST(StreamMux, PendingAckRidesOnTheFirstFrame) {
  // A data frame with SYN opens a stream too; the acceptor's answer carries
  // the ACK, and the data is readable at once.
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeData, FlagSYN, 5, 3, base::ToBytes("abc"));
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  // The three unread bytes do not change the grant: 262141 left of the initial window, 3 buffered
  // and 786432 granted make 1048576.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 5, 786432));
  char buf[8];
  IoResult r = (*s)->Read(base::MutableByteView(reinterpret_cast<uint8_t*>(buf), sizeof buf));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "abc");
}

TEST(StreamMux, ProtocolErrorsSendGoAwayAndShutDown) {
  struct Case {
    std::string name;
    std::vector<Header> frames;  // sent in order; data frames carry no payload
    std::string want;
    // True when the session sends a go away with code 1 before it shuts down. With false the test
    // reads no frame at all; it does not check that none was sent.
    bool goaway;
  };
  std::vector<Case> cases = {
      // Before accept the stream's window is the initial 262144 bytes.
      {"window exceeded before accept",
       {H(TypeWindowUpdate, FlagSYN, 1, 0), H(TypeData, 0, 1, 262145)},
       "recv window exceeded",
       true},
      {"duplicate SYN",
       {H(TypeWindowUpdate, FlagSYN, 1, 0), H(TypeWindowUpdate, FlagSYN, 1, 0)},
       "duplicate stream initiated",
       true},
      {"FIN after remote close",
       {H(TypeWindowUpdate, FlagSYN, 1, 0), H(TypeWindowUpdate, FlagFIN, 1, 0),
        H(TypeWindowUpdate, FlagFIN, 1, 0)},
       "unexpected flag",
       true},
      {"version 1", {Header{1, TypeData, 0, 1, 0}}, "invalid protocol version", false},
      {"type 4", {H(4, 0, 0, 0)}, "invalid msg type", false},
      {"go away 5", {H(TypeGoAway, 0, 0, 5)}, "unexpected go away received", false},
      {"go away 1", {H(TypeGoAway, 0, 0, 1)}, ErrGoAwayProtocolError.text(), false},
      {"go away 2", {H(TypeGoAway, 0, 0, 2)}, ErrGoAwayInternalError.text(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPair p = NewRaw(false, NoKeepalive());
    for (const Header& h : c.frames) {
      // Only the header goes out. In the first case the 262145 announced bytes never follow, so
      // the window check must act before the payload is read.
      Bytes raw = HeaderBytes(h);
      p.peer->SendRaw(raw);
    }
    if (c.goaway) {
      // Nothing has accepted the stream, so no ACK comes ahead of the go away.
      EXPECT_EQ(p.peer->ReadHeader(), H(TypeGoAway, 0, 0, 1));
    }
    // The peer can read the go away while the shutdown is still under way, so the error is read
    // only after Done is set.
    p.session->Done().Wait();
    EXPECT_EQ(p.session->ShutdownError().text(), c.want);
    // In the cases that begin with a SYN a stream is still waiting to be accepted, yet Accept
    // reports the error that ended the session.
    auto accepted = p.session->Accept();
    ASSERT_FALSE(accepted.ok());
    EXPECT_EQ(accepted.error().text(), c.want);
  }
}

TEST(StreamMux, WindowExceededByOneAfterAccept) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 786432);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  // The whole 1 MiB window is fine; one byte more is not.
  p.peer->Send(TypeData, 0, 1, 1048576, Bytes(1048576, 7));
  std::vector<uint8_t> buf(1048576);
  ASSERT_FALSE(ReadFull(**s, buf));
  // Reading gave the window back in one update of 1 MiB.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, 0, 1, 1048576));
  p.peer->Send(TypeData, 0, 1, 1048576, Bytes(1048576, 7));
  // The second megabyte is left unread and uses up the refilled window, so a header that announces
  // a single byte is already too much.
  p.peer->Send(TypeData, 0, 1, 1);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeGoAway, 0, 0, 1));
  p.session->Done().Wait();
  EXPECT_EQ(p.session->ShutdownError().text(), "recv window exceeded");
}

// Half of the 1048576-byte window is 524288. The test consumes 524287 bytes, then one more, and
// expects a single update for the sum.
TEST(StreamMux, WindowUpdateOnlyAfterHalfIsConsumed) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  std::vector<uint8_t> buf(524287);
  p.peer->Send(TypeData, 0, 1, 524287, Bytes(524287, 1));
  ASSERT_FALSE(ReadFull(**s, buf));
  // Below half the maximum window nothing is sent; one more byte crosses it.
  p.peer->Send(TypeData, 0, 1, 1, Bytes(1, 1));
  ASSERT_FALSE(ReadFull(**s, base::MutableByteView(buf.data(), 1)));
  // This also proves that the first read sent nothing: an early update would be read here with
  // length 524287 instead of 524288.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, 0, 1, 524288));
}

TEST(StreamMux, SendWindowLimitsDataFramesAndUpdatesResumeThem) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);  // no extra window: 262144
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  // Write blocks once the window is used up, so it runs on its own thread while this one grants
  // more.
  auto done = std::async(std::launch::async, [&] { return (*s)->Write(Bytes(300000, 9)); });
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 262144));
  p.peer->ReadPayload(262144);
  p.peer->Send(TypeWindowUpdate, 0, 1, 10000);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 10000));
  p.peer->ReadPayload(10000);
  p.peer->Send(TypeWindowUpdate, 0, 1, 100000);
  // 262144 + 10000 = 272144 bytes have gone out, which leaves 27856. The last frame is bounded by
  // the data, not by the 100000 bytes just granted.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 300000 - 272144));
  p.peer->ReadPayload(300000 - 272144);
  IoResult r = done.get();
  EXPECT_FALSE(r.err);
  // The count covers the whole write, across the three frames and the two waits between them.
  EXPECT_EQ(r.n, 300000u);
}

TEST(StreamMux, FullAcceptQueueAnswersSynWithReset) {
  RawPair p = NewRaw(false, NoKeepalive());
  // The ids run 1, 3, 5 and so on; the 33rd, for i = 32, is 65. Nothing accepts, so the queue
  // keeps the first 32 and no ACK precedes the reset.
  for (uint32_t i = 0; i < 33; ++i) p.peer->Send(TypeWindowUpdate, FlagSYN, 2 * i + 1, 0);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagRST, 65, 0));
  p.peer->Barrier();
  EXPECT_EQ(p.session->NumStreams(), 32u);
  // Data for the refused id is read and dropped; the session goes on.
  p.peer->Send(TypeData, 0, 65, 4, Bytes(4, 0));
  // The ping answer proves that the four dropped bytes were consumed: left in the pipe, they would
  // be taken for the start of this header.
  p.peer->Send(TypePing, FlagSYN, 0, 77);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagACK, 0, 77));
}

TEST(StreamMux, ResetEndsBothDirections) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeData, FlagSYN, 1, 2, base::ToBytes("hi"));
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  uint8_t buf[4];
  EXPECT_EQ((*s)->Read(buf).n, 2u);
  // The next read waits and is woken by the reset.
  auto reading = std::async(std::launch::async, [&] { return (*s)->Read(buf); });
  p.peer->Send(TypeWindowUpdate, FlagRST, 1, 0);
  // The outcome does not depend on timing: a read that starts only after the reset fails with the
  // same error, as the next line shows.
  EXPECT_EQ(reading.get().err.text(), "connection reset");
  EXPECT_EQ((*s)->Read(buf).err.text(), "connection reset");
  EXPECT_EQ((*s)->Write(base::AsBytes("x")).err.text(), "connection reset");
  p.peer->Barrier();
  EXPECT_EQ(p.session->NumStreams(), 0u);
}

TEST(StreamMux, GoAwayNormalStopsNewStreamsOnly) {
  RawPair p = NewRaw(true, NoKeepalive());
  auto s = p.session->Open();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  p.peer->Send(TypeWindowUpdate, FlagACK, 1, 0);
  p.peer->Send(TypeGoAway, 0, 0, 0);
  // The go away is processed before the ping answer that follows it.
  p.peer->Send(TypePing, FlagSYN, 0, 1);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagACK, 0, 1));
  auto refused = p.session->Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "remote end is not accepting connections");
  ASSERT_FALSE((*s)->Write(base::AsBytes("ok")).err);
  // The data frame comes right after the ping answer, so the refused Open sent no SYN. The stream
  // opened earlier still writes.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 2));
}

TEST(StreamMux, CloseTimerResetsAfterThirtySeconds) {
  ManualClock clock;
  RawPair p = NewRaw(false, NoKeepalive(&clock));
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  ASSERT_FALSE((*s)->Close());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagFIN, 1, 0));
  // The peer never answers the FIN. At 29 seconds the half-closed stream is still counted; the
  // 30th second sends the reset and removes it.
  clock.Advance(seconds(29));
  EXPECT_EQ(p.session->NumStreams(), 1u);
  clock.Advance(seconds(1));
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagRST, 1, 0));
  EXPECT_EQ(p.session->NumStreams(), 0u);
  EXPECT_EQ((*s)->state(), Stream::State::kClosed);
}

TEST(StreamMux, PeerFinBeforeTimerCompletesTheClose) {
  ManualClock clock;
  RawPair p = NewRaw(false, NoKeepalive(&clock));
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  ASSERT_FALSE((*s)->Close());
  p.peer->ReadHeader();
  p.peer->Send(TypeWindowUpdate, FlagFIN, 1, 0);
  uint8_t b;
  EXPECT_TRUE(base::Is((*s)->Read(base::MutableByteView(&b, 1)).err, ErrEOF));
  p.peer->Barrier();
  EXPECT_EQ(p.session->NumStreams(), 0u);
  // Keepalive is off, so the close timer is the only one that could remain here, and a count of 0
  // means the peer's FIN cancelled it. Moving on 60 seconds, past the 30 second limit, then has no
  // effect.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(seconds(60));
  p.peer->Send(TypePing, FlagSYN, 0, 3);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagACK, 0, 3));  // no RST before it
}

TEST(StreamMux, KeepalivePingsAndTimesOut) {
  ManualClock clock;
  Config cfg;
  cfg.clock = &clock;
  RawPair p = NewRaw(true, cfg);
  // The timer is armed on a session thread. If the clock moved before that, the timer would count
  // from the later time and the ping would not come at this step.
  ASSERT_TRUE(clock.WaitForTimer(seconds(30)));
  clock.Advance(seconds(30));
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagSYN, 0, 0));
  p.peer->Send(TypePing, FlagACK, 0, 0);
  ASSERT_TRUE(clock.WaitForTimer(seconds(30)));
  clock.Advance(seconds(30));
  // Ping ids count up from 0, so the second ping carries 1.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagSYN, 0, 1));
  // No answer this time: 10 s later the session is gone.
  clock.Advance(seconds(9));
  EXPECT_FALSE(p.session->Done().IsSet());
  clock.Advance(seconds(1));
  p.session->Done().Wait();
  EXPECT_EQ(p.session->ShutdownError().text(), "keepalive timeout");
}

TEST(StreamMux, UnacknowledgedOpenClosesTheSession) {
  ManualClock clock;
  RawPair p = NewRaw(true, NoKeepalive(&clock));
  auto s = p.session->Open();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 1, 786432));
  // With keepalive off, only the unanswered SYN can end the session. It is alive after 9 seconds
  // and closed after 10, as a whole and not just the stream.
  clock.Advance(seconds(9));
  EXPECT_FALSE(p.session->Done().IsSet());
  clock.Advance(seconds(1));
  p.session->Done().Wait();
  EXPECT_EQ(p.session->ShutdownError().text(), "session shutdown");
}

TEST(StreamMux, AcknowledgedOpenKeepsTheSession) {
  ManualClock clock;
  RawPair p = NewRaw(true, NoKeepalive(&clock));
  auto s = p.session->Open();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  p.peer->Send(TypeWindowUpdate, FlagACK, 1, 0);
  p.peer->Send(TypePing, FlagSYN, 0, 9);
  // This answer shows that the ACK sent before the ping has been handled, so the clock cannot
  // overtake it. The 20 seconds that follow are twice the limit for an unanswered open.
  EXPECT_EQ(p.peer->ReadHeader(), H(TypePing, FlagACK, 0, 9));
  clock.Advance(seconds(20));
  EXPECT_FALSE(p.session->Done().IsSet());
}

TEST(StreamMux, TryOpenStopsAtTheBacklogAndItsHookTellsWhenThereIsRoom) {
  Config cfg = NoKeepalive();
  // The backlog limits streams that are opened but not yet acknowledged: two SYNs may be
  // outstanding, and the third TryOpen must wait.
  cfg.accept_backlog = 2;
  RawPair p = NewRaw(true, cfg);
  std::atomic<int> room{0};
  p.session->SetOpenHook([&] { room.fetch_add(1); });
  auto a = p.session->TryOpen();
  auto b = p.session->TryOpen();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 1, 786432));
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 3, 786432));
  auto full = p.session->TryOpen();
  EXPECT_TRUE(base::Is(full.error(), ErrWouldBlock));
  // The refused attempt leaves no stream behind, and the next successful one gets id 5, so it uses
  // up no id either.
  EXPECT_EQ(p.session->NumStreams(), 2u);
  // Acknowledging the second stream first is enough: any outstanding SYN that is answered frees a
  // place, whatever the order.
  p.peer->Send(TypeWindowUpdate, FlagACK, 3, 0);
  p.peer->Barrier();
  EXPECT_EQ(room.load(), 1);
  auto c = p.session->TryOpen();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->ID(), 5u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagSYN, 5, 786432));
  // A reset of an unacknowledged stream frees its place too.
  p.peer->Send(TypeWindowUpdate, FlagRST, 1, 0);
  p.peer->Barrier();
  EXPECT_EQ(room.load(), 2);
  p.session->Close().IgnoreError();
  EXPECT_EQ(room.load(), 3);  // the shutdown
  // After shutdown the answer is the shutdown error and not would-block, so a caller does not wait
  // for room that will never come.
  EXPECT_TRUE(base::Is(p.session->TryOpen().error(), ErrSessionShutdown));
}

TEST(StreamMux, DeadlinesOnAManualClock) {
  ManualClock clock;
  RawPair p = NewRaw(false, NoKeepalive(&clock));
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto s = p.session->Accept();
  ASSERT_TRUE(s.ok());
  p.peer->ReadHeader();
  Stream& st = **s;

  st.SetReadDeadline(clock.Now() + seconds(5));
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b;
    return st.Read(base::MutableByteView(&b, 1));
  });
  // The read may not have started yet when the clock moves. It then finds the deadline already
  // past and ends with the same error.
  clock.Advance(seconds(5));
  IoResult r = reading.get();
  EXPECT_EQ(r.err.text(), "i/o deadline reached");
  EXPECT_TRUE(IsTimeout(r.err));
  // Cleared, the read waits for data again.
  st.SetReadDeadline(std::nullopt);
  p.peer->Send(TypeData, 0, 1, 1, Bytes{42});
  uint8_t b = 0;
  EXPECT_FALSE(st.Read(base::MutableByteView(&b, 1)).err);
  EXPECT_EQ(b, 42);

  // The write deadline stops a write that waits for window.
  st.SetWriteDeadline(clock.Now() + seconds(3));
  // One byte more than the 262144-byte window: the first frame takes all of it, and the write
  // waits with a single byte left.
  auto writing = std::async(std::launch::async, [&] { return st.Write(Bytes(262145, 1)); });
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 262144));
  p.peer->ReadPayload(262144);
  clock.Advance(seconds(3));
  IoResult w = writing.get();
  // A write cut off by its deadline reports the bytes already sent along with the error, so the
  // caller knows where to go on.
  EXPECT_EQ(w.n, 262144u);
  EXPECT_EQ(w.err.text(), "i/o deadline reached");
}

TEST(StreamMux, EndOfByteStreamShutsDown) {
  RawPair p = NewRaw(true, NoKeepalive());
  ASSERT_FALSE(p.peer->stream().Close());
  p.session->Done().Wait();
  // The session keeps the real cause, the end of the byte stream, while a later Open reports only
  // the general shutdown error.
  EXPECT_TRUE(base::Is(p.session->ShutdownError(), ErrEOF));
  auto s = p.session->Open();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "session shutdown");
}

TEST(StreamMux, CloseWakesAccept) {
  RawPair p = NewRaw(false, NoKeepalive());
  // The test holds whether Accept is already waiting or starts only after Close: both ways it ends
  // with the shutdown error.
  auto accepting = std::async(std::launch::async, [&] { return p.session->Accept(); });
  ASSERT_FALSE(p.session->Close());
  auto r = accepting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "session shutdown");
  EXPECT_FALSE(p.session->Close());  // idempotent
}

// Two real sessions: many streams each way with flow control and
// half-close.
// Counts hook calls and lets a test wait for the next one.
struct HookLog {
  // Guards both counters, which hooks change on session threads while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  int readable = 0;
  int writable = 0;
  void Hit(bool r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      (r ? readable : writable)++;
    }
    cv.notify_all();
  }
  // Counts are totals since construction, so a call that came before the wait still satisfies it.
  // It returns false after 10 seconds of real time, which turns a missing hook call into a failure
  // instead of a hang.
  bool WaitFor(bool r, int n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return (r ? readable : writable) >= n; });
  }
};

TEST(StreamMux, TryReadAndTryWriteFollowTheWindowAndWakeTheirHooks) {
  HookLog log;  // outlives the session, whose threads run the hooks
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto accepted = p.session->Accept();
  ASSERT_TRUE(accepted.ok());
  std::shared_ptr<Stream> s = *accepted;
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  Session* session = p.session.get();
  // The hooks take the stream's and the session's locks: one held around a
  // call would deadlock here.
  s->SetHooks(
      [&] {
        (void)s->state();
        (void)session->NumStreams();
        log.Hit(true);
      },
      [&] {
        (void)s->state();
        (void)s->TryWrite({});
        log.Hit(false);
      });

  uint8_t buf[8];
  EXPECT_TRUE(base::Is(s->TryRead(buf).err, ErrWouldBlock));
  p.peer->Send(TypeData, 0, 1, 3, base::ToBytes("abc"));
  ASSERT_TRUE(log.WaitFor(true, 1));
  IoResult r = s->TryRead(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "abc");
  EXPECT_TRUE(base::Is(s->TryRead(buf).err, ErrWouldBlock));

  // One frame per call, as far as the window goes, then nothing.
  const Bytes big(300000, 7);
  r = s->TryWrite(big);
  EXPECT_FALSE(r.err);
  // The call accepts 262144 of the 300000 bytes and returns without waiting for the rest; the
  // caller must offer the remainder again.
  EXPECT_EQ(r.n, 262144u);
  EXPECT_TRUE(base::Is(s->TryWrite(big).err, ErrWouldBlock));
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 262144));
  p.peer->ReadPayload(262144);
  p.peer->Send(TypeWindowUpdate, 0, 1, 10000);
  ASSERT_TRUE(log.WaitFor(false, 1));
  r = s->TryWrite(big);
  EXPECT_EQ(r.n, 10000u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 10000));
  p.peer->ReadPayload(10000);

  // Data then FIN, in that order: the bytes first, then the end.
  p.peer->Send(TypeData, 0, 1, 2, base::ToBytes("de"));
  p.peer->Send(TypeWindowUpdate, FlagFIN, 1, 0);
  // The three calls are for "abc", "de" and the FIN. Waiting for the third makes sure the end has
  // arrived, so the read after the data gives end of stream and not would-block.
  ASSERT_TRUE(log.WaitFor(true, 3));
  r = s->TryRead(buf);
  EXPECT_EQ(std::string(buf, buf + r.n), "de");
  EXPECT_TRUE(base::Is(s->TryRead(buf).err, ErrEOF));
  // A reset ends the sending side as well, and says so to both hooks.
  p.peer->Send(TypeWindowUpdate, FlagRST, 1, 0);
  ASSERT_TRUE(log.WaitFor(false, 3));
  EXPECT_EQ(s->TryWrite(base::AsBytes("x")).err.text(), "connection reset");
  EXPECT_EQ(s->TryRead(buf).err.text(), "connection reset");
  // The hooks refer to the local s, which is destroyed before the session, so they are taken off
  // first.
  s->SetHooks({}, {});
}

TEST(StreamMux, TryWriteFromFillsOneFrameAsFarAsTheWindowGoes) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto accepted = p.session->Accept();
  ASSERT_TRUE(accepted.ok());
  std::shared_ptr<Stream> s = *accepted;
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeWindowUpdate, FlagACK, 1, 786432));
  std::vector<size_t> offered;
  // Returns a filler that offers up to k bytes and records how much room it was given. It copies
  // k, because the parameter is gone by the time the filler runs.
  auto fillWith = [&](size_t k) {
    return [&offered, k](base::MutableByteView room) {
      offered.push_back(room.size());
      size_t n = std::min(k, room.size());
      std::fill(room.begin(), room.begin() + ptrdiff_t(n), uint8_t('f'));
      return n;
    };
  };
  // Nothing filled, nothing sent.
  IoResult r = s->TryWriteFrom(100, fillWith(0));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  r = s->TryWriteFrom(100, fillWith(5));
  EXPECT_EQ(r.n, 5u);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 5));
  EXPECT_EQ(base::AsText(p.peer->ReadPayload(5)), "fffff");
  // The room offered is what is left of the window.
  r = s->TryWriteFrom(1 << 20, fillWith(1 << 20));
  // The earlier 5 bytes came out of the same window: 262144 - 5 = 262139, although the call allows
  // 1 MiB.
  EXPECT_EQ(r.n, 262144u - 5);
  EXPECT_EQ(p.peer->ReadHeader(), H(TypeData, 0, 1, 262144 - 5));
  p.peer->ReadPayload(262144 - 5);
  EXPECT_EQ(offered, (std::vector<size_t>{100, 100, 262144 - 5}));
  EXPECT_TRUE(base::Is(s->TryWriteFrom(10, fillWith(10)).err, ErrWouldBlock));
  EXPECT_EQ(offered.size(), 3u);  // not asked without room
  ASSERT_FALSE(s->Close());
  // The window is still empty here, yet the closed stream is reported ahead of would-block.
  EXPECT_EQ(s->TryWriteFrom(10, fillWith(10)).err.text(), "stream closed");
}

TEST(StreamMux, FullSendQueueMakesTryWriteWaitForTheWritableHook) {
  HookLog log;
  // A pipe too small for the frames: the writer stalls and the queue fills.
  RawPair p = NewRaw(false, NoKeepalive(), 4096);
  // The SYN adds 16 MiB of window, while the loop below offers at most 1000 times 1000 bytes, so
  // only the send queue can stop it.
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 16 << 20);
  auto accepted = p.session->Accept();
  ASSERT_TRUE(accepted.ok());
  std::shared_ptr<Stream> s = *accepted;
  // Done before the hooks are set, so that the window from the SYN cannot count as a writable
  // call.
  p.peer->Barrier();  // the SYN's window is in, and the ACK read
  s->SetHooks(nullptr, [&] { log.Hit(false); });
  const Bytes chunk(1000, 1);
  size_t sent = 0;
  int frames = 0;
  // The bound ends the test with a failure if the queue never fills.
  for (; frames < 1000; ++frames) {
    IoResult r = s->TryWrite(chunk);
    if (base::Is(r.err, ErrWouldBlock)) break;
    ASSERT_FALSE(r.err) << r.err.text();
    sent += r.n;
  }
  ASSERT_LT(frames, 1000);
  {
    // Running into a full queue does not call the hook by itself; the call comes when there is
    // room again.
    std::lock_guard<std::mutex> lock(log.mu);
    EXPECT_EQ(log.writable, 0);
  }
  // Draining the pipe frees the queue, and the hook says so.
  std::thread drain([&] {
    size_t got = 0;
    while (got < sent) {
      Header h = p.peer->ReadHeader();
      p.peer->ReadPayload(h.length);
      got += h.length;
    }
  });
  ASSERT_TRUE(log.WaitFor(false, 1));
  drain.join();
  IoResult r = s->TryWrite(chunk);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, chunk.size());
  // With the queue full again, TryClose still returns at once, and its FIN
  // follows the data already queued.
  size_t more = r.n;
  for (;;) {
    r = s->TryWrite(chunk);
    if (r.err) break;
    more += r.n;
  }
  ASSERT_TRUE(base::Is(r.err, ErrWouldBlock));
  EXPECT_FALSE(s->TryClose());
  EXPECT_EQ(s->state(), Stream::State::kLocalClose);
  size_t got = 0;
  Header h;
  // The first frame that is not data ends the loop and must be the FIN. Matching totals show that
  // no queued byte was lost or overtaken by it.
  for (;;) {
    h = p.peer->ReadHeader();
    if (h.type != TypeData) break;
    p.peer->ReadPayload(h.length);
    got += h.length;
  }
  EXPECT_EQ(got, more);
  EXPECT_EQ(h, H(TypeWindowUpdate, FlagFIN, 1, 0));
}

TEST(StreamMux, ClosingWhileAHookRunsNeitherWaitsForItNorCallsItAgain) {
  RawPair p = NewRaw(false, NoKeepalive());
  p.peer->Send(TypeWindowUpdate, FlagSYN, 1, 0);
  auto accepted = p.session->Accept();
  ASSERT_TRUE(accepted.ok());
  std::shared_ptr<Stream> s = *accepted;
  p.peer->ReadHeader();
  base::Event entered;
  base::Event release;
  std::atomic<int> calls{0};
  auto owned = std::make_shared<int>(5);
  // Tells when the hook's captures are destroyed. Once the test drops its own reference, the hook
  // holds the only one left.
  std::weak_ptr<int> watch = owned;
  s->SetHooks(
      [&, owned] {
        ++calls;
        entered.Set();
        release.Wait();
      },
      nullptr);
  owned.reset();
  p.peer->Send(TypeData, 0, 1, 1, base::ToBytes("z"));
  entered.Wait();
  // The hook is still running on the session's reader: replacing the hooks
  // and shutting the session down return at once, and what the running
  // hook captured lives until it returns.
  s->SetHooks({}, {});
  p.session->Shutdown();
  EXPECT_FALSE(watch.expired());
  release.Set();
  // Close returns only after the running hook has finished, which is why its captures can be
  // expected gone on the next line.
  ASSERT_FALSE(p.session->Close());
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(calls.load(), 1);
  uint8_t b;
  // A byte received before the shutdown can still be read; only then does the stream report its
  // end. Writing fails at once with the shutdown error.
  EXPECT_EQ(s->TryRead(base::MutableByteView(&b, 1)).n, 1u);
  EXPECT_TRUE(base::Is(s->TryRead(base::MutableByteView(&b, 1)).err, ErrEOF));
  EXPECT_TRUE(base::Is(s->TryWrite(base::AsBytes("x")).err, ErrSessionShutdown));
}

TEST(StreamMux, ManyStreamsCarryBytesBothWaysWithHalfClose) {
  auto [a, b] = NewMemoryPipe(256 * 1024);
  auto client = Session::Client(std::move(a));
  auto server = Session::Server(std::move(b));
  constexpr int kStreams = 8;
  // Three times the 1 MiB window and an odd rest, so each stream needs several refills and does
  // not end on a window boundary.
  constexpr size_t kBytes = 3 * 1024 * 1024 + 17;
  // Stream and position both enter the value, so mixed-up streams and most shifted bytes are
  // caught. Byte 10 of stream 2 is 310 + 14 = 324, which wraps to 68.
  auto pattern = [](int stream, size_t i) { return uint8_t((i * 31 + stream * 7) & 0xFF); };

  // Streams may be accepted in another order than they were opened. That does not matter, since
  // the echo sends back whatever it reads.
  std::thread acceptor([&] {
    std::vector<std::thread> echo;
    for (int i = 0; i < kStreams; ++i) {
      auto s = server->Accept();
      ASSERT_TRUE(s.ok());
      echo.emplace_back([st = *s] {
        // Echo until the client's FIN, then half-close back.
        std::vector<uint8_t> buf(40000);
        for (;;) {
          IoResult r = st->Read(buf);
          // Bytes are handled before the error, so a read that returned both would lose nothing.
          if (r.n > 0) {
            ASSERT_FALSE(st->Write(base::ByteView(buf.data(), r.n)).err);
          }
          if (r.err) {
            ASSERT_TRUE(base::Is(r.err, ErrEOF)) << r.err.text();
            break;
          }
        }
        ASSERT_FALSE(st->Close());
      });
    }
    for (auto& t : echo) t.join();
  });

  std::vector<std::thread> users;
  std::atomic<int> ok{0};
  for (int i = 0; i < kStreams; ++i) {
    users.emplace_back([&, i] {
      auto s = client->Open();
      ASSERT_TRUE(s.ok());
      std::shared_ptr<Stream> st = *s;
      // Writing needs its own thread. If nobody read the echo, the windows in both directions
      // would fill, the server would stop reading, and a 3 MiB write could never finish.
      std::thread writer([&] {
        Bytes data(kBytes);
        for (size_t k = 0; k < kBytes; ++k) data[k] = pattern(i, k);
        ASSERT_FALSE(st->Write(data).err);
        // Closes the sending side only; the loop below goes on reading until the server's own FIN.
        ASSERT_FALSE(st->Close());
      });
      size_t got = 0;
      bool same = true;
      std::vector<uint8_t> buf(50000);
      for (;;) {
        IoResult r = st->Read(buf);
        for (size_t k = 0; k < r.n; ++k) same &= buf[k] == pattern(i, got + k);
        got += r.n;
        if (r.err) {
          EXPECT_TRUE(base::Is(r.err, ErrEOF)) << r.err.text();
          break;
        }
      }
      writer.join();
      EXPECT_EQ(got, kBytes);
      EXPECT_TRUE(same);
      if (got == kBytes && same) ++ok;
    });
  }
  for (auto& t : users) t.join();
  acceptor.join();
  EXPECT_EQ(ok.load(), kStreams);
  // Both ends have closed each stream by now, so the client must have dropped all of them.
  EXPECT_EQ(client->NumStreams(), 0u);
}

// An end in the middle of a whole read is the value every unit reports.
TEST(ByteStreamErrors, AreTheSharedValues) {
  // Code that compares with either name gets the same result, so callers need not know which unit
  // reported the end.
  EXPECT_TRUE(base::Is(ErrUnexpectedEOF, base::ErrUnexpectedEOF));
  EXPECT_TRUE(base::Is(ErrEOF, base::ErrEOF));
}

}  // namespace
}  // namespace kestry::streammux
