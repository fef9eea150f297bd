// The stack's timers run on the loops connections register: on the first
// one's thread, then on the next one's once it leaves, and with no loop of
// their own ticking in between.
#include "internal/rtc/sctp_runtime.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/rtc/net_loop.h"

namespace kestry::rtc::sctp {
namespace {

using namespace std::chrono_literals;

std::thread::id LoopThread(engine::NetLoop& loop) {
  base::Event got;
  std::thread::id id;
  loop.Post([&] {
    id = std::this_thread::get_id();
    got.Set();
  });
  got.Wait();
  return id;
}

// Hands on the thread of every packet the stack sends it; the INIT of an
// association towards nobody comes again on each expiry of its timer.
class Recorder final : public Endpoint {
 public:
  void OnSctpOutput(uint8_t*, size_t) override {
    threads_.TryPush(std::this_thread::get_id()).IgnoreError();
  }
  void OnSctpUpcall() override {}

  // The thread of the next packet.
  std::thread::id Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto id = threads_.Pop(*ctx);
    cancel();
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : std::thread::id();
  }
  // Forgets the packets sent so far.
  void Skip() {
    while (threads_.TryPop()) {
    }
  }

 private:
  base::Queue<std::thread::id> threads_{256};
};

// A non-blocking one-to-one socket of the registered address `addr`, bound
// to port 5000 (`sconn` is its address), whose retransmission time-out
// starts at `rto_ms` and doubles up to five times that; null if the stack
// refused any step.
struct socket* BoundSocket(uintptr_t addr, uint32_t rto_ms, struct sockaddr_conn& sconn) {
  usrsctp_register_address(reinterpret_cast<void*>(addr));
  struct socket* sock =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  EXPECT_NE(sock, nullptr);
  if (sock == nullptr) return nullptr;
  usrsctp_set_non_blocking(sock, 1);
  struct sctp_rtoinfo rto {};
  rto.srto_initial = rto_ms;
  rto.srto_min = rto_ms;
  rto.srto_max = 5 * rto_ms;
  sconn = {};
  sconn.sconn_family = AF_CONN;
  sconn.sconn_port = htons(5000);
  sconn.sconn_addr = reinterpret_cast<void*>(addr);
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto) != 0 ||
      usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&sconn), sizeof sconn) != 0) {
    ADD_FAILURE() << "the stack refused the socket's time-outs or its address";
    usrsctp_close(sock);
    return nullptr;
  }
  return sock;
}

TEST(SctpRuntimeTest, TimersRunOnTheFirstRegisteredLoopAndMoveOnWhenItLeaves) {
  Acquire();
  engine::NetLoop first, second;
  first.Start();
  second.Start();
  const uintptr_t first_id = AddTimerLoop(first.context());
  const uintptr_t second_id = AddTimerLoop(second.context());
  EXPECT_EQ(TimerLoops(), 2u);

  auto rec = std::make_shared<Recorder>();
  const uintptr_t addr = Register(rec);
  // Short retransmission time-outs: the INIT comes again after 40 ms, then
  // 80, 160, ...
  struct sockaddr_conn sconn {};
  struct socket* sock = BoundSocket(addr, 40, sconn);
  ASSERT_NE(sock, nullptr);
  usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&sconn), sizeof sconn);

  // The first INIT leaves from here; its retransmission from the loop that
  // runs the timers.
  EXPECT_EQ(rec->Next(), std::this_thread::get_id());
  EXPECT_EQ(rec->Next(), LoopThread(first));
  // The first loop leaves (a retransmission it was sending may still come
  // in): the next ones come from the second.
  RemoveTimerLoop(first_id);
  EXPECT_EQ(TimerLoops(), 1u);
  rec->Skip();
  rec->Next();
  EXPECT_EQ(rec->Next(), LoopThread(second));

  usrsctp_close(sock);
  usrsctp_deregister_address(reinterpret_cast<void*>(addr));
  Unregister(addr);
  RemoveTimerLoop(second_id);
  RemoveTimerLoop(second_id);  // once is enough
  EXPECT_EQ(TimerLoops(), 0u);
  first.Join();
  second.Join();
  Release();
}

// The time of every packet the stack sends it.
class Clocked final : public Endpoint {
 public:
  using Clock = std::chrono::steady_clock;
  void OnSctpOutput(uint8_t*, size_t) override { times_.TryPush(Clock::now()).IgnoreError(); }
  void OnSctpUpcall() override {}
  // The time of the next packet; the epoch if none comes.
  Clock::time_point Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto t = times_.Pop(*ctx);
    cancel();
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : Clock::time_point();
  }

 private:
  base::Queue<Clock::time_point> times_{256};
};

// The stack counts time only as far as it was last told, and a loop tells
// it only when a timer is due; a timer started after a quiet stretch is
// still due its full time after it started, not that much after the last
// tick.
TEST(SctpRuntimeTest, ATimerStartedAfterAQuietStretchRunsItsFullTime) {
  Acquire();
  engine::NetLoop loop;
  loop.Start();
  const uintptr_t loop_id = AddTimerLoop(loop.context());
  auto rec = std::make_shared<Clocked>();
  const uintptr_t addr = Register(rec);
  struct sockaddr_conn sconn {};
  struct socket* sock = BoundSocket(addr, 100, sconn);
  ASSERT_NE(sock, nullptr);
  // No timer is pending, so nothing tells the stack that time passes.
  std::this_thread::sleep_for(300ms);
  usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&sconn), sizeof sconn);

  // The INIT, and again once its 100 ms time-out has passed: not at once.
  const auto first = rec->Next();
  const auto again = rec->Next();
  EXPECT_GE(again - first, 95ms);

  usrsctp_close(sock);
  usrsctp_deregister_address(reinterpret_cast<void*>(addr));
  Unregister(addr);
  RemoveTimerLoop(loop_id);
  loop.Join();
  Release();
}

}  // namespace
}  // namespace kestry::rtc::sctp
