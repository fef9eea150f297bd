/*
 * Runs the tunnel or share command on a thread of this process and mirrors its progress into the
 * connection's view. startCommand checks the options, enters the connection in the table and
 * starts the command with a pipe as its input; the command's events come back through
 * OnTunnelEvent and OnShareEvent, which update phase and texts under the connection lock.
 * PairWithCourier works on top of that: it polls State for the text to send and passes what the
 * courier receives to Input.
 */
#include <utility>

#include "internal/base/sync_pipe.h"
#include "internal/cli/io/io.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/internal.h"
#include "internal/share/invitation.h"
#include "internal/share/share.h"
#include "internal/tunnel/tunnel.h"

namespace kestry::desktopconnection {

namespace {

// Counted from startCommand, not from the moment the connection becomes active, because it bounds
// the context the whole command runs under.
constexpr auto kCommandLimit = std::chrono::seconds(600);
constexpr auto kRelayLimit = std::chrono::seconds(300);
constexpr auto kRelayWatch = std::chrono::milliseconds(50);
constexpr auto kRelayPoll = std::chrono::milliseconds(25);

// The command's printed output is not shown anywhere.
class DiscardWriter final : public cli::io::Writer {
 public:
  base::Error Write(base::ByteView) override { return {}; }
};

class SyncCommandPipe final : public CommandPipe {
 public:
  explicit SyncCommandPipe(std::shared_ptr<base::SyncPipe> pipe) : pipe_(std::move(pipe)) {}
  base::Error Write(std::string_view bytes) override { return pipe_->Write(base::AsBytes(bytes)); }
  // Closes both ends because the runner thread reads from the same pipe that this object writes
  // to.
  void Close() override {
    pipe_->CloseRead();
    pipe_->CloseWrite();
  }

 private:
  std::shared_ptr<base::SyncPipe> pipe_;
};

bool Ended(const std::string& phase) { return phase == "closed" || phase == "failed"; }

}  // namespace

std::shared_ptr<CommandPipe> NewUnreadPipe() {
  return std::make_shared<SyncCommandPipe>(std::make_shared<base::SyncPipe>());
}

void OnTunnelEvent(Connection& conn, const tunnel::Event& e) {
  Connection* c = &conn;
  base::MutexLock lock(c->mu);
  // Events that arrive after the close are dropped, so they cannot bring the connection back to a
  // live phase.
  if (c->view.Phase == "closed") return;
  switch (e.Kind) {
    case tunnel::EventKind::EventConsent:
      c->view.Consent = e.Value;
      c->view.Phase = "approval";
      break;
    case tunnel::EventKind::EventInvitation:
      c->view.Invitation = e.Value;
      c->view.Phase = "answer";
      break;
    case tunnel::EventKind::EventAnswer:
      c->view.Answer = e.Value;
      c->view.Phase = "connecting";
      break;
    case tunnel::EventKind::EventActive:
      c->view.Phase = "active";
      c->view.Invitation.clear();
      c->view.Answer.clear();
      break;
  }
}

void OnShareEvent(Connection& conn, const share::Event& e) {
  Connection* c = &conn;
  base::MutexLock lock(c->mu);
  if (Ended(c->view.Phase)) return;
  if (e.Kind == "event") {
    // Both limits are tested before anything is stored, so the event that would pass one is not
    // kept. With 1048570 bytes held, an event of 6 bytes still fits and one of 7 fails the
    // connection.
    if (c->view.Events.size() >= MaxEvents || c->eventBytes + e.Data.size() > MaxEventBytes) {
      c->view.Phase = "failed";
      c->view.Error = ErrEventLimit.text();
      // Unlock before calling out: cancel wakes the runner, which needs this same lock to record
      // its end.
      lock.Unlock();
      c->cancel();
      c->pipe->Close();
      return;
    }
    c->eventBytes += e.Data.size();
    c->view.Events.push_back(e.Data);
  } else if (e.Kind == "active") {
    c->view.Phase = "active";
    c->view.Invitation.clear();
    c->view.Answer.clear();
    c->view.Consent.clear();
  } else if (e.Kind == "answer") {
    c->view.Phase = "connecting";
    c->view.Answer = e.Value;
  } else if (e.Kind == "approval") {
    // The share command asks its own consent question here. It is the
    // user's to answer: the preview waits for Input "approve" like the
    // tunnel's consent does.
    c->view.Consent = e.Value;
    c->view.Phase = "approval";
  } else if (e.Kind == "authority") {
    c->view.Authority = e.Data;
  } else if (e.Kind == "invitation") {
    c->view.Phase = "answer";
    c->view.Invitation = e.Value;
  }
}

base::Error Manager::checkInvitation(const std::string& feature, std::string_view value) {
  if (feature == "collaboration") return share::ValidateInvitation(value);
  auto decoded = tunnel::DecodeInvitation(value, hooks_.wall_now());
  if (!decoded.ok()) return decoded.error();
  // Only the feature number is needed from here on, so the secret parts are wiped before the
  // comparison and the mismatch return leaves none behind either.
  decoded->Secret.Wipe();
  base::Wipe(decoded->Resource);
  // Must stay the same choice as `capability` in startCommand, or a connection would refuse
  // invitations made for its own feature.
  const uint32_t want = feature == "ssh" ? 515 : 513;
  if (decoded->Invitation.Feature != want) return ErrInvitationFeatureMismatch;
  return {};
}

base::Error Manager::checkAnswer(const std::string& feature, std::string_view value) {
  if (feature == "collaboration") return share::ValidateAnswer(value);
  auto decoded = tunnel::DecodeAnswer(value);
  if (!decoded.ok()) return decoded.error();
  return {};
}

base::Result<Snapshot> Manager::startCommand(std::string_view feature, std::string_view action,
                                             std::string_view endpoint) {
  if (action != "provide" && action != "join") return ErrActionInvalid;
  const bool provide = action == "provide";
  const bool collaboration = feature == "collaboration";
  const uint32_t capability = feature == "ssh" ? 515 : 513;
  std::vector<std::string> args;
  if (collaboration) {
    // The share command takes no endpoint, so the one given is ignored for collaboration.
    args = provide ? std::vector<std::string>{"--v2"} : std::vector<std::string>{"join", "--v2"};
  } else {
    std::vector<std::string> words{provide ? "--target" : "--listen", std::string(endpoint)};
    if (provide) {
      // The parsed options are dropped. Parsing here makes a bad endpoint fail at once, before a
      // table entry or thread exists.
      auto parsed = tunnel::ParseProvideOptions(words, capability);
      if (!parsed.ok()) return parsed.error();
    } else {
      auto parsed = tunnel::ParseJoinOptions(words);
      if (!parsed.ok()) return parsed.error();
    }
    args = {std::string(action), words[0], words[1]};
  }

  std::shared_ptr<Connection> c;
  std::shared_ptr<base::SyncPipe> pipe;
  {
    // Held from the checks to the insertion, so two simultaneous starts cannot both find the
    // feature free or take the last place.
    base::MutexLock lock(mu_);
    if (closed_) return ErrManagerClosed;
    if (ctx_->IsDone()) return ctx_->Err();
    // Ended connections go first; otherwise one would still block its feature and count towards
    // the limit.
    pruneLocked();
    for (const auto& [id, other] : connections_) {
      if (other->feature == feature) return ErrAlreadyRunning;
    }
    if (connections_.size() >= MaxCommandConnections) return ErrConnectionLimit;
    auto id = drawID();
    if (!id.ok()) return id.error();
    c = std::make_shared<Connection>();
    std::tie(c->ctx, c->cancel) = base::WithTimeout(ctx_, kCommandLimit);
    pipe = std::make_shared<base::SyncPipe>();
    c->pipe = std::make_shared<SyncCommandPipe>(pipe);
    c->id = *id;
    c->feature = std::string(feature);
    c->action = std::string(action);
    c->family = Connection::Family::kCommand;
    {
      base::MutexLock init(c->mu);
      c->view.ID = c->id;
      c->view.Feature = c->feature;
      c->view.Action = c->action;
      // A joiner begins by waiting for the user's invitation, while a provider waits for the
      // command's first event.
      c->view.Phase = provide ? "starting" : "invitation";
    }
    connections_.emplace(c->id, c);
  }
  Snapshot copy;
  {
    // Copied before the threads start, so the caller gets the initial view and no later event
    // shows in it.
    base::MutexLock lock(c->mu);
    copy = c->view;
  }

  // Cancelling the context does not itself close the pipe the command reads from; this thread
  // does. It ends even when the command finishes by itself, because the runner cancels the context
  // as well.
  c->closer = std::thread([c] {
    c->ctx->Done().Wait();
    c->pipe->Close();
  });

  auto on_tunnel = [c](const tunnel::Event& e) { OnTunnelEvent(*c, e); };
  auto on_share = [c](const share::Event& e) { OnShareEvent(*c, e); };

  c->runner = std::thread([c, pipe, args, collaboration, capability, on_tunnel, on_share] {
    cli::io::SyncPipeReader input(pipe);
    DiscardWriter output;
    base::Error err =
        collaboration ? share::RunWithEvents(c->ctx, args, &input, &output, "", on_share)
                      : tunnel::RunWithEvents(c->ctx, args, &input, &output, capability, on_tunnel);
    {
      base::MutexLock lock(c->mu);
      // An ended phase is kept, so the event-limit failure set by OnShareEvent is not overwritten
      // when the cancelled command returns.
      if (!Ended(c->view.Phase)) {
        // An error returned after the context ended counts as a normal close: a stopped or
        // timed-out command shows "closed", not "failed".
        if (!err || c->ctx->IsDone()) {
          c->view.Phase = "closed";
        } else {
          c->view.Phase = "failed";
          c->view.Error = err.text();
        }
      }
      c->view.Invitation.clear();
      c->view.Answer.clear();
      c->view.Consent.clear();
    }
    c->cancel();
    // Set last, so whoever waits for it finds the final phase in the view.
    c->done->Set();
  });
  return copy;
}

base::Error Manager::PairWithCourier(const base::ContextPtr& ctx, std::string_view id,
                                     invitationcourier::Courier* courier) {
  if (!courier || !ctx) return ErrCourierInvalid;
  // Named variables, not a structured binding: the lambdas below capture
  // them, which not every supported compiler allows for bindings.
  base::ContextPtr relay;
  base::CancelFunc cancel;
  std::tie(relay, cancel) = base::WithTimeout(ctx, kRelayLimit);
  // Send and Receive can block, so the end of the relay context, by cancel or by timeout, closes
  // the courier under them.
  uint64_t closing = relay->OnCancel([courier] { courier->Close().IgnoreError(); });
  std::string sid(id);
  // Notices a connection that ends while the main path sits in a courier call, where State is not
  // polled. Cancelling the relay then closes the courier through the hook above.
  std::thread watcher([this, relay = relay, cancel = cancel, sid] {
    while (!relay->IsDone()) {
      auto s = State(sid);
      if (!s.ok() || Ended(s->Phase)) {
        cancel();
        return;
      }
      relay->Done().WaitFor(kRelayWatch);
    }
  });
  // Every return from here on must go through this, since destroying a joinable std::thread
  // terminates the process. The cancel comes before the join, which could otherwise last until the
  // relay times out. The courier is closed on success too, so it serves one pairing.
  auto finish = [&](base::Error err) {
    cancel();
    watcher.join();
    relay->RemoveOnCancel(closing);
    courier->Close().IgnoreError();
    return err;
  };
  auto first = State(id);
  if (!first.ok()) return finish(first.error());
  if (first->Feature != "ssh" && first->Feature != "tunnel" && first->Feature != "collaboration") {
    return finish(ErrCourierFeatureInvalid);
  }
  if (first->Network || first->Terminal || first->Screen) return finish(ErrCourierFeatureInvalid);
  // Polls until `cond` holds. The ended check comes first, so a dead connection gives
  // ErrConnectionEnded even if its view would still satisfy `cond`; the wait between polls returns
  // early when the relay ends.
  auto wait = [&](const std::function<bool(const Snapshot&)>& cond) -> base::Result<Snapshot> {
    for (;;) {
      auto s = State(id);
      if (!s.ok()) return s.error();
      if (Ended(s->Phase)) return ErrConnectionEnded;
      if (cond(*s)) return s;
      if (relay->Done().WaitFor(kRelayPoll)) return relay->Err();
    }
  };
  auto active = [](const Snapshot& s) { return s.Phase == "active"; };
  if (first->Action == "provide") {
    // The time the user takes to approve a consent question passes in this wait and counts against
    // kRelayLimit.
    auto s = wait([](const Snapshot& s) { return !s.Invitation.empty(); });
    if (!s.ok()) return finish(s.error());
    if (auto err = courier->Send(*relay, s->Invitation)) return finish(err);
    auto answer = courier->Receive(*relay);
    if (!answer.ok()) return finish(answer.error());
    if (auto err = Input(id, "answer", *answer)) return finish(err);
    return finish(wait(active).error());
  }
  // The mirror image of the provider: receive first, then send the answer the command produces
  // from the invitation.
  if (first->Action == "join") {
    auto invitation = courier->Receive(*relay);
    if (!invitation.ok()) return finish(invitation.error());
    if (auto err = Input(id, "invitation", *invitation)) return finish(err);
    auto s = wait([](const Snapshot& s) { return !s.Answer.empty(); });
    if (!s.ok()) return finish(s.error());
    if (auto err = courier->Send(*relay, s->Answer)) return finish(err);
    return finish(wait(active).error());
  }
  return finish(ErrCourierRoleInvalid);
}

}  // namespace kestry::desktopconnection
