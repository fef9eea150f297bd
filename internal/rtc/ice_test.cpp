/*
 * Checks how a coalesced UDP read is split into DTLS records and STUN messages, and how a binding
 * request found in it is answered. A simulated peer builds requests with its own STUN agent,
 * SplitRead cuts the read into views, and AnswerBindingRequest turns a request into a reply. That
 * reply goes back to the same peer's agent, which can match it only because it made the request.
 */
#include "internal/rtc/ice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/ice.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/rtc/datagram_batch.h"

namespace kestry::rtc::ice {
namespace {

// Zero-terminated list of the attributes the peer's agent understands. It includes
// XOR-MAPPED-ADDRESS because this agent validates replies, and an unknown mandatory attribute
// would make validation fail.
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,
                           STUN_ATTRIBUTE_MESSAGE_INTEGRITY,
                           STUN_ATTRIBUTE_FINGERPRINT,
                           STUN_ATTRIBUTE_PRIORITY,
                           STUN_ATTRIBUTE_USE_CANDIDATE,
                           STUN_ATTRIBUTE_ICE_CONTROLLED,
                           STUN_ATTRIBUTE_ICE_CONTROLLING,
                           STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                           0};
// Same lengths as RandomIceCredentials produces: 8 characters for the fragment and 24 for the
// password.
const IceCredentials kOurs{"Ab3dEf7h", "0123456789abcdefghijklmn"};

// Builds a DTLS 1.2 application data record: a 13-byte header, then `body` bytes. The length is
// big-endian in bytes 11 and 12, so a body of 1187 gives 0x04 and 0xa3 and a record of 1200 bytes.
// The header bytes not set here keep `fill`.
base::Bytes Record(size_t body, uint8_t fill) {
  base::Bytes r(13 + body, fill);
  r[0] = 23;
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

// The peer's side of a connectivity check: its agent keeps the transaction,
// so it can check the reply.
struct Peer {
  Peer() {
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS |
                                        STUN_AGENT_USAGE_USE_FINGERPRINT));
  }
  // `username` is "ours:theirs" as seen by the receiver, and `pwd` is the receiver's password,
  // which keys the message integrity. `controlling` is the role the peer claims.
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

// `len` gets the size of the IPv4 address rather than of the whole storage, and the rest stays
// zero, so results can be compared bytewise over that length.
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
  const base::Bytes a = Record(1187, 1), b = Record(1187, 2);
  const base::Bytes read = Cat({a, b, request});
  std::vector<base::Bytes> records, messages;
  // The callbacks receive views into `read`, so each part is copied for the comparisons below.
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
  // No credential callback is needed: the agent finds the key it remembered for this transaction
  // when it built the request.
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
  const base::Bytes rec = Record(40, 3);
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
    // Makes a callback that checks that each part starts where the previous one ended, inside the
    // original buffer. With two 53-byte records the second must start at offset 53. `kind` is
    // captured by value because it is gone once `take` returns.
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

// What the ICE library would not answer either gets no reply here.
TEST(CoalescedReadTest, OnlyAValidRequestForOurCredentialsIsAnswered) {
  Peer peer;
  socklen_t from_len = 0;
  const sockaddr_storage from = From(&from_len);
  base::Bytes indication(20, 0);
  indication[1] = 0x11;  // a binding indication, no attributes
  // Bytes 4 to 7 are the STUN magic cookie, 0x2112a442; the zero length field matches a message
  // that is only the 20-byte header.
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
  // The first three requests each differ in one respect from one that would be answered: the
  // fragment, the password (still 24 characters), or the role, where the peer claims controlling
  // while our side is controlling too.
  for (const auto& tc : cases) {
    EXPECT_FALSE(AnswerBindingRequest(tc.message, kOurs, from, from_len, tc.controlling))
        << tc.name;
  }
}

}  // namespace
}  // namespace kestry::rtc::ice
