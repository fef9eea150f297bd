#include "internal/rtc/datagram_batch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
#include <unistd.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/rtc/ice.h"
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

// A path that refuses segmented sends (here a socket that sends without
// UDP checksums, which the kernel cannot segment): the batch finds out on
// its first segmented message, sends the rest one datagram per message from
// there on, and every datagram still arrives whole and in order, the ones
// before the refused message once.
TEST_F(SendBatchTest, ARefusedSegmentedSendFallsBackToOneDatagramPerMessage) {
  ASSERT_TRUE(SegmentationOffered(g_socket_get_fd(socket_)));
  int on = 1;
  ASSERT_EQ(setsockopt(g_socket_get_fd(socket_), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  struct Case {
    const char* name;
    std::vector<base::Bytes> sent;
  };
  const Case cases[] = {
      {"refused first", Datagrams({{1000, 5}, {300, 1}, {1000, 3}})},
      {"refused after a single one", Datagrams({{80, 1}, {1000, 4}, {1200, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    batch_ = std::make_unique<SendBatch>(
        ctx_, [this](const uint8_t* d, size_t n) { fallback_.emplace_back(d, d + n); });
    UsePath();
    ASSERT_TRUE(batch_->offload());
    for (const auto& d : c.sent) batch_->Add(d);
    batch_->Flush();
    EXPECT_FALSE(batch_->offload());
    EXPECT_EQ(batch_->datagrams_sent(), c.sent.size());
    EXPECT_EQ(Received(), c.sent);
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

// Ten datagrams sent in one batch, one of them with a record length that
// disagrees with the datagram, come to a receiver that takes coalesced
// reads in one read; split, it is the nine others, whole and in order.
TEST_F(SendBatchTest, ADamagedDatagramInACoalescedReadIsDroppedAlone) {
  ASSERT_TRUE(EnableCoalescedReads(rx_));
  UsePath();
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 10; ++i) sent.push_back(Record(23, 1187, uint8_t(i)));
  sent[3][12] += 1;
  for (const auto& d : sent) batch_->Add(d);
  batch_->Flush();
  const auto reads = Received();
  ASSERT_EQ(reads.size(), 1u) << "not read as one";
  std::vector<base::Bytes> got;
  EXPECT_FALSE(SplitRead(
      reads[0], [&](base::ByteView r) { got.emplace_back(r.begin(), r.end()); },
      [](base::ByteView) { ADD_FAILURE() << "a STUN message"; }));
  sent.erase(sent.begin() + 3);
  EXPECT_EQ(got, sent);
}

const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,
                           STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                           STUN_ATTRIBUTE_FINGERPRINT,
                           STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_USE_CANDIDATE,
                           STUN_ATTRIBUTE_ICE_CONTROLLED,
                           STUN_ATTRIBUTE_ICE_CONTROLLING,
                           STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                           0};
const IceCredentials kOurs{"Ab3dEf7h", "0123456789abcdefghijklmn"};

// The peer's side of a connectivity check: its agent keeps the transaction,
// so it can check the reply.
struct Peer {
  Peer() {
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                        STUN_AGENT_USAGE_USE_FINGERPRINT));
  }
  base::Bytes Request(const std::string& username, const std::string& pwd, bool controlling) {
    uint8_t buf[1280];
    StunMessage msg;
    size_t n = stun_usage_ice_conncheck_create(
        &agent, &msg, buf, sizeof buf, reinterpret_cast<const uint8_t*>(username.data()),
        username.size(), reinterpret_cast<const uint8_t*>(pwd.data()), pwd.size(), false,
        controlling, 1862270975, 0x0123456789abcdefULL, nullptr,
        STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
    return base::Bytes(buf, buf + n);
  }
  StunAgent agent;
};

sockaddr_storage From(socklen_t* len) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(40123);
  inet_pton(AF_INET, "192.0.2.7", &in->sin_addr);
  *len = sizeof(sockaddr_in);
  return ss;
}

// A coalesced read as the kernel hands it: a train of equal datagrams (DTLS
// records) with a shorter last one, the peer's binding request, which the
// ICE library never sees. It is split out whole, after the records, and
// answered as the library would answer it.
TEST(CoalescedReadTest, ATrailingBindingRequestIsSplitOutAndAnswered) {
  Peer peer;
  const base::Bytes request = peer.Request(kOurs.ufrag + ":Zz9yXw8v", kOurs.pwd, false);
  const base::Bytes a = Record(23, 1187, 1), b = Record(23, 1187, 2);
  const base::Bytes read = Cat({a, b, request});
  std::vector<base::Bytes> records, messages;
  EXPECT_TRUE(SplitRead(
      read, [&](base::ByteView r) { records.emplace_back(r.begin(), r.end()); },
      [&](base::ByteView m) { messages.emplace_back(m.begin(), m.end()); }));
  EXPECT_EQ(records, (std::vector<base::Bytes>{a, b}));
  ASSERT_EQ(messages, std::vector<base::Bytes>{request});

  socklen_t from_len = 0;
  const sockaddr_storage from = From(&from_len);
  auto reply = AnswerBindingRequest(messages[0], kOurs, from, from_len, /*controlling=*/true);
  ASSERT_TRUE(reply.has_value());
  StunMessage resp;
  ASSERT_EQ(stun_agent_validate(&peer.agent, &resp, reply->data(), reply->size(), nullptr, nullptr),
            STUN_VALIDATION_SUCCESS);
  sockaddr_storage mapped{};
  socklen_t mapped_len = sizeof mapped;
  ASSERT_EQ(stun_usage_ice_conncheck_process(&resp, &mapped, &mapped_len,
                                             STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_SUCCESS);
  EXPECT_EQ(mapped_len, from_len);
  EXPECT_EQ(std::memcmp(&mapped, &from, from_len), 0);
}

TEST(CoalescedReadTest, SplitsRecordsAndStunMessagesInAnyOrder) {
  Peer peer;
  const base::Bytes stun = peer.Request(kOurs.ufrag + ":Zz9yXw8v", kOurs.pwd, false);
  const base::Bytes rec = Record(23, 40, 3);
  struct Case {
    const char* name;
    base::Bytes read;
    std::string kinds;  // 'r' a record, 's' a STUN message, in order
    bool whole;
  } cases[] = {
      {"records only", Cat({rec, rec}), "rr", true},
      {"a record behind a STUN message", Cat({stun, rec}), "sr", true},
      {"a STUN message cut short", Cat({rec, base::Bytes(stun.begin(), stun.end() - 4)}), "r",
       false},
      {"foreign bytes", Cat({rec, base::Bytes(24, 0xff)}), "r", false},
  };
  for (const auto& tc : cases) {
    std::string kinds;
    size_t offset = 0;
    auto take = [&](char kind) {
      return [&, kind](base::ByteView part) {
        EXPECT_EQ(part.data(), tc.read.data() + offset) << tc.name;
        offset += part.size();
        kinds += kind;
      };
    };
    EXPECT_EQ(SplitRead(tc.read, take('r'), take('s')), tc.whole) << tc.name;
    EXPECT_EQ(kinds, tc.kinds) << tc.name;
  }
}

// A coalesced read is datagrams of one size, the last one possibly
// shorter; one that is not whole records (a length that disagrees with it,
// a content type no record has) is dropped, and only it, wherever it is
// in the read and however many records each datagram holds.
TEST(CoalescedReadTest, EachDatagramOfAReadStandsAlone) {
  Peer peer;
  const base::Bytes stun = peer.Request(kOurs.ufrag + ":Zz9yXw8v", kOurs.pwd, false);
  // Ten datagrams of one record each, the last one shorter.
  auto records = [] {
    std::vector<base::Bytes> d;
    for (int i = 0; i < 9; ++i) d.push_back(Record(23, 1187, uint8_t(i)));
    d.push_back(Record(23, 300, 9));
    return d;
  };
  // Eight datagrams of two records each.
  auto pairs = [] {
    std::vector<base::Bytes> d;
    for (int i = 0; i < 8; ++i) d.push_back(Cat({Record(22, 100, uint8_t(i)), Record(22, 874, 0)}));
    return d;
  };
  auto with_stun = [&] {
    std::vector<base::Bytes> d;
    for (int i = 0; i < 5; ++i) d.push_back(Record(23, 1187, uint8_t(i)));
    d.push_back(stun);
    return d;
  };
  auto longer = [](base::Bytes& d) { d[12] += 1; };
  auto shorter = [](base::Bytes& d) { d[12] -= 1; };
  auto much_longer = [](base::Bytes& d) { d[11] = 0x30; };
  auto not_a_record = [](base::Bytes& d) { d[0] = 0x80; };
  auto second_longer = [](base::Bytes& d) { d[113 + 12] += 1; };
  struct Case {
    const char* name;
    std::vector<base::Bytes> datagrams;
    size_t damaged;
    std::function<void(base::Bytes&)> damage;
    size_t units = 1;  // records or messages in each datagram
  } cases[] = {
      {"the first one longer", records(), 0, longer},
      {"the first one shorter", records(), 0, shorter},
      {"the first one beyond the read", records(), 0, much_longer},
      {"one in the middle longer", records(), 4, longer},
      {"one in the middle shorter", records(), 4, shorter},
      {"one in the middle beyond the read", records(), 4, much_longer},
      {"one in the middle not a record", records(), 4, not_a_record},
      {"the one before the last longer", records(), 8, longer},
      {"the shorter last one longer", records(), 9, longer},
      {"the shorter last one shorter", records(), 9, shorter},
      {"two records each, the first longer", pairs(), 0, longer, 2},
      {"two records each, one's second longer", pairs(), 5, second_longer, 2},
      {"two records each, the last not a record", pairs(), 7, not_a_record, 2},
      {"a STUN message last, a record before it longer", with_stun(), 2, longer},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<base::Bytes> sent = tc.datagrams;
    tc.damage(sent[tc.damaged]);
    base::Bytes read;
    for (const auto& d : sent) read.insert(read.end(), d.begin(), d.end());
    // The records and messages handed on are those of the others, in order.
    base::Bytes expected;
    size_t units = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (i == tc.damaged) continue;
      expected.insert(expected.end(), sent[i].begin(), sent[i].end());
      units += tc.units;
    }
    base::Bytes got;
    size_t parts = 0;
    auto take = [&](base::ByteView part) {
      EXPECT_EQ(part.data(), read.data() + got.size() +
                                 (parts / tc.units >= tc.damaged ? sent[tc.damaged].size() : 0));
      got.insert(got.end(), part.begin(), part.end());
      ++parts;
    };
    EXPECT_FALSE(SplitRead(read, take, take));
    EXPECT_EQ(parts, units);
    EXPECT_EQ(got, expected);
  }
}

// What the ICE library would not answer either gets no reply here.
TEST(CoalescedReadTest, OnlyAValidRequestForOurCredentialsIsAnswered) {
  Peer peer;
  socklen_t from_len = 0;
  const sockaddr_storage from = From(&from_len);
  base::Bytes indication(20, 0);
  indication[1] = 0x11;  // a binding indication, no attributes
  indication[4] = 0x21;
  indication[5] = 0x12;
  indication[6] = 0xa4;
  indication[7] = 0x42;
  struct Case {
    const char* name;
    base::Bytes message;
    bool controlling;
  } cases[] = {
      {"another fragment", peer.Request("Qq1wEe2r:Zz9yXw8v", kOurs.pwd, false), true},
      {"a wrong password",
       peer.Request(kOurs.ufrag + ":Zz9yXw8v", "not-our-password-at-all!", false), true},
      {"both sides controlling", peer.Request(kOurs.ufrag + ":Zz9yXw8v", kOurs.pwd, true), true},
      {"an indication", indication, true},
  };
  for (const auto& tc : cases) {
    EXPECT_FALSE(AnswerBindingRequest(tc.message, kOurs, from, from_len, tc.controlling))
        << tc.name;
  }
}

}  // namespace
}  // namespace kestry::rtc::ice

namespace kestry::rtc::ice {
namespace {

int BoundUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

sockaddr_storage AddressOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  return ss;
}

// Forty datagrams of one sender and one of another, then nothing: read in
// batches of sixteen, each whole, in order, with its sender, and a batch
// that is not full says the socket is empty.
TEST(ReadBatchTest, ReadsWholeDatagramsInOrderABatchACallWithTheirSenders) {
  int rx = BoundUdp(), a = BoundUdp(), b = BoundUdp();
  const sockaddr_storage to = AddressOf(rx);
  std::vector<base::Bytes> sent;
  for (int i = 0; i < 41; ++i) {
    base::Bytes d(size_t(1 + (i * 397) % 1500), uint8_t(i));
    ASSERT_EQ(sendto(i == 20 ? b : a, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(sockaddr_in)),
              ssize_t(d.size()));
    sent.push_back(std::move(d));
  }
  ReadBatch reads;
  std::vector<base::Bytes> got;
  std::vector<bool> from_a;
  size_t n;
  do {
    n = reads.Read(rx);
    for (size_t i = 0; i < n; ++i) {
      auto d = reads.datagram(i);
      got.emplace_back(d.begin(), d.end());
      from_a.push_back(reads.From(i, AddressOf(a)));
      EXPECT_EQ(reads.From(i, AddressOf(b)), !from_a.back());
    }
  } while (n == reads.slots());
  EXPECT_EQ(got, sent);
  ASSERT_EQ(from_a.size(), 41u);
  for (size_t i = 0; i < 41; ++i) EXPECT_EQ(from_a[i], i != 20) << i;
  EXPECT_EQ(reads.calls(), 3u);  // 16 + 16 + 9
  EXPECT_EQ(reads.Read(rx), 0u);
  close(a);
  close(b);
  close(rx);
}

TEST(ReadBatchTest, OnlyABindingRequestCountsAsOne) {
  struct Case {
    std::vector<uint8_t> head;
    bool request;
  } cases[] = {
      {{0x00, 0x01}, true},   // binding request
      {{0x01, 0x01}, false},  // success response
      {{0x01, 0x11}, false},  // error response
      {{0x00, 0x11}, false},  // indication
      {{0x00, 0x03}, false},  // another method
      {{0x00}, false},
  };
  for (const auto& c : cases) {
    const base::Bytes m = c.head;
    EXPECT_EQ(IsBindingRequest(m), c.request) << int(c.head[0]);
  }
}

}  // namespace
}  // namespace kestry::rtc::ice
