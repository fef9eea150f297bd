// The session descriptions of a data-channel-only connection: one
// `m=application ... UDP/DTLS/SCTP webrtc-datachannel` section. The writer
// emits what browsers accept; the parser is tolerant of what browsers send
// (attributes at session or media level, candidate extensions, the older
// `DTLS/SCTP` + `a=sctpmap` form, other media sections, which are skipped).
//
// Threads: pure functions over values, callable from any thread.
#ifndef KESTRY_INTERNAL_RTC_SDP_H_
#define KESTRY_INTERNAL_RTC_SDP_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestry::rtc::sdp {

enum class Setup { kActpass, kActive, kPassive };

using Fingerprint = std::array<uint8_t, 32>;

struct Description {
  std::string ice_ufrag;
  std::string ice_pwd;
  bool ice_trickle = true;
  Fingerprint fingerprint{};
  Setup setup = Setup::kActpass;
  std::string mid = "0";
  // Index of the application section among the m= lines.
  uint16_t mline_index = 0;
  uint16_t sctp_port = 5000;
  // 0 means "no limit" as the attribute defines; absent attribute = 65536.
  uint64_t max_message_size = 65536;
  // Attribute values, "candidate:...".
  std::vector<std::string> candidates;
  bool end_of_candidates = false;
  // Written after max-message-size as "a=<text>"; not filled by Parse.
  std::vector<std::string> extra_attributes;
};

// CRLF-terminated SDP text.
std::string Write(const Description& d, uint64_t session_id, uint64_t session_version);

// ErrSdpInvalid, ErrSdpApplicationMissing, ErrSdpFingerprintMissing or
// ErrSdpCredentialsMissing (with a detail) when the text is not usable.
base::Result<Description> Parse(std::string_view text);

// "AB:CD:..." upper-case hex with colons.
std::string FingerprintText(const Fingerprint& fp);
// Either case; exactly 32 colon-separated bytes.
std::optional<Fingerprint> ParseFingerprint(std::string_view text);

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport;  // lower case: "udp" or "tcp"
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  uint16_t related_port = 0;
  std::string tcp_type;
  std::string ufrag;  // from the "ufrag" extension, if present
};

// Parses "candidate:..." (an "a=" prefix is allowed); unknown extensions are
// skipped. ErrCandidateInvalid when a required field is missing or bad.
base::Result<Candidate> ParseCandidate(std::string_view text);

}  // namespace kestry::rtc::sdp

#endif  // KESTRY_INTERNAL_RTC_SDP_H_
