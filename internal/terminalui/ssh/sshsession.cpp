/*
 * Runs a remote terminal or TCP forwarding session on two background threads, so the caller's
 * thread does not wait for the connection to be set up. A start function checks its input, builds
 * the session and launches the poller, which starts the feature, stores the id and then publishes
 * a snapshot per tick. Calls such as Approve borrow that id and fail until it exists. For a joined
 * terminal the poller also launches a reader, whose failure comes back to the poller and ends the
 * session. Cancelling ctx_ is the shared signal that stops both threads.
 */
#include "internal/terminalui/ssh/sshsession.h"

#include <utility>

#include "internal/base/json.h"
#include "internal/terminalui/common/forms.h"

namespace kestry::terminalui {

sshSession::sshSession(base::ContextPtr parent, std::unique_ptr<sshController> controller,
                       sshClock clock)
    : controller_(std::move(controller)), clock_(std::move(clock)) {
  // Derived from the parent, so cancelling either the parent or this session ends the threads.
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
}

sshSession::~sshSession() {
  // Must come before the joins: the poller loops until ctx_ is done or the session ends, so
  // joining first could block for as long as the connection lasts.
  Stop();
  if (poller_.joinable()) poller_.join();
  // The poller starts the reader, so it is settled once the poller ended.
  if (reader_.joinable()) reader_.join();
}

void sshSession::start(std::string feature, std::string action, std::string endpoint,
                       std::string invitation) {
  // The strings are moved into the closure because the thread outlives this call's parameters.
  poller_ = std::thread([this, feature = std::move(feature), action = std::move(action),
                         endpoint = std::move(endpoint), invitation = std::move(invitation)] {
    run(feature, action, endpoint, invitation);
  });
}

// id_ stays empty until StartFeature has succeeded, so an early call gets the "please wait" error
// and op is not run. The id is copied so that op works without the lock.
base::Error sshSession::withID(const std::function<base::Error(const std::string& id)>& op) {
  std::string id;
  {
    base::MutexLock lock(mu_);
    id = id_;
  }
  if (id.empty()) return base::Error::New("连接仍在准备，请稍候");
  return op(id);
}

base::Error sshSession::Approve() {
  return withID([this](const std::string& id) { return controller_->Approve(id); });
}

base::Error sshSession::ApproveNetworkJoin(const std::vector<int>& ports) {
  return withID([&](const std::string& id) {
    base::json::Value list = base::json::Value::Array();
    for (int p : ports) list.Push(p);
    // Ports go first, and a refusal returns before the approval. Ports 0 and 8080 are sent as the
    // JSON array [0,8080].
    if (base::Error err = controller_->ConfigurePorts(id, base::json::Write(list))) return err;
    return controller_->Approve(id);
  });
}

base::Error sshSession::Confirm(std::string_view code) {
  return withID([&](const std::string& id) { return controller_->ConfirmWords(id, code); });
}

base::Error sshSession::SendTerminal(base::ByteView data) {
  return withID([&](const std::string& id) { return controller_->SendTerminal(id, data); });
}

// Best effort: a failed resize, or one made before the id exists, is dropped.
void sshSession::ResizeTerminal(int columns, int rows) {
  (void)withID([&](const std::string& id) {
    (void)controller_->ResizeTerminal(id, columns, rows);
    return base::Error();
  });
}

base::Error sshSession::SetContentPreview(std::string_view target, bool on) {
  return withID(
      [&](const std::string& id) { return controller_->SetContentPreview(id, target, on); });
}

void sshSession::Stop() {
  // Cancel before closing: if the close makes a pending ReadTerminal fail, readTerminal finds ctx_
  // done and does not report it as an error.
  cancel_();
  controller_->Close();
}

// Never blocks on a slow UI. With S1 and S2 queued, S3 does not fit, so S1 is dropped and the
// second attempt leaves S2 and S3. One retry is enough because only the poller adds entries.
void sshSession::publish(const pairingSnapshot& state) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (ctx_->IsDone()) return;
    if (updates_.TryPush(sshUpdate{state, base::Error()}).ok()) return;
    (void)updates_.TryPop();
  }
}

// Unlike publish, this ignores cancellation and keeps dropping old entries until the error is in.
// err is copied on each try, since a failed push must be repeated.
void sshSession::publishFinal(base::Error err) {
  while (!updates_.TryPush(sshUpdate{std::nullopt, err}).ok()) (void)updates_.TryPop();
}

namespace {

bool endsSession(const pairingSnapshot& s) {
  return !s.Connection.Error.empty() || !s.Pairing.Error.empty() ||
         s.Connection.Phase == "failed" || s.Connection.Phase == "closed" ||
         s.Pairing.Phase == "failed";
}

}  // namespace

void sshSession::run(const std::string& feature, const std::string& action,
                     const std::string& endpoint, const std::string& invitation) {
  bool haveID = false;
  std::string id;
  // Shared way out of run. The id is stopped while the controller is still open, and only if the
  // start succeeded. Any final error must be published before this closes the queue.
  auto finish = [&] {
    if (haveID) (void)controller_->Stop(id);
    updates_.Close();
    cancel_();
    controller_->Close();
  };
  auto first = controller_->StartFeature(feature, action, endpoint, invitation);
  if (!first.ok()) {
    publishFinal(first.error());
    finish();
    return;
  }
  id = first->Connection.ID;
  haveID = true;
  {
    // Stored before the first snapshot is published, so a UI that reacts to that snapshot can
    // already approve.
    base::MutexLock lock(mu_);
    id_ = id;
  }
  publish(*first);
  bool readerStarted = false;
  pairingSnapshot state;
  base::TimePoint next = clock_.now() + kSSHPollInterval;
  for (;;) {
    // The result is the index of the source that woke it: 0 for cancellation, 1 for a reader
    // error. Anything else means the tick is due.
    const int got = clock_.wait({&ctx_->Done(), &terminalError_}, next);
    if (got == 0) break;
    if (got == 1) {
      auto err = terminalError_.TryPop();
      if (!err) continue;
      publishFinal(*err);
      break;
    }
    next += kSSHPollInterval;
    // Skips missed ticks instead of polling in a burst. If the tick due at 250 ms is handled at
    // 900, next becomes 500, which is past, so it is moved to 1150.
    if (const base::TimePoint now = clock_.now(); next <= now) next = now + kSSHPollInterval;
    auto polled = controller_->State(id);
    if (!polled.ok()) {
      publishFinal(polled.error());
      break;
    }
    state = std::move(*polled);
    publish(state);
    // The flag keeps this to one reader: assigning to a std::thread that is still joinable would
    // terminate the process.
    if (!readerStarted && action == "join" && state.Connection.Terminal &&
        state.Connection.Phase == "active") {
      readerStarted = true;
      reader_ = std::thread([this, id] { readTerminal(id); });
    }
    // Checked after publish, so the UI also receives the snapshot that ended the session.
    if (endsSession(state)) break;
  }
  finish();
}

// Takes the id by value because run, which owns the original, may return first.
void sshSession::readTerminal(std::string id) {
  uint64_t cursor = 0;
  base::TimePoint next = clock_.now() + kSSHReadInterval;
  for (;;) {
    auto out = controller_->ReadTerminal(id, cursor);
    if (!out.ok()) {
      if (!ctx_->IsDone()) (void)terminalError_.Push(*ctx_, out.error());
      return;
    }
    cursor = out->Next;
    if (!out->Data.empty()) {
      // No output is dropped to make room here, unlike with snapshots. Push gets ctx_ so that
      // cancellation ends the reader.
      if (terminalOutput_.Push(*ctx_, std::move(out->Data))) return;
    }
    if (clock_.wait({&ctx_->Done()}, next) == 0) return;
    next += kSSHReadInterval;
    if (const base::TimePoint now = clock_.now(); next <= now) next = now + kSSHReadInterval;
  }
}

// wasActive comes from the caller because a closed snapshot no longer shows it. After an active
// phase, a close with an empty or cancelled pairing error gives true; any other pairing text gives
// false.
bool closedAfterActive(const pairingSnapshot& s, bool wasActive) {
  const std::string& pairing = s.Pairing.Error;
  // The snapshot carries the pairing's failure as its text only, so a cancel
  // is known by its text here. codecheck: text
  const bool canceled = pairing == base::ErrCanceled.text();
  return wasActive && s.Connection.Phase == "closed" && s.Connection.Error.empty() &&
         (pairing.empty() || canceled);
}

bool validNetworkDuration(int minutes) {
  return minutes == 60 || minutes == 1440 || minutes == 4320 || minutes == -1;
}

// An unset allowRemote leaves its key out altogether, which differs from sending false. Target
// "22" with 60 minutes yields only targets and minutes after the prefix.
std::string networkSelection(const std::vector<std::string>& targets, int minutes,
                             std::optional<bool> allowRemote) {
  base::json::Value list = base::json::Value::Array();
  for (const std::string& t : targets) list.Push(t);
  base::json::Value obj = base::json::Value::Object();
  obj.Add("targets", std::move(list));
  if (allowRemote) obj.Add("allowRemote", *allowRemote);
  obj.Add("minutes", minutes);
  return "network.v1:" + base::json::Write(obj);
}

namespace {

base::Result<std::unique_ptr<sshSession>> startNetworkSession(const base::ContextPtr& ctx,
                                                              std::string_view feature,
                                                              std::string_view action,
                                                              std::string_view value, int minutes,
                                                              std::optional<bool> allowRemote,
                                                              const sshStartOptions& options) {
  // Checked for joiners too, although only a provider's endpoint carries the minutes.
  if (!validNetworkDuration(minutes)) {
    return base::Error::New("请选择 1 小时、24 小时、72 小时或永久");
  }
  std::string endpoint;
  std::string invitation;
  if (action == "provide") {
    auto targets = parseTCPTargets(value);
    if (!targets.ok()) return targets.error();
    endpoint = networkSelection(*targets, minutes, allowRemote);
  } else {
    auto normal = normalizeSSHInvitation(value, options.mainHost);
    if (!normal.ok()) return normal.error();
    invitation = std::move(*normal);
    endpoint = "network.v1:auto";
  }
  auto session = std::make_unique<sshSession>(ctx, options.factory(), options.clock);
  // Returns without waiting for the connection; a failed start arrives later through Updates().
  session->start(std::string(feature), std::string(action), std::move(endpoint),
                 std::move(invitation));
  return session;
}

}  // namespace

base::Result<std::unique_ptr<sshSession>> startSSHSessionWithDuration(
    const base::ContextPtr& ctx, std::string_view action, std::string_view value, int minutes,
    const sshStartOptions& options) {
  return startNetworkSession(ctx, "ssh", action, value, minutes, std::nullopt, options);
}

base::Result<std::unique_ptr<sshSession>> startSSHSession(const base::ContextPtr& ctx,
                                                          std::string_view action,
                                                          std::string_view value,
                                                          const sshStartOptions& options) {
  return startSSHSessionWithDuration(ctx, action, value, 60, options);
}

base::Result<std::unique_ptr<sshSession>> startTCPSession(const base::ContextPtr& ctx,
                                                          std::string_view action,
                                                          std::string_view value, int minutes,
                                                          bool allowRemote,
                                                          const sshStartOptions& options) {
  return startNetworkSession(ctx, "tunnel", action, value, minutes, allowRemote, options);
}

base::Error forwardSSHTerminalInput(const base::ContextPtr& ctx,
                                    const std::function<base::Error(base::ByteView)>& send,
                                    base::ByteView data, const sshClock& clock) {
  const base::TimePoint deadline = clock.now() + kSSHInputWindow;
  while (!ctx->IsDone() && clock.now() < deadline) {
    base::Error err = send(data);
    // Success and every error other than back-pressure return at once. A retry passes all of data
    // again, so send must have taken none of it when it reports back-pressure.
    if (!err || !base::Is(err, desktopconnection::ErrTerminalBackpressure)) return err;
    // Capped at the deadline: 245 ms into the window the next try is due at 250, not 255, and the
    // loop then ends.
    const base::TimePoint retry = std::min(clock.now() + kSSHInputRetry, deadline);
    (void)clock.wait({&ctx->Done()}, retry);
  }
  // Tells a cancelled session apart from a window that ran out.
  if (ctx->IsDone()) return ctx->Err();
  return base::Error::New("远端终端暂时无法接收输入，本次连接已停止；请检查对方状态后重连");
}

}  // namespace kestry::terminalui
