// Service status ("service.status.read.v1", feature 1284): the producer
// reports a bounded summary of the system's own runtime service (lifecycle,
// startup mode, health, restart count), or only the reason it could not, as
// encrypted snapshots over one granted stream.
//
// Three canonical CBOR records:
//   140 resource descriptor  [140, 1, StatusID, StatusGeneration,
//                             ProducerDirection, ServiceIdentifier, FieldSet,
//                             MinimumIntervalMS, MaximumSnapshots,
//                             MaximumSealedBytes]
//   141 snapshot (plaintext) [141, 1, StatusID, StatusGeneration, Revision,
//                             FieldSet, the six Values]
//   142 header / frame       [142, 1, Generation, GrantID, LaneID, Direction,
//                             StatusID, StatusGeneration, ServiceIdentifier,
//                             FieldSet, MinimumIntervalMS, MaximumSnapshots,
//                             MaximumSealedBytes, Revision, PayloadSHA256,
//                             CiphertextLength | ciphertext]
//
// The frame shape and key schedule are those of every diagnostics feature.
// The sender's first revision is its creator's choice, the byte budget is
// the smaller of MaximumSealedBytes and 256 KiB, and a snapshot that does
// not fit leaves the sender open. The receiver decodes each frame, checks
// its order and pace, then opens it; every failure closes it.
//
// Pure in-memory code: no I/O, threads or timers.
#ifndef KESTRY_INTERNAL_PROTOCOL_SERVICESTATUS_SERVICESTATUS_H_
#define KESTRY_INTERNAL_PROTOCOL_SERVICESTATUS_SERVICESTATUS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/featureframe.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::servicestatus {

inline constexpr uint32_t Feature = 1284;
inline constexpr uint32_t ServiceStatusRead = 1284;
inline constexpr uint32_t ResourceDescriptorKind = 140;
inline constexpr uint32_t SnapshotPayloadKind = 141;
inline constexpr uint32_t ServiceStatusSnapshotKind = 141;
inline constexpr uint32_t EncryptedRecordKind = 142;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t ServiceKestryRuntime = 1;
inline constexpr uint32_t SourceKestryRuntime = 1;
inline constexpr uint32_t FieldSetV1 = 1;
inline constexpr uint32_t FieldSetBoundedServiceSummary = 1;
inline constexpr uint32_t StatusComplete = 1;
inline constexpr uint32_t StatusUnavailable = 2;
inline constexpr uint32_t ReasonNone = 0;
inline constexpr uint32_t ReasonNotInstalled = 1;
inline constexpr uint32_t ReasonManagerUnavailable = 2;
inline constexpr uint32_t ReasonPermissionDenied = 3;
inline constexpr uint32_t ReasonSourceTimeout = 4;
inline constexpr uint32_t ReasonSourceInvalid = 5;
inline constexpr uint32_t LifecycleNotInstalled = 1;
inline constexpr uint32_t LifecycleStopped = 2;
inline constexpr uint32_t LifecycleStarting = 3;
inline constexpr uint32_t LifecycleRunning = 4;
inline constexpr uint32_t LifecycleStopping = 5;
inline constexpr uint32_t LifecycleFailed = 6;
inline constexpr uint32_t LifecycleUnknown = 7;
inline constexpr uint32_t StartupDisabled = 1;
inline constexpr uint32_t StartupManual = 2;
inline constexpr uint32_t StartupAutomatic = 3;
inline constexpr uint32_t StartupUnknown = 4;
inline constexpr uint32_t HealthHealthy = 1;
inline constexpr uint32_t HealthDegraded = 2;
inline constexpr uint32_t HealthUnhealthy = 3;
inline constexpr uint32_t HealthUnknown = 4;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 64;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr uint32_t MinimumIntervalMS = 1000;
inline constexpr uint32_t MaximumIntervalMS = 60000;
inline constexpr uint32_t MaximumSnapshots = 300;
inline constexpr uint32_t MaxRestartCount = 255;
inline constexpr uint32_t MaxDurationMS = 300000;
inline constexpr uint32_t IdleTimeoutMS = 30000;
inline constexpr size_t MaxPlaintextBytes = 512;
inline constexpr size_t MaxCiphertextBytes = 528;
inline constexpr size_t MaxFrameBytes = 1024;
inline constexpr uint64_t MaxFeatureBytes = 262144;
inline constexpr int MaximumConcurrentOperations = 1;
inline constexpr int MaximumLanes = 1;

// "KestryFeature/service.status.read.v1/E2EE-v1" (44 bytes).
inline constexpr std::string_view SuiteLabel = "KestryFeature/service.status.read.v1/E2EE-v1";

inline const base::Error ErrRootKeyInvalid = base::Error::New("SERVICE_STATUS_ROOT_KEY_INVALID");
inline const base::Error ErrSenderClosed = base::Error::New("SERVICE_STATUS_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("SERVICE_STATUS_RECEIVER_CLOSED");
inline const base::Error ErrIntervalNotElapsed =
    base::Error::New("SERVICE_STATUS_INTERVAL_NOT_ELAPSED");
inline const base::Error ErrSnapshotLimit =
    base::Error::New("SERVICE_STATUS_SNAPSHOT_LIMIT_EXCEEDED");
inline const base::Error ErrFeatureBytesExceeded =
    base::Error::New("SERVICE_STATUS_FEATURE_BYTES_EXCEEDED");
inline const base::Error ErrDurationExceeded = base::Error::New("SERVICE_STATUS_DURATION_EXCEEDED");
inline const base::Error ErrIdleTimeout = base::Error::New("SERVICE_STATUS_IDLE_TIMEOUT");
// The same value as ErrIntervalNotElapsed.
inline const base::Error ErrRateLimited = ErrIntervalNotElapsed;

struct ResourceDescriptor {
  base::Bytes StatusID;
  uint32_t StatusGeneration = 0;
  uint32_t ProducerDirection = 0;
  uint32_t ServiceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  uint32_t MaximumSealedBytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// The six reported values.
struct Values {
  uint32_t Status = 0;
  uint32_t ReasonCode = 0;
  uint32_t Lifecycle = 0;
  uint32_t StartupMode = 0;
  uint32_t Health = 0;
  uint32_t RestartCount = 0;
  friend bool operator==(const Values&, const Values&) = default;
};

// The value rules: "SERVICE_STATUS_VALUES_INVALID",
// "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID" or
// "SERVICE_STATUS_STATUS_INVALID".
base::Error ValidateValues(const Values& v);

struct Snapshot {
  base::Bytes StatusID;
  uint32_t StatusGeneration = 0;
  uint32_t Revision = 0;
  uint32_t FieldSet = 0;
  uint32_t Status = 0;
  uint32_t ReasonCode = 0;
  uint32_t Lifecycle = 0;
  uint32_t StartupMode = 0;
  uint32_t Health = 0;
  uint32_t RestartCount = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes StatusID;
  uint32_t StatusGeneration = 0;
  uint32_t ServiceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  uint32_t MaximumSealedBytes = 0;
  uint32_t Revision = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// A decoded frame. AAD is not on the wire: it is MarshalAAD of Header.
struct EncryptedRecord {
  servicestatus::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;
};

using KeyMaterial = featureframe::KeyMaterial;

// What a sender or receiver is bound to; Direction is the producer's.
struct Context {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes StatusID;
  uint32_t StatusGeneration = 0;
  uint32_t ServiceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  uint32_t MaximumSealedBytes = 0;
};

struct ReceiverContext {
  servicestatus::Context Context;
  uint32_t ProducerDirection = 0;  // must equal Context.Direction
};

// The time source of lifetime, idle and interval rules. An empty Clock
// means the monotonic system clock.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Codecs. Writers validate first and return the validation error unchanged;
// readers are strict (exact item count, shortest heads, each item's own
// code, no trailing bytes, valid values, canonical re-encoding).
base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalSnapshot(const Snapshot& s);
base::Result<Snapshot> UnmarshalSnapshot(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
// CiphertextLength must equal the ciphertext's length.
base::Result<base::Bytes> MarshalEncrypted(const EncryptedRecord& r);
// Fills Header.CiphertextLength and AAD.
base::Result<EncryptedRecord> UnmarshalEncrypted(base::ByteView data);

// The per-frame key and nonce for `h` under a 64-byte root key.
base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
// Seals one snapshot (its Revision set) bound to `ctx`; deterministic, no state.
base::Result<base::Bytes> Seal(base::ByteView root_key, const Context& ctx, const Snapshot& s);
// Opens one decoded frame bound to `ctx`; no state, no order check.
base::Result<Snapshot> OpenRecord(base::ByteView root_key, const Context& ctx,
                                  const EncryptedRecord& record);

// What a collector needs of a sender.
class ValuesSealer {
 public:
  virtual ~ValuesSealer() = default;
  virtual base::Result<base::Bytes> SealValues(const Values& v) = 0;
};

// The producing end of one stream. Thread-safe; one lock per object.
class Sender : public ValuesSealer {
 public:
  ~Sender() override;
  // Seals the next snapshot. The snapshot may leave StatusID empty and
  // StatusGeneration, Revision and FieldSet 0. The interval, a snapshot that
  // does not fit the context and a sealing failure leave the sender open and
  // unchanged; the count, lifetime, exhausted revisions and the byte budget
  // close it.
  base::Result<base::Bytes> Seal(const Snapshot& s);
  // Seal of a snapshot that carries only `v`.
  base::Result<base::Bytes> SealValues(const Values& v) override;
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSenderWithClockAndRevision(base::ByteView,
                                                                             const Context&, Clock,
                                                                             uint32_t);
  Sender();

  diagnosticstream::StreamEnd<Context> end_;
};

// The stream's sender on the system clock, first revision 1.
base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key, const Context& ctx);
// A sender with its own clock and first revision (0 refused with
// "SERVICE_STATUS_REVISION_INVALID"). A fresh receiver expects revision 1.
base::Result<std::unique_ptr<Sender>> NewSenderWithClockAndRevision(base::ByteView root_key,
                                                                    const Context& ctx, Clock clock,
                                                                    uint32_t first_revision);

// The consuming end of one stream (also held by the producer to reopen its
// own frames). Every failure closes it.
class Receiver {
 public:
  ~Receiver();
  // Checks and opens the next frame and keeps its snapshot.
  base::Result<servicestatus::Snapshot> Receive(base::ByteView frame);
  // A copy of the newest accepted snapshot, or false before the first one.
  std::pair<servicestatus::Snapshot, bool> Snapshot();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView,
                                                                      const ReceiverContext&,
                                                                      Clock);
  Receiver();

  diagnosticstream::StreamEnd<
      diagnosticstream::SnapshotState<ReceiverContext, servicestatus::Snapshot>>
      end_;
};

base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView root_key,
                                                             const ReceiverContext& ctx,
                                                             Clock clock);

// Overwrites the identifier bytes of a snapshot and resets it.
void WipeSnapshot(Snapshot& s);

}  // namespace kestry::protocol::servicestatus

#endif  // KESTRY_INTERNAL_PROTOCOL_SERVICESTATUS_SERVICESTATUS_H_
