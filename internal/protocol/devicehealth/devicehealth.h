// Device health ("device.health.read.v1", feature 1281): a producer reports a
// small fixed summary of its machine (OS family, architecture, logical CPUs,
// memory in 256 MiB steps, uptime in minutes), or only the reason it could
// not, as encrypted snapshots over one granted stream.
//
// Three canonical CBOR records:
//   131 resource descriptor  [131, 1, HealthID, HealthGeneration,
//                             ProducerDirection, FieldSet, MinimumIntervalMS,
//                             MaximumSnapshots]
//   132 snapshot (plaintext) [132, 1, HealthID, HealthGeneration, Revision,
//                             FieldSet, Status, ReasonCode, OSFamily, ...]
//   133 header / frame       [133, 1, Generation, GrantID, LaneID, Direction,
//                             HealthID, HealthGeneration, FieldSet,
//                             MinimumIntervalMS, MaximumSnapshots, Revision,
//                             PayloadSHA256, CiphertextLength | ciphertext]
//
// The header record (with CiphertextLength) is the AES-256-GCM associated
// data; each frame's key and nonce come from HMAC-SHA-512 keyed with the
// grant's 64-byte feature root key over the suite label, the header record
// and 0x01. A Sender numbers and paces snapshots; a Receiver accepts them in
// strict revision order and keeps the newest. Both close themselves on the
// failures listed with the sentinels below and wipe their keys on Close.
//
// Pure in-memory code: no I/O, threads or timers; time comes from the Clock
// handed to the constructors.
#ifndef KESTRY_INTERNAL_PROTOCOL_DEVICEHEALTH_DEVICEHEALTH_H_
#define KESTRY_INTERNAL_PROTOCOL_DEVICEHEALTH_DEVICEHEALTH_H_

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

namespace kestry::protocol::devicehealth {

inline constexpr uint32_t Feature = 1281;
inline constexpr uint32_t ResourceDescriptorKind = 131;
inline constexpr uint32_t SnapshotPayloadKind = 132;
inline constexpr uint32_t EncryptedRecordKind = 133;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t FieldSetV1 = 1;
inline constexpr uint32_t StatusComplete = 1;
inline constexpr uint32_t StatusUnavailable = 2;
inline constexpr uint32_t OSFamilyWindows = 1;
inline constexpr uint32_t OSFamilyLinux = 2;
inline constexpr uint32_t OSFamilyMacOS = 3;
inline constexpr uint32_t OSFamilyOther = 4;
inline constexpr uint32_t ArchitectureX64 = 1;
inline constexpr uint32_t ArchitectureARM64 = 2;
inline constexpr uint32_t ArchitectureOther = 3;
inline constexpr uint32_t ReasonNone = 0;
inline constexpr uint32_t ReasonSourceUnavailable = 1;
inline constexpr uint32_t ReasonSourceInvalid = 2;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 64;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr uint32_t MinimumIntervalMS = 1000;
inline constexpr uint32_t MaximumIntervalMS = 60000;
inline constexpr uint32_t MaximumSnapshots = 600;
inline constexpr uint32_t MaxDurationMS = 600000;
inline constexpr uint32_t IdleTimeoutMS = 30000;
inline constexpr size_t MaxPlaintextBytes = 512;
inline constexpr size_t MaxCiphertextBytes = 528;
inline constexpr size_t MaxFrameBytes = 1024;
inline constexpr uint64_t MaxFeatureBytes = 1048576;
inline constexpr int MaximumConcurrentOperations = 1;
inline constexpr int MaximumLanes = 1;

// "KestryFeature/device.health.read.v1/E2EE-v1" (43 bytes).
inline constexpr std::string_view SuiteLabel = "KestryFeature/device.health.read.v1/E2EE-v1";

inline const base::Error ErrRootKeyInvalid = base::Error::New("DEVICE_HEALTH_ROOT_KEY_INVALID");
inline const base::Error ErrSenderClosed = base::Error::New("DEVICE_HEALTH_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("DEVICE_HEALTH_RECEIVER_CLOSED");
inline const base::Error ErrIntervalNotElapsed =
    base::Error::New("DEVICE_HEALTH_INTERVAL_NOT_ELAPSED");
inline const base::Error ErrSnapshotLimit =
    base::Error::New("DEVICE_HEALTH_SNAPSHOT_LIMIT_EXCEEDED");
inline const base::Error ErrFeatureBytesExceeded =
    base::Error::New("DEVICE_HEALTH_FEATURE_BYTES_EXCEEDED");
inline const base::Error ErrDurationExceeded = base::Error::New("DEVICE_HEALTH_DURATION_EXCEEDED");
inline const base::Error ErrIdleTimeout = base::Error::New("DEVICE_HEALTH_IDLE_TIMEOUT");

struct ResourceDescriptor {
  base::Bytes HealthID;
  uint32_t HealthGeneration = 0;
  uint32_t ProducerDirection = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// One report. On the wire ReasonCode follows Status, ahead of the values.
struct Snapshot {
  base::Bytes HealthID;
  uint32_t HealthGeneration = 0;
  uint32_t Revision = 0;
  uint32_t FieldSet = 0;
  uint32_t Status = 0;
  uint32_t OSFamily = 0;
  uint32_t Architecture = 0;
  uint32_t LogicalCPUCount = 0;
  uint32_t MemoryTotalMiB = 0;
  uint32_t MemoryAvailableMiB = 0;
  uint32_t UptimeMinutes = 0;
  uint32_t ReasonCode = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes HealthID;
  uint32_t HealthGeneration = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  uint32_t Revision = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// A decoded frame. AAD is not on the wire: it is MarshalAAD of Header.
struct EncryptedRecord {
  devicehealth::Header Header;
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
  base::Bytes HealthID;
  uint32_t HealthGeneration = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
};

struct ReceiverContext {
  devicehealth::Context Context;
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
// Opens one frame bound to `ctx`; no state, no order check.
base::Result<Snapshot> Open(base::ByteView root_key, const Context& ctx, base::ByteView frame);

// What a collector needs of a sender.
class SnapshotSealer {
 public:
  virtual ~SnapshotSealer() = default;
  virtual base::Result<base::Bytes> Seal(const Snapshot& s) = 0;
};

// The producing end of one stream. Thread-safe; one lock per object.
class Sender : public SnapshotSealer {
 public:
  ~Sender() override;
  // Seals the next snapshot. The snapshot may leave HealthID empty and
  // HealthGeneration, Revision and FieldSet 0; they come from the context
  // and the revision counter. ErrIntervalNotElapsed leaves the sender open
  // and unchanged; every other failure but ErrSenderClosed closes it.
  base::Result<base::Bytes> Seal(const Snapshot& s) override;
  // Wipes the key and context; later calls give ErrSenderClosed.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSenderWithClock(base::ByteView, const Context&,
                                                                  Clock);
  Sender();

  diagnosticstream::StreamEnd<Context> end_;
};

base::Result<std::unique_ptr<Sender>> NewSenderWithClock(base::ByteView root_key,
                                                         const Context& ctx, Clock clock);
base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key, const Context& ctx);

// The consuming end of one stream (also held by the producer to reopen its
// own frames). Every failure closes it.
class Receiver {
 public:
  ~Receiver();
  // Checks and opens the next frame and keeps its snapshot.
  base::Result<devicehealth::Snapshot> Receive(base::ByteView frame);
  // A copy of the newest accepted snapshot, or false before the first one.
  std::pair<devicehealth::Snapshot, bool> Snapshot();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView,
                                                                      const ReceiverContext&,
                                                                      Clock);
  Receiver();

  diagnosticstream::StreamEnd<
      diagnosticstream::SnapshotState<ReceiverContext, devicehealth::Snapshot>>
      end_;
};

base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView root_key,
                                                             const ReceiverContext& ctx,
                                                             Clock clock);

// Overwrites the identifier bytes of a snapshot and resets it.
void WipeSnapshot(Snapshot& s);

}  // namespace kestry::protocol::devicehealth

#endif  // KESTRY_INTERNAL_PROTOCOL_DEVICEHEALTH_DEVICEHEALTH_H_
