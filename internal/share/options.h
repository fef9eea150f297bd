// The words of `share`, the connect-page address, the consent previews and
// the consent rule. Everything here is pure: no input is read, no thread is
// started, and the writers below write exactly once per text.
//
//   KESTRY_ASSIGN_OR_RETURN(share::Options options, share::ParseOptions(words, connect_url));
//   KESTRY_RETURN_IF_ERROR(share::WriteInitiatorPreview(*output, options));
//   ... read one stripped line ...
//   if (!share::IsConsentYes(line)) return share::ErrConsentDenied;
#ifndef KESTRY_INTERNAL_SHARE_OPTIONS_H_
#define KESTRY_INTERNAL_SHARE_OPTIONS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/io/io.h"
#include "internal/logtail/logtail.h"
#include "internal/share/share.h"

// The host of the service's connect page; a setting of the build.
#ifndef KESTRY_CONNECT_PAGE_HOST
#define KESTRY_CONNECT_PAGE_HOST "connect.kestry.example"
#endif

namespace kestry::share {

// ---- Constants of a share ----

inline constexpr std::chrono::nanoseconds DefaultDuration = std::chrono::minutes(10);
inline constexpr std::chrono::nanoseconds MinimumDuration = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds MaximumDuration = std::chrono::minutes(30);
inline constexpr int64_t MaximumStreams = 1;
// Application plaintext bytes of a line-chat share (16 MiB).
inline constexpr int64_t MaximumBytes = 16777216;
inline constexpr int64_t MaximumFrameBytes = 16384;
// Encrypted record bytes per grant that a v2 share shows and announces.
inline constexpr int64_t MaximumV2RecordBytes = 16384;

inline constexpr std::string_view ConnectPageHost = KESTRY_CONNECT_PAGE_HOST;
inline constexpr std::string_view ConnectPagePath = "/connect";
// "https://" + ConnectPageHost + "/connect".
inline constexpr std::string_view DefaultConnectURL =
    "https://" KESTRY_CONNECT_PAGE_HOST "/connect";

// "SHARE_CONNECT_URL_INVALID": the connect-page address breaks a rule of
// ValidateConnectURL (or, when writing a link, does not parse).
inline const base::Error ErrConnectURLInvalid = base::Error::New("SHARE_CONNECT_URL_INVALID");
// "SHARE_OUTPUT_FAILED": a preview (or another text of the flows) could not
// be written.
inline const base::Error ErrOutputFailed = base::Error::New("SHARE_OUTPUT_FAILED");

// ---- Options ----

struct Options {
  // The one local log file a v2 log-tail producer may serve; only with V2.
  std::shared_ptr<const logtail::Catalog> LogCatalog;
  bool V2 = false;
  // Lifetime of the share, counted from consent; whole seconds within
  // [MinimumDuration, MaximumDuration].
  std::chrono::nanoseconds Duration = DefaultDuration;
  // The validated connect-page address.
  std::string ConnectURL;
};

// Parses the words after "share" (after "join" for the joiner). Words:
// "--v2" (once), "--expires <duration>" (60s..30m, whole seconds; the last
// one counts), "--allow message|message.v1" (no effect), "--diagnostic-log
// <absolute path>" (once, needs "--v2"). Anything else is
// ErrArgumentsInvalid. `connect_url` empty selects DefaultConnectURL; the
// address is then checked and ErrConnectURLInvalid returned unchanged.
base::Result<Options> ParseOptions(const std::vector<std::string>& args,
                                   std::string_view connect_url);

// ---- Connect-page address ----

// The parts of an absolute URL that the address rules look at. Texts are as
// written (path and query still escaped) except `Scheme` (lower case),
// `Hostname` (port and IPv6 brackets removed) and `Fragment` (unescaped).
struct URL {
  std::string Scheme;
  bool HasUser = false;  // an "@" in the authority, even with nothing before it
  std::string UserInfo;
  std::string Host;  // as written, with brackets and port
  std::string Hostname;
  bool HasPort = false;  // a ":" after the host
  std::string Port;      // digits, possibly empty
  std::string RawPath;
  std::string Path;  // unescaped
  bool HasQuery = false;
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;

  // The URL written back: lower-case scheme, "://", user information and
  // "@" when present, host, path, "?" and query when present, and "#" and
  // the fragment when `HasFragment` (the fragment is written as it stands,
  // so it must hold only characters that need no escaping).
  std::string String() const;
};

// Parses an absolute "scheme://authority/path?query#fragment" URL with
// strict percent-escapes; control characters, a "%" in the host, a port that
// is not all digits and an unbracketed host with a colon in it are refused.
// ErrConnectURLInvalid on any failure.
base::Result<URL> ParseURL(std::string_view text);

// Success for "https://<ConnectPageHost>/connect" (host in any letter case,
// no port) or "http://<loopback host>[:port]/connect"; no user information,
// no query (a bare "?" is none), no fragment (a bare "#" is none).
// ErrConnectURLInvalid otherwise.
base::Error ValidateConnectURL(std::string_view address);

// "localhost" in any case, an IPv4 address in 127.0.0.0/8, its IPv4-mapped
// IPv6 form, or ::1.
bool IsLoopbackHost(std::string_view host);

// ---- Consent ----

// A consent line (already stripped of surrounding white space) is a yes
// exactly when it is "y", "Y" or "yes" in any letter case.
bool IsConsentYes(std::string_view line);

// The lifetime as unpadded minutes and seconds: "10m0s", "1m30s".
std::string FormatShareDuration(std::chrono::nanoseconds duration);
// An instant in Unix milliseconds as "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole
// seconds).
std::string FormatExpiry(int64_t unix_ms);

// The initiator's ten-line preview, ending in "[y/N]: " without a line
// feed; in v2 mode with the record bound and the connection-only prompt.
std::string InitiatorPreview(const Options& options);
// The line written right after the v2 preview (it continues the prompt
// line), line feed included.
inline constexpr std::string_view V2ConsentNote =
    "Peer Session v2: connection consent only. Each message grant requires a separate /approve "
    "action after its exact preview.\n";
// Writes InitiatorPreview in one write (failure: ErrOutputFailed) and, in v2
// mode, then V2ConsentNote in one write (failure: the writer's own error).
base::Error WriteInitiatorPreview(cli::io::Writer& output, const Options& options);

// The joiner's five-line preview for an invitation expiring at
// `expires_at_unix_ms`, ending in "[y/N]: " without a line feed.
std::string JoinerPreview(int64_t expires_at_unix_ms);
// Writes JoinerPreview in one write; the writer's error is returned unchanged.
base::Error WriteJoinerPreview(cli::io::Writer& output, int64_t expires_at_unix_ms);

// The values of the "approval" event.
// "Temporary peer connection · 10m0s. Each feature requires separate approval."
std::string InitiatorApprovalSummary(std::chrono::nanoseconds duration);
// "Temporary peer connection. Expires 2026-01-02T03:04:05Z. Each feature
// requires separate approval."
std::string JoinerApprovalSummary(int64_t expires_at_unix_ms);

}  // namespace kestry::share

#endif  // KESTRY_INTERNAL_SHARE_OPTIONS_H_
