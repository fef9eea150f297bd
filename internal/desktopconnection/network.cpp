/*
 * Opens, runs and closes network and terminal connections. startNetwork checks a request, builds a
 * Connection, arms its invitation timer and enters it in the table; RunNetwork later takes a
 * message channel and drives the network session over it, with callbacks that publish progress in
 * the view and wait for approval. Timers end a connection by cancelling its context, which also
 * ends the run tied to it. runWatcher waits for that same cancellation, then stops the timers,
 * marks the view closed and sets `done`. The connection's mutex guards the view these paths share.
 */
#include <utility>

#include "internal/base/json.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/networkconfig/records.h"
#include "internal/networksession/selection.h"

namespace kestry::desktopconnection {

namespace json = base::json;
using networksession::Mapping;

namespace {

constexpr auto kInvitationWindow = std::chrono::seconds(300);

// Waits for the local approval or the end of `ctx`.
base::Error WaitApproval(const base::Event& approval, const base::ContextPtr& ctx) {
  base::WaitAny({&approval, &ctx->Done()});
  // Approval is tested first, so it wins when both events are set by the time the wait returns.
  if (approval.IsSet()) return {};
  return ctx->Err();
}

// A child of `parent` that also ends with `tie`; the returned remover undoes
// the tie.
struct TiedContext {
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::ContextPtr tie;
  uint64_t registration = 0;
  // A second call does nothing, because the first clears `tie`.
  void Untie() {
    if (tie) tie->RemoveOnCancel(registration);
    tie = nullptr;
  }
};

TiedContext Tie(const base::ContextPtr& parent, const base::ContextPtr& tie) {
  TiedContext t;
  // A null parent stands for the background context; then only `tie` or the returned cancel
  // function ends the child.
  std::tie(t.ctx, t.cancel) = base::WithCancel(parent ? parent : base::Background());
  t.tie = tie;
  t.registration = tie->OnCancel(t.cancel);
  return t;
}

}  // namespace

void Manager::runWatcher(const std::shared_ptr<Connection>& c) {
  c->ctx->Done().Wait();
  StopFunc invite;
  {
    base::MutexLock lock(c->mu);
    // The stop function is moved out under the lock and called after it is released, so `active`
    // can't stop the same timer a second time.
    invite = std::move(c->inviteTimer);
    c->inviteTimer = nullptr;
  }
  if (invite) invite();
  c->pipe->Close();
  {
    base::MutexLock lock(c->mu);
    c->stopTimer(c->lifetime);
    c->view.Phase = "closed";
    if (c->terminalOptions) c->terminalOptions->WipeCredential();
  }
  // Set last, so whoever waits on `done` finds the view closed and the terminal credential wiped.
  c->done->Set();
}

// Holds mu_ from the closed check to the insertion, so two concurrent starts can't both take the
// last place. Once terminal options are parsed, every early return must wipe their credential
// first.
base::Result<Snapshot> Manager::startNetwork(std::string_view feature, std::string_view action,
                                             std::string_view endpoint) {
  if (action != "provide" && action != "join") return ErrActionInvalid;
  const bool provide = action == "provide";
  const bool terminal = HasPrefix(endpoint, "terminal.v1:");

  networksession::Selection selection;
  std::optional<terminalsession::Options> options;
  std::string shell;
  if (terminal) {
    std::string_view rest = endpoint.substr(std::string_view("terminal.v1:").size());
    if (provide) {
      auto parsed = terminalsession::ParseOptions(rest);
      if (!parsed.ok()) return parsed.error();
      options = std::move(*parsed);
      shell = options->Shell;
    } else {
      shell = std::string(rest);
    }
    // A provider has to name a concrete shell, while a joiner may only say "auto":
    // "terminal.v1:auto" leaves "auto" after the prefix and passes, "terminal.v1:cmd" from a
    // joiner is refused.
    const bool shell_ok = provide ? (shell == "powershell" || shell == "cmd") : shell == "auto";
    if (feature != "ssh" || !shell_ok) {
      if (options) options->WipeCredential();
      return ErrTerminalModeInvalid;
    }
  } else if (provide) {
    selection = networksession::ParseSelectionWithDuration(endpoint);
    if (selection.err) return selection.err;
    // Zero becomes 60 minutes. A negative count is kept and means no time limit, since `active`
    // arms the lifetime only for counts above zero.
    if (selection.minutes == 0) selection.minutes = 60;
  }

  base::MutexLock lock(mu_);
  if (closed_) {
    if (options) options->WipeCredential();
    return ErrManagerClosed;
  }
  // Pruning precedes the count, so entries it drops no longer weigh against MaxConnections.
  pruneLocked();
  if (connections_.size() >= MaxConnections) {
    if (options) options->WipeCredential();
    return ErrConnectionLimit;
  }
  auto c = std::make_shared<Connection>();
  std::tie(c->ctx, c->cancel) = base::WithCancel(ctx_);
  auto id = drawID();
  if (!id.ok()) {
    c->cancel();
    if (options) options->WipeCredential();
    return id.error();
  }
  c->id = *id;
  c->feature = std::string(feature);
  c->action = std::string(action);
  c->family = Connection::Family::kNetwork;
  c->pipe = NewUnreadPipe();
  {
    base::MutexLock init(c->mu);
    c->view.ID = c->id;
    c->view.Feature = c->feature;
    c->view.Action = c->action;
    c->view.Phase = "answer";
  }
  c->minutes = provide && !terminal ? selection.minutes : 0;

  if (!terminal) {
    std::vector<Mapping> mappings;
    // A joiner has parsed no selection, yet its Network is still set below, and that is what
    // RunNetwork tests for.
    for (const auto& t : selection.targets) mappings.push_back(Mapping{t, "", "waiting"});
    {
      base::MutexLock init(c->mu);
      c->view.Network = std::move(mappings);
    }
    // The monitor is made before the control, which receives a raw pointer to it; the connection
    // owns both.
    c->monitor = std::make_unique<networksession::Monitor>();
    c->control =
        std::make_unique<networksession::Control>(provide, selection.targets, c->monitor.get());
    if (selection.allowRemote) {
      // The grant goes through the control's ordinary command path, carrying the versions just
      // read from its snapshot. Only Enabled is changed in the copied grant.
      networkconfig::Snapshot snap = c->control->Snapshot();
      networkconfig::Grant grant = snap.Grant;
      grant.Enabled = true;
      json::Value req = json::Value::Object();
      req.Add("id", "initial-grant")
          .Add("kind", "grant")
          .Add("version", snap.Version)
          .Add("grantVersion", snap.GrantVersion)
          .Add("grant", networkconfig::ToJSON(grant));
      base::Error err = c->control->Command(json::Write(req));
      if (err) {
        c->cancel();
        return err;
      }
    }
  } else {
    terminalsession::Consent consent;
    consent.Provider = provide;
    if (options) {
      // Minutes and note are copied before `options` is moved into the connection, where
      // runWatcher wipes the credential at the end.
      consent.Minutes = options->Minutes;
      consent.Note = options->Note;
    }
    c->terminalShell = shell;
    c->terminalOptions = std::move(options);
    c->terminalReject = std::make_shared<base::Event>();
    base::MutexLock init(c->mu);
    c->view.Terminal = consent;
    c->terminal = std::make_shared<TerminalView>(c->ctx);
  }

  // The timer holds only a weak pointer, so a pending window doesn't keep a finished connection
  // alive.
  std::weak_ptr<Connection> weak = c;
  StopFunc invite = hooks_.after(kInvitationWindow, [weak] {
    if (auto conn = weak.lock()) conn->cancel();
  });
  Snapshot copy;
  {
    base::MutexLock init(c->mu);
    c->inviteTimer = std::move(invite);
    copy = c->view;
  }
  connections_.emplace(c->id, c);
  // The watcher's closure owns a reference, so the connection lives until its closing steps are
  // done, even if it leaves the table earlier.
  startWatcher(c, [this, c] { runWatcher(c); });
  return copy;
}

// Blocks until the session ends. A connection gets one run: `runDone` is set on entry and not
// reset here, so a second call is refused. Refusals return before the channel is touched.
base::Error Manager::RunNetwork(const base::ContextPtr& ctx, std::string_view id,
                                payload::MessageChannel& channel, std::function<void()> ready) {
  KESTRY_ASSIGN_OR_RETURN(auto c, connection(id));
  bool provide = false;
  std::vector<std::string> targets;
  auto run_done = std::make_shared<base::Event>();
  {
    base::MutexLock lock(c->mu);
    if (!c->view.Network || c->view.Phase == "closed" || c->runDone) {
      return ErrNetworkSessionInvalid;
    }
    provide = c->action == "provide";
    for (const auto& m : *c->view.Network) targets.push_back(m.Target);
    if (!c->monitor) c->monitor = std::make_unique<networksession::Monitor>();
    if (!c->control) {
      c->control = std::make_unique<networksession::Control>(provide, targets, c->monitor.get());
    }
    c->runDone = run_done;
  }
  TiedContext run = Tie(ctx, c->ctx);

  auto approve = [&](const std::vector<Mapping>& mappings) -> base::Error {
    {
      base::MutexLock lock(c->mu);
      // The watcher may have closed the view already; returning here keeps the phase from going
      // back to "approval".
      if (c->view.Phase == "closed") return base::ErrCanceled;
      c->view.Network = mappings;
      c->view.Phase = "approval";
      c->view.Consent.clear();
    }
    return WaitApproval(*c->approval, run.ctx);
  };
  auto setup = [&](const std::vector<Mapping>& mappings,
                   networksession::ConfigureFunc configure) -> base::Error {
    {
      base::MutexLock lock(c->mu);
      // Unlike `approve`, this also stores the session's configure function, which stays usable
      // until the run returns.
      c->configure = std::move(configure);
      c->view.Network = mappings;
      c->view.Phase = "approval";
    }
    return WaitApproval(*c->approval, run.ctx);
  };
  auto active = [&](const std::vector<Mapping>& mappings) {
    {
      base::MutexLock lock(c->mu);
      if (c->view.Phase != "closed") {
        c->view.Network = mappings;
        // Activation ends the invitation window; from here only a provider's lifetime limits the
        // time.
        c->stopTimer(c->inviteTimer);
        if (provide && c->minutes > 0 && !c->ctx->IsDone()) {
          std::weak_ptr<Connection> weak = c;
          c->stopTimer(c->lifetime);
          StopFunc stop = hooks_.after(std::chrono::minutes(c->minutes), [weak] {
            auto conn = weak.lock();
            if (!conn) return;
            {
              base::MutexLock lock(conn->mu);
              // The flag is set before the cancel, so the run that wakes from it can tell expiry
              // from a stop.
              conn->expired = true;
            }
            conn->cancel();
          });
          c->lifetime = stop;
        }
        c->view.Phase = "active";
      }
    }
    // Called without the connection's lock, so the callback may take it.
    if (ready) ready();
  };
  auto update = [&](int index, const std::string& status) {
    base::MutexLock lock(c->mu);
    // An index outside the current list is ignored.
    if (c->view.Network && index >= 0 && static_cast<size_t>(index) < c->view.Network->size()) {
      (*c->view.Network)[index].Status = status;
    }
  };

  base::Error err = networksession::RunManaged(run.ctx, channel, c->feature, provide, targets,
                                               approve, active, update, setup, c->control.get(),
                                               {c->monitor.get()}, hooks_.network);

  run.Untie();
  {
    base::MutexLock lock(c->mu);
    c->configure = nullptr;
  }
  channel.Close().IgnoreError();
  run.cancel();
  bool expired = false;
  {
    base::MutexLock lock(c->mu);
    expired = c->expired;
  }
  // Set after the channel is closed and `configure` cleared, so a waiter finds nothing of the run
  // in use.
  run_done->Set();
  // An expired lifetime is an expected end, so the cancellation error is reported as end of
  // stream.
  if (err && expired) return ErrEndOfStream;
  return err;
}

}  // namespace kestry::desktopconnection
