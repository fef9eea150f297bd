#include "internal/rtc/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = Pacer::Clock;

constexpr size_t kPacket = 1200;

struct Sink {
  size_t packets = 0;
  size_t bytes = 0;
  Pacer::Out out() {
    return [this](base::ByteView p) {
      ++packets;
      bytes += p.size();
    };
  }
};

// The schedule over a second of 1 ms ticks, from a long-idle start with a
// full queue: what leaves at once is the idle cap, not the idle time, and
// after that the rate holds to within a burst.
TEST(PacerTest, HoldsTheRateAndCapsWhatIdleTimeSaves) {
  struct Case {
    uint64_t rate;
    size_t start_burst;  // packets out at the first push
    size_t after_1s;     // packets out by one second later
  };
  const Case cases[] = {
      // 1.2 MB/s: 2 ms of rate is 2400 bytes, below the 4-packet floor.
      {1'200'000, 4, 1004},
      // 12 MB/s: 2 ms of rate is 20 packets.
      {12'000'000, 20, 10020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Pacer pacer(Pacer::Options{size_t(1) << 30, 2000us, 4 * kPacket});
    Sink sink;
    const base::Bytes packet(kPacket, 0x5a);
    auto t0 = Clock::time_point{} + 100s;
    pacer.SetRate(c.rate, t0 - 50s);
    for (int i = 0; i < 20000; ++i) (void)pacer.Push(packet, t0, sink.out());
    EXPECT_EQ(sink.packets, c.start_burst);
    for (int ms = 1; ms <= 1000; ++ms) {
      auto wait = pacer.Release(t0 + std::chrono::milliseconds(ms), sink.out());
      ASSERT_TRUE(wait.has_value());
      EXPECT_LE(*wait, 1ms);
    }
    EXPECT_NEAR(double(sink.packets), double(c.after_1s), 2.0);
    EXPECT_EQ(sink.packets + pacer.queued_packets(), 20000u);
  }
}

// Ticks that come late (a network thread that is busy, or starved of a
// processor) still send what was due at the rate by then, so the rate
// holds; only credit saved while nothing waited is capped. Before, each
// late tick sent one idle cap, and a thread that woke every 20 ms sent a
// sixth of the rate at 1.2 MB/s.
TEST(PacerTest, LateTicksKeepTheRate) {
  struct Case {
    uint64_t rate;
    std::chrono::milliseconds tick;
  };
  for (Case c : {Case{1'200'000, 20ms}, Case{1'200'000, 7ms}, Case{12'000'000, 50ms}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " B/s, a tick every " << c.tick.count() << " ms");
    Pacer pacer(Pacer::Options{size_t(1) << 30, 2000us, 4 * kPacket});
    Sink sink;
    const base::Bytes packet(kPacket, 0x5a);
    auto t0 = Clock::time_point{} + 100s;
    pacer.SetRate(c.rate, t0 - 50s);
    const size_t total = 2 * c.rate / kPacket;  // two seconds' worth
    for (size_t i = 0; i < total; ++i) (void)pacer.Push(packet, t0, sink.out());
    const size_t first = sink.packets;
    for (auto t = c.tick; t <= 1000ms; t += c.tick) (void)pacer.Release(t0 + t, sink.out());
    const auto elapsed = std::chrono::duration<double>(1000ms / c.tick * c.tick).count();
    EXPECT_NEAR(double(sink.packets - first), double(c.rate) * elapsed / kPacket, 2.0);
    // Once the queue is empty, what was left over is capped again.
    (void)pacer.Release(t0 + 10s, sink.out());
    EXPECT_EQ(pacer.queued_packets(), 0u);
    pacer.SetRate(c.rate, t0 + 20s);
    Sink after;
    for (int i = 0; i < 1000; ++i) (void)pacer.Push(packet, t0 + 20s, after.out());
    EXPECT_LE(after.bytes, std::max<size_t>(4 * kPacket, c.rate * 2 / 1000) + kPacket);
  }
}

// Without a rate nothing waits; at the byte bound the oldest packets leave
// early instead of being dropped, so every packet pushed leaves or stays.
TEST(PacerTest, NoRateSendsAtOnceAndTheBoundReleasesInsteadOfDropping) {
  const base::Bytes packet(kPacket, 1);
  auto t0 = Clock::time_point{} + 10s;
  {
    Pacer pacer(Pacer::Options{});
    Sink sink;
    EXPECT_TRUE(pacer.idle());
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(pacer.Push(packet, t0, sink.out()).has_value());
    EXPECT_EQ(sink.packets, 100u);
  }
  {
    constexpr size_t kBound = 10 * kPacket;
    Pacer pacer(Pacer::Options{kBound, 2000us, 4 * kPacket});
    Sink sink;
    pacer.SetRate(1000, t0);  // a packet a second and more: never in time
    for (int i = 0; i < 50; ++i) {
      (void)pacer.Push(packet, t0, sink.out());
      EXPECT_LE(pacer.queued_bytes(), kBound);
    }
    EXPECT_EQ(sink.packets + pacer.queued_packets(), 50u);
    EXPECT_EQ(pacer.queued_packets(), 10u);
    // Dropping the rate lets the rest go.
    pacer.SetRate(0, t0);
    EXPECT_FALSE(pacer.Release(t0, sink.out()).has_value());
    EXPECT_EQ(sink.packets, 50u);
  }
}

// Buffers of packets that left carry later ones: each packet still leaves
// with its own bytes and size, whether it is longer or shorter than the
// one whose buffer it reuses, and only a bounded number are kept.
TEST(PacerTest, ReusedBuffersCarryEachPacketAsItCame) {
  auto t0 = Clock::time_point{} + 10s;
  Pacer pacer(Pacer::Options{});
  std::vector<base::Bytes> got;
  Pacer::Out out = [&got](base::ByteView p) { got.emplace_back(p.begin(), p.end()); };
  pacer.SetRate(1000 * 1000, t0);  // 1000 bytes a millisecond
  std::vector<base::Bytes> sent;
  auto t = t0;
  for (int i = 0; i < 300; ++i) {
    // Sizes that rise and fall, each packet filled with its own number.
    base::Bytes p(size_t(40 + (i * 37) % 1400), uint8_t(i));
    sent.push_back(p);
    auto wait = pacer.Push(p, t, out);
    if (wait) t += *wait;
    (void)pacer.Release(t, out);
    EXPECT_LE(pacer.spare_buffers(), 64u);
  }
  while (auto wait = pacer.Release(t, out)) t += *wait;
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "packet " << i;
  EXPECT_GT(pacer.spare_buffers(), 0u);
  pacer.Clear();
  EXPECT_EQ(pacer.spare_buffers(), 0u);
}

TEST(PacerTest, CarriesSctpDataFindsDataChunks) {
  auto packet = [](std::vector<std::vector<uint8_t>> chunks) {
    base::Bytes p(12, 0);
    for (auto& c : chunks) p.insert(p.end(), c.begin(), c.end());
    return p;
  };
  const std::vector<uint8_t> data = {0, 3, 0, 20, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 53};
  const std::vector<uint8_t> idata = {64, 3, 0, 4};
  const std::vector<uint8_t> sack = {3, 0, 0, 16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> heartbeat = {4, 0, 0, 8, 0, 1, 0, 4};
  const std::vector<uint8_t> odd_length = {3, 0, 0, 5, 9, 0, 0, 0};  // padded to 8
  const std::vector<uint8_t> zero_length = {3, 0, 0, 0};
  struct Case {
    const char* name;
    base::Bytes packet;
    bool data;
  };
  const Case cases[] = {
      {"data", packet({data}), true},
      {"i-data", packet({idata}), true},
      {"sack", packet({sack}), false},
      {"sack then data", packet({sack, data}), true},
      {"padded chunk then data", packet({odd_length, data}), true},
      {"heartbeat", packet({heartbeat}), false},
      {"zero chunk length", packet({zero_length, data}), false},
      {"header only", packet({}), false},
      {"short", base::Bytes(8, 0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(CarriesSctpData(c.packet), c.data) << c.name;
}

}  // namespace
}  // namespace kestry::rtc
