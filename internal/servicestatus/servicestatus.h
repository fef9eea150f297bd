// The local source of service status: one fixed, non-interactive query of
// the service manager's command-line client about "kestry.service", turned
// into the six protocol values and sealed through the stream's sender.
//
// Nothing a peer sends reaches the query: the executable (the first usable
// of /usr/bin/systemctl and /bin/systemctl), its arguments and its
// environment are fixed; standard input is the null device and the child
// inherits no other descriptor. A query is bounded to 2 s (shortened by the
// caller's deadline) plus 2 s to collect output, and to 4096 bytes of output
// on both streams together. A reading that cannot be taken becomes a sealed
// "unavailable" snapshot with a reason.
//
// Stateless; each reading runs one child on the caller's thread.
#ifndef KESTRY_INTERNAL_SERVICESTATUS_SERVICESTATUS_H_
#define KESTRY_INTERNAL_SERVICESTATUS_SERVICESTATUS_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/servicestatus/servicestatus.h"

namespace kestry::servicestatus {

using protocol::servicestatus::Values;

inline constexpr size_t MaxSourceOutputBytes = 4096;
inline constexpr size_t MaximumSourceOutputBytes = 4096;
inline constexpr std::chrono::milliseconds SourceTimeout{2000};
inline constexpr std::chrono::milliseconds OutputDrainTimeout{2000};

inline const base::Error ErrSourceInvalid = base::Error::New("SERVICE_STATUS_SOURCE_INVALID");
inline const base::Error ErrManagerUnavailable =
    base::Error::New("SERVICE_STATUS_MANAGER_UNAVAILABLE");
inline const base::Error ErrPermissionDenied = base::Error::New("SERVICE_STATUS_PERMISSION_DENIED");
inline const base::Error ErrSourceTimeout = base::Error::New("SERVICE_STATUS_SOURCE_TIMEOUT");
inline const base::Error ErrSourceCanceled = base::Error::New("SERVICE_STATUS_SOURCE_CANCELED");
inline const base::Error ErrSourceOutputTooLarge =
    base::Error::New("SERVICE_STATUS_SOURCE_OUTPUT_TOO_LARGE");
inline const base::Error ErrNotInstalled = base::Error::New("SERVICE_STATUS_NOT_INSTALLED");
inline const base::Error ErrSourceUnavailable =
    base::Error::New("SERVICE_STATUS_SOURCE_UNAVAILABLE");
inline const base::Error ErrCleanupFailed = base::Error::New("SERVICE_STATUS_CLEANUP_FAILED");
inline const base::Error ErrClosed = base::Error::New("SERVICE_STATUS_SOURCE_CLOSED");
inline const base::Error ErrCollectionCanceled =
    base::Error::New("SERVICE_STATUS_COLLECTION_CANCELED");
inline const base::Error ErrSealerInvalid = base::Error::New("SERVICE_STATUS_SEALER_INVALID");

// The fixed query.
inline constexpr const char* kSystemctlCandidates[] = {"/usr/bin/systemctl", "/bin/systemctl"};
const std::vector<std::string>& FixedSystemctlArgs();
const std::vector<std::string>& SanitizedSystemctlEnvironment();

// The value rules; ErrSourceInvalid for any violation.
base::Error Validate(const Values& v);
// The unavailable values for reason r.
Values UnavailableValues(uint32_t reason);
// Failure to reason: not installed 1, permission 3, timeout 4, invalid or
// oversized output 5, anything else 2.
uint32_t MapErrorToReason(const base::Error& err);

// One reading of the service with the fixed executable.
base::Result<Values> CollectWithContext(const base::Context* ctx);
// The first candidate that is a regular file (links followed) with an
// execute bit; ErrManagerUnavailable when none is.
base::Result<std::string> LocateExecutable(const std::vector<std::string>& candidates);
// The query against a given executable; CollectWithContext uses the located
// systemctl. Tests point it at scripts.
base::Result<Values> CollectWithExecutable(const base::Context* ctx, const std::string& path);
// Parses the captured standard output of the query.
base::Result<Values> ParseManagerOutput(std::string_view output);

class Adapter {
 public:
  using CollectFunc = std::function<base::Result<Values>(const base::Context*)>;
  explicit Adapter(CollectFunc collect) : collect_(std::move(collect)) {}
  // One reading sealed into one frame (see the header comment); the
  // sealer's result is returned unchanged.
  base::Result<base::Bytes> CollectAndSeal(const base::Context* ctx,
                                           protocol::servicestatus::ValuesSealer* sealer);

 private:
  CollectFunc collect_;
};

// An adapter whose collect function is CollectWithContext.
Adapter NewAdapter();

}  // namespace kestry::servicestatus

#endif  // KESTRY_INTERNAL_SERVICESTATUS_SERVICESTATUS_H_
