// The local side of the log tail: the catalog of log files this process may
// serve, the tail of one file (strict open, appended lines only, rotation
// and truncation noticed), the strict parser of the one line format that may
// leave the machine, and the adapter that turns local records into sealed
// log-tail frames.
//
// Only structured events from a fixed vocabulary are passed on; any other
// line is counted as discarded and wiped at once. Nothing here starts a
// thread or a timer: the file is read only when polled.
#ifndef KESTRY_INTERNAL_LOGTAIL_LOGTAIL_H_
#define KESTRY_INTERNAL_LOGTAIL_LOGTAIL_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/logtail/logtail.h"

namespace kestry::logtail {

inline constexpr uint32_t SourceKESTRYRuntime = 1;
inline constexpr uint32_t SourceIDKESTRYRuntime = 1;
inline constexpr uint32_t FieldSetStructuredSafeEvent = 1;
inline constexpr uint32_t ProducerDirectionInitiatorToResponder = 1;
inline constexpr uint32_t ProducerDirectionResponderToInitiator = 2;
inline constexpr std::chrono::milliseconds MinEventInterval{50};
inline constexpr uint32_t MaxEventCount = 256;
inline constexpr uint32_t MaxTotalSealedBytes = 65536;
inline constexpr size_t MaxPartialLineBytes = 512;
inline constexpr size_t MaxSourceRecordBytes = 512;
inline constexpr size_t MaxPollBytes = 8192;
inline constexpr size_t MaxPendingRecords = 32;
inline constexpr size_t MaxFrameBytes = 1024;

inline const base::Error ErrAdapterContextMismatch =
    base::Error::New("LOG_TAIL_ADAPTER_CONTEXT_MISMATCH");
inline const base::Error ErrAdapterSequence = base::Error::New("LOG_TAIL_ADAPTER_SEQUENCE_INVALID");
inline const base::Error ErrAdapterPressure =
    base::Error::New("LOG_TAIL_ADAPTER_PRESSURE_EXCEEDED");
inline const base::Error ErrCatalogInvalid = base::Error::New("LOG_TAIL_CATALOG_INVALID");
inline const base::Error ErrSourceInvalid = base::Error::New("LOG_TAIL_SOURCE_INVALID");
inline const base::Error ErrSourceUnavailable = base::Error::New("LOG_TAIL_SOURCE_UNAVAILABLE");
inline const base::Error ErrDescriptorInvalid = base::Error::New("LOG_TAIL_DESCRIPTOR_INVALID");
inline const base::Error ErrRecordInvalid = base::Error::New("LOG_TAIL_RECORD_INVALID");
inline const base::Error ErrCanceled = base::Error::New("LOG_TAIL_CANCELED");
inline const base::Error ErrCleanupFailed = base::Error::New("LOG_TAIL_CLEANUP_FAILED");
inline const base::Error ErrClosed = base::Error::New("LOG_TAIL_CLOSED");
inline const base::Error ErrLimitExceeded = base::Error::New("LOG_TAIL_LIMIT_EXCEEDED");
inline const base::Error ErrTailIdentityFailure = base::Error::New("LOG_TAIL_IDENTITY_UNAVAILABLE");

enum class RecordKind : uint8_t { kStructured = 1, kRedacted = 2, kRotated = 3 };
inline constexpr RecordKind RecordStructured = RecordKind::kStructured;
inline constexpr RecordKind RecordRedacted = RecordKind::kRedacted;
inline constexpr RecordKind RecordRotated = RecordKind::kRotated;

// The log files a producer may serve, by source identifier; read-only after
// NewCatalog.
class Catalog {
 public:
  // The cleaned path of `source`, or empty when it is not catalogued.
  std::string PathOf(uint32_t source) const;

 private:
  friend base::Result<std::shared_ptr<const Catalog>> NewCatalog(
      const std::map<uint32_t, std::string>& paths);
  std::map<uint32_t, std::string> paths_;
};

// Only identifier 1; each path non-empty, absolute, without NUL, still
// absolute after lexical clean-up. Nothing is opened here.
base::Result<std::shared_ptr<const Catalog>> NewCatalog(
    const std::map<uint32_t, std::string>& paths);
// A catalog of one path under source identifier 1.
base::Result<std::shared_ptr<const Catalog>> NewRuntimeCatalog(const std::string& path);
// Lexical clean-up of a slash-separated path.
std::string CleanPath(std::string_view path);

struct Options {
  base::Bytes TailID;  // all zero or empty: 16 random bytes
  uint64_t TailGeneration = 0;
  uint32_t ProducerDirection = 0;
  std::chrono::nanoseconds MinimumEventInterval{0};
  uint32_t MaximumEventCount = 0;
  uint32_t MaximumTotalSealedBytes = 0;
};

struct Descriptor {
  base::Bytes TailID;
  uint64_t TailGeneration = 0;
  uint32_t ProducerDirection = 0;
  uint32_t SourceID = 0;
  uint32_t FieldSet = 0;
  uint32_t MinimumEventIntervalMillis = 0;
  uint32_t MaximumEventCount = 0;
  uint32_t MaximumTotalSealedBytes = 0;
  base::Error Validate() const;
};

struct Record {
  RecordKind Kind = RecordKind::kRedacted;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  uint8_t Severity = 0;
  uint8_t Component = 0;
  uint8_t Event = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

struct SafeEvent {
  uint8_t Severity = 0;
  uint8_t Component = 0;
  uint8_t Event = 0;
  friend bool operator==(const SafeEvent&, const SafeEvent&) = default;
};

// The one line format that may leave the machine: a JSON object of exactly
// the string members "schema" ("kestry.diagnostic.safe-event/v1"),
// "severity", "component" and "event", in any order. ErrRecordInvalid
// otherwise; the line is never reported.
base::Result<SafeEvent> ParseSafeEvent(std::string_view line);

// The tail of one catalogued file. Thread-safe; one lock per source.
class Source {
 public:
  ~Source();
  Descriptor GetDescriptor();
  // Reads what was appended since the last poll (at most 8192 bytes) and
  // returns the records it made, in order. Any error delivers none of them.
  base::Result<std::vector<Record>> Poll(const base::Context* ctx);
  // Closes the file; ErrCleanupFailed when closing failed now or earlier.
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Source>> NewSourceWithOptions(
      const std::shared_ptr<const Catalog>&, uint32_t, const Options&);
  Source() = default;
  base::Error Emit(RecordKind kind, uint8_t sev, uint8_t comp, uint8_t ev,
                   std::vector<Record>& out);
  base::Error Abort(const base::Error& reason);
  void MarkUnavailable();
  base::Error AttachReplacement(std::vector<Record>& out);
  base::Error ReadAppended(int64_t count, std::vector<Record>& out);
  base::Error Consume(const uint8_t* p, size_t n, std::vector<Record>& out);
  base::Error FinishLine(std::vector<Record>& out);
  void CloseFile();
  void WipePartial();

  base::Mutex mu_;
  std::string path_;
  Descriptor descriptor_;
  int fd_ = -1;
  std::optional<struct stat> file_info_;
  int64_t offset_ = 0;
  uint64_t generation_ = 1;
  uint64_t sequence_ = 0;
  uint32_t emitted_ = 0;
  uint32_t max_event_count_ = 0;
  bool awaiting_replacement_ = false;
  uint8_t partial_[MaxPartialLineBytes] = {};
  size_t partial_len_ = 0;
  bool discarding_ = false;
  bool closed_ = false;
  base::Error aborted_;
  base::Error cleanup_err_;
};

base::Result<std::unique_ptr<Source>> NewSourceWithOptions(
    const std::shared_ptr<const Catalog>& catalog, uint32_t source_id, const Options& options);

// Joins one Source to one log-tail Sender for one producing stream; owns
// both.
class Adapter {
 public:
  ~Adapter();
  // Seals at most one record: returns (frame, true), or (empty, false) when
  // nothing is pending or the sender's pacing refused. Any other failure
  // closes the adapter and is returned unchanged.
  base::Result<std::pair<base::Bytes, bool>> CollectAndSeal(const base::Context* ctx);
  base::Error Close();

 private:
  friend base::Result<std::unique_ptr<Adapter>> NewAdapterWithClock(
      std::unique_ptr<Source>&, base::ByteView, const protocol::logtail::ReceiverContext&,
      protocol::logtail::Clock);
  Adapter() = default;
  void CloseLocked() REQUIRES(mu_);

  base::Mutex mu_;
  std::unique_ptr<Source> source_;
  std::unique_ptr<protocol::logtail::Sender> sender_;
  std::deque<Record> pending_;
  uint64_t next_source_sequence_ = 1;
  uint64_t source_generation_ = 1;
  bool closed_ = false;
  base::Error cleanup_err_;
};

// Checks that the source describes the stream's resource and creates the
// stream's sender (system clock, first sequence 1). On success the adapter
// takes the source out of `source`; on failure the caller still owns it.
base::Result<std::unique_ptr<Adapter>> NewAdapter(std::unique_ptr<Source>& source,
                                                  base::ByteView root_key,
                                                  const protocol::logtail::ReceiverContext& ctx);
// The same with the sender on `clock`, so tests can drive its limits.
base::Result<std::unique_ptr<Adapter>> NewAdapterWithClock(
    std::unique_ptr<Source>& source, base::ByteView root_key,
    const protocol::logtail::ReceiverContext& ctx, protocol::logtail::Clock clock);

}  // namespace kestry::logtail

#endif  // KESTRY_INTERNAL_LOGTAIL_LOGTAIL_H_
