#include "internal/rtc/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>
#include <usrsctp.h>

#include <random>
#include <vector>

#include "internal/rtc/sctp_runtime.h"

namespace kestry::rtc::ice {
namespace {

base::Bytes Record(uint8_t type, size_t body, uint8_t fill) {
  base::Bytes r(13 + body, fill);
  r[0] = type;
  r[1] = 0xfe;
  r[2] = 0xfd;
  r[11] = uint8_t(body >> 8);
  r[12] = uint8_t(body);
  return r;
}

base::Bytes Cat(std::initializer_list<base::Bytes> parts) {
  base::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ForEachRecordTest, SplitsReadsIntoRecordsAndStopsAtForeignBytes) {
  const base::Bytes a = Record(23, 1200, 1), b = Record(23, 40, 2), c = Record(22, 0, 3);
  const base::Bytes stun = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    base::Bytes read;
    std::vector<size_t> sizes;  // of the records handed on
    bool whole;
  } cases[] = {
      {"empty", {}, {}, true},
      {"one record", a, {a.size()}, true},
      {"three back to back", Cat({a, b, c}), {a.size(), b.size(), c.size()}, true},
      {"a STUN tail is not a record", Cat({a, stun}), {a.size()}, false},
      {"foreign bytes first", Cat({stun, a}), {}, false},
      {"header cut short", Cat({a, base::Bytes(a.begin(), a.begin() + 12)}), {a.size()}, false},
      {"length beyond the read", base::Bytes(a.begin(), a.end() - 1), {}, false},
      {"content type above 63", Record(64, 5, 0), {}, false},
  };
  for (const auto& tc : cases) {
    std::vector<size_t> got;
    size_t offset = 0;
    bool whole = ForEachRecord(tc.read, [&](base::ByteView r) {
      EXPECT_EQ(r.data(), tc.read.data() + offset) << tc.name;
      offset += r.size();
      got.push_back(r.size());
    });
    EXPECT_EQ(whole, tc.whole) << tc.name;
    EXPECT_EQ(got, tc.sizes) << tc.name;
  }
}

TEST(Crc32cTest, MatchesUsrsctpAtEveryLength) {
  std::mt19937 rng(7);
  base::Bytes data(2100);
  for (auto& x : data) x = uint8_t(rng());
  for (size_t n : {0, 1, 7, 8, 9, 12, 15, 16, 100, 1200, 1237, 2099}) {
    EXPECT_EQ(sctp::Crc32c(data.data(), n), usrsctp_crc32c(data.data(), n)) << n;
  }
}

// Two UDP sockets on loopback: the batch writes from one, the test reads
// the other.
class SendBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = g_main_context_new();
    rx_ = Bound();
    int tx = Bound();
    socket_ = g_socket_new_from_fd(tx, nullptr);
    ASSERT_NE(socket_, nullptr);
    socklen_t len = sizeof to_;
    ASSERT_EQ(getsockname(rx_, reinterpret_cast<sockaddr*>(&to_), &len), 0);
    batch_ = std::make_unique<SendBatch>(
        ctx_, [this](const uint8_t* d, size_t n) { fallback_.emplace_back(d, d + n); });
  }
  void TearDown() override {
    batch_.reset();
    g_object_unref(socket_);
    close(rx_);
    g_main_context_unref(ctx_);
  }
  static int Bound() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  void UsePath() { batch_->SetPath(socket_, reinterpret_cast<sockaddr*>(&to_), sizeof to_); }
  // Every datagram waiting at the receiver, one per read.
  std::vector<base::Bytes> Received() {
    std::vector<base::Bytes> out;
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(rx_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, buf + n);
    }
    return out;
  }
  static std::vector<base::Bytes> Datagrams(std::initializer_list<std::pair<size_t, int>> runs) {
    std::vector<base::Bytes> out;
    uint8_t seed = 0;
    for (auto [size, count] : runs) {
      for (int i = 0; i < count; ++i) out.push_back(base::Bytes(size, seed++));
    }
    return out;
  }

  GMainContext* ctx_ = nullptr;
  GSocket* socket_ = nullptr;
  int rx_ = -1;
  sockaddr_in to_{};
  std::vector<base::Bytes> fallback_;
  std::unique_ptr<SendBatch> batch_;
};

// Runs of equal sizes, sizes that shrink and grow, a single small one: the
// receiver gets each datagram whole and in order, with or without offload,
// from one send call per batch.
TEST_F(SendBatchTest, DatagramsLeaveWholeAndInOrderInOneCall) {
  const auto sent =
      Datagrams({{1237, 20}, {1100, 1}, {1237, 3}, {80, 2}, {1237, 1}, {1500, 2}, {60, 1}});
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "one message per datagram");
    if (!offload) batch_->DisableOffloadForTesting();
    UsePath();
    const size_t calls = batch_->send_calls();
    for (const auto& d : sent) batch_->Add(d);
    EXPECT_TRUE(Received().empty()) << "sent before the flush";
    batch_->Flush();
    EXPECT_EQ(batch_->send_calls(), calls + 1);
    EXPECT_EQ(Received(), sent);
    EXPECT_TRUE(fallback_.empty());
  }
}

// The flush runs when the loop is about to wait, so one iteration's
// datagrams leave together without anyone calling Flush; a full batch does
// not wait for that.
TEST_F(SendBatchTest, TheLoopFlushesBeforeItWaitsAndAFullBatchGoesAtOnce) {
  UsePath();
  const auto few = Datagrams({{500, 3}});
  for (const auto& d : few) batch_->Add(d);
  g_main_context_iteration(ctx_, FALSE);
  EXPECT_EQ(Received(), few);

  const auto full = Datagrams({{300, int(kBatchDatagrams)}});
  for (const auto& d : full) batch_->Add(d);
  EXPECT_EQ(Received(), full);
}

// Without a selected socket (none yet, a relayed pair, or a socket the ICE
// library closed) every datagram goes the ordinary way at once.
TEST_F(SendBatchTest, WithoutASocketDatagramsTakeTheFallback) {
  const auto sent = Datagrams({{700, 2}});
  for (const auto& d : sent) batch_->Add(d);
  EXPECT_EQ(fallback_, sent);
  fallback_.clear();

  UsePath();
  batch_->Add(sent[0]);
  g_socket_close(socket_, nullptr);
  batch_->Add(sent[1]);
  batch_->Flush();
  EXPECT_EQ(fallback_, sent);
}

// A receiver that takes coalesced reads gets a segmented batch in fewer
// reads; split by record, it is the datagrams that were sent.
TEST_F(SendBatchTest, CoalescedReadsSplitBackIntoTheRecordsSent) {
  ASSERT_TRUE(EnableCoalescedReads(rx_));
  UsePath();
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 30; ++i) sent.push_back(Record(23, 1224, uint8_t(i)));
  sent.push_back(Record(23, 30, 0x77));
  for (const auto& d : sent) batch_->Add(d);
  batch_->Flush();
  std::vector<base::Bytes> got;
  for (const auto& read : Received()) {
    EXPECT_TRUE(
        ForEachRecord(read, [&](base::ByteView r) { got.emplace_back(r.begin(), r.end()); }));
  }
  EXPECT_EQ(got, sent);
}

}  // namespace
}  // namespace kestry::rtc::ice
