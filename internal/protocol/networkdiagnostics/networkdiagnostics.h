// Network diagnostics ("network.diagnostics.read.v1", feature 1282): the
// producer reports the state of the connection that carries the session, as
// seen from its own end (connection state, path status, candidate types of
// the selected pair, ICE generation and restarts), or only the reason it
// could not, as encrypted snapshots over one granted stream.
//
// Three canonical CBOR records:
//   134 resource descriptor  [134, 1, DiagnosticsID, DiagnosticsGeneration,
//                             ProducerDirection, OperationSet,
//                             MinimumIntervalMS, MaximumSnapshots]
//   135 snapshot (plaintext) [135, 1, DiagnosticsID, DiagnosticsGeneration,
//                             Revision, OperationSet, the nine Values]
//   136 header / frame       [136, 1, Generation, GrantID, LaneID, Direction,
//                             DiagnosticsID, DiagnosticsGeneration,
//                             OperationSet, MinimumIntervalMS,
//                             MaximumSnapshots, Revision, PayloadSHA256,
//                             CiphertextLength | ciphertext]
//
// The frame shape and key schedule are those of every diagnostics feature
// (header record as associated data, HMAC-SHA-512 over the suite label and
// the header under the grant's 64-byte feature root key). The sender takes
// Values through SealValues and stays open when the values are wrong; the
// receiver spends nothing on a frame once its count or budget is used up and
// decrypts only a frame that is in order, in time and past the interval.
//
// Pure in-memory code: no I/O, threads or timers.
#ifndef KESTRY_INTERNAL_PROTOCOL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_
#define KESTRY_INTERNAL_PROTOCOL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_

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

namespace kestry::protocol::networkdiagnostics {

inline constexpr uint32_t Feature = 1282;
inline constexpr uint32_t ResourceDescriptorKind = 134;
inline constexpr uint32_t SnapshotPayloadKind = 135;
inline constexpr uint32_t EncryptedRecordKind = 136;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t OperationCurrentSessionPath = 1;
inline constexpr uint32_t StatusComplete = 1;
inline constexpr uint32_t StatusUnavailable = 2;
inline constexpr uint32_t ConnectionNew = 1;
inline constexpr uint32_t ConnectionNegotiating = 2;
inline constexpr uint32_t ConnectionChannelOpen = 3;
inline constexpr uint32_t ConnectionValidating = 4;
inline constexpr uint32_t ConnectionDirect = 5;
inline constexpr uint32_t ConnectionDirectnessUnverified = 6;
inline constexpr uint32_t ConnectionICERestarting = 7;
inline constexpr uint32_t ConnectionFailed = 8;
inline constexpr uint32_t ConnectionClosed = 9;
inline constexpr uint32_t PathDirect = 1;
inline constexpr uint32_t PathUnverified = 2;
inline constexpr uint32_t PathUnavailable = 3;
inline constexpr uint32_t PathClosed = 4;
inline constexpr uint32_t CandidateUnknown = 0;
inline constexpr uint32_t CandidateHost = 1;
inline constexpr uint32_t CandidateSrflx = 2;
inline constexpr uint32_t CandidatePrflx = 3;
inline constexpr uint32_t ProtocolUnknown = 0;
inline constexpr uint32_t ProtocolUDP = 1;
inline constexpr uint32_t ProtocolTCP = 2;
inline constexpr uint32_t ProtocolMixed = 3;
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
inline constexpr uint32_t MaximumSnapshots = 120;
inline constexpr uint32_t MaxDurationMS = 300000;
inline constexpr uint32_t IdleTimeoutMS = 30000;
inline constexpr size_t MaxPlaintextBytes = 512;
inline constexpr size_t MaxCiphertextBytes = 528;
inline constexpr size_t MaxFrameBytes = 1024;
inline constexpr uint64_t MaxFeatureBytes = 524288;
inline constexpr int MaximumConcurrentOperations = 1;
inline constexpr int MaximumLanes = 1;

// "KestryFeature/network.diagnostics.read.v1/E2EE-v1" (49 bytes).
inline constexpr std::string_view SuiteLabel = "KestryFeature/network.diagnostics.read.v1/E2EE-v1";

inline const base::Error ErrRootKeyInvalid =
    base::Error::New("NETWORK_DIAGNOSTICS_ROOT_KEY_INVALID");
inline const base::Error ErrSenderClosed = base::Error::New("NETWORK_DIAGNOSTICS_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed =
    base::Error::New("NETWORK_DIAGNOSTICS_RECEIVER_CLOSED");
inline const base::Error ErrIntervalNotElapsed =
    base::Error::New("NETWORK_DIAGNOSTICS_INTERVAL_NOT_ELAPSED");
inline const base::Error ErrSnapshotLimit =
    base::Error::New("NETWORK_DIAGNOSTICS_SNAPSHOT_LIMIT_EXCEEDED");
inline const base::Error ErrFeatureBytesExceeded =
    base::Error::New("NETWORK_DIAGNOSTICS_FEATURE_BYTES_EXCEEDED");
inline const base::Error ErrDurationExceeded =
    base::Error::New("NETWORK_DIAGNOSTICS_DURATION_EXCEEDED");
inline const base::Error ErrIdleTimeout = base::Error::New("NETWORK_DIAGNOSTICS_IDLE_TIMEOUT");
// The same value as ErrIntervalNotElapsed.
inline const base::Error ErrRateLimited = ErrIntervalNotElapsed;

struct ResourceDescriptor {
  base::Bytes DiagnosticsID;
  uint32_t DiagnosticsGeneration = 0;
  uint32_t ProducerDirection = 0;
  uint32_t OperationSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// The nine reported values, in wire order.
struct Values {
  uint32_t Status = 0;
  uint32_t ReasonCode = 0;
  uint32_t ConnectionState = 0;
  uint32_t PathStatus = 0;
  uint32_t LocalCandidateType = 0;
  uint32_t RemoteCandidateType = 0;
  uint32_t TransportProtocol = 0;
  uint32_t ICEGeneration = 0;
  uint32_t RestartAttempts = 0;
  friend bool operator==(const Values&, const Values&) = default;
};

struct Snapshot {
  base::Bytes DiagnosticsID;
  uint32_t DiagnosticsGeneration = 0;
  uint32_t Revision = 0;
  uint32_t OperationSet = 0;
  uint32_t Status = 0;
  uint32_t ReasonCode = 0;
  uint32_t ConnectionState = 0;
  uint32_t PathStatus = 0;
  uint32_t LocalCandidateType = 0;
  uint32_t RemoteCandidateType = 0;
  uint32_t TransportProtocol = 0;
  uint32_t ICEGeneration = 0;
  uint32_t RestartAttempts = 0;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes DiagnosticsID;
  uint32_t DiagnosticsGeneration = 0;
  uint32_t OperationSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
  uint32_t Revision = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

// A decoded frame. AAD is not on the wire: it is MarshalAAD of Header.
struct EncryptedRecord {
  networkdiagnostics::Header Header;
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
  base::Bytes DiagnosticsID;
  uint32_t DiagnosticsGeneration = 0;
  uint32_t OperationSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumSnapshots = 0;
};

struct ReceiverContext {
  networkdiagnostics::Context Context;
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
class ValuesSealer {
 public:
  virtual ~ValuesSealer() = default;
  virtual base::Result<base::Bytes> SealValues(const Values& v) = 0;
};

// The producing end of one stream. Thread-safe; one lock per object.
class Sender : public ValuesSealer {
 public:
  ~Sender() override;
  // Seals the next snapshot. The snapshot may leave DiagnosticsID empty and
  // DiagnosticsGeneration, Revision and OperationSet 0. The interval, a
  // snapshot that does not fit the context and a sealing failure leave the
  // sender open and unchanged; the count, lifetime, exhausted revisions and
  // the byte budget close it.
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
// The constructor underneath NewSender, with its clock and first revision
// (0 refused with "NETWORK_DIAGNOSTICS_REVISION_INVALID"); tests drive the
// sender's limits through it.
base::Result<std::unique_ptr<Sender>> NewSenderWithClockAndRevision(base::ByteView root_key,
                                                                    const Context& ctx, Clock clock,
                                                                    uint32_t first_revision);

// The consuming end of one stream (also held by the producer to reopen its
// own frames). Every failure closes it.
class Receiver {
 public:
  ~Receiver();
  // Checks and opens the next frame and keeps its snapshot.
  base::Result<networkdiagnostics::Snapshot> Receive(base::ByteView frame);
  // A copy of the newest accepted snapshot, or false before the first one.
  std::pair<networkdiagnostics::Snapshot, bool> Snapshot();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView,
                                                                      const ReceiverContext&,
                                                                      Clock);
  Receiver();

  diagnosticstream::StreamEnd<
      diagnosticstream::SnapshotState<ReceiverContext, networkdiagnostics::Snapshot>>
      end_;
};

base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView root_key,
                                                             const ReceiverContext& ctx,
                                                             Clock clock);

// Overwrites the identifier bytes of a snapshot and resets it.
void WipeSnapshot(Snapshot& s);

}  // namespace kestry::protocol::networkdiagnostics

#endif  // KESTRY_INTERNAL_PROTOCOL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_
