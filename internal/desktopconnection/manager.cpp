/*
 * Keeps the table of desktop connections and carries each call to the right one. Start picks a
 * family from the feature and the endpoint's prefix, Input checks a value against the connection's
 * phase before passing it on, and State copies the view and adds live readings. mu_ guards the
 * table, while each record's own mu guards its view. A record that ends moves from connections_ to
 * retired_, where it stays until its threads are joined by a later prune or by the destructor.
 */
#include <algorithm>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/remotesession/remotesession.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::desktopconnection {

AfterFunc RealAfter() {
  return [](base::Clock::duration d, std::function<void()> fn) -> std::function<void()> {
    uint64_t id = base::Timer::Schedule(base::Clock::now() + d, std::move(fn));
    // The id is captured by value, so the returned function can cancel the timer long after this
    // call has ended.
    return [id] { base::Timer::Cancel(id); };
  };
}

// With the phase at "closed", the phase checks in Input refuse whatever reaches them. Running it
// again on a closed record is harmless, which a second Stop relies on.
void Connection::clearForStopLocked() {
  view.Phase = "closed";
  view.Screen.reset();
  frames.clear();
  videoBytes = 0;
  ++videoKeyframeEpoch;
  videoKeyframe = nullptr;
  videoFeedback = nullptr;
  view.Invitation.clear();
  view.Answer.clear();
  view.Consent.clear();
  if (terminalOptions) terminalOptions->WipeCredential();
}

// Passes no custody registry; custodyRegistry makes one on first use.
std::unique_ptr<Manager> Manager::New(base::ContextPtr ctx, Hooks hooks) {
  return std::make_unique<Manager>(std::move(ctx), nullptr, std::move(hooks));
}

std::unique_ptr<Manager> Manager::NewWithCustody(base::ContextPtr ctx,
                                                 remoteinput::CustodyPtr custody, Hooks hooks) {
  if (!custody) custody = remoteinput::NewCustody();
  return std::make_unique<Manager>(std::move(ctx), std::move(custody), std::move(hooks));
}

// A null context becomes the background one, and the random, timer and wall clock hooks that are
// empty get the real ones, so a test can replace just those it needs.
Manager::Manager(base::ContextPtr ctx, remoteinput::CustodyPtr custody, Hooks hooks)
    : ctx_(ctx ? std::move(ctx) : base::Background()),
      hooks_(std::move(hooks)),
      custody_(std::move(custody)) {
  if (!hooks_.random)
    hooks_.random = [](base::MutableByteView b) { return base::crypto::RandomFill(b); };
  if (!hooks_.after) hooks_.after = RealAfter();
  if (!hooks_.wall_now) hooks_.wall_now = base::WallNow();
}

// Close comes first because it cancels the connections; without that the joins below could wait
// for tasks nobody has told to end.
Manager::~Manager() {
  Close();
  std::vector<std::shared_ptr<Connection>> all;
  {
    base::MutexLock lock(mu_);
    all.swap(retired_);
  }
  for (auto& c : all) {
    if (c->watcher.joinable()) c->watcher.join();
    if (c->runner.joinable()) c->runner.join();
    if (c->closer.joinable()) c->closer.join();
  }
}

remoteinput::CustodyPtr Manager::custodyRegistry() {
  base::MutexLock lock(mu_);
  if (!custody_) custody_ = remoteinput::NewCustody();
  return custody_;
}

// Hands out a shared pointer, so the record stays alive for the caller even if a prune or Close
// takes it out of the table meanwhile.
base::Result<std::shared_ptr<Connection>> Manager::connection(std::string_view id) {
  base::MutexLock lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return ErrConnectionUnknown;
  return it->second;
}

// 16 random bytes give an id of 32 hex characters.
base::Result<std::string> Manager::drawID() {
  uint8_t raw[16];
  base::Error err = hooks_.random(base::MutableByteView(raw, sizeof raw));
  if (err) return err;
  return base::HexEncode(base::ByteView(raw, sizeof raw));
}

// Runs under the caller's mu_, joins included, so a task must not need mu_ once its done event has
// fired. The record is kept in retired_ because destroying a std::thread that is still joinable
// ends the process.
void Manager::pruneLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->done->IsSet()) {
      retired_.push_back(it->second);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  // Tasks of records that ended have finished or are about to: joining them
  // here keeps the retired list short.
  std::erase_if(retired_, [](const std::shared_ptr<Connection>& c) {
    if (!c->done->IsSet()) return false;
    // A thread cannot join itself. When a record's own task gets here, that thread is skipped and
    // the record stays for a later pass.
    if (c->watcher.joinable() && c->watcher.get_id() != std::this_thread::get_id()) {
      c->watcher.join();
    }
    if (c->runner.joinable() && c->runner.get_id() != std::this_thread::get_id()) {
      c->runner.join();
    }
    if (c->closer.joinable() && c->closer.get_id() != std::this_thread::get_id()) {
      c->closer.join();
    }
    return !c->watcher.joinable() && !c->runner.joinable() && !c->closer.joinable();
  });
}

// Call it once per record: assigning over a thread that is still joinable ends the process.
void Manager::startWatcher(const std::shared_ptr<Connection>& c, std::function<void()> body) {
  c->watcher = std::thread(std::move(body));
}

// The order decides: "ssh" with "terminal.v1:auto" is a network start, but "tunnel" with the same
// endpoint falls through to a command start. "collaboration" is a command start whatever its
// endpoint.
base::Result<Snapshot> Manager::Start(std::string_view feature, std::string_view action,
                                      std::string_view endpoint) {
  if (feature == "ssh" && HasPrefix(endpoint, "terminal.v1:")) {
    return startNetwork(feature, action, endpoint);
  }
  if ((feature == "ssh" || feature == "tunnel") &&
      HasPrefix(endpoint, networksession::SelectionPrefix)) {
    return startNetwork(feature, action, endpoint);
  }
  if (feature == "screen" || feature == "remote") return startScreen(feature, action, endpoint);
  if (feature == "ssh" || feature == "tunnel" || feature == "collaboration") {
    return startCommand(feature, action, endpoint);
  }
  return ErrFeatureInvalid;
}

base::Error Manager::Input(std::string_view id, std::string_view kind, std::string_view value) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  // Terminal kinds leave before the size and line break checks, which therefore do not apply to
  // them.
  if (kind == "terminal-data" || kind == "terminal-size") return terminalInput(c, kind, value);
  // Command flows get their values as lines, so a break inside one would make it two.
  if (value.size() > MaxInputBytes || value.find_first_of("\r\n") != std::string_view::npos) {
    return ErrInputInvalid;
  }

  bool handled = false;
  // Called before the lock is taken. `err` counts only when `handled` is set; otherwise the kind
  // is looked up below.
  base::Error err = screenInput(c, kind, value, &handled);
  if (handled) return err;

  base::MutexLock lock(c->mu);
  // A reference into the guarded view: read it only while the lock is held.
  const std::string& phase = c->view.Phase;

  if (kind == "deny" && c->view.Terminal && phase == "approval") {
    c->view.Phase = "connecting";
    if (c->terminalReject) c->terminalReject->Set();
    return {};
  }
  if (kind == "network-config" && phase == "active" && c->control) {
    networksession::Control* control = c->control.get();
    lock.Unlock();
    return control->Command(value);
  }
  if (kind == "network-content-preview" && phase == "active" && c->feature == "tunnel" &&
      c->monitor) {
    // Ordinary decoding: the two names in any letter case, other members
    // ignored.
    auto parsed = base::json::ReadStrict(value, {.max_bytes = MaxInputBytes});
    if (!parsed.ok() || parsed->kind() != base::json::Value::Kind::kObject) {
      return ErrContentPreviewInvalid;
    }
    std::string target;
    bool enabled = false;
    for (const auto& [name, member] : parsed->Members()) {
      // A null member keeps its default, so {"target":"x","enabled":null} turns the preview of x
      // off.
      if (member.is_null()) continue;
      if (base::EqualFoldASCII(name, "target")) {
        if (member.kind() != base::json::Value::Kind::kString) return ErrContentPreviewInvalid;
        target = member.AsString();
      } else if (base::EqualFoldASCII(name, "enabled")) {
        if (member.kind() != base::json::Value::Kind::kBool) return ErrContentPreviewInvalid;
        enabled = member.AsBool();
      }
    }
    if (target.empty()) return ErrContentPreviewInvalid;
    bool known = false;
    if (c->view.Network) {
      for (const auto& m : *c->view.Network) known = known || m.Target == target;
    }
    if (!known) return ErrContentPreviewTargetInvalid;
    networksession::Monitor* monitor = c->monitor.get();
    lock.Unlock();
    monitor->SetContentPreview(target, enabled);
    return {};
  }
  if (kind == "network-ports" && (phase == "approval" || phase == "active") &&
      c->action == "join" && c->configure) {
    auto parsed = base::json::ReadStrict(value, {.max_bytes = MaxInputBytes});
    if (!parsed.ok() || parsed->kind() != base::json::Value::Kind::kArray) {
      return ErrNetworkPortInvalid;
    }
    std::vector<uint16_t> ports;
    for (const auto& item : parsed->Items()) {
      auto n = item.ToUint64();
      // The whole list is checked before configure runs, so [80,70000] changes no binding. Port 0
      // passes.
      if (!n.ok() || *n > 65535) return ErrNetworkPortInvalid;
      ports.push_back(static_cast<uint16_t>(*n));
    }
    // The rebinding runs under the connection lock so that two port
    // changes, or a change and the session's own update, never interleave.
    auto mappings = c->configure(ports);
    if (!mappings.ok()) return mappings.error();
    c->view.Network = std::move(*mappings);
    return {};
  }
  if (kind == "approve" && phase == "approval") {
    const bool waits = c->feature == "screen" || c->feature == "remote" ||
                       c->view.Network.has_value() || c->view.Terminal.has_value();
    // These flows have a task waiting on the approval event. A command flow instead reads the "y"
    // from its pipe.
    if (waits) {
      c->view.Phase = "connecting";
      c->approval->Set();
      return {};
    }
    if (c->family == Connection::Family::kCommand) {
      c->view.Consent.clear();
      c->view.Phase = "connecting";
      auto pipe = c->pipe;
      // The write can wait for the pipe's reader, and holding the lock that long would block State
      // and Stop.
      lock.Unlock();
      return pipe->Write("y\n");
    }
  }
  // Only a command flow reads the pipe; on any other connection the write
  // would wait until the connection ends.
  if ((kind == "invitation" || kind == "answer") && c->family == Connection::Family::kCommand) {
    if (kind == "invitation" && phase == "invitation") {
      std::string feature = c->feature;
      lock.Unlock();
      KESTRY_RETURN_IF_ERROR(checkInvitation(feature, value));
      lock.Lock();
      // The check ran without the lock, so a Stop or a second Input may have moved the phase. Of
      // two invitations sent at once, one gets through. A failed check leaves the phase as it was,
      // and the user can try again.
      if (c->view.Phase != "invitation") return ErrInputState;
      c->view.Phase = "connecting";
      auto pipe = c->pipe;
      lock.Unlock();
      return pipe->Write(std::string(value) + "\n");
    }
    if (kind == "answer" && phase == "answer") {
      std::string feature = c->feature;
      lock.Unlock();
      KESTRY_RETURN_IF_ERROR(checkAnswer(feature, value));
      lock.Lock();
      if (c->view.Phase != "answer") return ErrInputState;
      c->view.Phase = "connecting";
      auto pipe = c->pipe;
      lock.Unlock();
      return pipe->Write(std::string(value) + "\n");
    }
  }
  return ErrInputState;
}

base::Result<Snapshot> Manager::State(std::string_view id) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  base::MutexLock lock(c->mu);
  Snapshot s = c->view;
  if (c->custodySlot) s.InputCustody = c->custodySlot->Snapshot();
  if (c->monitor) s.NetworkTelemetry = c->monitor->Snapshot();
  if (c->control) s.NetworkConfig = c->control->Snapshot();
  if (s.Terminal && c->terminalEnd) {
    auto left =
        std::chrono::duration_cast<std::chrono::seconds>(*c->terminalEnd - hooks_.wall_now());
    // Whole seconds, cut toward zero: 59.9 left shows 59, and a time already past shows 0.
    s.Terminal->RemainingSeconds = std::max<int64_t>(0, left.count());
  }
  return s;
}

// Marks the record closed, cancels it, then waits without the lock so that tasks needing it can
// finish. The two waits take up to 3 seconds each, and the second is skipped when the first runs
// out. Every record needs its cancel and pipe set, whatever its family.
base::Error Manager::Stop(std::string_view id) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  std::shared_ptr<base::Event> running;
  {
    base::MutexLock lock(c->mu);
    c->clearForStopLocked();
    running = c->runDone;
  }
  c->cancel();
  c->pipe->Close();
  base::Error result;
  bool timed_out = false;
  if (running && !running->WaitFor(std::chrono::seconds(3))) {
    result = ErrRemoteStopTimeout;
    timed_out = true;
  }
  if (!timed_out && !c->done->WaitFor(std::chrono::seconds(3))) result = ErrStopTimeout;
  remoteinput::CustodySlotPtr slot;
  {
    base::MutexLock lock(c->mu);
    slot = c->custodySlot;
  }
  if (slot) {
    // Read after the waits, so an input release completed during shutdown is not reported as
    // pending.
    const std::string status = slot->Snapshot().status;
    if (status == "pending") result = base::Join(result, remoteinput::ErrCustodyPending);
    if (status == "unresolved") result = base::Join(result, remotesession::ErrInputRelease);
  }
  return result;
}

// Does not wait for the tasks; the destructor joins them. A second call finds the table empty and
// does nothing.
void Manager::Close() {
  std::vector<std::shared_ptr<Connection>> taken;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    for (auto& [id, c] : connections_) taken.push_back(c);
    connections_.clear();
    for (auto& c : taken) retired_.push_back(c);
  }
  // mu_ is released by now, so the manager's lock and a record's lock are not held together here.
  for (auto& c : taken) {
    {
      base::MutexLock lock(c->mu);
      c->clearForStopLocked();
    }
    c->cancel();
    c->pipe->Close();
  }
}

}  // namespace kestry::desktopconnection
