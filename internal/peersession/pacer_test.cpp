/*
 * Checks the pacers' timing rules, mostly with a hand-moved clock so that no real interval has to
 * pass. Tests that need a real wait either run it on a second thread and release it by moving the
 * clock or closing the pacer, or bound it with a short caller deadline. Long intervals of 60
 * seconds make sure that the event under test, and not the timer, ends the wait.
 */
#include "internal/peersession/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/peersession/session.h"

namespace kestry::peersession {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand; counts its readings.
struct FakeClock {
  std::atomic<int64_t> ms{1000000};
  // Lets a test see from outside that a waiting pacer has gone round its loop.
  std::atomic<int> reads{0};
  PacerClock fn() {
    return [this] {
      ++reads;
      return PacerTime(std::chrono::milliseconds(ms.load()));
    };
  }
};

const base::Error kCallbackErr = base::Error::New("CALLBACK_FAILED");

TEST(ReceivePacer, FirstFrameGoesAtOnceAndErrorsPassThrough) {
  FakeClock clock;
  ReceivePacer p(nullptr, clock.fn(), 1000ms);
  int calls = 0;
  EXPECT_FALSE(p.Receive(nullptr, [&] {
    ++calls;
    return base::Error();
  }));
  // The callback's own error comes back unchanged and does not advance the
  // pacing; the clock is moved past the interval first.
  clock.ms += 1000;
  // With the clock already past the interval, this call reaches its callback without waiting. As
  // the failure sets no new target, the next call runs at the same clock reading.
  EXPECT_TRUE(base::Is(p.Receive(nullptr, [&] { return kCallbackErr; }), kCallbackErr));
  EXPECT_FALSE(p.Receive(nullptr, [&] {
    ++calls;
    return base::Error();
  }));
  EXPECT_EQ(calls, 2);
}

// An early frame is held, not refused; wake-ups before the pacer's clock
// reaches the target are not errors.
TEST(ReceivePacer, EarlyFrameWaitsUntilTheClockHasPassed) {
  FakeClock clock;
  ReceivePacer p(nullptr, clock.fn(), 20ms);
  ASSERT_FALSE(p.Receive(nullptr, [] { return base::Error(); }));
  const int64_t ready = clock.ms.load() + 20;
  std::atomic<int64_t> seen{0};
  auto second = std::async(std::launch::async, [&] {
    return p.Receive(nullptr, [&] {
      seen = clock.ms.load();
      return base::Error();
    });
  });
  // Let it wake several times with the clock standing still.
  const int before = clock.reads.load();
  while (clock.reads.load() < before + 4) std::this_thread::yield();
  // A waiting round reads the clock once before and once after its wait, so four more readings
  // mean that at least one wait ended early without running the callback.
  EXPECT_EQ(seen.load(), 0);
  clock.ms = ready;
  EXPECT_FALSE(second.get());
  EXPECT_GE(seen.load(), ready);
}

TEST(ReceivePacer, BackwardClockAndDeadStreamAreRefused) {
  FakeClock clock;
  ReceivePacer p(nullptr, clock.fn(), 0ms);
  ASSERT_FALSE(p.Receive(nullptr, [] { return base::Error(); }));
  // The interval is 0, so nothing is left to wait for and the refusal can only come from the
  // reading going from 1000000 to 999999.
  clock.ms -= 1;
  EXPECT_TRUE(base::Is(p.Receive(nullptr, [] { return base::Error(); }), ErrState));
  ReceivePacer q(nullptr, nullptr, 0ms);
  EXPECT_TRUE(
      base::Is(q.Receive([](PacerTime) { return false; }, [] { return base::Error(); }), ErrState));
  EXPECT_TRUE(base::Is(q.Receive(nullptr, nullptr), ErrState));
}

TEST(ReceivePacer, CloseWakesAWaitingReceive) {
  ReceivePacer p(nullptr, nullptr, 60000ms);
  ASSERT_FALSE(p.Receive(nullptr, [] { return base::Error(); }));
  auto waiting = std::async(std::launch::async,
                            [&] { return p.Receive(nullptr, [] { return base::Error(); }); });
  // Close may come before or during the second call's wait; both orders must give ErrState.
  p.Close();
  EXPECT_TRUE(base::Is(waiting.get(), ErrState));
  EXPECT_TRUE(base::Is(p.Receive(nullptr, [] { return base::Error(); }), ErrState));
}

TEST(ProducerPacer, CallerDeadlineIsReturnedNotErrState) {
  ProducerPacer p(nullptr, nullptr, 60000ms);
  auto bg = base::Background();
  ASSERT_FALSE(p.Send(*bg, nullptr, [] { return base::Error(); }));
  EXPECT_FALSE(p.ReadyNow());
  // The pacer's target is about 60 seconds away, so the 10 ms deadline ends the wait first.
  auto [ctx, cancel] = base::WithTimeout(bg, 10ms);
  base::Error err = p.Wait(*ctx, nullptr);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  cancel();
  p.Close();
  // The background context never ends, so this error comes from the pacer's own closed context.
  EXPECT_TRUE(base::Is(p.Wait(*bg, nullptr), ErrState));
  EXPECT_TRUE(base::Is(p.Complete(), ErrState));
}

TEST(ProducerPacer, FailedSendDoesNotDelayTheNext) {
  FakeClock clock;
  ProducerPacer p(nullptr, clock.fn(), 1000ms);
  auto bg = base::Background();
  EXPECT_TRUE(base::Is(p.Send(*bg, nullptr, [] { return kCallbackErr; }), kCallbackErr));
  EXPECT_TRUE(p.ReadyNow());
  int sent = 0;
  EXPECT_FALSE(p.Send(*bg, nullptr, [&] {
    ++sent;
    return base::Error();
  }));
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(p.ReadyNow());
  clock.ms += 1000;
  EXPECT_TRUE(p.ReadyNow());
  // The clock stands exactly at the target, where pacing would allow the send, so the refusal is
  // due to `live` alone.
  EXPECT_TRUE(base::Is(p.Send(
                           *bg, [](PacerTime) { return false; }, [] { return base::Error(); }),
                       ErrState));
}

}  // namespace
}  // namespace kestry::peersession
