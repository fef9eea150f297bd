/*
 * Runs the config control stream of a network session and answers admission questions from the
 * config it holds. The provider side applies requests through its Authority and sends back the
 * resulting snapshot; the other side sends requests and stores the snapshots it receives in view_.
 * Serve owns the stream for its lifetime, while Command may be called alongside it. Locks go in a
 * fixed order: op_ first, and mu_ held briefly and released before send, which takes mu_ and then
 * write_.
 */
#include "internal/networksession/control.h"

#include <algorithm>
#include <cstring>

#include "internal/networksession/selection.h"

namespace kestry::networksession {
namespace {

using base::Error;
using networkconfig::Request;

constexpr auto kControlWriteBudget = std::chrono::seconds(3);
constexpr size_t kInitialLineBuffer = 4096;

// Reads "\n"-terminated lines from a stream; a line without its newline at
// the end of the stream still counts. A line longer than MaxControlLine
// ends the reading.
class LineReader {
 public:
  explicit LineReader(streammux::Stream& s) : s_(s) { buf_.reserve(kInitialLineBuffer); }
  ~LineReader() {
    base::Wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size()));
  }

  // False at the end of the stream, on an error or an over-long line.
  bool Next(std::string* line) {
    for (;;) {
      // scan_ marks the part already searched, so a long line arriving in pieces is not searched
      // from the start after each read.
      auto nl = std::find(buf_.begin() + scan_, buf_.end(), '\n');
      if (nl != buf_.end()) {
        size_t len = size_t(nl - buf_.begin());
        if (len > MaxControlLine) return false;
        line->assign(buf_.begin(), nl);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        // What follows the newline stays in the buffer, so several lines received in one read are
        // returned by later calls without reading again.
        buf_.erase(buf_.begin(), nl + 1);
        scan_ = 0;
        return true;
      }
      scan_ = buf_.size();
      // Without a newline in sight, exactly MaxControlLine bytes are still allowed, as the next
      // byte may be the newline.
      if (buf_.size() > MaxControlLine) return false;
      if (ended_) {
        if (buf_.empty()) return false;
        line->assign(buf_.begin(), buf_.end());
        if (!line->empty() && line->back() == '\r') line->pop_back();
        buf_.clear();
        scan_ = 0;
        return true;
      }
      uint8_t chunk[kInitialLineBuffer];
      streammux::IoResult r = s_.Read(chunk);
      // Stored before the error is examined, because a read may deliver its last bytes together
      // with the end of the stream.
      buf_.insert(buf_.end(), chunk, chunk + r.n);
      if (r.err) {
        // An error other than the end of the stream also gives up any partial line in the buffer.
        if (!base::Is(r.err, streammux::ErrEOF)) return false;
        ended_ = true;
      }
    }
  }

 private:
  streammux::Stream& s_;
  std::vector<char> buf_;
  size_t scan_ = 0;
  bool ended_ = false;
};

}  // namespace

Control::Control(bool provider, const std::vector<std::string>& targets, Monitor* monitor,
                 streammux::Clock* clock)
    : provider_(provider),
      monitor_(monitor),
      clock_(clock != nullptr ? *clock : streammux::RealClock()) {
  // Only the provider gets an Authority and connection counts. Elsewhere counts_ is not sized
  // here, and Admit treats an index beyond it as unlimited.
  if (provider_) {
    authority_ = std::make_unique<networkconfig::Authority>(targets);
    view_ = authority_->Snapshot();
    counts_.assign(targets.size(), 0);
  }
}

networkconfig::Snapshot Control::Snapshot() {
  base::MutexLock lock(mu_);
  networkconfig::Snapshot s = view_;
  // Replaces whatever list the stored snapshot carried with this side's own flags: with 1 and 3
  // paused the result is [1,3], and with none it is [] and not null.
  s.LocalPaused.emplace();
  for (size_t i = 0; i < local_paused_.size(); ++i) {
    if (local_paused_[i]) s.LocalPaused->push_back(int64_t(i));
  }
  return s;
}

Error Control::send(const std::string& line) {
  // The copied pointer keeps the stream alive if Serve lets go of it during the write, and lets
  // mu_ be released so a slow write does not hold up Admit.
  std::shared_ptr<streammux::Stream> s;
  {
    base::MutexLock lock(mu_);
    s = stream_;
  }
  if (!s) return ErrConfigUnsupported;
  // Held for the whole line, so two senders can neither mix their bytes nor disturb each other's
  // deadline.
  base::MutexLock lock(write_);
  s->SetWriteDeadline(clock_.Now() + kControlWriteBudget);
  streammux::IoResult r = s->Write(base::AsBytes(line));
  s->SetWriteDeadline(std::nullopt);
  return r.err;
}

Error Control::apply(const Request& r, bool local) {
  // Covers both the change and its sending, so snapshots go out in the order the Authority
  // produced them.
  base::MutexLock op(op_);
  networkconfig::ApplyResult out = authority_->Apply(r, local);
  bool haveStream;
  {
    base::MutexLock lock(mu_);
    view_ = out.Snapshot;
    haveStream = stream_ != nullptr;
    MonitorEvent(monitor_, "", out.Err ? std::string("config-rejected") : "config-" + r.Kind);
  }
  // Sent for a rejected request as well, so the peer learns the outcome. A failed send is ignored
  // because the change itself has already been decided.
  if (haveStream) send(networkconfig::Line(out.Snapshot)).IgnoreError();
  return out.Err;
}

Error Control::Command(std::string_view raw) {
  auto decoded = networkconfig::DecodeRequest(raw);
  if (!decoded.ok()) return ErrConfigInvalid;
  const Request& r = *decoded;
  if (provider_) return apply(r, true);
  if (r.Kind == "local-pause") {
    // Accepts 0 to 127; -1 or 128 is refused before it can be used as an index. A local pause
    // stays on this side, so nothing is sent.
    if (r.Index < 0 || r.Index > 127) return ErrTargetInvalid;
    base::MutexLock lock(mu_);
    local_paused_[size_t(r.Index)] = r.Service.Paused;
    MonitorEvent(monitor_, "", "local-pause");
    return {};
  }
  // Success means only that the line was written. view_ changes later, when the peer's snapshot
  // arrives.
  if (r.Kind == "edit" || r.Kind == "permission" || r.Kind == "withdraw") {
    return send(networkconfig::Line(r));
  }
  return networkconfig::ErrForbidden;
}

void Control::Serve(std::shared_ptr<streammux::Stream> stream,
                    const std::function<void()>& attached) {
  {
    base::MutexLock lock(mu_);
    // One stream at a time: a second one is closed at once and its attached callback is not run.
    // Test and assignment share one lock, so two callers cannot both win.
    if (stream_) {
      stream->Close().IgnoreError();
      return;
    }
    stream_ = stream;
  }
  // Called after stream_ is set and without mu_, so a callback that sends a command finds the
  // stream and does not deadlock.
  if (attached) attached();
  serveLines(*stream);
  stream->Close().IgnoreError();
  base::MutexLock lock(mu_);
  stream_.reset();
  if (!provider_) view_.Supported = false;
}

void Control::serveLines(streammux::Stream& stream) {
  if (provider_) {
    // Keeps apply out until the first snapshot is written; otherwise a newer one could reach the
    // peer before this older one. It is released before the loop, where apply takes the same lock.
    base::MutexLock op(op_);
    networkconfig::Snapshot first;
    {
      base::MutexLock lock(mu_);
      first = view_;
    }
    if (send(networkconfig::Line(first))) return;
  }
  LineReader lines(stream);
  std::string line;
  while (lines.Next(&line)) {
    if (provider_) {
      auto r = networkconfig::DecodeRequest(line);
      // A line that cannot be decoded ends the session, whereas a well-formed request that is
      // refused does not.
      if (!r.ok()) break;
      apply(*r, false).IgnoreError();
      continue;
    }
    auto s = networkconfig::DecodeSnapshot(line);
    // A snapshot failing any of these checks ends the loop, and view_ keeps the last one accepted.
    if (!s.ok() || !s->Supported || s->Protocol != networkconfig::Protocol ||
        (s->Services && s->Services->size() > MaxTargets)) {
      break;
    }
    base::MutexLock lock(mu_);
    view_ = std::move(s).value();
  }
  base::Wipe(line);
}

Admission Control::Admit(int index) {
  base::MutexLock lock(mu_);
  const auto& services = view_.Services;
  // An index with no service or no counter is admitted without a limit, with no idle time and a
  // release that does nothing.
  if (index < 0 || !services || size_t(index) >= services->size() ||
      size_t(index) >= counts_.size()) {
    return Admission{true, std::chrono::seconds(0), [] {}};
  }
  const networkconfig::Service& s = (*services)[size_t(index)];
  if (s.Paused) return {};
  // With MaxConnections 4, a count of 3 is admitted and becomes 4, and the next caller is refused.
  // A limit of 0 admits nobody.
  if (counts_[size_t(index)] >= s.MaxConnections) return {};
  ++counts_[size_t(index)];
  // Shared by all copies of the release function, so calling it twice, or from two copies, lowers
  // the count once. It captures this, so the Control must outlive it.
  auto released = std::make_shared<std::once_flag>();
  return Admission{true, std::chrono::seconds(s.IdleSeconds), [this, index, released] {
                     std::call_once(*released, [&] {
                       base::MutexLock l(mu_);
                       --counts_[size_t(index)];
                     });
                   }};
}

bool Control::LocalAllowed(int index) {
  base::MutexLock lock(mu_);
  if (index < 0 || size_t(index) >= local_paused_.size()) return true;
  return !local_paused_[size_t(index)];
}

Admission Admit(Control* c, int index) {
  if (c == nullptr) return Admission{true, std::chrono::seconds(0), [] {}};
  return c->Admit(index);
}

bool LocalAllowed(Control* c, int index) { return c == nullptr || c->LocalAllowed(index); }

void IdleConn::touch() {
  // Runs before each read and write, so the deadline moves forward with activity. An idle time of
  // zero sets no deadline at all.
  if (idle_.count() > 0) conn_->SetDeadline(conn_->clock().Now() + idle_);
}

streammux::IoResult IdleConn::Read(base::MutableByteView buf) {
  touch();
  return conn_->Read(buf);
}

streammux::IoResult IdleConn::Write(base::ByteView data) {
  touch();
  return conn_->Write(data);
}

}  // namespace kestry::networksession
