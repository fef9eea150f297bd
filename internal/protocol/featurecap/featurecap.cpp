/*
 * Holds the fixed table of 25 feature profiles and answers lookups by feature number.
 * buildProfiles fills the table through two row builders, constantRow for rows that state all
 * their columns and remoteProfile for the remote-control rows. candidateProfiles keeps the result
 * for the life of the program, and FindProfile searches it; the remaining lookups are thin forms
 * of that search which differ in whether they return a copy, a flag or an error. One legacy
 * feature number is known but has no row, so it gets an error of its own.
 */
#include "internal/protocol/featurecap/featurecap.h"

#include <utility>

namespace kestry::protocol::featurecap {
namespace {

// Byte limits are written as multiples of this and must stay within 32 bits: 64 * mib is 67108864,
// while 4096 * mib would wrap to 0.
constexpr uint32_t mib = 1048576;
// A byte budget bounded only by the 32-bit field.
constexpr uint32_t uint32Max = 4294967295u;
// Times are in milliseconds: 60 * 60 * 1000 = 3600000.
constexpr uint32_t hourMS = 3600000;
constexpr uint32_t halfHourMS = 1800000;
constexpr uint32_t minuteMS = 60000;
constexpr uint32_t halfMinuteMS = 30000;
constexpr uint32_t profileV1 = 1;

using Texts = std::vector<std::string>;

// Design is set in both cases and the argument decides SourceImplemented; other members keep the
// defaults of Maturity.
Maturity sourceMaturity(bool implemented) {
  Maturity m;
  m.Design = true;
  m.SourceImplemented = implemented;
  return m;
}

// The columns of a constant row, in the order the table is written.
struct RowSpec {
  // Rows are filled by position, so a new member must go in at the same place in every constantRow
  // call.
  Feature feature;
  const char* name;
  const char* risk;
  Texts endpoints;
  // Lane, path and rate unit are views of shared constants; constantRow copies them into strings
  // that the profile owns.
  std::string_view lane;
  std::string_view path;
  Texts consent;
  const char* persistence;
  const char* descriptor;
  // Six uint32_t columns stand in a row from here to rate, and swapping two of them still
  // compiles. Read them as operations, streams, frame, buffered, total bytes, rate.
  uint32_t operations;
  uint32_t streams;
  uint32_t frame;
  uint32_t buffered;
  uint32_t maximumBytes;
  // Has no meaning without rateUnit: 240 with events per second and 16 * mib with bytes per second
  // share this column.
  uint32_t rate;
  std::string_view rateUnit;
  uint32_t durationMS;
  // Shorter than durationMS in every row, so an idle feature can end before its full duration.
  uint32_t idleMS;
  Texts teardown;
  const char* indicator;
  const char* logging;
  Texts gates;
  Maturity maturity;
};

// Takes the row by value so that its lists can be moved into the profile instead of copied. The
// plain C strings must not be null, because name is appended to a string below.
Profile constantRow(RowSpec s) {
  Profile p;
  p.Feature = s.feature;
  p.Name = s.name;
  p.Version = profileV1;
  p.EndpointClasses = std::move(s.endpoints);
  p.RiskTier = s.risk;
  p.LanePolicy = std::string(s.lane);
  p.PathPolicy = std::string(s.path);
  p.ConsentPolicy = std::move(s.consent);
  p.PersistencePolicy = s.persistence;
  p.ResourceDescriptorProfile = s.descriptor;
  // Derived from the name, so the two cannot drift apart, and renaming a row changes its key label
  // as well.
  p.FeatureKeyLabel = std::string(FeatureKeyLabelPrefix) + s.name;
  p.MaximumConcurrentOperations = s.operations;
  p.MaximumStreams = s.streams;
  p.MaximumFrameOrDatagramBytes = s.frame;
  p.MaximumBufferedBytes = s.buffered;
  p.MaximumBytes = s.maximumBytes;
  p.MaximumRate = s.rate;
  p.MaximumRateUnit = std::string(s.rateUnit);
  p.MaximumDurationMS = s.durationMS;
  p.IdleTimeoutMS = s.idleMS;
  p.TeardownContract = std::move(s.teardown);
  p.LocalIndicatorRequirement = s.indicator;
  p.LoggingRedactionProfile = s.logging;
  p.QualificationGateSet = std::move(s.gates);
  p.Maturity = s.maturity;
  return p;
}

// The five remote-control rows share one template; the caller gives what
// differs.
Profile remoteProfile(Feature feature, const char* name, std::string_view lane,
                      const char* descriptor, const char* label, uint32_t frame, uint32_t buffered,
                      uint32_t maximumBytes, uint32_t rate, std::string_view rateUnit,
                      uint32_t idleMS, Texts teardown, const char* logging, Texts gates) {
  Profile p;
  p.Feature = feature;
  p.Name = name;
  p.Version = profileV1;
  p.EndpointClasses = {"browser", "native"};
  p.RiskTier = "R4";
  p.LanePolicy = std::string(lane);
  p.PathPolicy = std::string(PathDirectOnly);
  p.ConsentPolicy = {"LOCAL_INTERACTIVE_EACH_GRANT"};
  // The one policy chosen inside the template: ClipboardRead may keep data in memory, the other
  // four rows may keep nothing.
  p.PersistencePolicy = feature == ClipboardRead ? "EPHEMERAL_MEMORY_ONLY" : "FORBIDDEN";
  p.ResourceDescriptorProfile = descriptor;
  // Passed in full and not built from name, so a rename has to change both strings.
  p.FeatureKeyLabel = label;
  p.MaximumConcurrentOperations = 1;
  p.MaximumStreams = 1;
  p.MaximumFrameOrDatagramBytes = frame;
  p.MaximumBufferedBytes = buffered;
  p.MaximumBytes = maximumBytes;
  p.MaximumRate = rate;
  p.MaximumRateUnit = std::string(rateUnit);
  // Half an hour for all rows of this template, against a full hour for many of the constant rows.
  p.MaximumDurationMS = halfHourMS;
  p.IdleTimeoutMS = idleMS;
  p.TeardownContract = std::move(teardown);
  p.LocalIndicatorRequirement = "PERSISTENT_WHILE_ACTIVE";
  p.LoggingRedactionProfile = logging;
  p.QualificationGateSet = std::move(gates);
  // Marks these rows as designed but not implemented in source. The lookups below do not read
  // Maturity, so such a row is found like the others.
  p.Maturity = sourceMaturity(false);
  return p;
}

// Appends the rows in the order in which Profiles() shows them. That order must follow rising
// feature numbers, because a list taken straight from the table is offered as an advertisement in
// the tests, and one out of order is refused.
std::vector<Profile> buildProfiles() {
  std::vector<Profile> rows;
  // Saves reallocations while the rows are added; it does not limit or check their number.
  rows.reserve(ProfileCount);
  // Buffering covers 16 full frames (262144 / 16384). At the full rate 16 MiB are used up in 64 s,
  // so a busy sender meets the byte limit long before the hour. Five minutes is the longest idle
  // time in the table. Relay is permitted here and for FileTransfer; all other rows are direct
  // only.
  rows.push_back(
      constantRow({Message,
                   "message.v1",
                   "R0",
                   {"browser", "native"},
                   LaneStreamReliableOrdered,
                   PathDirectOrBoundedPeerRelay,
                   {"SESSION_INTENT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "empty.v1",
                   1,
                   1,
                   16384,
                   262144,
                   16 * mib,
                   262144,
                   RateBytesPerSecond,
                   hourMS,
                   300000,
                   {"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "NONE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"message-v1-regression", "grant-revoke", "bounded-queue", "teardown"},
                   sourceMaturity(true)}));
  // Four operations with four streams in total. At 16 MiB per second the 32-bit byte budget lasts
  // about 256 s, so a large transfer is bounded by bytes before time.
  rows.push_back(
      constantRow({FileTransfer,
                   "file.transfer.v1",
                   "R1",
                   {"browser", "native"},
                   LaneBulkReliableOrdered,
                   PathDirectOrBoundedPeerRelay,
                   {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
                   "USER_SELECTED_LOCAL_OUTPUT",
                   "file.transfer-offer.v1",
                   4,
                   4,
                   16384,
                   mib,
                   uint32Max,
                   16 * mib,
                   RateBytesPerSecond,
                   hourMS,
                   minuteMS,
                   {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                    "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"},
                   "WHILE_ACTIVE",
                   "BOUNDED_USAGE_NO_CONTENT",
                   {"real-file-bytes", "digest", "backpressure", "cancel-race", "teardown"},
                   sourceMaturity(true)}));
  // One operation may use two streams. Unlike the single-file row this one is direct only and has
  // a budget of 64 MiB, which is 4 s at the full rate.
  rows.push_back(constantRow({FileDirectoryTransfer,
                              "file.directory-transfer.v1",
                              "R2",
                              {"browser", "native"},
                              LaneBulkReliableOrdered,
                              PathDirectOnly,
                              {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
                              "USER_SELECTED_LOCAL_OUTPUT",
                              "file.directory-manifest.v1",
                              1,
                              2,
                              16384,
                              mib,
                              64 * mib,
                              16 * mib,
                              RateBytesPerSecond,
                              hourMS,
                              minuteMS,
                              {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                               "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"},
                              "WHILE_ACTIVE",
                              "BOUNDED_USAGE_NO_CONTENT",
                              {"canonical-manifest", "path-safety", "entry-key-separation",
                               "digest", "backpressure", "revoke", "teardown"},
                              sourceMaturity(true)}));
  // Shares the totals, rate, times and teardown of the directory row, but runs on the state
  // replication lane with frames of 1024 bytes, so its 1 MiB buffer covers 1024 of them.
  rows.push_back(constantRow({FileResume,
                              "file.resume.v1",
                              "R2",
                              {"browser", "native"},
                              LaneStateReplication,
                              PathDirectOnly,
                              {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
                              "USER_SELECTED_LOCAL_OUTPUT",
                              "file.resume-checkpoint.v1",
                              1,
                              2,
                              1024,
                              mib,
                              64 * mib,
                              16 * mib,
                              RateBytesPerSecond,
                              hourMS,
                              minuteMS,
                              {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                               "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"},
                              "WHILE_ACTIVE",
                              "BOUNDED_USAGE_NO_CONTENT",
                              {"verified-prefix", "fresh-suffix-key", "digest", "replay",
                               "backpressure", "revoke", "teardown"},
                              sourceMaturity(true)}));
  // A frame may reach 2 MiB and the buffer covers two of that size. At 8 MiB per second the byte
  // budget lasts about 512 s. The teardown list stops the capture and names no transport lane to
  // close.
  rows.push_back(constantRow(
      {CameraVideo,
       "media.camera.v1",
       "R1",
       {"browser", "native"},
       LaneMediaRTP,
       PathDirectOnly,
       {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
       "FORBIDDEN",
       "media.capture-device.v1",
       1,
       1,
       2 * mib,
       4 * mib,
       uint32Max,
       8 * mib,
       RateBytesPerSecond,
       hourMS,
       halfMinuteMS,
       {"STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS"},
       "PERSISTENT_WHILE_ACTIVE",
       "METADATA_ONLY_NO_RESOURCE",
       {"physical-camera", "permission-deny", "track-replace", "media-e2ee", "teardown"},
       sourceMaturity(true)}));
  // Uses the camera's frame and buffer sizes with a higher rate of 12 MiB per second, which spends
  // the byte budget in about 341 s.
  rows.push_back(
      constantRow({ScreenView,
                   "media.screen.v1",
                   "R1",
                   {"browser", "native"},
                   LaneMediaRTP,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
                   "FORBIDDEN",
                   "media.display-surface.v1",
                   1,
                   1,
                   2 * mib,
                   4 * mib,
                   uint32Max,
                   12 * mib,
                   RateBytesPerSecond,
                   hourMS,
                   halfMinuteMS,
                   {"STOP_CAPTURE_TRACK", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "PERSISTENT_WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"physical-display", "permission-deny", "screen-end", "media-e2ee", "teardown"},
                   sourceMaturity(true)}));
  // The buffer of 524288 bytes is eight full frames and also one second at the full rate. An hour
  // at that rate is 1887436800 bytes, below the 32-bit budget, so here time runs out before bytes.
  // Playback is stopped along with capture.
  rows.push_back(
      constantRow({AudioV2,
                   "media.audio.v2",
                   "R1",
                   {"browser", "native"},
                   LaneMediaRTP,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_EACH_GRANT", "LOCAL_RESOURCE_CHOOSER"},
                   "FORBIDDEN",
                   "media.audio-device.v2",
                   1,
                   1,
                   65536,
                   524288,
                   uint32Max,
                   524288,
                   RateBytesPerSecond,
                   hourMS,
                   halfMinuteMS,
                   {"STOP_CAPTURE_TRACK", "STOP_AUDIO_PLAYBACK", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "PERSISTENT_WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"physical-microphone", "permission-deny", "audible-round-trip", "track-replace",
                    "media-e2ee", "teardown"},
                   sourceMaturity(true)}));
  // Eight operations with eight streams, and a buffer of 32 full frames. The widening tests need
  // room between their request and this row, so lowering it under 60001 ms, 5 streams or 1000001
  // bytes breaks them.
  rows.push_back(
      constantRow({TCPConnect,
                   "tcp.connect.v1",
                   "R3",
                   {"browser", "native"},
                   LaneStreamReliableOrdered,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_EACH_GRANT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "tcp.exact-numeric-endpoint.v1",
                   8,
                   8,
                   16384,
                   524288,
                   uint32Max,
                   16 * mib,
                   RateBytesPerSecond,
                   hourMS,
                   minuteMS,
                   {"CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET", "CLOSE_NATIVE_SOCKET",
                    "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"exact-target", "backpressure", "half-close", "stall", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // The single row without "browser" among its endpoint classes. One listener is one operation,
  // yet it may carry eight streams; the other numbers are those of TCPConnect.
  rows.push_back(
      constantRow({TCPListen,
                   "tcp.listen.loopback.v1",
                   "R3",
                   {"native"},
                   LaneStreamReliableOrdered,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_EACH_GRANT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "tcp.loopback-listener.v1",
                   1,
                   8,
                   16384,
                   524288,
                   uint32Max,
                   16 * mib,
                   RateBytesPerSecond,
                   hourMS,
                   minuteMS,
                   {"CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET", "CLOSE_NATIVE_SOCKET",
                    "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"loopback-only", "backpressure", "half-close", "stall", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // Has the same descriptor profile as TCPConnect, so the feature number and the key label tell
  // the two apart. Operations, streams and rate are half of that row's.
  rows.push_back(
      constantRow({SSHForward,
                   "ssh.forward.v1",
                   "R3",
                   {"browser", "native"},
                   LaneStreamReliableOrdered,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_EACH_GRANT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "tcp.exact-numeric-endpoint.v1",
                   4,
                   4,
                   16384,
                   524288,
                   uint32Max,
                   8 * mib,
                   RateBytesPerSecond,
                   hourMS,
                   minuteMS,
                   {"CLOSE_TRANSPORT_LANE", "HALF_CLOSE_NATIVE_SOCKET", "CLOSE_NATIVE_SOCKET",
                    "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"system-ssh", "host-key-preserved", "backpressure", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // The rate counts events while the total counts bytes: 240 events of 512 bytes are 122880 bytes
  // per second, which would use 64 MiB in about 546 s. Teardown releases keys so that none stays
  // pressed when the lane closes.
  rows.push_back(remoteProfile(
      RemoteKeyboard, "remote.keyboard.v1", LaneEventReliableOrdered,
      "remote.monitor-geometry-generation.v1", "KestryFeature/remote.keyboard.v1", 512, 16384,
      64 * mib, 240, RateEventsPerSecond, halfMinuteMS,
      {"CLOSE_TRANSPORT_LANE", "RELEASE_ALL_KEYS_AND_BUTTONS", "ZERO_EXPLICIT_SECRET_BUFFERS"},
      "METADATA_ONLY_NO_RESOURCE",
      {"attended-vm", "local-kill-switch", "key-release", "revoke", "teardown"}));
  // 16 MiB at 1 MiB per second is 16 s of full-rate transfer. The memory-only persistence is set
  // by remoteProfile and not visible in this call.
  rows.push_back(remoteProfile(
      ClipboardRead, "remote.clipboard.read.v1", LaneBulkReliableOrdered,
      "clipboard.mime-allowlist.v1", "KestryFeature/remote.clipboard.read.v1", 16384, 262144,
      16 * mib, mib, RateBytesPerSecond, halfMinuteMS,
      {"CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER", "ZERO_EXPLICIT_SECRET_BUFFERS"},
      "BOUNDED_USAGE_NO_CONTENT", {"mime-allowlist", "redaction", "revoke", "teardown"}));
  // Repeats the limits, descriptor, teardown and gates of the read row, so a change meant for both
  // has to be made twice. Persistence differs: this row gets "FORBIDDEN".
  rows.push_back(remoteProfile(
      ClipboardWrite, "remote.clipboard.write.v1", LaneBulkReliableOrdered,
      "clipboard.mime-allowlist.v1", "KestryFeature/remote.clipboard.write.v1", 16384, 262144,
      16 * mib, mib, RateBytesPerSecond, halfMinuteMS,
      {"CLOSE_TRANSPORT_LANE", "CLEAR_CLIPBOARD_BUFFER", "ZERO_EXPLICIT_SECRET_BUFFERS"},
      "BOUNDED_USAGE_NO_CONTENT", {"mime-allowlist", "redaction", "revoke", "teardown"}));
  // An unordered lane that keeps the latest value suits motion, where a newer position replaces a
  // lost one. The buffer covers just 16 frames, and nothing is held down, so teardown has no keys
  // or buttons to release.
  rows.push_back(remoteProfile(
      RemotePointerMotion, "remote.pointer.motion.v1", LaneDatagramUnorderedLatest,
      "remote.monitor-geometry-generation.v1", "KestryFeature/remote.pointer.motion.v1", 256, 4096,
      16 * mib, 240, RateEventsPerSecond, 15000,
      {"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"}, "METADATA_ONLY_NO_RESOURCE",
      {"latest-wins", "geometry-generation", "local-kill-switch", "revoke", "teardown"}));
  // Button changes need the reliable ordered lane, since a lost release would leave the button
  // down. The rate is half that of motion, while the buffer is twice as large, 32 full frames.
  rows.push_back(remoteProfile(
      RemotePointerButton, "remote.pointer.button.v1", LaneEventReliableOrdered,
      "remote.monitor-geometry-generation.v1", "KestryFeature/remote.pointer.button.v1", 256, 8192,
      16 * mib, 120, RateEventsPerSecond, 15000,
      {"CLOSE_TRANSPORT_LANE", "RELEASE_ALL_KEYS_AND_BUTTONS", "ZERO_EXPLICIT_SECRET_BUFFERS"},
      "METADATA_ONLY_NO_RESOURCE",
      {"reliable-transitions", "geometry-generation", "button-release", "revoke", "teardown"}));
  // At one event per second, ten minutes give 600 events, at most 614400 bytes in full frames.
  // That is below the 1 MiB budget, so the duration is the tighter limit.
  rows.push_back(constantRow(
      {DeviceHealthRead,
       "device.health.read.v1",
       "R2",
       {"browser", "native"},
       LaneStateReplication,
       PathDirectOnly,
       {"LOCAL_INTERACTIVE_ONCE_PER_SESSION"},
       "EPHEMERAL_MEMORY_ONLY",
       "diagnostic.health-allowlist.v1",
       1,
       1,
       1024,
       8192,
       mib,
       1,
       RateEventsPerSecond,
       600000,
       halfMinuteMS,
       {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
       "WHILE_ACTIVE",
       "METADATA_ONLY_NO_RESOURCE",
       {"fixed-field-allowlist", "bucketed-values", "ordered-contiguous", "snapshot-rate-and-count",
        "state-e2ee", "collector-redaction", "revoke", "teardown"},
       sourceMaturity(true)}));
  // Half the duration and half the bytes of the health row: 300 events of 1024 bytes are 307200,
  // still below 524288.
  rows.push_back(
      constantRow({NetworkDiagnosticsRead,
                   "network.diagnostics.read.v1",
                   "R2",
                   {"browser", "native"},
                   LaneStateReplication,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_ONCE_PER_SESSION"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "diagnostic.current-session-path.v1",
                   1,
                   1,
                   1024,
                   8192,
                   524288,
                   1,
                   RateEventsPerSecond,
                   300000,
                   halfMinuteMS,
                   {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "WHILE_ACTIVE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"current-session-only", "no-active-probes", "fixed-field-allowlist",
                    "network-identifier-redaction", "ordered-contiguous", "snapshot-rate-and-count",
                    "state-e2ee", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // The byte budget equals 64 full frames, which 20 events per second would use in 3.2 s, so long
  // lines end a tail well before five minutes. The record tests take their sample request from
  // these maxima: 300000 ms, one stream, 65536 bytes.
  rows.push_back(constantRow(
      {LogTail,
       "log.tail.v1",
       "R2",
       {"browser", "native"},
       LaneEventReliableOrdered,
       PathDirectOnly,
       {"LOCAL_INTERACTIVE_ONCE_PER_SESSION"},
       "EPHEMERAL_MEMORY_ONLY",
       "diagnostic.structured-log-source.v1",
       1,
       1,
       1024,
       32768,
       65536,
       20,
       RateEventsPerSecond,
       300000,
       halfMinuteMS,
       {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
       "WHILE_ACTIVE",
       "BOUNDED_USAGE_NO_CONTENT",
       {"local-source-allowlist", "no-remote-path-or-filter", "structured-closed-enums",
        "redaction-fixtures", "rotation-and-partial-line", "ordered-contiguous",
        "event-rate-count-and-bytes", "event-e2ee", "backpressure", "revoke", "teardown"},
       sourceMaturity(true)}));
  // Looks like the network row, but here bytes can run out first: 262144 bytes hold 256 full
  // frames, and 300 s at one event per second would allow 300.
  rows.push_back(
      constantRow({ServiceStatusRead,
                   "service.status.read.v1",
                   "R2",
                   {"browser", "native"},
                   LaneStateReplication,
                   PathDirectOnly,
                   {"LOCAL_INTERACTIVE_ONCE_PER_SESSION"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "diagnostic.service-status-allowlist.v1",
                   1,
                   1,
                   1024,
                   8192,
                   262144,
                   1,
                   RateEventsPerSecond,
                   300000,
                   halfMinuteMS,
                   {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "WHILE_ACTIVE",
                   "BOUNDED_USAGE_NO_CONTENT",
                   {"fixed-kestry-service-identity", "no-remote-name-path-command-or-filter",
                    "closed-status-enums", "manager-output-redaction", "ordered-contiguous",
                    "snapshot-rate-count-and-bytes", "state-e2ee", "autonomous-deadlines",
                    "backpressure", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // The whole bundle is at most 81920 bytes, 1.25 s at the full rate and no more than 17 full
  // frames with 3584 bytes left over. The buffer is not a whole number of frames: seven take 32256
  // of its 32768 bytes.
  rows.push_back(constantRow({DiagnosticBundle,
                              "diagnostic.bundle.v1",
                              "R2",
                              {"browser", "native"},
                              LaneBulkReliableOrdered,
                              PathDirectOnly,
                              {"LOCAL_INTERACTIVE_EACH_GRANT"},
                              "USER_SELECTED_LOCAL_OUTPUT",
                              "diagnostic.bundle-inventory.v1",
                              1,
                              1,
                              4608,
                              32768,
                              81920,
                              65536,
                              RateBytesPerSecond,
                              300000,
                              halfMinuteMS,
                              {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "FLUSH_OR_ABORT_OUTPUT",
                               "ZERO_EXPLICIT_SECRET_BUFFERS", "RETURN_TERMINAL_USAGE_EVIDENCE"},
                              "WHILE_ACTIVE",
                              "BOUNDED_USAGE_NO_CONTENT",
                              {"canonical-inventory", "typed-reencode",
                               "fixed-field-and-exclusion-catalogs", "chunk-digest", "replay-order",
                               "backpressure", "rate-and-deadlines", "output-refusal", "teardown"},
                              sourceMaturity(true)}));
  // Session intent is enough consent, with no local prompt per grant, as in the other
  // collaboration rows. The buffer covers 64 full frames of 512 bytes.
  rows.push_back(constantRow({CollabAnnotation,
                              "collab.annotation.v1",
                              "R0",
                              {"browser", "native"},
                              LaneEventReliableOrdered,
                              PathDirectOnly,
                              {"SESSION_INTENT"},
                              "EPHEMERAL_MEMORY_ONLY",
                              "collab.annotation-surface-generation.v1",
                              1,
                              1,
                              512,
                              32768,
                              64 * mib,
                              240,
                              RateEventsPerSecond,
                              hourMS,
                              halfMinuteMS,
                              {"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                              "NONE",
                              "METADATA_ONLY_NO_RESOURCE",
                              {"ordered-contiguous", "surface-generation", "event-e2ee",
                               "bounded-state", "revoke", "teardown"},
                              sourceMaturity(true)}));
  // Has the frame, buffer and idle limits of pointer motion at half its rate. Over an hour 120
  // events per second make 432000, so 16 MiB leaves about 38 bytes for each.
  rows.push_back(
      constantRow({CollabSharedCursor,
                   "collab.shared-cursor.v1",
                   "R0",
                   {"browser", "native"},
                   LaneDatagramUnorderedLatest,
                   PathDirectOnly,
                   {"SESSION_INTENT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "collab.cursor-surface-generation.v1",
                   1,
                   1,
                   256,
                   4096,
                   16 * mib,
                   120,
                   RateEventsPerSecond,
                   hourMS,
                   15000,
                   {"CLOSE_TRANSPORT_LANE", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "NONE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"latest-wins", "surface-generation", "datagram-e2ee", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // The buffer covers four full frames. An hour at 60 events per second is 216000 events, so 64
  // MiB allows about 310 bytes on average although one frame may hold 16384.
  rows.push_back(
      constantRow({CollabWhiteboard,
                   "collab.whiteboard.v1",
                   "R0",
                   {"browser", "native"},
                   LaneStateReplication,
                   PathDirectOnly,
                   {"SESSION_INTENT"},
                   "EPHEMERAL_MEMORY_ONLY",
                   "collab.whiteboard-object.v1",
                   1,
                   1,
                   16384,
                   65536,
                   64 * mib,
                   60,
                   RateEventsPerSecond,
                   hourMS,
                   halfMinuteMS,
                   {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
                   "NONE",
                   "METADATA_ONLY_NO_RESOURCE",
                   {"single-authoritative-writer", "ordered-contiguous", "object-version",
                    "periodic-bounded-snapshot", "state-e2ee", "revoke", "teardown"},
                   sourceMaturity(true)}));
  // Matches the whiteboard's frame, buffer, rate and times with a quarter of its bytes: about 77
  // bytes per event if the full rate is kept for an hour.
  rows.push_back(constantRow(
      {CollabDocument,
       "collab.document.v1",
       "R0",
       {"browser", "native"},
       LaneStateReplication,
       PathDirectOnly,
       {"SESSION_INTENT"},
       "EPHEMERAL_MEMORY_ONLY",
       "collab.document-object.v1",
       1,
       1,
       16384,
       65536,
       16 * mib,
       60,
       RateEventsPerSecond,
       hourMS,
       halfMinuteMS,
       {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
       "NONE",
       "METADATA_ONLY_NO_RESOURCE",
       {"single-authoritative-writer", "ordered-contiguous", "utf8-byte-boundaries",
        "document-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
       sourceMaturity(true)}));
  // Frames are small, 1024 bytes with eight in the buffer. 8 MiB holds 8192 full ones, which is
  // about 136 s at 60 events per second.
  rows.push_back(constantRow(
      {CollabPlayback,
       "collab.playback.v1",
       "R0",
       {"browser", "native"},
       LaneStateReplication,
       PathDirectOnly,
       {"SESSION_INTENT"},
       "EPHEMERAL_MEMORY_ONLY",
       "collab.playback-object.v1",
       1,
       1,
       1024,
       8192,
       8 * mib,
       60,
       RateEventsPerSecond,
       hourMS,
       halfMinuteMS,
       {"CLOSE_TRANSPORT_LANE", "CANCEL_PENDING_IO", "ZERO_EXPLICIT_SECRET_BUFFERS"},
       "NONE",
       "METADATA_ONLY_NO_RESOURCE",
       {"single-authoritative-controller", "ordered-contiguous", "matching-media-sha256",
        "playback-version", "periodic-exact-snapshot", "state-e2ee", "revoke", "teardown"},
       sourceMaturity(true)}));
  return rows;
}

// Built once, on first use, and never changed afterwards.
const std::vector<Profile>& candidateProfiles() {
  // A local static is initialised once even if several threads make the first call together; the
  // others wait for it. Since the vector never changes, pointers and spans into it stay valid
  // after return.
  static const std::vector<Profile> rows = buildProfiles();
  return rows;
}

}  // namespace

// A view of the table itself, without a copy.
std::span<const Profile> Profiles() { return candidateProfiles(); }

// A linear search over 25 rows. The result points into the shared table, so the caller must not
// free it. On a miss it returns null and, if out_err is given, sets the reason; on a hit out_err
// is left as it was.
const Profile* FindProfile(Feature feature, base::Error* out_err) {
  for (const Profile& p : candidateProfiles()) {
    if (p.Feature == feature) return &p;
  }
  // Separates a number that once-known peers may name from one that means nothing: the tests
  // expect ErrProfileUnavailable for 769 and ErrUnknown for 6.
  if (out_err) *out_err = feature == RemotePointerLegacy ? ErrProfileUnavailable : ErrUnknown;
  return nullptr;
}

// Drops the reason for a miss, so legacy and unknown numbers both give an empty optional.
// RequireProfile keeps it.
std::optional<Profile> ProfileFor(Feature feature) {
  const Profile* p = FindProfile(feature, nullptr);
  if (p == nullptr) return std::nullopt;
  return *p;  // a deep copy: the lists are copied with the row
}

// The legacy number counts as known although it has no row: 769 is known but not requestable, and
// 6 is neither.
bool IsKnownFeature(Feature feature) {
  return feature == RemotePointerLegacy || FindProfile(feature, nullptr) != nullptr;
}

// Having a row is the whole test; maturity and policies are not consulted.
bool IsRequestableFeature(Feature feature) { return FindProfile(feature, nullptr) != nullptr; }

// Returns a copy of the row, which the caller may change without touching the table.
base::Result<Profile> RequireProfile(Feature feature) {
  base::Error err;
  const Profile* p = FindProfile(feature, &err);
  // FindProfile has set err whenever it returns null, so an empty error cannot be returned here.
  if (p == nullptr) return err;
  return *p;
}

}  // namespace kestry::protocol::featurecap
