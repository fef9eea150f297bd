/*
 * Writes a data-channel session description as text, reads one back, and parses single ICE
 * candidate strings. Parsing runs in two stages: the lines are first cut up and their attributes
 * collected as plain strings, once for the session level and once for the chosen application
 * section, and only then are the values resolved, checked and converted. For most values that may
 * stand at both levels, the section's own one wins. Candidates found in a description are kept as
 * text and not checked there; ParseCandidate does that separately, one string at a time.
 */
#include "internal/rtc/sdp.h"

#include <charconv>
#include <cstdio>

#include "internal/rtc/rtc.h"

namespace kestry::rtc::sdp {
namespace {

// The views returned point into `text`, which must outlive them. Both LF and CRLF end a line, and
// empty lines are dropped: "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line end still counts; `pos` then becomes size + 1 and the loop stops.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Runs of blanks count as one separator, so no returned field is empty. The fields are views into
// `s`.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The whole string must be a number that fits T: "70000" fails for a uint16_t, and "12x" fails
// because characters are left over. In that second case `out` has already been set to 12, so
// callers must not use it after a false return.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Attributes of one level (session or the application section).
struct Attributes {
  // Kept as optionals so that an absent attribute can be told from an empty one; the fallback from
  // section to session depends on it.
  std::optional<std::string> ufrag, pwd, setup, mid, fingerprint, sctp_port, max_message_size,
      sctpmap_port, ice_options;
  std::vector<std::string> candidates;
  bool end_of_candidates = false;

  // Records one attribute by name and ignores unknown names. When a name repeats, the last value
  // wins, except that the first usable fingerprint stays and candidates add up.
  void Take(std::string_view name, std::string_view value) {
    if (name == "ice-ufrag") {
      ufrag = std::string(value);
    } else if (name == "ice-pwd") {
      pwd = std::string(value);
    } else if (name == "setup") {
      setup = std::string(value);
    } else if (name == "mid") {
      mid = std::string(value);
    } else if (name == "fingerprint") {
      // Only sha-256 is checked; keep the first one of that kind.
      auto parts = SplitSpaces(value);
      // Other hash kinds are passed over as if absent, so a description with only sha-1 ends in
      // ErrSdpFingerprintMissing, not in ErrSdpInvalid.
      if (parts.size() == 2 && Lower(parts[0]) == "sha-256" && !fingerprint) {
        fingerprint = std::string(parts[1]);
      }
    } else if (name == "sctp-port") {
      sctp_port = std::string(value);
    } else if (name == "max-message-size") {
      max_message_size = std::string(value);
    } else if (name == "sctpmap") {
      auto parts = SplitSpaces(value);
      if (!parts.empty()) sctpmap_port = std::string(parts[0]);
    } else if (name == "candidate") {
      // Parse cut the name off at the colon; it is put back here because Description holds
      // "candidate:..." and Write adds only "a=".
      candidates.push_back("candidate:" + std::string(value));
    } else if (name == "end-of-candidates") {
      end_of_candidates = true;
    } else if (name == "ice-options") {
      ice_options = std::string(value);
    }
  }
};

}  // namespace

std::string FingerprintText(const Fingerprint& fp) {
  std::string out;
  // Room for a colon, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < fp.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? ":%02X" : "%02X", fp[i]);
    out += buf;
  }
  return out;
}

std::optional<Fingerprint> ParseFingerprint(std::string_view text) {
  Fingerprint fp{};
  // 32 pairs of digits and 31 colons make 95 characters. With the length fixed here, the indexing
  // below stays in range: the last byte reads positions 93 and 94.
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(text[i * 3]), lo = nibble(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (i < 31 && text[i * 3 + 2] != ':') return std::nullopt;
    fp[i] = uint8_t(hi * 16 + lo);
  }
  return fp;
}

std::string Write(const Description& d, uint64_t session_id, uint64_t session_version) {
  std::string s;
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line("o=- " + std::to_string(session_id) + " " + std::to_string(session_version) +
       " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + d.mid);
  // The port must not be 0, since Parse takes an application section with port 0 as refused.
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + d.ice_ufrag);
  line("a=ice-pwd:" + d.ice_pwd);
  if (d.ice_trickle) line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 " + FingerprintText(d.fingerprint));
  switch (d.setup) {
    case Setup::kActpass:
      line("a=setup:actpass");
      break;
    case Setup::kActive:
      line("a=setup:active");
      break;
    case Setup::kPassive:
      line("a=setup:passive");
      break;
  }
  line("a=mid:" + d.mid);
  line("a=sctp-port:" + std::to_string(d.sctp_port));
  line("a=max-message-size:" + std::to_string(d.max_message_size));
  for (const auto& a : d.extra_attributes) line("a=" + a);
  for (const auto& c : d.candidates) line("a=" + c);
  if (d.end_of_candidates) line("a=end-of-candidates");
  return s;
}

// Any failure returns an error and no partial description. Fields whose attribute is absent and
// not required keep the defaults of Description.
base::Result<Description> Parse(std::string_view text) {
  auto lines = SplitLines(text);
  if (lines.empty() || lines[0] != "v=0") return base::WithDetail(ErrSdpInvalid, "no v=0 line");
  Attributes session, app;
  bool in_app = false, seen_app = false;
  // -1 means that no m= line has been seen, so attributes belong to the session. The first m= line
  // makes it 0, the index that mline_index reports.
  int mline = -1;
  Description d;
  bool old_format = false;
  for (std::string_view l : lines) {
    if (l.size() < 2 || l[1] != '=') return base::WithDetail(ErrSdpInvalid, "malformed line");
    char kind = l[0];
    std::string_view rest = l.substr(2);
    if (kind == 'm') {
      ++mline;
      in_app = false;
      // The first usable application section wins. Later sections find in_app false, so their
      // attributes are dropped.
      if (seen_app) continue;
      auto parts = SplitSpaces(rest);
      if (parts.size() >= 4 && parts[0] == "application" && parts[1] != "0") {
        // The search accepts both "UDP/DTLS/SCTP" and the older "DTLS/SCTP"; the exact comparison
        // below tells them apart.
        if (parts[2].find("DTLS/SCTP") != std::string_view::npos) {
          in_app = seen_app = true;
          d.mline_index = uint16_t(mline);
          old_format = parts[2] == "DTLS/SCTP";
        }
      }
      continue;
    }
    if (kind != 'a') continue;
    size_t colon = rest.find(':');
    std::string_view name = rest.substr(0, colon);
    // Only the first colon splits, so the colons inside a fingerprint stay in the value. A flag
    // such as "end-of-candidates" has no colon and gets an empty value.
    std::string_view value = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    if (mline < 0) {
      session.Take(name, value);
    } else if (in_app) {
      app.Take(name, value);
    }
  }
  if (!seen_app) return ErrSdpApplicationMissing;
  auto pick = [](const std::optional<std::string>& media, const std::optional<std::string>& sess) {
    return media ? media : sess;
  };
  auto ufrag = pick(app.ufrag, session.ufrag), pwd = pick(app.pwd, session.pwd);
  // An empty ufrag or password is refused just like a missing one.
  if (!ufrag || !pwd || ufrag->empty() || pwd->empty()) return ErrSdpCredentialsMissing;
  d.ice_ufrag = *ufrag;
  d.ice_pwd = *pwd;
  auto fp_text = pick(app.fingerprint, session.fingerprint);
  if (!fp_text) return ErrSdpFingerprintMissing;
  auto fp = ParseFingerprint(*fp_text);
  if (!fp) return base::WithDetail(ErrSdpInvalid, "bad fingerprint");
  d.fingerprint = *fp;
  auto setup = pick(app.setup, session.setup);
  // A missing setup attribute is read as actpass.
  if (!setup || *setup == "actpass") {
    d.setup = Setup::kActpass;
  } else if (*setup == "active") {
    d.setup = Setup::kActive;
  } else if (*setup == "passive") {
    d.setup = Setup::kPassive;
  } else {
    return base::WithDetail(ErrSdpInvalid, "bad setup attribute");
  }
  if (app.mid) d.mid = *app.mid;
  // a=sctp-port goes first; a=sctpmap counts only when the m= line has the old form. With neither,
  // the default 5000 stays.
  auto port = app.sctp_port ? app.sctp_port : (old_format ? app.sctpmap_port : std::nullopt);
  if (port && !ParseNumber(*port, d.sctp_port)) {
    return base::WithDetail(ErrSdpInvalid, "bad sctp-port");
  }
  auto mms = pick(app.max_message_size, session.max_message_size);
  if (mms && !ParseNumber(*mms, d.max_message_size)) {
    return base::WithDetail(ErrSdpInvalid, "bad max-message-size");
  }
  auto opts = pick(app.ice_options, session.ice_options);
  d.ice_trickle = opts && opts->find("trickle") != std::string::npos;
  // Candidates are taken from the application section alone, while the end marker counts at either
  // level.
  d.candidates = std::move(app.candidates);
  d.end_of_candidates = app.end_of_candidates || session.end_of_candidates;
  return d;
}

// The fixed fields, by position: 0 foundation, 1 component, 2 transport, 3 priority, 4 address, 5
// port, 6 the word "typ", 7 type. Name/value extensions start at 8.
base::Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return base::WithDetail(ErrCandidateInvalid, "no prefix");
  text.remove_prefix(10);
  auto f = SplitSpaces(text);
  if (f.size() < 8 || f[6] != "typ") return base::WithDetail(ErrCandidateInvalid, "too short");
  Candidate c;
  c.foundation = std::string(f[0]);
  c.transport = Lower(f[2]);
  c.address = std::string(f[4]);
  c.type = std::string(f[7]);
  // The field types set the ranges: component and port must fit 16 bits and priority 32.
  if (!ParseNumber(f[1], c.component) || !ParseNumber(f[3], c.priority) ||
      !ParseNumber(f[5], c.port) || c.foundation.empty() || c.address.empty()) {
    return base::WithDetail(ErrCandidateInvalid, "bad field");
  }
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    return base::WithDetail(ErrCandidateInvalid, "unknown type");
  }
  // Extensions come as name/value pairs.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    // Unknown names are skipped together with their value, which keeps the pairs aligned. A last
    // name without a value is ignored.
    if (f[i] == "raddr") {
      c.related_address = std::string(f[i + 1]);
    } else if (f[i] == "rport") {
      if (!ParseNumber(f[i + 1], c.related_port)) {
        return base::WithDetail(ErrCandidateInvalid, "bad rport");
      }
    } else if (f[i] == "tcptype") {
      c.tcp_type = std::string(f[i + 1]);
    } else if (f[i] == "ufrag") {
      c.ufrag = std::string(f[i + 1]);
    }
  }
  return c;
}

}  // namespace kestry::rtc::sdp
