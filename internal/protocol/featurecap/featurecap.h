// The closed catalogue of features a Peer Session v2 or a TCP tunnel can
// name: the feature ids, one profile row per requestable feature, and the
// lookups that every record check relies on.
//
// The table is fixed and complete before the first lookup; lookups take no
// lock and return their own copy of a row:
//
//   KESTRY_ASSIGN_OR_RETURN(featurecap::Profile p, featurecap::RequireProfile(f));
//   if (p.LanePolicy != featurecap::LaneStreamReliableOrdered) ...
//
// The capability records (advertisement, request, grant, revoke) of this
// unit are in capability.h.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATURECAP_FEATURECAP_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATURECAP_FEATURECAP_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kestry::protocol::featurecap {

// A feature id. Ids without a row (and not 769) are unknown.
using Feature = uint32_t;

inline constexpr Feature Message = 1;
inline constexpr Feature FileTransfer = 2;
inline constexpr Feature FileDirectoryTransfer = 3;
inline constexpr Feature FileResume = 4;
inline constexpr Feature CameraVideo = 257;
inline constexpr Feature ScreenView = 258;
inline constexpr Feature AudioV2 = 259;
inline constexpr Feature TCPConnect = 513;
inline constexpr Feature TCPListen = 514;
inline constexpr Feature SSHForward = 515;
// Known but never requestable: it has no row.
inline constexpr Feature RemotePointerLegacy = 769;
inline constexpr Feature RemoteKeyboard = 770;
inline constexpr Feature ClipboardRead = 771;
inline constexpr Feature ClipboardWrite = 772;
inline constexpr Feature RemotePointerMotion = 777;
inline constexpr Feature RemotePointerButton = 778;
inline constexpr Feature DeviceHealthRead = 1281;
inline constexpr Feature NetworkDiagnosticsRead = 1282;
inline constexpr Feature LogTail = 1283;
inline constexpr Feature ServiceStatusRead = 1284;
inline constexpr Feature DiagnosticBundle = 1285;
inline constexpr Feature CollabAnnotation = 1537;
inline constexpr Feature CollabSharedCursor = 1538;
inline constexpr Feature CollabWhiteboard = 1539;
inline constexpr Feature CollabDocument = 1540;
inline constexpr Feature CollabPlayback = 1541;

// Rows in the table.
inline constexpr size_t ProfileCount = 25;
// No row allows more streams or a longer duration than these.
inline constexpr uint32_t MaxStreams = 32;
inline constexpr uint32_t MaxDurationMS = 3600000;

// Named text types of a row.
using RiskTier = std::string;    // "R0" to "R4"
using LanePolicy = std::string;  // the transport a feature runs on
using PathPolicy = std::string;  // which network paths it accepts
using RateUnit = std::string;    // unit of MaximumRate

inline constexpr std::string_view LaneStreamReliableOrdered = "STREAM_RELIABLE_ORDERED";
inline constexpr std::string_view LaneBulkReliableOrdered = "BULK_RELIABLE_ORDERED";
inline constexpr std::string_view LaneEventReliableOrdered = "EVENT_RELIABLE_ORDERED";
inline constexpr std::string_view LaneStateReplication = "STATE_REPLICATION";
inline constexpr std::string_view LaneMediaRTP = "MEDIA_RTP";
inline constexpr std::string_view LaneDatagramUnorderedLatest = "DATAGRAM_UNORDERED_LATEST";

inline constexpr std::string_view PathDirectOnly = "DIRECT_ONLY";
inline constexpr std::string_view PathDirectOrBoundedPeerRelay = "DIRECT_OR_BOUNDED_PEER_RELAY";

inline constexpr std::string_view RateBytesPerSecond = "bytes-per-second";
inline constexpr std::string_view RateEventsPerSecond = "events-per-second";

// Prefix of every row's FeatureKeyLabel.
inline constexpr std::string_view FeatureKeyLabelPrefix = "KestryFeature/";

// Development status of a feature (descriptive only).
struct Maturity {
  bool Design = false;
  bool SourceImplemented = false;
  bool RuntimeWired = false;
  bool ExecutionVerified = false;
  bool SecurityReviewed = false;
  bool ProductEnabled = false;

  friend bool operator==(const Maturity&, const Maturity&) = default;
};

// One row of the table. Only Name, LanePolicy, PathPolicy, FeatureKeyLabel,
// MaximumStreams, MaximumBytes, MaximumDurationMS, MaximumRate and
// MaximumBufferedBytes are read by code; the rest is descriptive.
struct Profile {
  featurecap::Feature Feature = 0;
  std::string Name;
  uint32_t Version = 0;
  std::vector<std::string> EndpointClasses;
  featurecap::RiskTier RiskTier;
  featurecap::LanePolicy LanePolicy;
  featurecap::PathPolicy PathPolicy;
  std::vector<std::string> ConsentPolicy;
  std::string PersistencePolicy;
  std::string ResourceDescriptorProfile;
  std::string FeatureKeyLabel;
  uint32_t MaximumConcurrentOperations = 0;
  uint32_t MaximumStreams = 0;
  uint32_t MaximumFrameOrDatagramBytes = 0;
  uint32_t MaximumBufferedBytes = 0;
  uint32_t MaximumBytes = 0;
  uint32_t MaximumRate = 0;
  RateUnit MaximumRateUnit;
  uint32_t MaximumDurationMS = 0;
  uint32_t IdleTimeoutMS = 0;
  std::vector<std::string> TeardownContract;
  std::string LocalIndicatorRequirement;
  std::string LoggingRedactionProfile;
  std::vector<std::string> QualificationGateSet;
  featurecap::Maturity Maturity;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Errors of the table and of the capability records.
inline const base::Error ErrFrameInvalid = base::Error::New("FEATURE_CAPABILITY_FRAME_INVALID");
inline const base::Error ErrVersionMismatch =
    base::Error::New("FEATURE_CAPABILITY_VERSION_MISMATCH");
inline const base::Error ErrGenerationInvalid =
    base::Error::New("FEATURE_CAPABILITY_GENERATION_INVALID");
inline const base::Error ErrSetInvalid = base::Error::New("FEATURE_CAPABILITY_SET_INVALID");
inline const base::Error ErrUnknown = base::Error::New("FEATURE_CAPABILITY_UNKNOWN");
inline const base::Error ErrProfileUnavailable =
    base::Error::New("FEATURE_CAPABILITY_PROFILE_UNAVAILABLE");
inline const base::Error ErrNonCanonical = base::Error::New("FEATURE_CAPABILITY_NON_CANONICAL");
inline const base::Error ErrRequestIDInvalid =
    base::Error::New("FEATURE_CAPABILITY_REQUEST_ID_INVALID");
inline const base::Error ErrGrantIDInvalid =
    base::Error::New("FEATURE_CAPABILITY_GRANT_ID_INVALID");
inline const base::Error ErrResourceInvalid =
    base::Error::New("FEATURE_CAPABILITY_RESOURCE_INVALID");
inline const base::Error ErrDurationInvalid =
    base::Error::New("FEATURE_CAPABILITY_DURATION_INVALID");
inline const base::Error ErrStreamLimitInvalid =
    base::Error::New("FEATURE_CAPABILITY_STREAM_LIMIT_INVALID");
inline const base::Error ErrByteLimitInvalid =
    base::Error::New("FEATURE_CAPABILITY_BYTE_LIMIT_INVALID");
inline const base::Error ErrRevokeReasonInvalid =
    base::Error::New("FEATURE_CAPABILITY_REVOKE_REASON_INVALID");
inline const base::Error ErrGenerationMismatch =
    base::Error::New("FEATURE_CAPABILITY_GENERATION_MISMATCH");
inline const base::Error ErrRequestBindingMismatch =
    base::Error::New("FEATURE_CAPABILITY_REQUEST_BINDING_MISMATCH");
inline const base::Error ErrFeatureMismatch =
    base::Error::New("FEATURE_CAPABILITY_FEATURE_MISMATCH");
inline const base::Error ErrResourceMismatch =
    base::Error::New("FEATURE_CAPABILITY_RESOURCE_MISMATCH");
inline const base::Error ErrGrantWidened = base::Error::New("FEATURE_CAPABILITY_GRANT_WIDENED");

// A copy of the feature's row, or nothing when it has none.
std::optional<Profile> ProfileFor(Feature feature);
// True for 769 and for every id with a row.
bool IsKnownFeature(Feature feature);
// True for every id with a row (769 is not).
bool IsRequestableFeature(Feature feature);
// A copy of the row; "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE" for 769,
// "FEATURE_CAPABILITY_UNKNOWN" for any other id without a row.
base::Result<Profile> RequireProfile(Feature feature);

// Copy-free form of RequireProfile for checks on hot paths: the row itself,
// read-only and valid for the life of the process, or null with the same
// errors in `out_err`.
const Profile* FindProfile(Feature feature, base::Error* out_err);

// The whole table in ascending id order, read-only.
std::span<const Profile> Profiles();

}  // namespace kestry::protocol::featurecap

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATURECAP_FEATURECAP_H_
