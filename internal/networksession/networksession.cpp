#include "internal/networksession/networksession.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/json.h"
#include "internal/networkbinding/networkbinding.h"
#include "internal/streammux/streammux.h"

namespace kestry::networksession {
namespace {

using base::Error;
using base::Result;
using networkbinding::TcpConn;
using streammux::IoResult;
using streammux::Stream;

constexpr auto kStreamHeaderBudget = std::chrono::seconds(5);
constexpr auto kDialBudget = std::chrono::seconds(3);
constexpr auto kControlHeaderBudget = std::chrono::seconds(3);
constexpr auto kDrainBudget = std::chrono::seconds(30);
constexpr size_t kMaxTargetListBytes = 12000;
// Large reads make large frames, so that few messages of the byte stream are
// short ones.
constexpr size_t kCopyBufferBytes = 128 * 1024;

// The multiplexer's byte stream over the message channel: reads see the
// received messages as one stream of bytes, writes go out in messages of at
// most 8192 bytes, and closing cancels the session context.
//
// A write waits for the channel as long as the session lasts. A pause of the
// channel is back-pressure (the peer's side of the connection is busy or
// holds delivery) and must not end the session by itself; a peer that is
// gone is still noticed: the channel's send fails once the connection fails
// or closes, and the multiplexer's keepalive (a ping every 30 s, answered
// within 10 s) shuts the session down when the peer stops answering, which
// closes this stream and ends the waiting write.
class ChannelStream final : public streammux::ByteStream {
 public:
  ChannelStream(base::ContextPtr ctx, base::CancelFunc cancel, payload::MessageChannel& channel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), channel_(channel) {}

  IoResult Read(base::MutableByteView buf) override {
    if (offset_ >= current_.size()) {
      auto next = channel_.Incoming().Pop(*ctx_);
      if (!next.ok()) {
        if (base::Is(next.error(), base::ErrQueueClosed)) return {0, streammux::ErrEOF};
        return {0, next.error()};
      }
      current_ = std::move(next).value();
      offset_ = 0;
      // An empty message is a read of nothing, not the end.
      if (current_.empty()) return {};
    }
    size_t n = std::min(buf.size(), current_.size() - offset_);
    std::memcpy(buf.data(), current_.data() + offset_, n);
    offset_ += n;
    if (offset_ == current_.size()) current_.Wipe();
    return {n, {}};
  }

  IoResult Write(base::ByteView data) override {
    std::lock_guard<std::mutex> lock(write_mu_);
    size_t sent = 0;
    while (sent < data.size()) {
      size_t n = std::min(ByteStreamMessageBytes, data.size() - sent);
      Error err = channel_.Send(*ctx_, data.subspan(sent, n));
      if (err) return {sent, err};
      sent += n;
    }
    return {sent, {}};
  }

  Error Close() override {
    cancel_();
    return {};
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  payload::MessageChannel& channel_;
  base::SecretBytes current_;
  size_t offset_ = 0;
  std::mutex write_mu_;
};

// Threads that are joined together at the end; finished ones are joined as
// new ones start, so a long session does not collect dead threads.
class ThreadGroup {
 public:
  ~ThreadGroup() { Wait(); }

  void Spawn(std::function<void()> fn) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done.swap(finished_);
      uint64_t id = next_++;
      running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                         fn();
                         std::lock_guard<std::mutex> l(mu_);
                         auto node = running_.extract(id);
                         finished_.push_back(std::move(node.mapped()));
                         cv_.notify_all();
                       }));
    }
    for (auto& t : done) t.join();
  }

  void Wait() {
    for (;;) {
      std::vector<std::thread> done;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return running_.empty(); });
        done.swap(finished_);
      }
      if (done.empty()) return;
      for (auto& t : done) t.join();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
  uint64_t next_ = 0;
};

// Delivers status updates in order from one thread, so that they are never
// made under a session lock (the caller may take its own lock in them).
class StatusDispatcher {
 public:
  explicit StatusDispatcher(UpdateFunc update) : update_(std::move(update)) {
    if (update_) thread_ = std::thread([this] { loop(); });
  }
  ~StatusDispatcher() { Close(); }

  void Push(int index, std::string_view status) {
    if (!update_) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(index, std::string(status));
    }
    cv_.notify_one();
  }

  // Delivers what is queued, then stops.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::pair<int, std::string> next;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      update_(next.first, next.second);
    }
  }

  UpdateFunc update_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> queue_;
  bool closed_ = false;
  std::thread thread_;
};

// The 32 places for connections bridged or being set up, and the
// connection count of every target.
class Pool {
 public:
  Pool(size_t targets, StatusDispatcher& status) : counts_(targets, 0), status_(status) {}

  bool TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    if (used_ >= MaxConnectionsInFlight) return false;
    ++used_;
    return true;
  }
  void Free() {
    std::lock_guard<std::mutex> lock(mu_);
    --used_;
  }
  void Count(int index, int step) {
    std::lock_guard<std::mutex> lock(mu_);
    counts_[size_t(index)] += step;
    status_.Push(index, counts_[size_t(index)] > 0 ? StatusConnected : StatusReady);
  }

 private:
  std::mutex mu_;
  int used_ = 0;
  std::vector<int> counts_;
  StatusDispatcher& status_;
};

Result<base::SecretBytes> receive(const base::Context& ctx, payload::MessageChannel& channel) {
  auto m = channel.Incoming().Pop(ctx);
  if (!m.ok()) {
    if (base::Is(m.error(), base::ErrQueueClosed)) return streammux::ErrEOF;
    return m.error();
  }
  return std::move(m).value();
}

Error sendText(const base::Context& ctx, payload::MessageChannel& channel, std::string_view s) {
  return channel.Send(ctx, base::AsBytes(s));
}

// Copies until the end of input (no error) or the first error.
Error copyInto(const std::function<IoResult(base::MutableByteView)>& read, MeteredWriter& out) {
  std::vector<uint8_t> buf(kCopyBufferBytes);
  Error result;
  for (;;) {
    IoResult r = read(buf);
    if (r.n > 0) {
      IoResult w = out.Write(base::ByteView(buf.data(), r.n));
      if (w.err) {
        result = w.err;
        break;
      }
    }
    if (r.err) {
      if (!base::Is(r.err, streammux::ErrEOF)) result = r.err;
      break;
    }
  }
  base::Wipe(buf);
  return result;
}

class Run {
 public:
  Run(base::ContextPtr caller, base::ContextPtr ctx, base::CancelFunc cancel,
      streammux::Clock& clock, bool keepalive, std::vector<std::string> targets, Monitor* monitor,
      Control* control, UpdateFunc update)
      : caller_(std::move(caller)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        clock_(clock),
        keepalive_(keepalive),
        targets_(std::move(targets)),
        monitor_(monitor),
        control_(control),
        status_(std::move(update)),
        pool_(targets_.size(), status_) {}

  Error Serve(payload::MessageChannel& channel, bool provider,
              std::vector<std::shared_ptr<networkbinding::Listener>> listeners,
              const std::vector<Mapping>& mappings, const ActiveFunc& active);

 private:
  void providerStream(std::shared_ptr<Stream> stream);
  void joinerAccept(std::shared_ptr<networkbinding::Listener> listener, int index);
  void joinerConnection(std::shared_ptr<TcpConn> conn, int index);
  void joinerControl();
  void bridge(IdleConn conn, std::shared_ptr<Stream> stream, int index);

  base::ContextPtr caller_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  streammux::Clock& clock_;
  const bool keepalive_;
  const std::vector<std::string> targets_;
  Monitor* const monitor_;
  Control* const control_;
  StatusDispatcher status_;
  Pool pool_;
  std::unique_ptr<streammux::Session> mux_;
  ThreadGroup group_;
  ThreadGroup control_group_;
};

Error Run::Serve(payload::MessageChannel& channel, bool provider,
                 std::vector<std::shared_ptr<networkbinding::Listener>> listeners,
                 const std::vector<Mapping>& mappings, const ActiveFunc& active) {
  streammux::Config cfg;
  cfg.accept_backlog = 32;
  cfg.enable_keepalive = keepalive_;
  cfg.keepalive_interval = std::chrono::seconds(30);
  cfg.connection_write_timeout = std::chrono::seconds(10);
  cfg.max_stream_window = 1048576;
  cfg.stream_open_timeout = std::chrono::seconds(10);
  cfg.stream_close_timeout = std::chrono::seconds(30);
  cfg.clock = &clock_;
  auto transport = std::make_unique<ChannelStream>(ctx_, cancel_, channel);
  mux_ = provider ? streammux::Session::Server(std::move(transport), cfg)
                  : streammux::Session::Client(std::move(transport), cfg);
  uint64_t registration = ctx_->OnCancel([this, listeners] {
    mux_->Shutdown();
    for (const auto& l : listeners) l->Close().IgnoreError();
  });

  if (monitor_) monitor_->Start();
  for (const std::string& t : targets_) MonitorEvent(monitor_, t, "ready");
  if (active) active(mappings);

  Error result;
  if (provider) {
    for (;;) {
      auto accepted = mux_->Accept();
      if (mux_->NumStreams() > MaxSessionStreams) {
        if (accepted.ok()) (*accepted)->Close().IgnoreError();
        result = ErrStreamLimit;
        break;
      }
      if (!accepted.ok()) {
        result = (mux_->Done().IsSet() && ctx_->IsDone()) ? ctx_->Err() : accepted.error();
        break;
      }
      std::shared_ptr<Stream> stream = std::move(accepted).value();
      if (!pool_.TryTake()) {
        stream->Close().IgnoreError();
        continue;
      }
      group_.Spawn([this, stream] { providerStream(stream); });
    }
  } else {
    if (control_ != nullptr) control_group_.Spawn([this] { joinerControl(); });
    group_.Spawn([this] {
      for (;;) {
        auto s = mux_->Accept();
        if (!s.ok()) return;
        (*s)->Close().IgnoreError();
      }
    });
    for (size_t i = 0; i < listeners.size(); ++i) {
      group_.Spawn([this, l = listeners[i], i] { joinerAccept(l, int(i)); });
    }
    base::WaitAny({&mux_->Done(), &ctx_->Done()});
    // Cancelling the caller's context also shuts the multiplexer down (its
    // callback runs at once), so the caller's own end is told first.
    if (caller_->IsDone()) {
      result = caller_->Err();
    } else {
      result = mux_->Done().IsSet() ? streammux::ErrEOF : ctx_->Err();
    }
  }

  for (const std::string& t : targets_) MonitorEvent(monitor_, t, "closed");
  if (monitor_) monitor_->End();
  cancel_();
  group_.Wait();
  mux_->Close().IgnoreError();
  for (const auto& l : listeners) l->Close().IgnoreError();
  control_group_.Wait();
  ctx_->RemoveOnCancel(registration);
  status_.Close();
  return result;
}

void Run::providerStream(std::shared_ptr<Stream> stream) {
  uint8_t header[2];
  stream->SetReadDeadline(clock_.Now() + kStreamHeaderBudget);
  if (streammux::ReadFull(*stream, header)) {
    stream->Close().IgnoreError();
    pool_.Free();
    return;
  }
  uint16_t index = uint16_t((header[0] << 8) | header[1]);
  if (index == ControlStreamHeader && control_ != nullptr) {
    stream->SetReadDeadline(std::nullopt);
    pool_.Free();
    // The control stream does not count as a bridge: the end of the
    // session does not wait for it before closing the multiplexer.
    control_group_.Spawn([this, stream] { control_->Serve(stream); });
    return;
  }
  if (index >= targets_.size()) {
    stream->Close().IgnoreError();
    pool_.Free();
    return;
  }
  stream->SetReadDeadline(std::nullopt);
  const std::string& target = targets_[index];
  Admission admission = Admit(control_, index);
  if (!admission.admitted) {
    const uint8_t verdict = VerdictBlocked;
    stream->Write(base::ByteView(&verdict, 1)).err.IgnoreError();
    stream->Close().IgnoreError();
    pool_.Free();
    MonitorEvent(monitor_, target, "config-blocked");
    return;
  }
  auto conn = networkbinding::DialTCP(*ctx_, target, kDialBudget, &clock_);
  if (!conn.ok()) {
    const uint8_t verdict = VerdictUnreachable;
    stream->Write(base::ByteView(&verdict, 1)).err.IgnoreError();
    stream->Close().IgnoreError();
    status_.Push(index, StatusUnreachable);
    MonitorEvent(monitor_, target, "unreachable");
    pool_.Free();
    admission.release();
    return;
  }
  const uint8_t verdict = VerdictConnected;
  if (stream->Write(base::ByteView(&verdict, 1)).err) {
    (*conn)->Close().IgnoreError();
    stream->Close().IgnoreError();
    pool_.Free();
    admission.release();
    return;
  }
  bridge(IdleConn(*conn, admission.idle), stream, index);
  admission.release();
}

void Run::joinerControl() {
  auto s = mux_->Open();
  if (!s.ok()) return;
  std::shared_ptr<Stream> stream = *s;
  const uint8_t header[2] = {0xFF, 0xFF};
  stream->SetWriteDeadline(clock_.Now() + kControlHeaderBudget);
  IoResult w = stream->Write(header);
  stream->SetWriteDeadline(std::nullopt);
  if (w.err) {
    stream->Close().IgnoreError();
    return;
  }
  control_->Serve(stream);
}

void Run::joinerAccept(std::shared_ptr<networkbinding::Listener> listener, int index) {
  for (;;) {
    auto conn = listener->Accept();
    if (!conn.ok()) return;
    if (!LocalAllowed(control_, index) || !pool_.TryTake()) {
      (*conn)->Close().IgnoreError();
      continue;
    }
    group_.Spawn([this, c = *conn, index] { joinerConnection(c, index); });
  }
}

void Run::joinerConnection(std::shared_ptr<TcpConn> conn, int index) {
  auto opened = mux_->Open();
  if (!opened.ok()) {
    conn->Close().IgnoreError();
    pool_.Free();
    return;
  }
  std::shared_ptr<Stream> stream = *opened;
  stream->SetDeadline(clock_.Now() + kStreamHeaderBudget);
  const uint8_t header[2] = {uint8_t(index >> 8), uint8_t(index)};
  uint8_t verdict = VerdictUnreachable;
  bool ok = !stream->Write(header).err &&
            !streammux::ReadFull(*stream, base::MutableByteView(&verdict, 1));
  if (ok && verdict == VerdictConnected) {
    stream->SetDeadline(std::nullopt);
    bridge(IdleConn(conn, std::chrono::seconds(0)), stream, index);
    return;
  }
  conn->Close().IgnoreError();
  stream->Close().IgnoreError();
  status_.Push(index, StatusUnreachable);
  MonitorEvent(monitor_, targets_[size_t(index)], "unreachable");
  pool_.Free();
}

void Run::bridge(IdleConn conn, std::shared_ptr<Stream> stream, int index) {
  const std::string& target = targets_[size_t(index)];
  uint64_t registration = ctx_->OnCancel([&conn] { conn.Close().IgnoreError(); });
  pool_.Count(index, +1);
  if (monitor_) monitor_->Connection(target, +1);

  base::Event finished;
  std::thread upstream([&] {
    MeteredWriter toStream(monitor_, target, true,
                           [&](base::ByteView b) { return stream->Write(b); });
    copyInto([&](base::MutableByteView b) { return conn.Read(b); }, toStream).IgnoreError();
    stream->Close().IgnoreError();  // half-close towards the other end
    finished.Set();
  });

  MeteredWriter toConn(monitor_, target, false, [&](base::ByteView b) { return conn.Write(b); });
  Error err = copyInto([&](base::MutableByteView b) { return stream->Read(b); }, toConn);
  if (err) {
    conn.Close().IgnoreError();
    stream->Close().IgnoreError();
  } else if (conn.CloseWrite()) {
    conn.Close().IgnoreError();
  }

  // The other direction has this long to finish once ours has.
  base::Event drained;
  uint64_t timer = clock_.Schedule(clock_.Now() + kDrainBudget, [&drained] { drained.Set(); });
  base::WaitAny({&finished, &drained});
  if (!finished.IsSet()) {
    conn.Close().IgnoreError();
    stream->Close().IgnoreError();
  }
  upstream.join();
  clock_.Cancel(timer);

  pool_.Count(index, -1);
  if (monitor_) monitor_->Connection(target, -1);
  ctx_->RemoveOnCancel(registration);
  conn.Close().IgnoreError();
  stream->Close().IgnoreError();
  pool_.Free();
}

}  // namespace

base::json::Value ToJSON(const Mapping& m) {
  base::json::Value v = base::json::Value::Object();
  v.Add("target", m.Target).Add("local", m.Local).Add("status", m.Status);
  return v;
}

Error RunManaged(const base::ContextPtr& ctx, payload::MessageChannel& channel,
                 const std::string& feature, bool provider, std::vector<std::string> targets,
                 ApproveFunc approve, ActiveFunc active, UpdateFunc update, SetupFunc setup,
                 Control* control, const std::vector<Monitor*>& monitors,
                 const RunOptions& options) {
  Monitor* monitor = monitors.empty() ? nullptr : monitors.front();
  auto [sctx, scancel] = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{scancel};
  streammux::Clock& clock = options.clock != nullptr ? *options.clock : streammux::RealClock();

  if (feature != "ssh" && feature != "tunnel") return ErrProtocolInvalid;
  const std::string mine =
      std::string(RoleHelloPrefix) + feature + "/" + (provider ? "provide" : "join");
  const std::string theirs =
      std::string(RoleHelloPrefix) + feature + "/" + (provider ? "join" : "provide");
  KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, mine));
  {
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes hello, receive(*sctx, channel));
    if (base::AsText(hello.view()) != theirs) return ErrProtocolInvalid;
  }

  std::vector<Mapping> mappings;
  std::shared_ptr<networkbinding::Set> set;
  std::vector<std::shared_ptr<networkbinding::Listener>> listeners;
  struct CloseSetOnExit {
    std::shared_ptr<networkbinding::Set>* set;
    ~CloseSetOnExit() {
      if (*set) (*set)->Close();
    }
  } closeSetOnExit{&set};

  if (provider) {
    KESTRY_RETURN_IF_ERROR(Validate(targets));
    for (const std::string& t : targets) mappings.push_back({t, "", std::string(StatusReady)});
    if (approve) KESTRY_RETURN_IF_ERROR(approve(mappings));
    base::json::Value list = base::json::Value::Array();
    for (const std::string& t : targets) list.Push(base::json::Value(t));
    KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, base::json::Write(list)));
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes answer, receive(*sctx, channel));
    if (base::AsText(answer.view()) != ApprovedMessage) return ErrProtocolInvalid;
  } else {
    KESTRY_ASSIGN_OR_RETURN(base::SecretBytes list, receive(*sctx, channel));
    if (list.size() > kMaxTargetListBytes) return ErrProtocolInvalid;
    base::json::ReadLimits limits;
    limits.max_bytes = kMaxTargetListBytes;
    auto parsed = base::json::ReadStrict(base::AsText(list.view()), limits);
    if (!parsed.ok() || parsed->kind() != base::json::Value::Kind::kArray) {
      return ErrProtocolInvalid;
    }
    targets.clear();
    for (const base::json::Value& item : parsed->Items()) {
      if (item.kind() != base::json::Value::Kind::kString) return ErrProtocolInvalid;
      targets.push_back(item.AsString());
    }
    KESTRY_RETURN_IF_ERROR(Validate(targets));
    auto [made, err] = networkbinding::Set::New(int(targets.size()));
    set = made;
    if (err) return err;
    auto build = [targets](const networkbinding::Set& s) {
      std::vector<Mapping> out;
      auto slots = s.Listeners();
      for (size_t i = 0; i < targets.size(); ++i) {
        out.push_back(
            {targets[i], i < slots.size() ? slots[i]->Addr() : "", std::string(StatusReady)});
      }
      return out;
    };
    mappings = build(*set);
    if (setup) {
      std::shared_ptr<networkbinding::Set> kept = set;
      ConfigureFunc configure =
          [kept, build](const std::vector<uint16_t>& ports) -> Result<std::vector<Mapping>> {
        auto replaced = kept->Replace(ports);
        if (!replaced.ok()) return replaced.error();
        return build(*kept);
      };
      KESTRY_RETURN_IF_ERROR(setup(mappings, configure));
    } else if (approve) {
      KESTRY_RETURN_IF_ERROR(approve(mappings));
    }
    mappings = build(*set);
    listeners = set->Listeners();
    KESTRY_RETURN_IF_ERROR(sendText(*sctx, channel, ApprovedMessage));
  }

  Run run(ctx, sctx, scancel, clock, options.keepalive, targets, monitor, control,
          std::move(update));
  return run.Serve(channel, provider, std::move(listeners), mappings, active);
}

}  // namespace kestry::networksession
