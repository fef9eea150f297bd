// Log tail ("log.tail.v1", feature 1283): the producer streams a bounded
// series of small structured events read from one local log source, each in
// its own encrypted frame over one granted stream.
//
// Three canonical CBOR records:
//   137 resource descriptor  [137, 1, TailID, TailGeneration,
//                             ProducerDirection, SourceIdentifier, FieldSet,
//                             MinimumIntervalMS, MaximumEvents,
//                             MaximumSealedBytes]
//   138 event (plaintext)    [138, 1, TailID, TailGeneration,
//                             SourceGeneration, Sequence, Kind, ...]
//                             kind 1 adds Severity, Component, EventCode;
//                             kind 2 adds nothing; kind 3 adds DiscardedCount
//   139 header / frame       [139, 1, Generation, GrantID, LaneID, Direction,
//                             TailID, TailGeneration, SourceIdentifier,
//                             FieldSet, MinimumIntervalMS, MaximumEvents,
//                             MaximumSealedBytes, SourceGeneration, Sequence,
//                             EventKind, PayloadSHA256,
//                             CiphertextLength | ciphertext]
//
// Frames are numbered by Sequence (from the sender's first value); a second
// counter, SourceGeneration, rises by exactly one with each rotation event.
// The receiver returns each event and keeps none; pacing is the sender's.
// Pure in-memory code: no I/O, threads or timers.
#ifndef KESTRY_INTERNAL_PROTOCOL_LOGTAIL_LOGTAIL_H_
#define KESTRY_INTERNAL_PROTOCOL_LOGTAIL_LOGTAIL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/diagnosticstream/diagnosticstream.h"
#include "internal/protocol/featureframe/featureframe.h"
#include "internal/protocol/featureframe/stream.h"

namespace kestry::protocol::logtail {

inline constexpr uint32_t Feature = 1283;
inline constexpr uint32_t ResourceDescriptorKind = 137;
inline constexpr uint32_t EventPayloadKind = 138;
inline constexpr uint32_t EncryptedRecordKind = 139;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t SourceKestryRuntime = 1;
inline constexpr uint32_t FieldSetStructuredSafe = 1;
inline constexpr uint32_t EventStructured = 1;
inline constexpr uint32_t EventRotated = 2;
inline constexpr uint32_t EventRedacted = 3;
inline constexpr uint32_t SeverityInfo = 1;
inline constexpr uint32_t SeverityWarn = 2;
inline constexpr uint32_t SeverityError = 3;
inline constexpr uint32_t ComponentSession = 1;
inline constexpr uint32_t ComponentTransport = 2;
inline constexpr uint32_t ComponentProtocol = 3;
inline constexpr uint32_t ComponentDiagnostic = 4;
inline constexpr uint32_t ComponentService = 5;
inline constexpr uint32_t CodeStarted = 1;
inline constexpr uint32_t CodeStopped = 2;
inline constexpr uint32_t CodeConnected = 3;
inline constexpr uint32_t CodeDisconnected = 4;
inline constexpr uint32_t CodeRestarted = 5;
inline constexpr uint32_t CodeDegraded = 6;
inline constexpr uint32_t CodeRecovered = 7;
inline constexpr uint32_t CodeUnavailable = 8;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 64;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t RecordNonceBytes = 12;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr uint32_t MinimumIntervalMS = 50;
inline constexpr uint32_t MaxEventRatePerSecond = 20;
inline constexpr uint32_t MaximumEvents = 256;
inline constexpr uint32_t MaximumDiscardedCount = 256;
inline constexpr size_t MaxPlaintextBytes = 512;
inline constexpr size_t MaxCiphertextBytes = 528;
inline constexpr size_t MaxFrameBytes = 1024;
inline constexpr uint64_t MaxFeatureBytes = 65536;
inline constexpr uint32_t MaxDurationMS = 300000;
inline constexpr uint32_t IdleTimeoutMS = 30000;
inline constexpr size_t MaxLocalSourceRecordBytes = 512;
inline constexpr size_t MaxPartialSourceLineBytes = 512;
inline constexpr size_t MaxBytesPerFilePoll = 8192;
inline constexpr int MaximumConcurrentOperations = 1;
inline constexpr int MaximumLanes = 1;

// "KestryFeature/log.tail.v1/E2EE-v1" (33 bytes).
inline constexpr std::string_view SuiteLabel = "KestryFeature/log.tail.v1/E2EE-v1";

inline const base::Error ErrRootKeyInvalid = base::Error::New("LOG_TAIL_ROOT_KEY_INVALID");
inline const base::Error ErrSenderClosed = base::Error::New("LOG_TAIL_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("LOG_TAIL_RECEIVER_CLOSED");
inline const base::Error ErrRateLimited = base::Error::New("LOG_TAIL_RATE_LIMITED");
inline const base::Error ErrIntervalNotElapsed = ErrRateLimited;
inline const base::Error ErrEventLimit = base::Error::New("LOG_TAIL_EVENT_LIMIT_REACHED");
inline const base::Error ErrFeatureBytesExceeded = base::Error::New("LOG_TAIL_BYTE_LIMIT_REACHED");
inline const base::Error ErrByteLimit = ErrFeatureBytesExceeded;
inline const base::Error ErrDurationExceeded = base::Error::New("LOG_TAIL_DURATION_EXCEEDED");
inline const base::Error ErrIdleTimeout = base::Error::New("LOG_TAIL_IDLE_TIMEOUT");

struct ResourceDescriptor {
  base::Bytes TailID;
  uint32_t TailGeneration = 0;
  uint32_t ProducerDirection = 0;
  uint32_t SourceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumEvents = 0;
  uint32_t MaximumSealedBytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// One event as the consumer receives it. Fields its kind does not carry are
// not encoded and are 0 when decoded.
struct Event {
  base::Bytes TailID;
  uint32_t TailGeneration = 0;
  uint32_t SourceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t Kind = 0;
  uint32_t Severity = 0;
  uint32_t Component = 0;
  uint32_t EventCode = 0;
  uint32_t DiscardedCount = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// What a producer hands to the sender, which adds identity and counters.
struct UnsequencedEvent {
  uint32_t Kind = 0;
  uint32_t Severity = 0;
  uint32_t Component = 0;
  uint32_t EventCode = 0;
  uint32_t DiscardedCount = 0;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes TailID;
  uint32_t TailGeneration = 0;
  uint32_t SourceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumEvents = 0;
  uint32_t MaximumSealedBytes = 0;
  uint32_t SourceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t EventKind = 0;
  base::Bytes PayloadSHA256;
  uint32_t CiphertextLength = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct EncryptedRecord {
  logtail::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;
};

using KeyMaterial = featureframe::KeyMaterial;

struct Context {
  uint32_t Generation = 0;  // compared only, never validated
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes TailID;
  uint32_t TailGeneration = 0;
  uint32_t SourceIdentifier = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumIntervalMS = 0;
  uint32_t MaximumEvents = 0;
  uint32_t MaximumSealedBytes = 0;
  uint32_t SourceGeneration = 0;  // starting value; 0 skips the comparison
};

struct ReceiverContext {
  logtail::Context Context;
  uint32_t ProducerDirection = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalEvent(const Event& e);
base::Result<Event> UnmarshalEvent(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
base::Result<base::Bytes> MarshalEncrypted(const EncryptedRecord& r);
base::Result<EncryptedRecord> UnmarshalEncrypted(base::ByteView data);
// The event rules ("LOG_TAIL_..._INVALID" codes).
base::Error ValidateEvent(const Event& e);

base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
// Seals one event bound to `ctx`; no state.
base::Result<base::Bytes> Seal(base::ByteView root_key, const Context& ctx, const Event& e);
// Opens one decoded frame bound to `ctx`; no state, no order check.
base::Result<Event> OpenRecord(base::ByteView root_key, const Context& ctx,
                               const EncryptedRecord& record);

// What a sender or receiver of one stream keeps besides its key and
// counters: its binding and the source generation now current.
struct TailState {
  ReceiverContext context;
  uint32_t source_generation = 0;
};

// The producing end of one stream. ErrRateLimited and an invalid event leave
// it open and unchanged; the event, byte, lifetime and counter limits close
// it.
class Sender {
 public:
  ~Sender();
  base::Result<base::Bytes> Seal(const UnsequencedEvent& e);
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSenderWithClockAndSequence(base::ByteView,
                                                                             const ReceiverContext&,
                                                                             Clock, uint32_t);
  Sender();

  diagnosticstream::StreamEnd<TailState> end_;
};

base::Result<std::unique_ptr<Sender>> NewSenderWithClockAndSequence(base::ByteView root_key,
                                                                    const ReceiverContext& ctx,
                                                                    Clock clock,
                                                                    uint32_t first_sequence);
// The system clock and first sequence 1.
base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key,
                                                const ReceiverContext& ctx);

// The consuming end of one stream: strict sequence order, source
// generations rising only by rotation. Every failure closes it.
class Receiver {
 public:
  ~Receiver();
  base::Result<Event> Receive(base::ByteView frame);
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView,
                                                                      const ReceiverContext&,
                                                                      Clock);
  Receiver();

  diagnosticstream::StreamEnd<TailState> end_;
};

base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView root_key,
                                                             const ReceiverContext& ctx,
                                                             Clock clock);

void WipeEvent(Event& e);

}  // namespace kestry::protocol::logtail

#endif  // KESTRY_INTERNAL_PROTOCOL_LOGTAIL_LOGTAIL_H_
