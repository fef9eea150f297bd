// The invitation handshake and the three-word flow of the engine.
#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/defer.h"
#include "internal/chat/engine.h"
#include "internal/chat/secure.h"
#include "internal/chat/thread_name.h"
#include "internal/chat/wire.h"
#include "internal/shortpairing/driver.h"
#include "internal/shortpairing/shortpairing.h"

namespace kestry::chat {

using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxChain = 256;

// Closes the connection when the context ends and when the scope does.
class ConnGuard {
 public:
  ConnGuard(const base::ContextPtr& ctx, ConnPtr conn) : ctx_(ctx), conn_(std::move(conn)) {
    hook_ = ctx_->OnCancel([c = conn_] { c->Close(); });
  }
  ~ConnGuard() {
    ctx_->RemoveOnCancel(hook_);
    conn_->Close();
  }
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;

 private:
  base::ContextPtr ctx_;
  ConnPtr conn_;
  uint64_t hook_ = 0;
};

Packet Ready(const std::string& conv) {
  Packet p = Typed("ready");
  p.Conversation = conv;
  return p;
}

}  // namespace

Error Engine::inviteConnect(const base::ContextPtr& ctx, invitation* in, bool creator) {
  base::SecretBytes secret;
  std::string conv;
  {
    base::MutexLock lock(mu_);
    secret = in->secret.Clone();
    conv = in->view.Conversation;
  }
  if (!dial_) return Error::New(std::string(CodeConnectionFailed));
  KESTRY_ASSIGN_OR_RETURN(ConnPtr dialled, dial_(ctx, secret.view(), creator));
  secret.Wipe();
  ConnGuard guard(ctx, dialled);
  KESTRY_ASSIGN_OR_RETURN(Secured tls, secure(ctx, dialled, store_->Identity(), creator, ""));
  ConnGuard tls_guard(ctx, tls.conn);
  Wire w(tls.conn);
  if (creator) return inviteCreator(w, tls.peer, in, conv);
  return inviteJoiner(w, tls.peer, in);
}

Error Engine::inviteCreator(Wire& w, const Member& peer, invitation* in, const std::string& conv) {
  const Member self = store_->Self();
  KESTRY_ASSIGN_OR_RETURN(Packet hello, w.read());
  if (hello.Type != "hello" || !hello.Member || !peerText(*hello.Member) ||
      !validMember(*hello.Member) || hello.Member->ID != peer.ID || hello.Member->ID == self.ID) {
    return ErrDenied;
  }
  const Member joiner = *hello.Member;
  KESTRY_ASSIGN_OR_RETURN(std::vector<Manifest> chain, pendingMember(conv, joiner));
  Packet mine = Typed("hello");
  mine.Member = self;
  KESTRY_RETURN_IF_ERROR(w.send(mine));
  for (Manifest& m : chain) {
    Packet p = Typed("manifest");
    p.Manifest = std::move(m);
    KESTRY_RETURN_IF_ERROR(w.send(p));
  }
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  KESTRY_ASSIGN_OR_RETURN(Packet confirm, w.read());
  if (confirm.Type != "ready" || confirm.Conversation != conv) return ErrInvalid;
  KESTRY_RETURN_IF_ERROR(addMember(conv, joiner).error());
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  invitePhase(in, PhaseConnected, "");
  // Give the joiner's last read time to take the final "ready" before the
  // link goes: whatever it does next (or nothing) ends this.
  w.conn()->SetReadDeadline(base::Clock::now() + options_.creator_linger);
  (void)w.read();
  return Error();
}

Error Engine::inviteJoiner(Wire& w, const Member& peer, invitation* in) {
  const Member self = store_->Self();
  Packet mine = Typed("hello");
  mine.Member = self;
  KESTRY_RETURN_IF_ERROR(w.send(mine));
  KESTRY_ASSIGN_OR_RETURN(Packet hello, w.read());
  if (hello.Type != "hello" || !hello.Member || !peerText(*hello.Member) ||
      hello.Member->ID != peer.ID || !validMember(*hello.Member)) {
    return ErrDenied;
  }
  std::vector<Manifest> chain;
  std::string conv;
  bool ready = false;
  while (chain.size() <= kMaxChain) {
    KESTRY_ASSIGN_OR_RETURN(Packet p, w.read());
    if (p.Type == "ready") {
      conv = p.Conversation;
      ready = true;
      break;
    }
    if (p.Type != "manifest" || !p.Manifest || !peerText(*p.Manifest) || !p.Manifest->valid() ||
        p.Manifest->Owner != peer.ID) {
      return ErrDenied;
    }
    chain.push_back(std::move(*p.Manifest));
  }
  if (!ready || chain.empty() || chain.size() > kMaxChain || chain.back().ID != conv) {
    return ErrInvalid;
  }
  const Member* listed = chain.back().Find(self.ID);
  if (listed == nullptr || listed->Exchange != self.Exchange) return ErrDenied;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].ID != conv || chain[i].Epoch != static_cast<int64_t>(i) + 1) return ErrInvalid;
  }
  KESTRY_RETURN_IF_ERROR(w.send(Ready(conv)));
  w.conn()->SetReadDeadline(base::Clock::now() + options_.joiner_ready_wait);
  KESTRY_ASSIGN_OR_RETURN(Packet final_ready, w.read());
  if (final_ready.Type != "ready" || final_ready.Conversation != conv) return ErrInvalid;
  // Paused until the whole chain and its policy are in, so a half-stored
  // conversation never connects.
  KESTRY_RETURN_IF_ERROR(store_->SetFlag(conv, true, false));
  for (const Manifest& m : chain) KESTRY_RETURN_IF_ERROR(store_->PutManifest(m));
  std::string expiry;
  {
    base::MutexLock lock(mu_);
    expiry = in->expiry;
  }
  KESTRY_RETURN_IF_ERROR(
      store_->SetConnectionExpiry(conv, expiry.empty() ? kPermanent : expiry, now()));
  KESTRY_RETURN_IF_ERROR(store_->SetFlag(conv, false, false));
  base::MutexLock lock(mu_);
  in->view.Conversation = conv;
  return Error();
}

Error Engine::words(const base::ContextPtr& ctx, invitation* in, bool creator) {
  if (!ShortDial) return Error::New(std::string(CodeWordsUnavailable));
  std::string typed;
  {
    base::MutexLock lock(mu_);
    typed = in->view.Words;
  }
  shortpairing::DriverOptions options;
  options.creator = creator;
  options.words = typed;
  options.session = options_.short_session;
  options.dial = [this, creator](const base::ContextPtr& dial_ctx, base::ByteView locator) {
    return ShortDial(dial_ctx, locator, creator);
  };
  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<shortpairing::Driver> driver,
                          shortpairing::Driver::Start(ctx, std::move(options)));
  {
    base::MutexLock lock(mu_);
    in->short_ = driver->session();
  }
  auto detach = base::Defer([&] {
    {
      base::MutexLock lock(mu_);
      in->short_.reset();
    }
    driver->Close();
  });

  bool approved = false;
  KESTRY_ASSIGN_OR_RETURN(
      shortpairing::Outcome outcome,
      driver->Run(
          ctx, [&](shortpairing::Session& session, const shortpairing::Snapshot& v) -> Error {
            base::SecretBytes copy;
            {
              base::MutexLock lock(mu_);
              if (in->view.Phase != PhaseConnected) {
                in->view.Code = v.VerificationCode;
                in->view.VerificationDeadline = v.Deadline;
                in->view.AttemptsRemaining = v.AttemptsRemaining;
                if (v.Phase == "verification" || v.Phase == "exhausted") {
                  in->view.Phase = std::string(creator ? PhaseVerifyDisplay : PhaseVerifyInput);
                }
              }
              copy = in->secret.Clone();
            }
            if (creator && v.Phase == "approval" && !approved) {
              KESTRY_RETURN_IF_ERROR(session.Approve(copy.view(), "collaboration"));
              approved = true;
            }
            return Error();
          }));
  if (!outcome.Completed) return Error::New(std::string(CodeWordsClosed));
  if (creator) return Error();
  if (outcome.Delivered.Mode != "collaboration") {
    outcome.Delivered.Secret.Wipe();
    return ErrDenied;
  }
  base::MutexLock lock(mu_);
  in->secret = std::move(outcome.Delivered.Secret);
  return Error();
}

}  // namespace kestry::chat

namespace kestry::chat {

using base::Error;
using base::Result;

namespace {

constexpr size_t kMaxIDs = 32;

bool IsMember(const Manifest& m, std::string_view id) { return m.Find(id) != nullptr; }
constexpr int kOfferPage = 32;

// The manifest of the message's epoch within its conversation's chain.
// One is looked up for every message and receipt that comes: the store's
// shared chains (read again after each manifest write) serve it, where a
// full read would open and verify every chain per packet.
Result<Manifest> EpochOf(Store* store, const Message& m) {
  Result<std::shared_ptr<const Chains>> chains = store->SharedManifests();
  if (!chains.ok()) return ErrStorage;
  auto it = (*chains)->find(m.Conversation);
  if (it == (*chains)->end() || m.Epoch < 1 || m.Epoch > static_cast<int64_t>(it->second.size())) {
    return ErrInvalid;
  }
  return it->second[m.Epoch - 1];
}

}  // namespace

Error Engine::session(const base::ContextPtr& parent, Wire& w, const Member& peer) {
  w.MakeQueue();
  auto [ctx, cancel] = base::WithCancel(parent);
  const ConnPtr conn = w.conn();
  const uint64_t hook = ctx->OnCancel([conn] { conn->Close(); });
  base::Queue<Error> failure(1);
  std::thread reader([&, ctx = ctx, cancel = cancel] {
    nameThread("chat-reader");
    Error err;
    for (;;) {
      Result<Packet> p = w.read();
      if (!p.ok()) {
        err = p.error();
        break;
      }
      if (Error e = accept(w, peer, *p)) {
        err = e;
        break;
      }
    }
    (void)failure.TryPush(err);
    cancel();
  });
  // ctx is named: clang 14 cannot capture a structured binding implicitly.
  Error result = [&, &ctx = ctx]() -> Error {
    int64_t profile_revision = 0;
    std::map<std::string, int64_t> sent_epoch;
    std::map<std::string, int64_t> offer_cursor;
    const std::string& self = store_->Self().ID;
    for (;;) {
      const auto round_start = base::Clock::now();
      Result<Chains> chains = store_->Manifests();
      if (!chains.ok()) return ErrStorage;
      for (const auto& [conv, chain] : *chains) {
        Manifest last;
        if (allowed(conv, peer.ID, &last)) {
          if (!last.ID.empty() && store_->Flags(conv).left && IsMember(last, self) &&
              last.Kind == KindGroup && last.Owner == peer.ID) {
            Packet leave = Typed("leave");
            leave.Conversation = conv;
            KESTRY_RETURN_IF_ERROR(w.send(leave));
          }
          continue;
        }
        KESTRY_ASSIGN_OR_RETURN(Profile own, store_->Profile(self));
        if (own.Revision > profile_revision) {
          Packet p = Typed("profile");
          p.Profile = own;
          p.Conversation = conv;
          KESTRY_RETURN_IF_ERROR(w.send(p));
          profile_revision = own.Revision;
        }
        for (const Manifest& m : chain) {
          if (m.Epoch <= sent_epoch[conv]) continue;
          Packet p = Typed("manifest");
          p.Manifest = m;
          KESTRY_RETURN_IF_ERROR(w.send(p));
          sent_epoch[conv] = m.Epoch;
        }
        Result<std::vector<Record>> records = store_->Records(conv, offer_cursor[conv], kOfferPage);
        if (!records.ok()) return ErrStorage;
        Packet offer = Typed("offer");
        offer.Conversation = conv;
        for (const Record& r : *records) {
          // Messages of two authors may share an ID: it is offered once.
          if ((r.Message.Author == peer.ID || r.Message.targets(peer.ID)) &&
              std::find(offer.IDs.begin(), offer.IDs.end(), r.Message.ID) == offer.IDs.end()) {
            offer.IDs.push_back(r.Message.ID);
          }
          offer_cursor[conv] = r.Row;
        }
        if (!offer.IDs.empty()) KESTRY_RETURN_IF_ERROR(w.send(offer));
        if (records->size() < static_cast<size_t>(kOfferPage)) offer_cursor[conv] = 0;
      }
      while (std::optional<Packet> p = w.out()->TryPop()) KESTRY_RETURN_IF_ERROR(w.send(*p));
      KESTRY_RETURN_IF_ERROR(w.send(Typed("ping")));
      // Replies go out as the reader makes them, not at the next round:
      // held for a round, the answers to a busy peer's offers (a receipt or
      // a message for each id) pass the queue's 512 whenever this side's
      // round runs late, and each request-reply step of the history would
      // cost a round.
      for (;;) {
        const int which = base::WaitAny({&base::ContextDone(*ctx), &failure, w.out()},
                                        round_start + options_.session_round);
        if (which == 0) return ctx->Err();
        if (which == 1) return failure.TryPop().value_or(Error());
        if (which != 2) break;
        while (std::optional<Packet> p = w.out()->TryPop()) KESTRY_RETURN_IF_ERROR(w.send(*p));
      }
    }
  }();
  // The session's own context ends before the run's only when the reader
  // failed; its failure then says why, not the closed connection or the
  // cancellation that followed it.
  const bool reader_ended = ctx->IsDone() && !parent->IsDone();
  ctx->RemoveOnCancel(hook);
  conn->Close();
  cancel();
  reader.join();
  {
    base::MutexLock lock(mu_);
    answering_.erase(peer.ID);
  }
  if (std::optional<Error> failed = failure.TryPop(); failed && (reader_ended || !result)) {
    if (*failed) result = *failed;
  }
  // Ended from outside: a write cut off by the closing says nothing more.
  if (parent->IsDone()) return parent->Err();
  return result;
}

Error Engine::accept(Wire& w, const Member& peer, const Packet& p) {
  const std::string& self = store_->Self().ID;
  auto note = [this](const std::string& line) {
    if (options_.note) options_.note(line);
  };
  if (p.Type == "ping") return Error();
  if (p.Type == "profile") {
    if (!p.Profile) return ErrInvalid;
    if (!peerText(*p.Profile)) return ErrInvalid;
    KESTRY_RETURN_IF_ERROR(allowed(p.Conversation, peer.ID));
    return store_->AcceptProfile(peer, *p.Profile);
  }
  if (p.Type == "offer" || p.Type == "want") {
    const bool want = p.Type == "want";
    if (p.IDs.size() > kMaxIDs) return ErrInvalid;
    if (Error err = allowed(p.Conversation, peer.ID)) return Is(err, ErrDenied) ? Error() : err;
    std::vector<std::string> wanted;
    auto ask = [&](const std::string& id) {
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
    };
    auto send_receipts = [&](std::vector<Receipt> receipts) -> Error {
      for (Receipt& r : receipts) {
        // A peer that offers a message holds its own receipt of it (both
        // are stored together): sent back, it is only work for both sides.
        if (!want && r.Member == peer.ID) continue;
        Packet out = Typed("receipt");
        out.Receipt = std::move(r);
        KESTRY_RETURN_IF_ERROR(w.queue(std::move(out)));
      }
      return Error();
    };
    for (const std::string& id : p.IDs) {
      // Every author chooses its own IDs, so one ID may name messages of
      // several authors: the held ones of this conversation that concern
      // the peer are the ones it can mean.
      Result<std::vector<Message>> held = store_->HeldMessages(id);
      if (!held.ok()) return held.error();
      if (held->empty()) {
        if (want) return ErrNoRow;
        ask(id);
        continue;
      }
      std::vector<const Message*> here;
      bool elsewhere = false;
      for (const Message& m : *held) {
        if (m.Conversation != p.Conversation) {
          elsewhere = true;
        } else if (m.Author == peer.ID || m.targets(peer.ID)) {
          here.push_back(&m);
        }
      }
      if (want) {
        // Only what this side offered is asked for: an ID held only
        // elsewhere, or only between other members, was never offered.
        if (here.empty()) return ErrDenied;
        for (const Message* m : here) {
          Packet out = Typed("message");
          out.Message = *m;
          // A message whose packet cannot travel is left out; its receipts
          // still go and the session goes on.
          if (PacketSize(out) <= kMaxPacketBytes) KESTRY_RETURN_IF_ERROR(w.queue(std::move(out)));
          Result<std::vector<Receipt>> receipts = store_->ReceiptsOf(*m);
          if (!receipts.ok()) return ErrStorage;
          KESTRY_RETURN_IF_ERROR(send_receipts(std::move(*receipts)));
        }
        continue;
      }
      if (here.empty()) {
        // The peer holds only messages it wrote or was sent, so what it
        // offers is not the held one: another author took the ID.
        note("offer of " + id + " in " + p.Conversation + " from " + peer.ID + ": the ID is held " +
             (elsewhere ? "in another conversation" : "by a message the peer was not sent") +
             "; asking for the peer's");
        ask(id);
        continue;
      }
      // The peer's copy is known to be a held message when the peer wrote
      // it or its receipt of it is stored. Only a held message of the peer
      // settles what it offers, though: its receipt of another author's
      // message under the ID may have been passed on by that author, and
      // the peer's own message under it may still be missing. So the ID is
      // asked for once per session unless the peer wrote one of the held
      // messages (the copies held already are skipped on arrival).
      std::vector<std::vector<Receipt>> receipts(here.size());
      std::vector<bool> known(here.size());
      bool any_known = false;
      bool any_by_peer = false;
      for (size_t i = 0; i < here.size(); ++i) {
        Result<std::vector<Receipt>> held_receipts = store_->ReceiptsOf(*here[i]);
        if (!held_receipts.ok()) return ErrStorage;
        receipts[i] = std::move(*held_receipts);
        known[i] = here[i]->Author == peer.ID;
        any_by_peer = any_by_peer || known[i];
        for (const Receipt& r : receipts[i]) known[i] = known[i] || r.Member == peer.ID;
        any_known = any_known || known[i];
      }
      for (size_t i = 0; i < here.size(); ++i) {
        if (!any_known || known[i]) KESTRY_RETURN_IF_ERROR(send_receipts(std::move(receipts[i])));
      }
      if (!any_by_peer && w.askOnce(id)) ask(id);
    }
    if (!wanted.empty()) {
      Packet out = Typed("want");
      out.IDs = std::move(wanted);
      out.Conversation = p.Conversation;
      KESTRY_RETURN_IF_ERROR(w.queue(std::move(out)));
    }
    return Error();
  }
  if (p.Type == "leave") {
    KESTRY_ASSIGN_OR_RETURN(Manifest man, latest(p.Conversation));
    if (man.Owner != self) return ErrDenied;
    if (!IsMember(man, peer.ID)) return Error();
    // The removed member is no longer wanted, and nothing would bring the
    // two together again: if this session ended before the member read the
    // answer, it would ask to leave forever. So the answer goes out now,
    // and the run stays until the member hangs up (it does once it has
    // stored the epoch without itself) or the session ends otherwise.
    {
      base::MutexLock lock(mu_);
      answering_.insert(peer.ID);
    }
    KESTRY_RETURN_IF_ERROR(RemoveMember(p.Conversation, peer.ID));
    KESTRY_ASSIGN_OR_RETURN(Manifest next, latest(p.Conversation));
    Packet out = Typed("manifest");
    out.Manifest = std::move(next);
    return w.send(out);
  }
  if (p.Type == "manifest") {
    if (!p.Manifest || !peerText(*p.Manifest)) return ErrInvalid;
    Result<Manifest> man = latest(p.Manifest->ID);
    if (!man.ok() || !IsMember(*man, peer.ID)) return ErrDenied;
    return store_->PutManifest(*p.Manifest);
  }
  if (p.Type == "message") {
    if (!p.Message || !peerText(*p.Message)) return ErrInvalid;
    const Message& m = *p.Message;
    if (Error err = allowed(m.Conversation, peer.ID)) return Is(err, ErrDenied) ? Error() : err;
    KESTRY_ASSIGN_OR_RETURN(Manifest man, EpochOf(store_, m));
    auto conflict = [&](const Error& err) {
      if (!Is(err, ErrIDHeldByAuthor)) return err;
      // The author wrote two messages under one ID; the first stays, and
      // the peer that passed the second on is not to blame for it.
      note("message " + m.ID + " from " + peer.ID + ": its author " + m.Author +
           " has another message under that ID; skipped");
      return Error();
    };
    if (m.Author == self) return conflict(store_->RecoverOwn(man, m));
    Result<Receipt> r = store_->Receive(man, m);
    if (!r.ok()) return conflict(r.error());
    Packet out = Typed("receipt");
    out.Receipt = std::move(*r);
    return w.queue(std::move(out));
  }
  if (p.Type == "receipt") {
    if (!p.Receipt || !peerText(*p.Receipt)) return ErrInvalid;
    KESTRY_ASSIGN_OR_RETURN(std::vector<Message> held, store_->HeldMessages(p.Receipt->Message));
    if (held.empty()) return ErrNoRow;
    // The receipt's hash says which of the messages under its ID it is for;
    // one for none of them was made for another author's message that took
    // the ID, and is no fault of the peer that forwards it.
    auto it = std::find_if(held.begin(), held.end(),
                           [&](const Message& m) { return m.Hash() == p.Receipt->Hash; });
    if (it == held.end()) {
      note("receipt for " + p.Receipt->Message + " from " + peer.ID +
           ": no stored message under that ID has its hash; skipped");
      return Error();
    }
    const Message& m = *it;
    if (Error err = allowed(m.Conversation, peer.ID)) return Is(err, ErrDenied) ? Error() : err;
    KESTRY_ASSIGN_OR_RETURN(Manifest man, EpochOf(store_, m));
    return store_->PutReceipt(man, *p.Receipt);
  }
  return ErrInvalid;
}

}  // namespace kestry::chat
