// Diagnostic bundle ("diagnostic.bundle.v1", feature 1285): one document that
// gathers up to four diagnostics sections captured on one side (device
// health, network diagnostics, log tail, service status), announced by a
// resource descriptor and carried as 1 to 16 encrypted chunks on one stream.
//
// Records, in the bundle's own strict CBOR subset (arrays of up to 261 items):
//   143 descriptor  [143, 1, BundleID, BundleGeneration, Direction,
//                    SectionMask, DocumentDigest, DocumentLength, ChunkBytes,
//                    ChunkCount, MaximumSealedBytes]
//   144 document    [144, 1, BundleID, BundleGeneration, SectionMask,
//                    [four entries of 10 items]]
//   145 chunk       [145, 1, Generation, GrantID, LaneID, Direction, BundleID,
//                    BundleGeneration, SectionMask, DocumentDigest,
//                    DocumentLength, ChunkBytes, ChunkCount, ChunkIndex,
//                    ChunkDigest, PlaintextLength,
//                    CiphertextLength | ciphertext]
//   146 log sequence [146, 1, [encoded log-tail events]]
//
// Each chunk is sealed on its own: HMAC-SHA-512 under the stream's 64-byte
// feature root key over the suite label, the chunk header and 0x01 gives its
// AES-256-GCM key and nonce. The Sender holds the whole document and seals
// chunk after chunk within a 64 KiB-per-second window; the Receiver accepts
// them in index order and returns the checked document with the last one.
//
// Pure in-memory code: no I/O, threads or timers.
#ifndef KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_
#define KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::diagnosticbundle {

inline constexpr uint32_t Feature = 1285;
inline constexpr uint32_t DiagnosticBundle = 1285;
inline constexpr uint32_t ResourceDescriptorKind = 143;
inline constexpr uint32_t DocumentKind = 144;
inline constexpr uint32_t EncryptedChunkKind = 145;
inline constexpr uint32_t LogSequenceKind = 146;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t SectionHealth = 1;
inline constexpr uint32_t SectionNetwork = 2;
inline constexpr uint32_t SectionLog = 3;
inline constexpr uint32_t SectionService = 4;
inline constexpr uint32_t SectionDeviceHealth = 1;
inline constexpr uint32_t SectionNetworkDiagnostics = 2;
inline constexpr uint32_t SectionLogTail = 3;
inline constexpr uint32_t SectionServiceStatus = 4;
inline constexpr uint32_t SectionMaskHealth = 1;
inline constexpr uint32_t SectionMaskNetwork = 2;
inline constexpr uint32_t SectionMaskLog = 4;
inline constexpr uint32_t SectionMaskService = 8;
inline constexpr uint32_t AllSectionsMask = 15;
inline constexpr uint32_t StatusIncluded = 1;
inline constexpr uint32_t StatusUnavailable = 2;
inline constexpr uint32_t StatusOmitted = 3;
inline constexpr uint32_t ReasonNone = 0;
inline constexpr uint32_t ReasonNotSelected = 1;
inline constexpr uint32_t ReasonSourceUnavailable = 2;
inline constexpr uint32_t ReasonConsentNotGranted = 3;
inline constexpr uint32_t ReasonSourceFailed = 4;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t DigestBytes = 32;
inline constexpr size_t RootKeyBytes = 64;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxSections = 4;
inline constexpr size_t MaxDocumentBytes = 65536;
inline constexpr size_t MaxChunkBytes = 4096;
inline constexpr size_t MaxPlaintextBytes = 4096;
inline constexpr uint32_t MaxChunks = 16;
inline constexpr size_t MaxChunkCiphertextBytes = 4112;
inline constexpr size_t MaxFrameBytes = 4608;
inline constexpr uint64_t MaxFeatureBytes = 81920;
inline constexpr uint64_t MaxRateBytesPerSecond = 65536;
inline constexpr uint32_t MaxDurationMS = 300000;
inline constexpr uint32_t IdleTimeoutMS = 30000;
inline constexpr uint32_t MaxAssemblyDurationMS = 5000;
inline constexpr size_t MaxLogItems = 256;
inline constexpr size_t MaxFieldIDs = 32;
inline constexpr int MaximumConcurrentOperations = 1;
inline constexpr int MaximumLanes = 1;

// Field catalogues: collected field ids per section.
inline constexpr uint32_t HealthFieldStatus = 1, HealthFieldReasonCode = 2, HealthFieldOSFamily = 3,
                          HealthFieldArchitecture = 4, HealthFieldLogicalCPUCount = 5,
                          HealthFieldMemoryTotalMiB = 6, HealthFieldMemoryAvailableMiB = 7,
                          HealthFieldUptimeMinutes = 8;
inline constexpr uint32_t NetworkFieldStatus = 1, NetworkFieldReasonCode = 2,
                          NetworkFieldConnectionState = 3, NetworkFieldPathStatus = 4,
                          NetworkFieldLocalCandidateType = 5, NetworkFieldRemoteCandidateType = 6,
                          NetworkFieldTransportProtocol = 7, NetworkFieldICEGeneration = 8,
                          NetworkFieldRestartAttempts = 9;
inline constexpr uint32_t LogFieldSourceGeneration = 1, LogFieldSequence = 2, LogFieldKind = 3,
                          LogFieldSeverity = 4, LogFieldComponent = 5, LogFieldEventCode = 6,
                          LogFieldDiscardedCount = 7;
inline constexpr uint32_t ServiceFieldStatus = 1, ServiceFieldReasonCode = 2,
                          ServiceFieldLifecycle = 3, ServiceFieldStartupMode = 4,
                          ServiceFieldHealth = 5, ServiceFieldRestartCount = 6;
// The kinds of data no bundle carries; every entry lists all twelve.
inline constexpr uint32_t ExcludedSecretMaterial = 1, ExcludedSessionAndInvitationData = 2,
                          ExcludedPeerPayload = 3, ExcludedRawLogText = 4, ExcludedRawErrorText = 5,
                          ExcludedIdentity = 6, ExcludedFilesystemPath = 7,
                          ExcludedProcessAndEnvironment = 8, ExcludedServiceManagerData = 9,
                          ExcludedNetworkIdentifiers = 10, ExcludedWallClockAndLocale = 11,
                          ExcludedArchiveMetadata = 12;

// "KestryFeature/diagnostic.bundle.v1/E2EE-v1" (42 bytes).
inline constexpr std::string_view SuiteLabel = "KestryFeature/diagnostic.bundle.v1/E2EE-v1";

inline const base::Error ErrRootKeyInvalid = base::Error::New("DIAGNOSTIC_BUNDLE_ROOT_KEY_INVALID");
inline const base::Error ErrSenderClosed = base::Error::New("DIAGNOSTIC_BUNDLE_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("DIAGNOSTIC_BUNDLE_RECEIVER_CLOSED");
inline const base::Error ErrSenderComplete = base::Error::New("DIAGNOSTIC_BUNDLE_SENDER_COMPLETE");
inline const base::Error ErrReceiverComplete =
    base::Error::New("DIAGNOSTIC_BUNDLE_RECEIVER_COMPLETE");
inline const base::Error ErrFeatureBytesExceeded =
    base::Error::New("DIAGNOSTIC_BUNDLE_FEATURE_BYTES_EXCEEDED");
inline const base::Error ErrDurationExceeded =
    base::Error::New("DIAGNOSTIC_BUNDLE_DURATION_EXCEEDED");
inline const base::Error ErrIdleTimeout = base::Error::New("DIAGNOSTIC_BUNDLE_IDLE_TIMEOUT");
inline const base::Error ErrRateLimited = base::Error::New("DIAGNOSTIC_BUNDLE_RATE_LIMITED");
inline const base::Error ErrSendCanceled = base::Error::New("DIAGNOSTIC_BUNDLE_SEND_CANCELED");

struct ResourceDescriptor {
  base::Bytes BundleID;
  uint32_t BundleGeneration = 0;
  uint32_t Direction = 0;
  uint32_t SectionMask = 0;
  base::Bytes DocumentDigest;
  uint32_t DocumentLength = 0;
  uint32_t ChunkBytes = 0;
  uint32_t ChunkCount = 0;
  uint32_t MaximumSealedBytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

struct Entry {
  uint32_t SectionID = 0;
  uint32_t Status = 0;
  uint32_t Reason = 0;
  uint32_t FieldSet = 0;
  std::vector<uint32_t> CollectedFieldIDs;
  std::vector<uint32_t> ExcludedFieldIDs;
  uint32_t ItemCount = 0;
  uint32_t PayloadLength = 0;
  base::Bytes PayloadDigest;
  base::Bytes Payload;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Document {
  base::Bytes BundleID;
  uint32_t BundleGeneration = 0;
  uint32_t SectionMask = 0;
  std::vector<Entry> Entries;
  friend bool operator==(const Document&, const Document&) = default;
};

struct LogSequence {
  std::vector<base::Bytes> Events;  // encoded log-tail event records
  friend bool operator==(const LogSequence&, const LogSequence&) = default;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes BundleID;
  uint32_t BundleGeneration = 0;
  uint32_t SectionMask = 0;
  base::Bytes DocumentDigest;
  uint32_t DocumentLength = 0;
  uint32_t ChunkBytes = 0;
  uint32_t ChunkCount = 0;
  uint32_t ChunkIndex = 0;
  base::Bytes ChunkDigest;
  uint32_t PlaintextLength = 0;
  uint32_t CiphertextLength = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

struct EncryptedChunk {
  diagnosticbundle::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;
};

using KeyMaterial = featureframe::KeyMaterial;

// Codecs: writers validate first; readers are strict and canonical. A failed
// decode returns only its error.
base::Result<base::Bytes> MarshalResourceDescriptor(const ResourceDescriptor& d);
base::Result<ResourceDescriptor> UnmarshalResourceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalDocument(const Document& d);
base::Result<Document> UnmarshalDocument(base::ByteView data);
base::Result<base::Bytes> MarshalLogSequence(const LogSequence& s);
base::Result<LogSequence> UnmarshalLogSequence(base::ByteView data);
base::Result<base::Bytes> MarshalChunkAAD(const Header& h);
base::Result<base::Bytes> MarshalEncryptedChunk(const EncryptedChunk& c);
base::Result<EncryptedChunk> UnmarshalEncryptedChunk(base::ByteView data);

// The field ids a section's typed payload carries (after the typed check).
base::Result<std::vector<uint32_t>> CollectedFieldsForPayload(uint32_t section,
                                                              base::ByteView payload);
std::vector<uint32_t> CollectedFieldCatalog(uint32_t section);
std::vector<uint32_t> ExcludedFieldCatalog(uint32_t section);
uint32_t FieldSetForSection(uint32_t section);
// The smallest MaximumSealedBytes that every real transfer of this geometry
// fits in (0 for a geometry outside the limits).
uint64_t MinimumSealedBytes(uint32_t document_length, uint32_t chunk_bytes, uint32_t chunk_count);
// SHA-256 of empty input.
const base::Bytes& EmptyDigest();

// Wiping helpers: overwrite every byte string, then reset the value.
void WipeDescriptor(ResourceDescriptor& d);
void WipeDocument(Document& d);
void WipeEntry(Entry& e);
void WipeLogSequence(LogSequence& s);
void WipeHeader(Header& h);
void WipeChunk(EncryptedChunk& c);

// ---- Chunk encryption, sender and receiver ---------------------------------

struct Context {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes BundleID;
  uint32_t BundleGeneration = 0;
  uint32_t SectionMask = 0;
  base::Bytes DocumentDigest;
  uint32_t DocumentLength = 0;
  uint32_t ChunkBytes = 0;
  uint32_t ChunkCount = 0;
  uint32_t MaximumSealedBytes = 0;  // the stream's byte budget
};

struct ReceiverContext {
  diagnosticbundle::Context Context;
  uint32_t ProducerDirection = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
// Seals chunk `index` (its plaintext is the document's bytes at that place).
base::Result<base::Bytes> SealChunk(base::ByteView root_key, const Context& ctx, uint32_t index,
                                    base::ByteView plaintext);
// Opens one chunk frame bound to `ctx`; no order check.
base::Result<base::SecretBytes> OpenChunk(base::ByteView root_key, base::ByteView frame,
                                          const Context& ctx);

struct SenderState {
  uint32_t NextChunk = 0;
  uint32_t ChunkCount = 0;
  uint64_t SealedBytes = 0;
  bool Complete = false;
  bool Closed = false;
};

class Sender {
 public:
  ~Sender();
  // Seals the next chunk. No context, or an ended one, closes the sender
  // with ErrSendCanceled. ErrSenderComplete and ErrRateLimited leave it open
  // (a refused chunk is sealed again, identically, by a later call); every
  // other failure closes it.
  base::Result<base::Bytes> NextWithContext(const base::Context* ctx);
  SenderState State();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSenderWithClock(base::ByteView, const Context&,
                                                                  base::ByteView, Clock);
  Sender() = default;
  void CloseLocked() REQUIRES(mu_);

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  Context context_ GUARDED_BY(mu_);
  base::SecretBytes document_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 0;
  uint64_t sealed_bytes_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point started_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_activity_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point rate_window_ GUARDED_BY(mu_);
  uint64_t rate_bytes_ GUARDED_BY(mu_) = 0;
  Clock clock_ GUARDED_BY(mu_);
  bool complete_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Checks the document against the context (length, digest, full validation,
// binding) and keeps its own copies.
base::Result<std::unique_ptr<Sender>> NewSenderWithClock(base::ByteView root_key,
                                                         const Context& ctx,
                                                         base::ByteView document, Clock clock);
base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key, const Context& ctx,
                                                base::ByteView document);

class Receiver {
 public:
  ~Receiver();
  // Accepts the next chunk. Returns an empty value before the last chunk and
  // the checked document (a copy) with it. Every failure closes.
  base::Result<base::Bytes> Receive(base::ByteView frame);
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView,
                                                                      const ReceiverContext&,
                                                                      Clock);
  Receiver() = default;
  void CloseLocked() REQUIRES(mu_);

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  base::Bytes buffer_ GUARDED_BY(mu_);  // reserved once, so appends never leave copies behind
  base::Bytes document_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 0;
  uint64_t sealed_bytes_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point started_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point last_activity_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point rate_window_ GUARDED_BY(mu_);
  uint64_t rate_bytes_ GUARDED_BY(mu_) = 0;
  Clock clock_ GUARDED_BY(mu_);
  bool complete_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Receiver>> NewReceiverWithClock(base::ByteView root_key,
                                                             const ReceiverContext& ctx,
                                                             Clock clock);
base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& ctx);

}  // namespace kestry::protocol::diagnosticbundle

#endif  // KESTRY_INTERNAL_PROTOCOL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_
