/*
 * Runs screen and remote connections for the Manager, from registration to the last word sent to
 * the peer. startScreen puts a connection in the table with a consent timer; RunScreen then drives
 * one session over a message channel, which starts once the connection is approved. The run
 * installs handlers in the Connection that screenInput copies out and calls, and fills the frame
 * buffer that VideoFrame reads. They meet in the Connection under its mutex, where view.Phase
 * decides what is accepted. Several handlers take that mutex themselves, so they must be called
 * without it.
 */
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/desktopcapture/desktopcapture.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/remotesession/remotesession.h"
#include "internal/screenvideo/option_channel.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::desktopconnection {

namespace json = base::json;
using screenvideo::Options;

namespace {

// Armed when the connection is registered and armed afresh when a run claims it; activation stops
// it.
constexpr auto kConsentWindow = std::chrono::seconds(300);
// One budget for both halves of the stop exchange: sending our word and waiting for the peer's.
constexpr auto kStopHandshake = std::chrono::milliseconds(750);
constexpr auto kHookSend = std::chrono::milliseconds(250);

// Ordinary decoding of screen options: known members in any letter case,
// others ignored.
base::Result<Options> DecodeOptions(std::string_view text) {
  // Input that is malformed or longer than MaxInputBytes fails here, before an option is read.
  auto parsed = json::ReadStrict(text, {.max_bytes = MaxInputBytes});
  if (!parsed.ok()) return parsed.error();
  if (parsed->kind() != json::Value::Kind::kObject) return json::ErrInvalid;
  Options o;
  for (const auto& member : parsed->Members()) {
    // References, not a structured binding: the lambdas below capture them.
    const std::string& name = member.first;
    const json::Value& v = member.second;
    // A null member counts as absent and is skipped before its type is looked at, so {"fps":null}
    // leaves FPS at its initial value.
    if (v.is_null()) continue;
    auto is = [&](std::string_view want) { return base::EqualFoldASCII(name, want); };
    auto integer = [&](int64_t* out) -> base::Error {
      auto n = v.ToInt64();
      if (!n.ok()) return n.error();
      *out = *n;
      return {};
    };
    if (is("hdr") || is("automatic")) {
      if (v.kind() != json::Value::Kind::kBool) return json::ErrInvalid;
      (is("hdr") ? o.HDR : o.Automatic) = v.AsBool();
    } else if (is("compression")) {
      if (v.kind() != json::Value::Kind::kString) return json::ErrInvalid;
      o.Compression = v.AsString();
    } else if (is("fps")) {
      KESTRY_RETURN_IF_ERROR(integer(&o.FPS));
    } else if (is("maxHeight")) {
      KESTRY_RETURN_IF_ERROR(integer(&o.MaxHeight));
    } else if (is("bitrateMbps")) {
      KESTRY_RETURN_IF_ERROR(integer(&o.BitrateMbps));
    }
  }
  // Only the types have been checked. Ranges are left to Options::Validate, which apply and the
  // pre-activation branch of screenInput call; fps 31 decodes without an error and is refused
  // there.
  return o;
}

// Both conditions are needed: a context error while neither context is done came from some other
// deadline, and SendStop then reports it to the peer as a failure.
bool LocalStop(const base::Error& result, const base::ContextPtr& a, const base::ContextPtr& b) {
  return base::IsContextError(result) && (a->IsDone() || b->IsDone());
}

// Tells the peer how the session ended and waits briefly for its own word,
// then closes the channel.
void SendStop(payload::MessageChannel& channel, const base::Error& result,
              const base::ContextPtr& caller, const base::ContextPtr& connection) {
  // Derived from Background because the caller's or the connection's context may already be done,
  // which is the usual case on a local stop.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStopHandshake);
  // Input that could not be released counts as a failure whatever else happened. Other errors do
  // too, unless they come from a local stop, a stopped session or a failure the peer reported
  // itself. An empty result gives "OSS1", ErrProtocol gives "OSF1" and ErrPeerFailed gives "OSS1".
  const bool failed =
      base::Is(result, remotesession::ErrInputRelease) ||
      (result && !LocalStop(result, caller, connection) &&
       !base::Is(result, screenvideo::ErrStopped) && !base::Is(result, screenvideo::ErrPeerFailed));
  const std::string_view msg = failed ? "OSF1" : "OSS1";
  // Send returns an error that tests true on failure, so the wait is entered only after the word
  // went out.
  if (!channel.Send(*ctx, base::AsBytes(msg))) {
    // Messages still queued from the session are popped and dropped until the peer's stop word
    // arrives, the queue fails or the 750 ms run out.
    for (;;) {
      auto m = channel.Incoming().Pop(*ctx);
      if (!m.ok()) break;
      std::string_view text(reinterpret_cast<const char*>(m->data()), m->size());
      if (text == "OSS1" || text == "OSF1") break;
    }
  }
  cancel();
  channel.Close().IgnoreError();
}

}  // namespace

// Checks the request before taking mu_, then registers the connection in phase "answer" and
// returns a copy of its view. No session runs yet; RunScreen has to be called with the returned
// ID. The lock order is mu_ first, then the connection's mu.
base::Result<Snapshot> Manager::startScreen(std::string_view feature, std::string_view action,
                                            std::string_view source) {
  auto [request, perr] = screenvideo::ParseRequest(source);
  if (perr) return perr;
  if (action != "provide" && action != "join") return ErrActionInvalid;
  const bool provide = action == "provide";
  // Only a provider's source is validated; a joiner's is stored as parsed.
  if (provide && !desktopcapture::ValidSource(request.Source)) return ErrScreenSourceInvalid;

  base::MutexLock lock(mu_);
  if (closed_) return ErrManagerClosed;
  // Must come before the two checks below, so that the entries it removes no longer count against
  // them.
  pruneLocked();
  // Screen and remote connections share a single place: one of either kind refuses both.
  for (const auto& [id, other] : connections_) {
    if (other->feature == "screen" || other->feature == "remote") return ErrAlreadyRunning;
  }
  if (connections_.size() >= MaxConnections) return ErrConnectionLimit;

  auto c = std::make_shared<Connection>();
  std::tie(c->ctx, c->cancel) = base::WithCancel(ctx_);
  auto id = drawID();
  // The connection is not in the table yet, so cancelling its context is all there is to undo.
  if (!id.ok()) {
    c->cancel();
    return id.error();
  }
  c->id = *id;
  c->feature = std::string(feature);
  c->action = std::string(action);
  c->family = Connection::Family::kScreen;
  c->pipe = NewUnreadPipe();
  ScreenView sv;
  sv.Source = request.Source;
  sv.Options = request.Options;
  // A provider that names no minutes gets 60, and one that names 15 keeps 15. A joiner gets -1
  // whatever it asked for, which makes activate skip the expiry timer.
  sv.Minutes = provide ? (request.Minutes == 0 ? 60 : static_cast<int>(request.Minutes)) : -1;
  Snapshot copy;
  {
    base::MutexLock init(c->mu);
    c->view.ID = c->id;
    c->view.Feature = c->feature;
    c->view.Action = c->action;
    c->view.Phase = "answer";
    c->view.Screen = sv;
    copy = c->view;
  }
  // The timer holds a weak pointer, so a pending window does not keep a dropped connection alive,
  // and firing late does nothing.
  std::weak_ptr<Connection> weak = c;
  c->screenLifetime = hooks_.after(kConsentWindow, [weak] {
    if (auto conn = weak.lock()) conn->cancel();
  });
  connections_.emplace(c->id, c);
  const auto bound = hooks_.screen_run_bound;
  // Teardown after the connection's context ends: the pipe is closed, the connection's state is
  // cleared, the run is given up to `bound` to finish, and then `done` is set. The bound is copied
  // by value beforehand, so the watcher does not read hooks_.
  startWatcher(c, [c, bound] {
    c->ctx->Done().Wait();
    c->pipe->Close();
    std::shared_ptr<base::Event> running;
    {
      base::MutexLock lock(c->mu);
      c->stopTimer(c->screenLifetime);
      c->clearForStopLocked();
      // The event is copied out and waited for without the lock, because the run's way-out steps
      // take this same mutex; waiting while holding it would stall them until the bound passed. A
      // null event means no run is in progress, and `done` is set at once.
      running = c->runDone;
    }
    // Every way out of the run is bounded, but a session that ignores its
    // context must not hold the table's one screen place forever.
    if (running) running->WaitFor(bound);
    c->done->Set();
  });
  return copy;
}

// Routes one input to the handler its kind, role and phase call for. A combination that matches
// nothing returns no error with *handled still false, so the caller must look at both. Handlers
// are copied under the lock and called after Unlock, since apply and the option channel's
// callbacks lock c->mu again.
base::Error Manager::screenInput(const std::shared_ptr<Connection>& c, std::string_view kind,
                                 std::string_view value, bool* handled) {
  *handled = false;
  base::MutexLock lock(c->mu);
  const bool screen = c->view.Screen.has_value();
  const std::string phase = c->view.Phase;
  if (kind == "screen-hdr-capabilities" && screen && phase == "active") {
    *handled = true;
    auto hdr = c->screenHDR;
    lock.Unlock();
    // The value must be exactly "true" or "false"; "True" or an empty value is refused like a
    // missing handler.
    if (!hdr || (value != "true" && value != "false")) return ErrHDRCapabilitiesUnavailable;
    return hdr(value == "true");
  }
  if (kind == "screen-options" && screen) {
    auto configure = c->screenConfigure;
    // A provider's own change on a running session goes through ScreenRun::apply with `local` set.
    if (c->action == "provide" && phase == "active" && configure) {
      *handled = true;
      lock.Unlock();
      KESTRY_ASSIGN_OR_RETURN(Options o, DecodeOptions(value));
      return configure(o);
    }
    // A joiner cannot change the options itself: its handler sends a request to the provider.
    // Without a handler the kind still counts as handled, with an error.
    if (c->action == "join" && phase == "active") {
      *handled = true;
      lock.Unlock();
      if (!configure) return ErrScreenOptionsUnsupported;
      KESTRY_ASSIGN_OR_RETURN(Options o, DecodeOptions(value));
      return configure(o);
    }
    // With no handler to call, the provider's options are only stored, and the session picks them
    // up later through CurrentOptions. HDR is refused here because it needs the capture and
    // receiver checks that apply makes on an active session.
    if (c->action == "provide" && phase != "closed") {
      *handled = true;
      lock.Unlock();
      KESTRY_ASSIGN_OR_RETURN(Options o, DecodeOptions(value));
      KESTRY_RETURN_IF_ERROR(o.Validate());
      if (o.HDR) return ErrHDRRequiresActive;
      lock.Lock();
      // The lock was dropped for decoding, so Screen is tested again before it is written.
      if (c->view.Screen) c->view.Screen->Options = o;
      return {};
    }
  }
  if (kind == "remote-input" && c->feature == "remote" && c->action == "join" &&
      phase == "active") {
    *handled = true;
    auto send = c->remoteSend;
    lock.Unlock();
    // Tested before the event is decoded, so a malformed event on a session without a send
    // function reports ErrNotActive.
    if (!send) return remotesession::ErrNotActive;
    KESTRY_ASSIGN_OR_RETURN(auto event, remotesession::Decode(base::AsBytes(value)));
    return send(event);
  }
  return {};
}

// Picks the next frame a terminal that has shown `after` can use. Empty bytes mean nothing usable
// yet, which is not an error; a connection that is not active is one.
base::Result<base::Bytes> Manager::VideoFrame(std::string_view id, uint32_t after) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  base::MutexLock lock(c->mu);
  if (c->view.Phase != "active" || !c->view.Screen) return ErrScreenVideoNotActive;
  if (c->frames.empty()) return base::Bytes{};
  // Raw, JPEG and PNG key frames stand alone, so the newest replaces those before it: with 3, 4
  // and 5 buffered and `after` 1, the answer is 5.
  const auto& newest = c->frames.back();
  const bool still = newest.Codec == screenvideo::CodecRaw ||
                     newest.Codec == screenvideo::CodecJPEG ||
                     newest.Codec == screenvideo::CodecPNG;
  if (still && newest.Key && newest.Sequence > after) return TerminalFramePacket(newest);
  const uint32_t next = after + 1;  // wraps at 2^32
  // A delta is usable only when it directly follows `after`, while a key frame can restart the
  // picture after a gap. With `after` 5, a delta 6 is returned, but for delta 8 and key 9 the
  // answer is 9.
  for (const auto& f : c->frames) {
    if (f.Sequence > after && (f.Sequence == next || f.Key)) return TerminalFramePacket(f);
  }
  return base::Bytes{};
}

namespace {

// The provider's video channel: the option channel with the key-frame
// binding of the connection.
class ProviderVideoChannel final : public screenvideo::BasicChannel,
                                   public screenvideo::KeyframeRequesterBinding,
                                   public screenvideo::KeyframeRequesterSetter,
                                   public screenvideo::VideoConfigurationSource,
                                   public screenvideo::HDRReadySource,
                                   public screenvideo::HDRReceiveReadySource {
 public:
  // Holds the option channel by reference, so it must not outlive it; runSession keeps this object
  // on its stack while ScreenRun owns the channel.
  ProviderVideoChannel(screenvideo::OptionChannel& oc,
                       std::function<std::function<void()>(std::function<void()>)> bind)
      : oc_(oc), bind_(std::move(bind)) {}
  base::Queue<base::SecretBytes>& Incoming() override { return oc_.Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView m) override { return oc_.Send(ctx, m); }
  std::function<void()> BindVideoKeyframeRequester(std::function<void()> request) override {
    // Returns a callable no-op rather than an empty function, so the caller can invoke the release
    // without testing it.
    if (!bind_) return [] {};
    return bind_(std::move(request));
  }
  // The release function is discarded, so this binding cannot be withdrawn by its owner, only
  // replaced or cleared from elsewhere.
  void SetVideoKeyframeRequester(std::function<void()> request) override {
    BindVideoKeyframeRequester(std::move(request));
  }
  std::optional<Options> VideoConfiguration() override { return oc_.VideoConfiguration(); }
  bool HDRReady() override { return oc_.HDRReady(); }
  bool HDRReceiveReady() override { return oc_.HDRReceiveReady(); }

 private:
  screenvideo::OptionChannel& oc_;
  std::function<std::function<void()>(std::function<void()>)> bind_;
};

// Runs the registered steps in reverse order on destruction.
class WayOut {
 public:
  // Register a step right after the action it undoes. Later steps run first, and since they run in
  // a destructor, an exception escaping one would end the process.
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  ~WayOut() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Locks c.mu itself, so a caller must not hold it. Without a screen view it falls back to the
// defaults.
Options CurrentOptions(Connection& c) {
  base::MutexLock lock(c.mu);
  if (!c.view.Screen) return screenvideo::DefaultOptions();
  return c.view.Screen->Options;
}

// Keeps a frame for the terminal view, within the count and byte bounds.
void KeepFrame(Connection& c, const screenvideo::Frame& f) {
  base::MutexLock lock(c.mu);
  // Frames that arrive before activation or after the stop are dropped without being counted.
  if (c.view.Phase != "active" || c.ctx->IsDone() || !c.view.Screen) return;
  c.view.Screen->Width = f.Width;
  c.view.Screen->Height = f.Height;
  // Counts the frames accepted over the whole session and does not fall when one is evicted below.
  ++c.view.Screen->Frames;
  c.frames.push_back(f);
  c.videoBytes += f.Data.size();
  // videoBytes equals the summed data size of the buffered frames, so each eviction subtracts
  // before it pops. The byte bound spares the last frame: a single picture larger than
  // MaxVideoBytes stays, alone, until the next one arrives.
  while (c.frames.size() > MaxVideoFrames ||
         (c.frames.size() > 1 && c.videoBytes > MaxVideoBytes)) {
    c.videoBytes -= c.frames.front().Data.size();
    c.frames.pop_front();
  }
}

// Makes `request` the connection's key-frame requester; the returned
// release drops it, once, unless a later binding replaced it.
std::function<void()> BindKeyframe(const std::shared_ptr<Connection>& c,
                                   std::function<void()> request) {
  base::MutexLock lock(c->mu);
  if (c->view.Phase == "closed" || c->ctx->IsDone()) return [] {};
  // The epoch tells bindings apart. If A binds as 1 and B as 2, A's release finds 2 and leaves B's
  // requester in place. bindViewerFeedback draws from the same counter.
  const uint64_t epoch = ++c->videoKeyframeEpoch;
  c->videoKeyframe = std::move(request);
  // The flag is shared, so copies of the release function still act once between them. The
  // captured pointer keeps the connection alive for as long as a copy exists.
  return [c, epoch, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      base::MutexLock lock(c->mu);
      if (c->videoKeyframeEpoch == epoch) c->videoKeyframe = nullptr;
    });
  };
}

// One run of a screen connection's session over a channel: the connection
// claimed, the peer's approval awaited, the option channel opened, the
// session run. Every step that needs undoing adds it to the way out, which
// runs in reverse when the run is destroyed, after its result is taken.
class ScreenRun {
 public:
  // The manager, hooks and channel are kept by reference and must outlive the run. A null context
  // is replaced by Background, and the run then ends through the connection or the session.
  ScreenRun(Manager& manager, const Hooks& hooks, std::shared_ptr<Connection> c,
            const base::ContextPtr& ctx, payload::MessageChannel& channel,
            std::function<void()> ready)
      : manager_(manager),
        hooks_(hooks),
        c_(std::move(c)),
        caller_(ctx ? ctx : base::Background()),
        channel_(channel),
        ready_(std::move(ready)) {}

  base::Error Run();

 private:
  struct Callbacks {
    screenvideo::OptionsFunc options;
    screenvideo::ActiveFunc active;
    screenvideo::FrameFunc frame;
    screenvideo::StatsFunc stats;
  };

  base::Error claim();
  void prepareWayOut();
  void bindViewerFeedback();
  void openOptionChannel();
  // False when the session could not start; result_ says why.
  bool runSession();
  bool runRemote(screenvideo::Channel& video, const Callbacks& cb,
                 const screenvideo::Timings& timings);
  bool takeCustody(remoteinput::CustodySlotPtr& slot, std::shared_ptr<remoteinput::Driver>& driver);
  Callbacks callbacks();

  void activate();
  void keepStats(const screenvideo::Stats& s);
  base::Error apply(const Options& o, bool local);

  Manager& manager_;
  const Hooks& hooks_;
  const std::shared_ptr<Connection> c_;
  const base::ContextPtr caller_;
  payload::MessageChannel& channel_;
  const std::function<void()> ready_;
  // Created before the claim. claim publishes it in the connection, and the way-out step
  // registered first, which runs last, sets it.
  const std::shared_ptr<base::Event> runDone_ = std::make_shared<base::Event>();
  bool provider_ = false, remote_ = false;
  std::string source_;
  // Read by SendStop while the way out runs, so it has to hold the outcome before Run returns.
  base::Error result_;
  // Null until openOptionChannel; keepStats and apply test it before use.
  std::unique_ptr<screenvideo::OptionChannel> oc_;
  base::ContextPtr runCtx_;
  base::CancelFunc runCancel_;
  // Last, so that its steps run with everything above still in place.
  WayOut out_;
};

// The order matters: after a failed claim the way out is still empty, so a refused run neither
// writes to the channel nor closes it. Once prepareWayOut has run, every return sends a stop word
// and closes the channel.
base::Error ScreenRun::Run() {
  KESTRY_RETURN_IF_ERROR(claim());
  prepareWayOut();
  base::WaitAny({c_->approval.get(), &runCtx_->Done()});
  // If approval and the end of the context coincide, approval wins and the session itself meets
  // the ended context.
  if (!c_->approval->IsSet()) return result_ = runCtx_->Err();
  openOptionChannel();
  if (!runSession()) return result_;
  // The option channel closes the session's queue when the run context
  // ends, which the session may read as the peer's end before it sees its
  // context: a local stop must not answer the peer "OSF1".
  if (runCtx_->IsDone() && base::Is(result_, screenvideo::ErrPeerClosed)) {
    result_ = runCtx_->Err();
  }
  // Ends the context for whatever still uses it. SendStop judges a local stop by the caller's and
  // the connection's contexts, so this cancel does not make a failure look like one.
  runCancel_();
  // A copy: the way-out steps still read `result_`.
  return base::Error(result_);
}

// Takes the connection for this run: no other run, a fresh consent window,
// the approval phase.
base::Error ScreenRun::claim() {
  const auto& c = c_;
  base::MutexLock lock(c->mu);
  if ((c->feature != "screen" && c->feature != "remote") || c->view.Phase == "closed") {
    return ErrScreenSessionInvalid;
  }
  // An event that is already set counts as finished even if its run has not yet cleared the
  // pointer. These checks come before the first change, so a refused claim leaves the current
  // run's state and timer alone.
  if (c->runDone && !c->runDone->IsSet()) return ErrScreenSessionRunning;
  if (c->ctx->IsDone()) return ErrScreenSessionExpired;
  // The old timer must be stopped first, or the window armed at registration would still cancel
  // the connection early.
  c->stopTimer(c->screenLifetime);
  std::weak_ptr<Connection> weak = c;
  c->screenLifetime = hooks_.after(kConsentWindow, [weak] {
    if (auto conn = weak.lock()) conn->cancel();
  });
  c->runDone = runDone_;
  c->view.Phase = "approval";
  c->view.Consent.clear();
  provider_ = c->action == "provide";
  remote_ = c->feature == "remote";
  if (c->view.Screen) source_ = c->view.Screen->Source;
  return {};
}

// The run's context, tied to the connection's, and the first steps of the
// way out, the last of which tells the peer how the run ended.
void ScreenRun::prepareWayOut() {
  // Registered first and therefore run last, so the event is set when the other steps are over.
  // Once it is set a new run may claim the connection before the lock is taken here; the
  // comparison keeps that run's event from being cleared.
  out_.Add([c = c_, run_done = runDone_] {
    run_done->Set();
    base::MutexLock lock(c->mu);
    if (c->runDone == run_done) c->runDone = nullptr;
  });
  std::tie(runCtx_, runCancel_) = base::WithCancel(caller_);
  out_.Add(runCancel_);
  if (!provider_) bindViewerFeedback();
  // The run context descends from the caller's, and this hook adds the connection's, so either one
  // ending ends the run. The step below detaches the hook so that a later cancel of the connection
  // does not reach a finished run.
  uint64_t tie = c_->ctx->OnCancel(runCancel_);
  out_.Add([c = c_, tie] { c->ctx->RemoveOnCancel(tie); });
  // Steps added later run before this one, so the peer is told after the handlers have been
  // withdrawn and the option channel closed.
  out_.Add([this] { SendStop(channel_, result_, caller_, c_->ctx); });
}

// A viewer's key-frame requests and receiver reports go straight to the
// peer, each send bounded.
void ScreenRun::bindViewerFeedback() {
  // Captures the channel by reference, which is why the step at the end of this method has to
  // withdraw both hooks. The timeout hangs on the run's context, so it is cut short when the run
  // ends.
  auto send_hook = [&channel = channel_, run_ctx = runCtx_](base::ByteView m) {
    auto [hctx, hcancel] = base::WithTimeout(run_ctx, kHookSend);
    channel.Send(*hctx, m).IgnoreError();
    hcancel();
  };
  const auto& c = c_;
  std::function<void()> release = [] {};
  {
    base::MutexLock lock(c->mu);
    // On a connection that is already closing no requester is installed and `release` stays a
    // no-op.
    if (c->view.Phase != "closed" && !c->ctx->IsDone()) {
      const uint64_t epoch = ++c->videoKeyframeEpoch;
      c->videoKeyframe = [send_hook] { send_hook(base::AsBytes(std::string_view("OVK3"))); };
      release = [c, epoch] {
        base::MutexLock lock(c->mu);
        if (c->videoKeyframeEpoch == epoch) c->videoKeyframe = nullptr;
      };
    }
    c->videoFeedback = [send_hook](base::ByteView report) { send_hook(report); };
  }
  out_.Add([c, release] {
    release();
    base::MutexLock lock(c->mu);
    c->videoFeedback = nullptr;
  });
}

// The option channel over the run's channel, and the connection's handles
// on it for local option changes and the HDR capability.
void ScreenRun::openOptionChannel() {
  // Decides whether option messages may flow. A viewer also waits for providerStats, which
  // keepStats sets once the statistics carry RequestedOptions. It locks c->mu, so the option
  // channel must not be called with that lock held.
  auto enabled = [c = c_, provider = provider_] {
    base::MutexLock lock(c->mu);
    return c->view.Phase == "active" && c->view.Screen && (provider || c->providerStats);
  };
  oc_ = screenvideo::NewOptionChannel(
      runCtx_, channel_,
      provider_ ? screenvideo::OptionChannel::ApplyFunc(
                      [this](const Options& o) { return apply(o, false); })
                : nullptr,
      [c = c_] { return CurrentOptions(*c); }, enabled);
  // Registered before the step that clears the handlers, so that the handlers, which point into
  // this object, go first.
  out_.Add([this] { oc_->Close().IgnoreError(); });
  {
    base::MutexLock lock(c_->mu);
    screenvideo::OptionChannel* raw = oc_.get();
    // The provider decides and applies its own changes directly; the viewer's handler asks the
    // peer through the option channel.
    if (provider_) {
      c_->screenConfigure = [this](const Options& o) { return apply(o, true); };
    } else {
      c_->screenConfigure = [raw](const Options& o) { return raw->Request(o); };
    }
    c_->screenHDR = [raw](bool ready) { return raw->SetLocalHDR(ready); };
  }
  out_.Add([c = c_] {
    base::MutexLock lock(c->mu);
    c->screenConfigure = nullptr;
    c->screenHDR = nullptr;
  });
}

ScreenRun::Callbacks ScreenRun::callbacks() {
  return Callbacks{
      .options = [c = c_] { return CurrentOptions(*c); },
      .active =
          [this] {
            activate();
            // Called after activate, so that `ready_` finds the phase already "active".
            if (ready_) ready_();
          },
      .frame = [c = c_](const screenvideo::Frame& f) { KeepFrame(*c, f); },
      .stats = [this](const screenvideo::Stats& s) { keepStats(s); },
  };
}

bool ScreenRun::runSession() {
  // Lives on this stack frame, as the sessions below are called directly and return before it is
  // destroyed. A viewer uses the option channel as it is, its requester having been bound in
  // bindViewerFeedback.
  ProviderVideoChannel provider_channel(*oc_, [c = c_](std::function<void()> request) {
    return BindKeyframe(c, std::move(request));
  });
  screenvideo::Channel& video =
      provider_ ? static_cast<screenvideo::Channel&>(provider_channel) : *oc_;
  const screenvideo::Timings timings = hooks_.screen_timings.value_or(screenvideo::Timings{});
  const Callbacks cb = callbacks();
  // The hook replaces the plain and the remote session alike; it is given no way to set
  // remoteSend.
  if (hooks_.screen_session) {
    result_ = hooks_.screen_session(runCtx_, video, cb.active, cb.frame, cb.stats);
  } else if (remote_) {
    return runRemote(video, cb, timings);
  } else {
    result_ = screenvideo::Run(runCtx_, video, provider_, source_, cb.options, cb.active, cb.frame,
                               cb.stats, false, timings);
  }
  return true;
}

// The remote session, a provider's with its input custody.
bool ScreenRun::runRemote(screenvideo::Channel& video, const Callbacks& cb,
                          const screenvideo::Timings& timings) {
  remoteinput::CustodySlotPtr slot;
  std::shared_ptr<remoteinput::Driver> driver;
  // A viewer goes on with an empty slot and no driver.
  if (provider_ && !takeCustody(slot, driver)) return false;
  // Registered after the custody step, so the send function is withdrawn before the slot is
  // cancelled.
  out_.Add([c = c_] {
    base::MutexLock lock(c->mu);
    c->remoteSend = nullptr;
  });
  // Stores the send function before the phase turns "active", so that screenInput does not see an
  // active session without it. `cb` is captured by reference and is valid for the length of the
  // call below.
  auto remote_active = [this, &cb](remotesession::SendFunc send) {
    {
      base::MutexLock lock(c_->mu);
      c_->remoteSend = std::move(send);
    }
    cb.active();
  };
  result_ =
      remotesession::RunVideoWithCustody(runCtx_, video, provider_, source_, driver, remote_active,
                                         cb.options, cb.frame, cb.stats, slot, timings);
  return true;
}

// A provider's input-custody place and its platform's input driver; false
// when either is refused, with result_ saying why.
bool ScreenRun::takeCustody(remoteinput::CustodySlotPtr& slot,
                            std::shared_ptr<remoteinput::Driver>& driver) {
  // Custody comes before the driver, so a full registry is reported even where the platform has no
  // driver.
  auto reserved = manager_.custodyRegistry()->Reserve(runCtx_);
  if (!reserved.ok()) {
    result_ = reserved.error();
    return false;
  }
  slot = *reserved;
  // Registered at once, so the refusals below also give the slot back.
  out_.Add([slot] { slot->Cancel(); });
  {
    // No way-out step drops this reference, so the slot's status can still be read after the run.
    base::MutexLock lock(c_->mu);
    c_->custodySlot = slot;
  }
  if (!hooks_.remote_driver) {
    result_ = ErrRemotePlatformUnsupported;
    return false;
  }
  auto made = hooks_.remote_driver(source_);
  if (!made.ok()) {
    result_ = made.error();
    return false;
  }
  driver = *made;
  return true;
}

// The session's start: the lifetime the provider asked for replaces the
// consent window.
void ScreenRun::activate() {
  const auto& c = c_;
  base::MutexLock lock(c->mu);
  // Makes a repeated call harmless and keeps a late start from reviving a closed connection.
  if (c->view.Phase == "closed" || c->view.Phase == "active") return;
  c->stopTimer(c->screenLifetime);
  // A joiner's -1 fails this test: its consent window is stopped and no new timer replaces it.
  if (c->view.Screen && c->view.Screen->Minutes > 0) {
    // The wall clock serves the displayed expiry, cut to whole seconds; the actual end comes from
    // the separate timer below.
    const auto end = hooks_.wall_now() + std::chrono::minutes(c->view.Screen->Minutes);
    c->view.Screen->ExpiresAt =
        base::FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(end));
    std::weak_ptr<Connection> weak = c;
    c->screenLifetime = hooks_.after(std::chrono::minutes(c->view.Screen->Minutes), [weak] {
      if (auto conn = weak.lock()) conn->cancel();
    });
  }
  c->view.Phase = "active";
}

void ScreenRun::keepStats(const screenvideo::Stats& s) {
  screenvideo::Stats copy = s;
  if (provider_) {
    copy.HDRControl = true;
    // Asked before c_->mu is taken, because the option channel's callbacks lock it.
    copy.HDRReady = oc_ && oc_->HDRReady();
  }
  base::MutexLock lock(c_->mu);
  if (!c_->view.Screen) return;
  c_->view.Screen->Stats = copy;
  // Set once and not reset here: later statistics without RequestedOptions do not take the
  // viewer's option requests away again.
  if (copy.RequestedOptions) c_->providerStats = true;
}

// A provider's options from the viewer or, `local`, from its own side.
base::Error ScreenRun::apply(const Options& o, bool local) {
  // The checks run from cheap to costly, and the lock is released between them because
  // CurrentOptions takes it and ProbeHDR should not hold up the connection. Nothing is stored
  // until all of them have passed.
  KESTRY_RETURN_IF_ERROR(o.Validate());
  const bool hdr_ready = oc_ && oc_->HDRReady();
  if (o.HDR) {
    std::string backend;
    {
      base::MutexLock lock(c_->mu);
      if (c_->view.Screen) backend = c_->view.Screen->Stats.Backend;
    }
    // Tested before the receiver, so a GDI back end gives the capture error even when the receiver
    // is not ready either.
    if (HasPrefix(backend, "GDI /")) return screenvideo::ErrHDRCaptureUnsupported;
    if (!hdr_ready) return screenvideo::ErrHDRReceiverUnsupported;
    // The probe runs only when HDR goes from off to on; changing the rate of an HDR session does
    // not repeat it.
    if (!CurrentOptions(*c_).HDR) {
      KESTRY_RETURN_IF_ERROR(screenvideo::ProbeHDR(*runCtx_, source_, o));
    }
  }
  base::MutexLock lock(c_->mu);
  // Checked under the same lock as the store, since the connection may have closed while the lock
  // was free.
  if (c_->view.Phase != "active" || !c_->view.Screen) return ErrScreenOptionsNotActive;
  // Once a terminal format is set, the provider's own side may change the rest but not the format:
  // from terminal at 20 fps, terminal at 30 passes and light at 30 is refused. The viewer's
  // requests arrive with `local` false and may switch it.
  if (local && screenvideo::IsTerminalCompression(c_->view.Screen->Options.Compression) &&
      o.Compression != c_->view.Screen->Options.Compression) {
    return ErrTerminalFormatOwned;
  }
  if (o.HDR && !hdr_ready) return screenvideo::ErrHDRReceiverUnsupported;
  c_->view.Screen->Options = o;
  return {};
}

}  // namespace

// Blocks until the session is over. The result is taken first; then the run's destructor performs
// the way out, so by the time this returns the stop word has been tried and the channel closed. An
// unknown ID returns before the channel is touched.
base::Error Manager::RunScreen(const base::ContextPtr& ctx, std::string_view id,
                               payload::MessageChannel& channel, std::function<void()> ready) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  ScreenRun run(*this, hooks_, std::move(c), ctx, channel, std::move(ready));
  return run.Run();
}

}  // namespace kestry::desktopconnection
