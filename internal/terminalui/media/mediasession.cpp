/*
 * Runs one screen or remote-control connection and turns the controller's answers into a queue of
 * updates. The runner thread joins, then alternates state polls, which approve and configure, with
 * frame polls, which fetch and decode; a second thread sends queued input. Both report through
 * publish(), where the first error ends all further updates. The id is empty until the join
 * succeeds, and calls that need it are refused until then. mu_ guards the id and the approval,
 * updatesMu_ the publishing side, and drainMu_ the hand-over between input and stop(); the inline
 * settings are atomics shared between threads.
 */
#include "internal/terminalui/media/mediasession.h"

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/desktopconnection/framepacket.h"
#include "internal/remotesession/remotesession.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {

namespace json = base::json;

namespace {

constexpr std::string_view kVideoUnavailable = "画面暂不可用，请检查共享端状态后重新连接";

std::string textMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->kind() == json::Value::Kind::kString ? m->AsString() : std::string();
}

// A missing member, a value that is no number or an integer that does not convert yields the
// fallback, so a malformed field reads like an absent one instead of failing the snapshot.
template <typename T>
T numberMember(const json::Value& v, std::string_view key, T fallback) {
  const json::Value* m = v.Find(key);
  if (m == nullptr || m->kind() != json::Value::Kind::kNumber) return fallback;
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(std::strtod(m->NumberText().c_str(), nullptr));
  } else if constexpr (std::is_signed_v<T>) {
    auto n = m->ToInt64();
    return n.ok() ? static_cast<T>(*n) : fallback;
  } else {
    auto n = m->ToUint64();
    return n.ok() ? static_cast<T>(*n) : fallback;
  }
}

bool boolMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Find(key);
  return m != nullptr && m->kind() == json::Value::Kind::kBool && m->AsBool();
}

screenvideo::Options optionsOf(const json::Value& v) {
  screenvideo::Options o;
  o.HDR = boolMember(v, "hdr");
  o.Automatic = boolMember(v, "automatic");
  o.Compression = textMember(v, "compression");
  o.FPS = numberMember<int64_t>(v, "fps", 0);
  o.MaxHeight = numberMember<int64_t>(v, "maxHeight", 0);
  o.BitrateMbps = numberMember<int64_t>(v, "bitrateMbps", 0);
  return o;
}

bool isObject(const json::Value* v) {
  return v != nullptr && v->kind() == json::Value::Kind::kObject;
}

bool endsQuietly(const mediaSnapshot& s) { return s.phase == "closed" || s.phase == "stopped"; }

bool failed(const mediaSnapshot& s) {
  return !s.error.empty() || !s.pairingError.empty() || s.phase == "failed" ||
         s.pairingPhase == "failed";
}

// The caller must make sure that `b` holds at least at + 4 bytes.
uint32_t bigEndian32(base::ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}

// Must agree with mediaHeightSteps: a step missing here would be chosen by the quality rules and
// then refused by inlineVideoOptionsWithFPS.
bool validHeight(int h) { return h == 480 || h == 720 || h == 1080 || h == 1440; }

// Decides whether provider text may be shown as an error code; spaces, lower case and punctuation
// other than an underscore rule it out.
bool upperCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_';
  });
}

}  // namespace

// Only text that is not a strict JSON object is an error. Absent or mistyped members keep their
// defaults, and hasScreen and hasOptions tell an absent object from one whose numbers are 0.
base::Result<mediaSnapshot> parseMediaSnapshot(std::string_view text) {
  auto value = json::ReadStrict(text);
  if (!value.ok()) return value.error();
  if (value->kind() != json::Value::Kind::kObject) return json::ErrInvalid;
  mediaSnapshot s;
  s.phase = textMember(*value, "phase");
  s.error = textMember(*value, "error");
  if (const json::Value* p = value->Find("pairing"); isObject(p)) {
    s.pairingPhase = textMember(*p, "phase");
    s.pairingCode = textMember(*p, "code");
    s.pairingError = textMember(*p, "error");
  }
  if (const json::Value* sc = value->Find("screen"); isObject(sc)) {
    s.hasScreen = true;
    s.width = numberMember<int64_t>(*sc, "width", 0);
    s.height = numberMember<int64_t>(*sc, "height", 0);
    s.frames = numberMember<uint64_t>(*sc, "frames", 0);
    s.source = textMember(*sc, "source");
    if (const json::Value* st = sc->Find("stats"); isObject(st)) {
      // Only the presence of this object is kept; stateTick waits for it before it configures the
      // video.
      s.requestedOptions = isObject(st->Find("requestedOptions"));
      s.idle = boolMember(*st, "idle");
      s.scale = numberMember<double>(*st, "scale", 0);
      s.actualFPS = numberMember<double>(*st, "actualFPS", 0);
      if (const json::Value* o = st->Find("options"); isObject(o)) {
        s.hasOptions = true;
        s.options = optionsOf(*o);
      }
    }
  }
  return s;
}

screenvideo::Options terminalVideoOptions(const screenvideo::Options& current) {
  screenvideo::Options o;
  o.Compression = "direct";
  // 0 or 60 becomes 30, while 15 stays 15.
  o.FPS = current.FPS <= 0 || current.FPS > 30 ? 30 : current.FPS;
  o.MaxHeight = 180;
  return o;
}

base::Result<screenvideo::Options> inlineVideoOptionsWithFPS(int height, int fps) {
  if (!validHeight(height)) return base::Error::New("终端高清分辨率无效");
  if (fps != 20 && fps != 30) return base::Error::New("终端帧率无效");
  screenvideo::Options o;
  o.Compression = "terminal-lossless";
  o.FPS = fps;
  o.MaxHeight = height;
  if (base::Error err = o.Validate()) return err;
  return o;
}

std::chrono::nanoseconds terminalFramePollInterval(std::chrono::nanoseconds renderInterval) {
  if (renderInterval <= std::chrono::nanoseconds::zero()) return kMediaFramePoll;
  // Polls at three quarters of the paint time, so a 40 ms paint gives 30 ms before the limits
  // apply.
  return std::clamp(renderInterval * 3 / 4, kMediaFramePoll, kMediaFramePollMax);
}

bool terminalFrameCodecSupported(base::ByteView packet) {
  auto header = desktopconnection::ReadFramePacketHeader(packet);
  // An unreadable header counts as supported so that the packet reaches decodeTerminalFrame, which
  // reports the error, instead of being skipped silently.
  if (!header.ok()) return true;
  const uint8_t codec = header->Codec;
  return codec == 0 || codec == 4 || codec == 5;
}

std::string encodeRemoteEvent(const remoteinput::Event& e) { return remotesession::Encode(e); }

base::Error mediaJoinFailure(const base::Error& err) {
  const std::string& t = err.text();
  if (t == "PAIRING_LINK_INVALID") {
    return base::Error::New("邀请链接不完整或无效；请重新复制完整链接，勿只复制屏幕上折行的一段");
  }
  if (t == "PAIRING_FEATURE_MISMATCH") {
    return base::Error::New("邀请功能不匹配；请在相同的屏幕共享或远程控制功能里加入");
  }
  if (t == "PAIRING_INVITATION_EXPIRED") return base::Error::New("邀请已过期；请对方创建新邀请");
  if (t == "CLIENT_SAVED_INVITATION_UNSUPPORTED") {
    return base::Error::New("当前客户端不支持此链接；请更新两端客户端后重试");
  }
  return base::Error::New(safeProviderError(err));
}

base::Error mediaFailure(const mediaSnapshot& state) {
  // A pairing error takes precedence over the general one. The tests below differ on purpose: some
  // codes match anywhere in the text, PAYLOAD_CHANNEL_CLOSED only at its start, and the invitation
  // codes only as the whole text.
  const std::string& e = state.pairingError.empty() ? state.error : state.pairingError;
  auto has = [&](std::string_view code) { return e.find(code) != std::string::npos; };
  if (has("SAVED_CONNECTION_PROTOCOL_INVALID")) {
    return base::Error::New(
        "共享端版本暂不支持用保存链接临时加入；请更新共享端，或使用同一邀请的三词短码");
  }
  if (e.rfind("PAYLOAD_CHANNEL_CLOSED", 0) == 0) {
    return base::Error::New("连接中断；请检查两端网络和共享状态，再重新配对");
  }
  if (has("SCREEN_PEER_APPROVAL_TIMEOUT")) {
    return base::Error::New("等待共享方授权超时；请确认对方客户端仍在运行，再重新连接");
  }
  if (has("REMOTE_TARGET_NOT_FOREGROUND")) {
    return base::Error::New(
        "被控的单个窗口已不在前台，远控输入已停止；同机终端测试会抢占该窗口的前台焦点");
  }
  if (e == "PAIRING_LINK_INVALID" || e == "PAIRING_INVITATION_EXPIRED" ||
      e == "PAIRING_FEATURE_MISMATCH") {
    return mediaJoinFailure(base::Error::New(e));
  }
  // Keeps what precedes the first colon, or the whole text without one. "LINK_LOST: timed out"
  // shows LINK_LOST, while plain "timed out" fails upperCode and gets the general message, so free
  // provider text is not displayed.
  const std::string code = e.substr(0, e.find(':'));
  if (upperCode(code)) return base::Error::New("连接未完成：" + code);
  return base::Error::New("连接未完成，请检查两端状态");
}

std::optional<std::string> mediaFeatureFromInvitation(std::string_view input,
                                                      std::string_view mainHost) {
  constexpr std::string_view kScheme = "https://";
  if (mainHost.empty() || input.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = input.substr(kScheme.size());
  // The fragment is cut off first, so a slash or question mark inside it cannot be taken for part
  // of the path.
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view fragment = rest.substr(hash + 1);
  rest = rest.substr(0, hash);
  if (fragment.substr(0, 8) != "pair.v1.") return std::nullopt;
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = rest.substr(slash);
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  // A user part or a port never matches the bare main host.
  if (authority != mainHost) return std::nullopt;
  if (path == "/remote") return std::string("remote");
  if (path == "/screen") return std::string("screen");
  return std::nullopt;
}

// ---- The session ----

mediaSession::mediaSession(base::ContextPtr parent, std::string feature,
                           std::unique_ptr<mediaController> controller, mediaClock clock)
    : feature_(std::move(feature)), controller_(std::move(controller)), clock_(std::move(clock)) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

// Both threads use this object, so they must be joined before its members go. Cancelling comes
// first because their loops run until the context is done; joining earlier could wait without end.
mediaSession::~mediaSession() {
  cancel_();
  controller_->Close();
  if (runner_.joinable()) runner_.join();
  if (input_.joinable()) input_.join();
  joinRecoveryForTesting();
}

void mediaSession::start(std::string invitation) {
  // The thread owns its copy of the invitation and overwrites it once run() returns, which is when
  // the session is over.
  runner_ = std::thread([this, invitation = std::move(invitation)]() mutable {
    run(invitation);
    base::Wipe(invitation);
  });
  input_ = std::thread([this] { runInput(); });
}

std::string mediaSession::currentID() {
  base::MutexLock lock(mu_);
  return id_;
}

// An error discards the updates still waiting, so the consumer meets it next, and blocks
// everything published later. It skips the context check, so it is still queued after a cancel.
void mediaSession::publish(mediaUpdate update) {
  base::MutexLock lock(updatesMu_);
  if (updatesClosed_ || fatalPublished_) return;
  if (update.err) {
    fatalPublished_ = true;
    while (updates_.TryPop()) {
    }
    (void)updates_.TryPush(std::move(update));
    return;
  }
  // When the queue is full the oldest update is dropped and the push tried once more. Holding
  // updatesMu_ keeps another publisher from taking the freed place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx_->IsDone()) return;
    if (updates_.TryPush(update).ok()) return;
    (void)updates_.TryPop();
  }
}

void mediaSession::publishError(base::Error err) {
  mediaUpdate u;
  u.err = std::move(err);
  publish(std::move(u));
}

void mediaSession::publishNotice(std::string text) {
  mediaUpdate u;
  u.notice = std::move(text);
  publish(std::move(u));
}

void mediaSession::closeUpdates() {
  base::MutexLock lock(updatesMu_);
  if (updatesClosed_) return;
  updatesClosed_ = true;
  updates_.Close();
}

void mediaSession::run(const std::string& invitation) {
  std::string id;
  // Each way out of run() passes through here once. The queue is closed last, after any error has
  // been published, and Stop is skipped when the join gave no id.
  auto finish = [&] {
    if (!id.empty()) (void)controller_->Stop(id);
    cancel_();
    controller_->Close();
    closeUpdates();
  };
  auto joined = controller_->Join(feature_, invitation);
  if (!joined.ok()) {
    publishError(mediaJoinFailure(joined.error()));
    finish();
    return;
  }
  id = std::move(*joined);
  {
    base::MutexLock lock(mu_);
    id_ = id;
  }
  const base::TimePoint begin = clock_.now();
  base::TimePoint nextState = begin + kMediaStatePoll;
  base::TimePoint nextFrame = begin + kMediaFramePoll;
  for (;;) {
    if (clock_.wait({&ctx_->Done()}, std::min(nextState, nextFrame)) == 0) break;
    const base::TimePoint now = clock_.now();
    bool goOn = true;
    if (now >= nextState) {
      // Adding the period to the old deadline keeps the rhythm. If that is already past, missed
      // polls are skipped rather than made up: with a deadline at 1 period and the time at 3.5,
      // the next poll is at 4.5, not at 2.
      nextState += kMediaStatePoll;
      if (nextState <= now) nextState = now + kMediaStatePoll;
      goOn = stateTick(id);
    }
    // The state poll may have taken a while, so the context is checked again before a frame is
    // fetched.
    if (goOn && now >= nextFrame && !ctx_->IsDone()) {
      nextFrame += kMediaFramePoll;
      if (nextFrame <= now) nextFrame = now + kMediaFramePoll;
      goOn = frameTick(id, now);
    }
    if (!goOn) break;
  }
  finish();
}

// Returns false to end the run loop, after publishing an error unless the session ended quietly.
// The state is published before it is judged, but a following error empties the queue, so the
// consumer may see the error without that state.
bool mediaSession::stateTick(const std::string& id) {
  auto text = controller_->State(id);
  if (!text.ok()) {
    publishError(text.error());
    return false;
  }
  auto state = parseMediaSnapshot(*text);
  if (!state.ok()) {
    publishError(state.error());
    return false;
  }
  lastState_ = *state;
  mediaUpdate u;
  u.state = *state;
  publish(std::move(u));
  const mediaSnapshot& s = lastState_;
  if (failed(s)) {
    publishError(mediaFailure(s));
    return false;
  }
  if (endsQuietly(s)) return false;
  const base::TimePoint now = clock_.now();
  if (s.phase == "approval") {
    // The flag is copied out because approve() locks mu_ itself and must not be called with it
    // held.
    bool approved;
    {
      base::MutexLock lock(mu_);
      approved = approved_;
    }
    if (!approved) {
      if (base::Error err = approve()) {
        publishError(err);
        return false;
      }
      return true;
    }
  }
  if (s.phase == "active") {
    // The default time point means not yet active; the first active state sets it once, and the
    // configuration limit counts from there.
    if (activatedAt_ == base::TimePoint{}) activatedAt_ = now;
    if (!configured_) {
      if (now - activatedAt_ > kMediaConfigureWithin) {
        publishError(base::Error::New("对方未提供终端画面配置能力，请更新共享方客户端"));
        return false;
      }
      // Until the peer reports a screen and its requestedOptions, nothing is sent and later polls
      // try again, up to the limit above.
      if (s.hasScreen && s.requestedOptions) {
        if (inlineMode_.load()) {
          auto options = inlineVideoOptionsWithFPS(inlineHeight_.load(), inlineFPS_.load());
          if (!options.ok()) {
            publishError(options.error());
            return false;
          }
          if (configureInlineVideo(id, *options)) {
            publishError(base::Error::New("共享端不支持终端图像格式，请使用新版共享端"));
            return false;
          }
        } else if (base::Error err =
                       controller_->ConfigureVideo(id, terminalVideoOptions(s.options))) {
          if (base::Is(err, screenvideo::ErrResolutionInvalid)) {
            publishError(
                base::Error::New("对方版本不支持终端低带宽画面，请更新共享方；未切换到高带宽模式"));
          } else {
            publishError(base::Error::New("终端画面配置失败：" + err.text()));
          }
          return false;
        }
        // From here on frameTick fetches pictures, and the first-frame limit below starts to
        // count.
        configured_ = true;
        configuredAt_ = now;
      }
    }
  }
  if (configured_ && !firstRaw_ && now - configuredAt_ > kMediaFirstFrameWithin) {
    publishError(base::Error::New("终端画面超时：未收到可显示的首帧"));
    return false;
  }
  return true;
}

bool mediaSession::frameTick(const std::string& id, base::TimePoint now) {
  if (!configured_) return true;
  if (inlineMode_.load()) {
    // The pace is read at every tick, so a terminal that has become faster
    // is asked sooner at once.
    const std::chrono::nanoseconds pace(inlinePollNS_.load());
    if (!inlinePolls_.due(now, pace, kMediaFramePoll)) return true;
    inlinePolls_.took(now, pace);
  }
  // sequence_ is that of the last packet taken. An empty answer leaves it as it is and is no
  // error.
  auto answer = controller_->VideoFrame(id, sequence_);
  if (!answer.ok()) {
    if (!base::Is(answer.error(), desktopconnection::ErrScreenVideoNotActive)) {
      publishError(answer.error());
      return false;
    }
    // Marks the start of an unbroken run of not-active answers; one good answer clears it, so
    // separate short gaps do not add up to the limit.
    if (!notActiveRun_) {
      notActiveRun_ = true;
      notActiveSince_ = now;
    }
    // Asks for the state afresh, since lastState_ may predate the refusal and a failure has to be
    // told apart from a short gap.
    auto text = controller_->State(id);
    std::optional<mediaSnapshot> state;
    if (text.ok()) {
      if (auto parsed = parseMediaSnapshot(*text); parsed.ok()) state = std::move(*parsed);
    }
    if (!state) {
      publishError(base::Error::New(std::string(kVideoUnavailable)));
      return false;
    }
    lastState_ = *state;
    mediaUpdate u;
    u.state = *state;
    publish(std::move(u));
    // A connection that fails is stopped in the same step, so its last
    // state may read "closed" together with the error: the error decides,
    // as it does at the state poll.
    if (failed(*state)) {
      publishError(mediaFailure(*state));
      return false;
    }
    if (endsQuietly(*state)) return false;
    // A gap is tolerated only while the connection is active and the run is shorter than
    // kMediaNotActiveFor; otherwise the session ends as unavailable.
    if (state->phase == "active" && clock_.now() - notActiveSince_ < kMediaNotActiveFor) {
      return true;
    }
    publishError(base::Error::New(std::string(kVideoUnavailable)));
    return false;
  }
  notActiveRun_ = false;
  base::Bytes packet = std::move(*answer);
  if (packet.empty()) return true;
  if (!terminalFrameCodecSupported(packet)) {
    // The sequence advances even for a skipped packet, so the next request moves past it.
    // firstRaw_ stays unset, so such packets do not satisfy the first-frame limit.
    sequence_ = bigEndian32(packet, 4);
    return true;
  }
  auto frame = decodeTerminalFrame(std::move(packet));
  if (!frame.ok()) {
    publishError(frame.error());
    return false;
  }
  sequence_ = frame->sequence;
  // After the fallback to the older format, codec 0 pictures are dropped in inline mode. They
  // advance the sequence but do not count as the first frame.
  if (inlineMode_.load() && frame->codec == 0 && inlineLegacy_.load()) return true;
  firstRaw_ = true;
  mediaUpdate u;
  u.frame = std::make_shared<const mediaFrame>(std::move(*frame));
  publish(std::move(u));
  return true;
}

// Falls back to "terminal" only when the lossless format itself is refused; any other error is
// returned at once. A successful fallback sets inlineLegacy_, so later calls skip the lossless
// attempt and the notice appears only when a fallback succeeds.
base::Error mediaSession::configureInlineVideo(const std::string& id,
                                               screenvideo::Options options) {
  if (inlineLegacy_.load()) options.Compression = "terminal";
  base::Error err = controller_->ConfigureVideo(id, options);
  if (err && options.Compression == "terminal-lossless" &&
      base::Is(err, screenvideo::ErrCompressionInvalid)) {
    options.Compression = "terminal";
    err = controller_->ConfigureVideo(id, options);
    if (!err) {
      inlineLegacy_.store(true);
      publishNotice("共享端版本仅支持 JPEG；画面传输不是无损，请更新共享端。");
    }
  }
  return err;
}

base::Error mediaSession::configureInlineProfile(int height, int fps) {
  auto options = inlineVideoOptionsWithFPS(height, fps);
  if (!options.ok()) return options.error();
  const std::string id = currentID();
  if (id.empty()) return base::Error::New(std::string(kMediaConnectionNotReady));
  if (base::Error err = configureInlineVideo(id, *options)) return err;
  // Stored only after the peer has accepted, so a refused profile leaves the old settings in
  // force. inlineMode_ comes last: a thread that sees it set by this call also sees the new height
  // and rate.
  inlineHeight_.store(height);
  inlineFPS_.store(fps);
  inlineMode_.store(true);
  return base::Error();
}

// One recovery runs at a time, and requests made meanwhile are dropped. The exchange claims the
// flag before the lock is taken, so a repeated request returns without waiting.
void mediaSession::requestFrameRecovery(int height, int fps) {
  bool expected = false;
  if (!recovering_.compare_exchange_strong(expected, true)) return;
  base::MutexLock lock(recoveryMu_);
  // The task before has cleared `recovering`, so it is at its end.
  if (recovery_.joinable()) recovery_.join();
  recovery_ = std::thread([this, height, fps] {
    if (base::Error err = configureInlineProfile(height, fps)) {
      publishNotice("画面恢复请求失败：" + err.text());
    } else {
      publishNotice("已请求共享端恢复画面，正在等待新帧…");
    }
    // Cleared as the last step, so the join at the next request waits only for a thread that is
    // about to end.
    recovering_.store(false);
  });
}

void mediaSession::joinRecoveryForTesting() {
  base::MutexLock lock(recoveryMu_);
  if (recovery_.joinable()) recovery_.join();
}

void mediaSession::paceInlineFrames(std::chrono::nanoseconds renderInterval) {
  if (!inlineMode_.load()) return;
  inlinePollNS_.store(terminalFramePollInterval(renderInterval).count());
}

base::Error mediaSession::approve() {
  const std::string id = currentID();
  if (id.empty()) return base::Error::New(std::string(kMediaConnectionNotReady));
  if (base::Error err = controller_->ApproveViewer(id)) return err;
  // The lock is taken only after the controller has answered, and a failed approval leaves the
  // flag unset.
  base::MutexLock lock(mu_);
  approved_ = true;
  return base::Error();
}

base::Error mediaSession::confirm(std::string_view code) {
  const std::string id = currentID();
  const std::string_view trimmed = trimSpace(code);
  if (id.empty() || trimmed.empty()) return base::Error::New("请输入对方显示的核对码");
  return controller_->ConfirmWords(id, trimmed);
}

// Keeps the newest pointer position: a move that finds the queue full pushes out an older one. The
// first push gets a copy, so the text is still there for the second.
base::Error mediaSession::setPointerMove(const remoteinput::Event& move) {
  if (feature_ != "remote" || currentID().empty())
    return base::Error::New(std::string(kMediaNotReady));
  if (ctx_->IsDone()) return base::Error::New(std::string(kMediaEnded));
  std::string text = encodeRemoteEvent(move);
  if (!moveQueue_.TryPush(text).ok()) {
    (void)moveQueue_.TryPop();
    (void)moveQueue_.TryPush(std::move(text));
  }
  return base::Error();
}

base::Error mediaSession::send(const remoteinput::Event& event) {
  if (event.type == "move") return setPointerMove(event);
  return sendBatch({event});
}

// All events travel as one queue entry, so the input thread sends them in order with nothing
// between. A waiting move is discarded first: batches are taken before moves, so it would
// otherwise arrive after these newer events and put the pointer back.
base::Error mediaSession::sendBatch(const std::vector<remoteinput::Event>& events) {
  if (feature_ != "remote" || currentID().empty())
    return base::Error::New(std::string(kMediaNotReady));
  std::vector<std::string> batch;
  batch.reserve(events.size());
  for (const remoteinput::Event& e : events) batch.push_back(encodeRemoteEvent(e));
  (void)moveQueue_.TryPop();
  if (ctx_->IsDone()) return base::Error::New(std::string(kMediaEnded));
  if (!inputQueue_.TryPush(std::move(batch)).ok()) {
    return base::Error::New("远控输入排队过多；请稍候");
  }
  return base::Error();
}

// Unlike sendBatch, which refuses when the queue is full, this drops the oldest waiting batch to
// make room for the release. finalRelease_ then tells stop() to wait for the queue to drain.
void mediaSession::queueFinalRelease(const remoteinput::Event& release) {
  if (feature_ != "remote" || currentID().empty() || ctx_->IsDone()) return;
  (void)moveQueue_.TryPop();
  std::vector<std::string> batch{encodeRemoteEvent(release)};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (inputQueue_.TryPush(batch).ok()) break;
    (void)inputQueue_.TryPop();
  }
  base::MutexLock lock(drainMu_);
  finalRelease_ = true;
}

void mediaSession::runInput() {
  auto done = [this] {
    {
      base::MutexLock lock(drainMu_);
      sending_ = false;
    }
    drained_.notify_all();
  };
  for (;;) {
    if (ctx_->IsDone()) return;
    std::vector<std::string> batch;
    bool taken = false;
    {
      // Taking a batch and marking it in flight is one step, so stop() never
      // sees an empty queue with a batch on its way.
      base::MutexLock lock(drainMu_);
      if (auto waiting = inputQueue_.TryPop()) {
        batch = std::move(*waiting);
        sending_ = taken = true;
      }
    }
    if (!taken) {
      // Result 0 is the context and ends the thread. Otherwise the queues are tried again under
      // the lock, because the entry that caused the wake-up may have been removed by a sender;
      // with nothing left the loop starts over.
      if (base::WaitAny({&ctx_->Done(), &inputQueue_, &moveQueue_}) == 0) return;
      base::MutexLock lock(drainMu_);
      if (auto next = inputQueue_.TryPop()) {
        batch = std::move(*next);
      } else if (auto move = moveQueue_.TryPop()) {
        batch.push_back(std::move(*move));
      } else {
        continue;
      }
      sending_ = true;
    }
    const std::string id = currentID();
    // The batch is given up with a notice, and done() must still run or stop() would go on seeing
    // a send in flight.
    if (id.empty()) {
      publishNotice(std::string(kMediaNotReady));
      done();
      continue;
    }
    for (const std::string& event : batch) {
      if (base::Error err = controller_->SendRemoteInput(id, event)) {
        // A lost key or button release must not leave it held remotely: the
        // whole session ends instead.
        publishError(
            base::Error::New("远控输入未送达；连接已结束以释放按键。" + safeProviderError(err)));
        cancel_();
        controller_->Close();
        done();
        return;
      }
      inputSent_.fetch_add(1);
    }
    done();
  }
}

// Waiting for the release comes before Stop and the cancel, because the input thread gives up as
// soon as the context is done. Both this and the end of run() call Stop for the same id, so the
// controller has to accept it twice.
void mediaSession::stop() {
  {
    // A release queued on the way out gets its bounded chance first.
    base::MutexLock lock(drainMu_);
    if (finalRelease_) {
      // One fixed deadline covers the whole wait, so repeated wake-ups cannot extend it. The wait
      // releases drainMu_, which the input thread needs to take the next batch and to report it
      // sent.
      const auto until = std::chrono::steady_clock::now() + kMediaReleaseWithin;
      while (!ctx_->IsDone() && (sending_ || inputQueue_.Size() != 0)) {
        if (lock.WaitUntil(drained_, until) == std::cv_status::timeout) break;
      }
    }
  }
  if (const std::string id = currentID(); !id.empty()) (void)controller_->Stop(id);
  cancel_();
  controller_->Close();
}

std::unique_ptr<mediaSession> startMediaWithInlineProfile(const base::ContextPtr& ctx,
                                                          std::string_view feature,
                                                          std::string_view invitation, bool inline_,
                                                          int height, int fps,
                                                          const mediaStartOptions& options) {
  auto session =
      std::make_unique<mediaSession>(ctx, std::string(feature), options.factory(), options.clock);
  // Has to precede start(): the runner reads these settings when it first configures the video,
  // and would otherwise race with this call.
  session->setProfile(inline_, height, fps);
  session->start(std::string(invitation));
  return session;
}

}  // namespace kestry::terminalui
