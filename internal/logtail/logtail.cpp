/*
 * Follows one log file and turns its new lines into small numeric records, then seals them one by
 * one for sending. Source::Poll compares the path with the open file to notice rotation or
 * truncation, reads what was appended and feeds it to Consume, which gathers lines; ParseSafeEvent
 * accepts a line of one fixed shape, and other lines become redacted records without their text.
 * Adapter::CollectAndSeal polls when its queue is empty and checks sequence and generation numbers
 * before sealing. Source and Adapter each guard their state with a mutex.
 */
#include "internal/logtail/logtail.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"

namespace kestry::logtail {

namespace {

using base::Bytes;
using base::Error;
using base::Result;
namespace proto = protocol::logtail;

// Device and inode together identify a file, so a renamed file still matches and a new one under
// the old name does not.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameMTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The descriptor is plain and has no destructor: whoever receives an Opened must close fd or hand
// it on.
struct Opened {
  int fd;
  struct stat info;
};

// Opens `path` read-only when it is, and stays while opened, one regular
// file that is not a symbolic link. O_NOFOLLOW and O_NONBLOCK keep a path
// swapped for a link or a FIFO between the checks from escaping or blocking.
Result<Opened> OpenValidated(const std::string& path) {
  // lstat does not follow links, so a symbolic link shows up as itself and fails the regular-file
  // test.
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return ErrSourceUnavailable;
  if (!S_ISREG(before.st_mode)) return ErrSourceInvalid;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // With O_NOFOLLOW, ELOOP means the last path component has become a link, which makes the source
  // invalid and not just absent.
  if (fd < 0) return errno == ELOOP ? ErrSourceInvalid : ErrSourceUnavailable;
  struct stat opened {};
  Error err;
  if (::fstat(fd, &opened) != 0) {
    err = ErrSourceUnavailable;
  } else if (!S_ISREG(opened.st_mode)) {
    err = ErrSourceInvalid;
  } else {
    // A second look at the path shows whether it still names the file just opened; if it was
    // swapped in between, device or inode differ.
    struct stat after {};
    if (::lstat(path.c_str(), &after) != 0) {
      err = ErrSourceUnavailable;
    } else if (!S_ISREG(after.st_mode) || !SameFile(after, opened)) {
      err = ErrSourceInvalid;
    }
  }
  if (err) {
    ::close(fd);
    return err;
  }
  return Opened{fd, opened};
}

// ---- the safe-event line -----------------------------------------------------

// A bounded reader of the one shape a safe event may take.
class LineReader {
 public:
  // Keeps a view only, so the line must outlive the reader. A failed call may leave the position
  // in the middle of a token, so parsing cannot resume after it.
  explicit LineReader(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return i_ == s_.size();
  }
  // Reads a JSON string, unescaped into `out` (at most `cap` bytes; longer
  // strings still parse but are marked too long and match nothing).
  bool String(char* out, size_t cap, size_t* out_len) {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    size_t n = 0;
    bool overflow = false;
    // Writes one code point as UTF-8. U+20AC, for example, takes the three-byte branch and becomes
    // E2 82 AC. Bytes beyond cap are dropped but remembered in overflow.
    auto put = [&](uint32_t cp) {
      char tmp[4];
      size_t k;
      if (cp < 0x80) {
        tmp[0] = char(cp);
        k = 1;
      } else if (cp < 0x800) {
        tmp[0] = char(0xC0 | (cp >> 6));
        tmp[1] = char(0x80 | (cp & 0x3F));
        k = 2;
      } else if (cp < 0x10000) {
        tmp[0] = char(0xE0 | (cp >> 12));
        tmp[1] = char(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = char(0x80 | (cp & 0x3F));
        k = 3;
      } else {
        tmp[0] = char(0xF0 | (cp >> 18));
        tmp[1] = char(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = char(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = char(0x80 | (cp & 0x3F));
        k = 4;
      }
      for (size_t j = 0; j < k; ++j) {
        if (n < cap) {
          out[n++] = tmp[j];
        } else {
          overflow = true;
        }
      }
    };
    while (true) {
      if (i_ >= s_.size()) return false;
      const uint8_t c = uint8_t(s_[i_++]);
      if (c == '"') break;
      // JSON does not allow raw control characters inside a string; they have to be escaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        // Bytes are copied unchanged, including those of multi-byte characters; ParseSafeEvent has
        // already checked the line as UTF-8.
        if (n < cap) {
          out[n++] = char(c);
        } else {
          overflow = true;
        }
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
          put('"');
          break;
        case '\\':
          put('\\');
          break;
        case '/':
          put('/');
          break;
        case 'b':
          put('\b');
          break;
        case 'f':
          put('\f');
          break;
        case 'n':
          put('\n');
          break;
        case 'r':
          put('\r');
          break;
        case 't':
          put('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (!Hex4(&lo)) return false;
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + (0x3D
                // << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                put(0xFFFD);
                cp = lo;  // a lone high surrogate, then an ordinary escape
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          put(cp);
          break;
        }
        default:
          return false;
      }
    }
    *out_len = overflow ? cap + 1 : n;
    return true;
  }

 private:
  bool Hex4(uint32_t* out) {
    // Four characters must remain, so the loop can index without further checks. Each digit shifts
    // the value by four bits: "00e9" gives 0xE9.
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }
  std::string_view s_;
  size_t i_ = 0;
};

template <size_t N>
uint8_t Lookup(std::string_view value, const std::string_view (&names)[N]) {
  // Returns the position plus one, so that 0 can mean no match: "WARN" gives 2.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == value) return uint8_t(i + 1);
  }
  return 0;
}

// The order of these three tables fixes the numbers in the records, so reordering changes their
// meaning. Emit's upper bounds 3, 5 and 8 are the table lengths and must grow with them.
constexpr std::string_view kSeverities[] = {"INFO", "WARN", "ERROR"};
constexpr std::string_view kComponents[] = {"SESSION", "TRANSPORT", "PROTOCOL", "DIAGNOSTIC",
                                            "SERVICE"};
constexpr std::string_view kEvents[] = {"STARTED",   "STOPPED",  "CONNECTED", "DISCONNECTED",
                                        "RESTARTED", "DEGRADED", "RECOVERED", "UNAVAILABLE"};
constexpr std::string_view kSchema = "kestry.diagnostic.safe-event/v1";

}  // namespace

// ---- catalog ----------------------------------------------------------------

std::string CleanPath(std::string_view path) {
  // Works on the text alone and does not ask the file system. "/a/./b/../c" becomes "/a/c",
  // "/../x" becomes "/x", "../x" stays as it is, and an empty path becomes ".".
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, but not another "..". With nothing to remove it is
      // dropped in a rooted path and kept in a relative one.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Catalog::PathOf(uint32_t source) const {
  // An empty string stands for an unknown id; it cannot be confused with an entry, since
  // NewCatalog refuses empty paths.
  auto it = paths_.find(source);
  return it == paths_.end() ? std::string() : it->second;
}

Result<std::shared_ptr<const Catalog>> NewCatalog(const std::map<uint32_t, std::string>& paths) {
  if (paths.empty()) return ErrCatalogInvalid;
  auto catalog = std::shared_ptr<Catalog>(new Catalog());
  for (const auto& [id, path] : paths) {
    // A single source id is accepted. A NUL byte is refused because the system calls take C
    // strings and would see a shorter path.
    if (id != SourceKESTRYRuntime || path.empty() || path[0] != '/' ||
        path.find('\0') != std::string::npos) {
      return ErrCatalogInvalid;
    }
    std::string cleaned = CleanPath(path);
    if (cleaned.empty() || cleaned[0] != '/' || cleaned == ".") return ErrCatalogInvalid;
    catalog->paths_[id] = std::move(cleaned);
  }
  return std::shared_ptr<const Catalog>(std::move(catalog));
}

Result<std::shared_ptr<const Catalog>> NewRuntimeCatalog(const std::string& path) {
  return NewCatalog({{SourceKESTRYRuntime, path}});
}

// ---- safe events ------------------------------------------------------------

Result<SafeEvent> ParseSafeEvent(std::string_view line) {
  // The encoding is checked first because LineReader copies bytes without looking at it.
  if (line.empty() || !base::ValidUTF8(line)) return ErrRecordInvalid;
  LineReader r(line);
  if (!r.Take('{')) return ErrRecordInvalid;
  // Room for the longest accepted text, the 31-byte schema name. A longer schema would need a
  // larger cap, or each line would be refused as too long.
  constexpr size_t kCap = 40;
  char name[kCap], value[kCap];
  size_t name_len, value_len;
  bool seen[4] = {};
  SafeEvent ev;
  bool schema_ok = false;
  for (int member = 0;; ++member) {
    // A missing comma ends the list. After a comma another member must follow, so a trailing comma
    // fails, and so does an empty object.
    if (member > 0 && !r.Take(',')) break;
    if (!r.String(name, kCap, &name_len) || !r.Take(':') || !r.String(value, kCap, &value_len)) {
      return ErrRecordInvalid;
    }
    // An overlong name reports 41, one more than the buffer holds, so the view has to be clamped.
    const std::string_view n(name, std::min(name_len, kCap));
    const std::string_view v(value, value_len > kCap ? 0 : value_len);
    const bool too_long = value_len > kCap || name_len > kCap;
    int slot;
    if (n == "schema")
      slot = 0;
    else if (n == "severity")
      slot = 1;
    else if (n == "component")
      slot = 2;
    else if (n == "event")
      slot = 3;
    else
      return ErrRecordInvalid;
    // A repeated member is refused, so the line cannot carry two values with the last one winning.
    if (too_long || seen[slot]) return ErrRecordInvalid;
    seen[slot] = true;
    switch (slot) {
      case 0:
        schema_ok = v == kSchema;
        break;
      case 1:
        ev.Severity = Lookup(v, kSeverities);
        break;
      case 2:
        ev.Component = Lookup(v, kComponents);
        break;
      default:
        ev.Event = Lookup(v, kEvents);
        break;
    }
  }
  // Only white space may follow the closing brace; a second value on the line makes it invalid.
  if (!r.Take('}') || !r.AtEnd()) return ErrRecordInvalid;
  // Members may come in any order, so completeness is judged at the end. Lookup's 0 marks a value
  // missing from the tables.
  if (!seen[0] || !seen[1] || !seen[2] || !seen[3] || !schema_ok || ev.Severity == 0 ||
      ev.Component == 0 || ev.Event == 0) {
    return ErrRecordInvalid;
  }
  return ev;
}

// ---- descriptor -------------------------------------------------------------

Error Descriptor::Validate() const {
  // An id of the wrong length counts as missing, just like one made of zeros.
  const bool zero_id = TailID.size() != proto::IDBytes ||
                       std::all_of(TailID.begin(), TailID.end(), [](uint8_t b) { return b == 0; });
  if (zero_id || TailGeneration == 0 ||
      (ProducerDirection != ProducerDirectionInitiatorToResponder &&
       ProducerDirection != ProducerDirectionResponderToInitiator) ||
      SourceID != SourceKESTRYRuntime || FieldSet != FieldSetStructuredSafeEvent ||
      MinimumEventIntervalMillis < 50 || MaximumEventCount < 1 ||
      MaximumEventCount > MaxEventCount || MaximumTotalSealedBytes < 1 ||
      MaximumTotalSealedBytes > MaxTotalSealedBytes) {
    return ErrDescriptorInvalid;
  }
  return {};
}

// ---- source -----------------------------------------------------------------

Result<std::unique_ptr<Source>> NewSourceWithOptions(const std::shared_ptr<const Catalog>& catalog,
                                                     uint32_t source_id, const Options& in) {
  if (!catalog) return ErrCatalogInvalid;
  const std::string path = catalog->PathOf(source_id);
  if (path.empty()) return ErrSourceInvalid;
  // Works on a copy in which zero fields mean "use the default", so the caller's options stay as
  // they were.
  Options o = in;
  if (o.TailID.empty() ||
      std::all_of(o.TailID.begin(), o.TailID.end(), [](uint8_t b) { return b == 0; })) {
    Result<Bytes> id = base::crypto::RandomBytes(proto::IDBytes);
    if (!id.ok()) return ErrTailIdentityFailure;
    o.TailID = *id;
  }
  if (o.TailGeneration == 0) o.TailGeneration = 1;
  if (o.ProducerDirection == 0) o.ProducerDirection = ProducerDirectionInitiatorToResponder;
  if (o.MinimumEventInterval.count() == 0) o.MinimumEventInterval = MinEventInterval;
  if (o.MaximumEventCount == 0) o.MaximumEventCount = MaxEventCount;
  if (o.MaximumTotalSealedBytes == 0) o.MaximumTotalSealedBytes = MaxTotalSealedBytes;
  const int64_t ns = o.MinimumEventInterval.count();
  // Rounding up keeps the announced interval from being shorter than the configured one: 50000001
  // ns becomes 51 ms.
  const int64_t ms = (ns + 999999) / 1000000;  // rounded up
  if (o.TailID.size() != proto::IDBytes || (o.ProducerDirection != 1 && o.ProducerDirection != 2) ||
      o.MinimumEventInterval < MinEventInterval || o.MaximumEventCount > MaxEventCount ||
      o.MaximumTotalSealedBytes > MaxTotalSealedBytes || ms > int64_t(UINT32_MAX)) {
    return ErrDescriptorInvalid;
  }
  // The file is opened after the options have passed, so the returns above have no descriptor to
  // close.
  KESTRY_ASSIGN_OR_RETURN(Opened f, OpenValidated(path));
  std::unique_ptr<Source> s(new Source());
  s->path_ = path;
  s->descriptor_ = {o.TailID,
                    o.TailGeneration,
                    o.ProducerDirection,
                    source_id,
                    FieldSetStructuredSafeEvent,
                    uint32_t(ms),
                    o.MaximumEventCount,
                    o.MaximumTotalSealedBytes};
  // The source does not own the descriptor yet, so its destructor would not close it.
  if (s->descriptor_.Validate()) {
    ::close(f.fd);
    return ErrDescriptorInvalid;
  }
  s->fd_ = f.fd;
  s->file_info_ = f.info;
  // Starts at the current end: lines already in the file are not reported, only what is appended
  // later.
  s->offset_ = f.info.st_size;
  s->max_event_count_ = o.MaximumEventCount;
  return s;
}

Source::~Source() { Close().IgnoreError(); }

Descriptor Source::GetDescriptor() {
  base::MutexLock lock(mu_);
  return descriptor_;
}

void Source::WipePartial() {
  base::Wipe(base::MutableByteView(partial_, sizeof(partial_)));
  partial_len_ = 0;
  discarding_ = false;
}

void Source::CloseFile() {
  // A failed close is remembered for good, and Poll then refuses to go on. The descriptor is
  // forgotten either way, because closing it again could hit a number that has been reused.
  if (fd_ >= 0 && ::close(fd_) != 0) cleanup_err_ = ErrCleanupFailed;
  fd_ = -1;
  file_info_.reset();
}

void Source::MarkUnavailable() {
  // The recoverable state: the descriptor is gone and the next Poll tries the path again. The flag
  // makes a successful reopening count as a new generation.
  CloseFile();
  offset_ = 0;
  WipePartial();
  awaiting_replacement_ = true;
}

Error Source::Abort(const Error& reason) {
  // The final state: Poll returns the stored reason from now on and does not reopen the file.
  CloseFile();
  offset_ = 0;
  WipePartial();
  awaiting_replacement_ = false;
  aborted_ = reason;
  return reason;
}

Error Source::Emit(RecordKind kind, uint8_t sev, uint8_t comp, uint8_t ev,
                   std::vector<Record>& out) {
  // The limit counts all kinds of records, rotations included, and reaching for one more ends the
  // source.
  if (emitted_ >= max_event_count_) return Abort(ErrLimitExceeded);
  ++sequence_;
  // A structured record needs all three numbers in range, and other kinds need all three zero, so
  // that a redacted line cannot leak a partial parse.
  const bool structured_ok = sev >= 1 && sev <= 3 && comp >= 1 && comp <= 5 && ev >= 1 && ev <= 8;
  const bool empty = sev == 0 && comp == 0 && ev == 0;
  if ((kind == RecordKind::kStructured && !structured_ok) ||
      (kind != RecordKind::kStructured && !empty)) {
    return Abort(ErrRecordInvalid);
  }
  ++emitted_;
  out.push_back({kind, generation_, sequence_, sev, comp, ev});
  return {};
}

Error Source::AttachReplacement(std::vector<Record>& out) {
  (void)out;
  if (cleanup_err_) return cleanup_err_;
  Result<Opened> f = OpenValidated(path_);
  if (!f.ok()) {
    MarkUnavailable();
    // Both results leave the source waiting, so a later Poll can still succeed once a regular file
    // is back at the path.
    return base::Is(f.error(), ErrSourceInvalid) ? ErrSourceInvalid : ErrSourceUnavailable;
  }
  fd_ = f->fd;
  file_info_ = f->info;
  offset_ = 0;  // a replacement is read from its beginning
  WipePartial();
  // The generation goes up once per loss, however many attempts the reopening took.
  if (awaiting_replacement_) {
    awaiting_replacement_ = false;
    if (generation_ == UINT64_MAX) return Abort(ErrLimitExceeded);
    ++generation_;
  }
  return {};
}

Error Source::FinishLine(std::vector<Record>& out) {
  Result<SafeEvent> ev =
      ParseSafeEvent(std::string_view(reinterpret_cast<const char*>(partial_), partial_len_));
  // The buffer is wiped after parsing, since the parser reads straight from it; the event holds
  // numbers and no text.
  WipePartial();
  if (!ev.ok()) return Emit(RecordKind::kRedacted, 0, 0, 0, out);
  return Emit(RecordKind::kStructured, ev->Severity, ev->Component, ev->Event, out);
}

Error Source::Consume(const uint8_t* p, size_t n, std::vector<Record>& out) {
  size_t i = 0;
  while (i < n) {
    // Splits the bytes at newlines. A tail without one stays in partial_ and is completed by a
    // later poll.
    const void* nl = std::memchr(p + i, '\n', n - i);
    const size_t end = nl ? size_t(static_cast<const uint8_t*>(nl) - p) : n;
    if (!discarding_) {
      // Bytes up to the newline join the partial line while it holds at
      // most 511; one more starts discarding.
      const size_t take = std::min(end - i, (MaxPartialLineBytes - 1) - partial_len_);
      std::memcpy(partial_ + partial_len_, p + i, take);
      partial_len_ += take;
      if (take < end - i) {
        WipePartial();
        discarding_ = true;
      }
    }
    i = end;
    if (nl == nullptr) break;
    ++i;  // the newline
    if (discarding_) {
      // An overlong line yields one redacted record at its newline, even if it spanned several
      // polls.
      discarding_ = false;
      KESTRY_RETURN_IF_ERROR(Emit(RecordKind::kRedacted, 0, 0, 0, out));
    } else {
      KESTRY_RETURN_IF_ERROR(FinishLine(out));
    }
  }
  return {};
}

Error Source::ReadAppended(int64_t count, std::vector<Record>& out) {
  if (count <= 0 || fd_ < 0) return {};
  uint8_t buf[MaxPollBytes];
  // One poll reads at most MaxPollBytes; since offset_ moves by what was read, the next poll picks
  // up the rest.
  const size_t want = size_t(std::min<int64_t>(count, int64_t(MaxPollBytes)));
  ssize_t n;
  do {
    // A signal may interrupt the read before any data arrives, and it is then repeated at the same
    // offset.
    n = ::pread(fd_, buf, want, offset_);
  } while (n < 0 && errno == EINTR);
  Error err;
  if (n < 0) {
    MarkUnavailable();
    err = ErrSourceUnavailable;
  } else if (n > 0) {
    err = Consume(buf, size_t(n), out);
    // The offset moves only after the bytes were consumed. On failure Abort has already reset it,
    // and adding n would spoil that.
    if (!err) {
      offset_ += n;
      struct stat st {};
      // Stores the modification time as of after the read, so the next poll does not take the data
      // just read for a rewrite.
      if (fd_ >= 0 && ::fstat(fd_, &st) == 0) file_info_ = st;
    }
  }
  base::Wipe(base::MutableByteView(buf, sizeof(buf)));
  return err;
}

Result<std::vector<Record>> Source::Poll(const base::Context* ctx) {
  // The order of these checks decides which error wins: closed, then a failed cleanup, then an
  // earlier abort, then cancellation.
  if (ctx == nullptr) return ErrCanceled;
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  if (cleanup_err_) return cleanup_err_;
  if (aborted_) return aborted_;
  // Cancellation is final for the source, not just for this call.
  if (ctx->IsDone()) return Abort(ErrCanceled);
  std::vector<Record> out;
  // An earlier poll lost the file. The new one is announced by a rotation record before any of its
  // lines, so readers know the generation has changed.
  if (fd_ < 0) {
    KESTRY_RETURN_IF_ERROR(AttachReplacement(out));
    KESTRY_RETURN_IF_ERROR(Emit(RecordKind::kRotated, 0, 0, 0, out));
  }
  struct stat path_info {};
  // The path and the open descriptor are examined separately, because after a rotation they name
  // different files.
  if (::lstat(path_.c_str(), &path_info) != 0) {
    MarkUnavailable();
    return ErrSourceUnavailable;
  }
  if (!S_ISREG(path_info.st_mode)) {
    MarkUnavailable();
    return ErrSourceInvalid;
  }
  struct stat open_info {};
  if (::fstat(fd_, &open_info) != 0) {
    MarkUnavailable();
    return ErrSourceUnavailable;
  }
  if (!S_ISREG(open_info.st_mode)) {
    MarkUnavailable();
    return ErrSourceInvalid;
  }
  bool can_read = true;
  if (SameFile(path_info, open_info)) {
    // Either size below the offset means the file was cut: with 300 bytes read and 120 left,
    // reading restarts at 0. An unchanged size with a new modification time is taken as a rewrite
    // to the same length.
    const bool truncated =
        open_info.st_size < offset_ || path_info.st_size < offset_ ||
        (path_info.st_size == offset_ && file_info_ && !SameMTime(path_info, *file_info_));
    if (truncated) {
      offset_ = 0;
      WipePartial();
      if (generation_ != UINT64_MAX) ++generation_;
      struct stat again {};
      if (::fstat(fd_, &again) == 0) {
        file_info_ = again;
        open_info = again;
      } else {
        // Without a fresh size there is nothing to read against; the rotation is still reported
        // and the data waits for the next poll.
        can_read = false;
      }
      KESTRY_RETURN_IF_ERROR(Emit(RecordKind::kRotated, 0, 0, 0, out));
    } else {
      file_info_ = open_info;
    }
  } else {
    // Must come first: it closes the old file and sets the flag by which AttachReplacement raises
    // the generation.
    MarkUnavailable();
    KESTRY_RETURN_IF_ERROR(AttachReplacement(out));
    KESTRY_RETURN_IF_ERROR(Emit(RecordKind::kRotated, 0, 0, 0, out));
    // The read below must be measured by the new file's size and not by that of the old one.
    open_info = *file_info_;
  }
  if (can_read && open_info.st_size > offset_) {
    KESTRY_RETURN_IF_ERROR(ReadAppended(open_info.st_size - offset_, out));
  }
  // Records gathered in this call are dropped, as the source has ended.
  if (ctx->IsDone()) return Abort(ErrCanceled);
  return out;
}

Error Source::Close() {
  base::MutexLock lock(mu_);
  // A repeated call does no work and reports the same cleanup result as the first.
  if (closed_) return cleanup_err_;
  closed_ = true;
  CloseFile();
  offset_ = 0;
  WipePartial();
  return cleanup_err_;
}

// ---- adapter ----------------------------------------------------------------

Result<std::unique_ptr<Adapter>> NewAdapterWithClock(std::unique_ptr<Source>& source,
                                                     base::ByteView root_key,
                                                     const proto::ReceiverContext& ctx,
                                                     proto::Clock clock) {
  // The source is taken by reference and moved only at the end, so on any error the caller still
  // owns it.
  if (!source) return ErrSourceInvalid;
  Descriptor d = source->GetDescriptor();
  const proto::Context& c = ctx.Context;
  // The source and the sealing context must agree on each of these values. The range test guards
  // the narrowing: without it, generation 4294967297 would be cut to 1 and could match.
  const bool match =
      d.TailGeneration <= UINT32_MAX && uint32_t(d.TailGeneration) == c.TailGeneration &&
      d.ProducerDirection == ctx.ProducerDirection && d.ProducerDirection == c.Direction &&
      d.SourceID == c.SourceIdentifier && d.FieldSet == c.FieldSet &&
      d.MinimumEventIntervalMillis == c.MinimumIntervalMS &&
      d.MaximumEventCount == c.MaximumEvents && d.MaximumTotalSealedBytes == c.MaximumSealedBytes &&
      c.TailID.size() == proto::IDBytes && base::ConstantTimeEqual(c.TailID, d.TailID);
  if (!match) return ErrAdapterContextMismatch;
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<proto::Sender> sender,
                          proto::NewSenderWithClockAndSequence(root_key, ctx, std::move(clock), 1));
  std::unique_ptr<Adapter> a(new Adapter());
  a->sender_ = std::move(sender);
  a->source_ = std::move(source);
  return a;
}

Result<std::unique_ptr<Adapter>> NewAdapter(std::unique_ptr<Source>& source,
                                            base::ByteView root_key,
                                            const proto::ReceiverContext& ctx) {
  return NewAdapterWithClock(source, root_key, ctx, nullptr);
}

Adapter::~Adapter() { Close().IgnoreError(); }

void Adapter::CloseLocked() {
  // Expects mu_ to be held. The flag makes it run once, so fail, Close and the destructor can all
  // call it.
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  if (sender_) sender_->Close();
  if (source_) cleanup_err_ = source_->Close();
}

Error Adapter::Close() {
  base::MutexLock lock(mu_);
  CloseLocked();
  return cleanup_err_;
}

Result<std::pair<Bytes, bool>> Adapter::CollectAndSeal(const base::Context* ctx) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrClosed;
  // Any error passed here closes the adapter with its sender and source, even one the source could
  // recover from; later calls get ErrClosed.
  auto fail = [this](const Error& err) REQUIRES(mu_) -> Error {
    CloseLocked();
    return err;
  };
  // One poll can bring many records but each call seals one, so the file is left alone until the
  // queue is drained.
  if (pending_.empty()) {
    Result<std::vector<Record>> polled = source_->Poll(ctx);
    if (!polled.ok()) return fail(polled.error());
    if (polled->size() > MaxPendingRecords) return fail(ErrAdapterPressure);
    for (const Record& r : *polled) {
      // Sequence numbers must run without gaps or repeats across polls; a break means records were
      // lost or doubled.
      if (r.Sequence != next_source_sequence_) return fail(ErrAdapterSequence);
      if (r.Kind == RecordKind::kRotated) {
        // A rotation must raise the generation by exactly one, and other records must carry the
        // current one.
        if (r.Generation != source_generation_ + 1) return fail(ErrAdapterSequence);
        source_generation_ = r.Generation;
      } else if (r.Generation != source_generation_) {
        return fail(ErrAdapterSequence);
      }
      ++next_source_sequence_;
      pending_.push_back(r);
    }
  }
  // Empty bytes with false mean there is nothing to send now, which is not an error.
  if (pending_.empty()) return std::pair<Bytes, bool>{{}, false};
  const Record& r = pending_.front();
  proto::UnsequencedEvent e;
  switch (r.Kind) {
    case RecordKind::kStructured:
      e = {proto::EventStructured, r.Severity, r.Component, r.Event, 0};
      break;
    case RecordKind::kRedacted:
      e = {proto::EventRedacted, 0, 0, 0, 1};
      break;
    case RecordKind::kRotated:
      e = {proto::EventRotated, 0, 0, 0, 0};
      break;
    default:
      return fail(ErrRecordInvalid);
  }
  Result<Bytes> frame = sender_->Seal(e);
  if (!frame.ok()) {
    // The record is still at the front of the queue, so a later call seals it again and nothing is
    // lost.
    if (base::Is(frame.error(), proto::ErrRateLimited)) return std::pair<Bytes, bool>{{}, false};
    return fail(frame.error());
  }
  // Removed after sealing has succeeded; r refers to this element and must not be used afterwards.
  pending_.pop_front();
  return std::pair<Bytes, bool>{std::move(*frame), true};
}

}  // namespace kestry::logtail
