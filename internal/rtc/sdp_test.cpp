/*
 * Tests the session description writer and parser, the fingerprint and candidate parsers, and the
 * helpers that turn environment values and URL lists into settings. Most description tests start
 * from one sample, either written out whole or lending its fingerprint to hand-made text. Expected
 * values are mostly chosen to differ from the defaults, so that a value which was never read shows
 * up.
 */
#include "internal/rtc/sdp.h"

#include <gtest/gtest.h>

#include "internal/rtc/rtc.h"

namespace kestry::rtc::sdp {
namespace {

// A full description with a candidate and the end marker set. Tests that build their own text
// borrow only its fingerprint.
Description Sample() {
  Description d;
  d.ice_ufrag = "abcd1234";
  d.ice_pwd = "0123456789abcdefghijklmn";
  // Gives 32 different bytes, 0, 7, 14 up to 217, so a swapped or lost byte is noticed. As text
  // they begin 00:07:0E.
  for (size_t i = 0; i < d.fingerprint.size(); ++i) d.fingerprint[i] = uint8_t(i * 7);
  d.setup = Setup::kActpass;
  d.max_message_size = 262144;
  d.candidates = {"candidate:1 1 UDP 2015363327 127.0.0.1 52314 typ host"};
  d.end_of_candidates = true;
  return d;
}

// Session id and version are not compared, because Parse does not return them.
TEST(SdpTest, WriteThenParseGivesTheSameDescription) {
  Description d = Sample();
  std::string text = Write(d, 42, 2);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=fingerprint:sha-256 00:07:0E:"), std::string::npos);
  auto p = Parse(text);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->ice_ufrag, d.ice_ufrag);
  EXPECT_EQ(p->ice_pwd, d.ice_pwd);
  EXPECT_EQ(p->fingerprint, d.fingerprint);
  EXPECT_EQ(p->setup, Setup::kActpass);
  EXPECT_EQ(p->mid, "0");
  EXPECT_EQ(p->sctp_port, 5000);
  EXPECT_EQ(p->max_message_size, 262144u);
  EXPECT_EQ(p->candidates, d.candidates);
  EXPECT_TRUE(p->end_of_candidates);
  EXPECT_TRUE(p->ice_trickle);
}

// What a browser answers: session-level extras, LF-only line ends in places,
// no candidates, attributes we do not use.
TEST(SdpTest, ParsesABrowserStyleAnswer) {
  // The fingerprint stands before the m= line here, so Parse must fall back to the session's
  // value, while ufrag, password and setup come from the section.
  std::string fp = FingerprintText(Sample().fingerprint);
  std::string text =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\n"
      "a=fingerprint:sha-256 " +
      fp +
      "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Xy9z\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpw\r\na=ice-options:trickle\r\n"
      "a=setup:active\r\na=mid:data\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  auto p = Parse(text);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->setup, Setup::kActive);
  EXPECT_EQ(p->mid, "data");
  EXPECT_EQ(p->ice_ufrag, "Xy9z");
  EXPECT_TRUE(p->candidates.empty());
  EXPECT_FALSE(p->end_of_candidates);
  EXPECT_EQ(p->fingerprint, Sample().fingerprint);
}

// The audio section carries a ufrag and a mid of its own that must not leak into the result. The
// upper-case "SHA-256" checks that the hash name is matched in either case.
TEST(SdpTest, SkipsOtherMediaAndReadsTheOldSctpmapForm) {
  std::string fp = FingerprintText(Sample().fingerprint);
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\na=ice-ufrag:wrong\r\n"
      "m=application 9 DTLS/SCTP 5001\r\na=ice-ufrag:uf12\r\na=ice-pwd:pw34pw34pw34pw34pw34pw\r\n"
      "a=fingerprint:SHA-256 " +
      fp +
      "\r\na=sctpmap:5001 webrtc-datachannel 1024\r\na=mid:1\r\n"
      "a=candidate:2 1 tcp 1518280447 10.0.0.1 9 typ host tcptype active\r\n";
  auto p = Parse(text);
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->ice_ufrag, "uf12");
  // The audio section is skipped but still counted, so the application section has index 1.
  EXPECT_EQ(p->mline_index, 1);
  // 5001 can come only from the sctpmap line, since the default is 5000.
  EXPECT_EQ(p->sctp_port, 5001);
  EXPECT_EQ(p->max_message_size, 65536u);  // absent attribute
  ASSERT_EQ(p->candidates.size(), 1u);
}

// The cases after the first two are built from valid pieces with one thing missing or wrong, so
// each should reach the check it is meant for. A sha-1 fingerprint counts as missing, while a
// sha-256 one of the wrong length is invalid.
TEST(SdpTest, RefusesUnusableDescriptions) {
  std::string fp = "a=fingerprint:sha-256 " + FingerprintText(Sample().fingerprint) + "\r\n";
  std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  std::string app = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
  struct Case {
    std::string text;
    // Points to the error kind expected; base::Is must match it even where Parse attached a
    // detail.
    const base::Error* want;
  } cases[] = {
      {"", &ErrSdpInvalid},
      {"hello\r\n", &ErrSdpInvalid},
      {head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + creds + fp, &ErrSdpApplicationMissing},
      {head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds + fp,
       &ErrSdpApplicationMissing},
      {head + app + creds, &ErrSdpFingerprintMissing},
      {head + app + "a=fingerprint:sha-1 00:11\r\n" + creds, &ErrSdpFingerprintMissing},
      {head + app + "a=ice-ufrag:abcd\r\n" + fp, &ErrSdpCredentialsMissing},
      {head + app + creds + "a=fingerprint:sha-256 00:11\r\n", &ErrSdpInvalid},
      {head + app + creds + fp + "a=setup:sideways\r\n", &ErrSdpInvalid},
      {head + app + creds + fp + "a=max-message-size:lots\r\n", &ErrSdpInvalid},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.text);
    // Must stop the test on failure, since the next line reads the error of a result that would
    // not have one.
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_TRUE(base::Is(p.error(), *c.want)) << c.text << " -> " << p.error().text();
  }
}

TEST(SdpTest, FingerprintTextRoundTrips) {
  auto fp = Sample().fingerprint;
  auto text = FingerprintText(fp);
  // 32 * 2 digits plus 31 colons.
  EXPECT_EQ(text.size(), 95u);
  EXPECT_EQ(ParseFingerprint(text), fp);
  std::string lower = text;
  for (char& c : lower) c = char(std::tolower(c));
  EXPECT_EQ(ParseFingerprint(lower), fp);
  // One character short, so the length check refuses it.
  EXPECT_FALSE(ParseFingerprint(text.substr(0, 94)));
  // Position 92 holds the last colon (30 * 3 + 2). Replacing it keeps the length at 95, so only
  // the separator check can refuse the text.
  EXPECT_FALSE(ParseFingerprint(text.substr(0, 92) + "-" + text.substr(93)));
}

TEST(SdpTest, ParsesCandidates) {
  auto host = ParseCandidate("candidate:1 1 UDP 2015363327 127.0.0.1 52314 typ host");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->transport, "udp");
  EXPECT_EQ(host->priority, 2015363327u);
  EXPECT_EQ(host->port, 52314);
  EXPECT_EQ(host->type, "host");

  // Covers the optional "a=" prefix and extensions that must be skipped, generation and
  // network-cost, without losing the ufrag between them.
  auto srflx = ParseCandidate(
      "a=candidate:842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 192.168.1.2 "
      "rport 50000 generation 0 ufrag Ab12 network-cost 999");
  ASSERT_TRUE(srflx.ok());
  EXPECT_EQ(srflx->related_address, "192.168.1.2");
  EXPECT_EQ(srflx->related_port, 50000);
  EXPECT_EQ(srflx->ufrag, "Ab12");

  auto tcp = ParseCandidate("candidate:3 1 TCP 1518280447 10.0.0.1 9 typ host tcptype active");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->transport, "tcp");
  EXPECT_EQ(tcp->tcp_type, "active");

  // One fault each: empty text, nothing after the prefix, no prefix, a priority that is not a
  // number, a port above 65535, "type" for "typ", and an unknown type.
  for (const char* bad :
       {"", "candidate:", "1 1 udp 1 1.2.3.4 5 typ host", "candidate:1 1 udp x 1.2.3.4 5 typ host",
        "candidate:1 1 udp 1 1.2.3.4 70000 typ host", "candidate:1 1 udp 1 1.2.3.4 5 type host",
        "candidate:1 1 udp 1 1.2.3.4 5 typ wormhole"}) {
    auto c = ParseCandidate(bad);
    EXPECT_FALSE(c.ok()) << bad;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only if there is one.
    if (!c.ok()) {
      EXPECT_TRUE(base::Is(c.error(), ErrCandidateInvalid));
    }
  }
}

// Null stands for an unset variable and gives the default ICE server; an empty string is a
// deliberate empty list and gives none.
TEST(SettingsTest, EnvironmentLists) {
  auto unset = ParseEnvironment(nullptr, nullptr);
  EXPECT_EQ(unset.ice_servers, std::vector<std::string>{std::string(kDefaultIceServer)});
  EXPECT_TRUE(unset.ice_addresses.empty());
  auto empty = ParseEnvironment("", "");
  EXPECT_TRUE(empty.ice_servers.empty());
  // The blank after the comma must be trimmed, and the colons in "::1" must not split the address.
  auto lists = ParseEnvironment("stun:a.example:3478, stun:b.example", "127.0.0.1,::1");
  EXPECT_EQ(lists.ice_servers, (std::vector<std::string>{"stun:a.example:3478", "stun:b.example"}));
  EXPECT_EQ(lists.ice_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(ConfigurationFromUrls({}).ice_servers.empty());
  EXPECT_EQ(ConfigurationFromUrls({"stun:x"}).ice_servers.size(), 1u);
}

}  // namespace
}  // namespace kestry::rtc::sdp
