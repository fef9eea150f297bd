// The reconcile loop: one run per member the device should be talking to.
#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/chat/engine.h"
#include "internal/chat/secure.h"

namespace kestry::chat {

using base::Error;
using base::Result;

// The first round runs at once and later ones after each interval. An interrupted sleep ends the
// loop without another round.
void Engine::schedule() {
  while (!ctx_->IsDone()) {
    reconcile();
    reap();
    if (base::SleepFor(*ctx_, options_.reconcile_interval)) return;
  }
}

// Collects the wanted members from the store first, then takes mu_ to cancel and register runs,
// and starts the new ones last. If the manifests cannot be read it returns before touching runs_,
// so a storage failure does not drop running peers.
void Engine::reconcile() {
  Result<Chains> chains = store_->Manifests();
  if (!chains.ok()) {
    fail(ErrStorage);
    return;
  }
  const std::string& self = store_->Self().ID;
  std::map<std::string, Member> wanted;
  // The map sorts by ID, so this list keeps the order in which members were met; free run slots
  // are handed out in that order.
  std::vector<std::string> order;  // first seen first
  auto want = [&](const Member& m) {
    if (!wanted.count(m.ID)) order.push_back(m.ID);
    wanted[m.ID] = m;
  };
  for (const auto& [conv, chain] : *chains) {
    if (chain.empty()) continue;
    const Manifest& man = chain.back();
    // A refused conversation adds no members. Someone wanted only through it loses the run below,
    // while someone shared with another open conversation keeps it.
    if (!store_->ConnectionAllowed(conv, now())) continue;
    const chat::Flags flags = store_->Flags(conv);
    if (man.Find(self) == nullptr) continue;
    if (flags.paused || flags.left) {
      // A member that left still reaches the owner, so the owner removes it.
      if (flags.left && man.Kind == KindGroup && man.Owner != self) {
        if (const Member* owner = man.Find(man.Owner)) want(*owner);
      }
      continue;
    }
    for (const Member& m : *man.Members) {
      if (m.ID == self) continue;
      auto it = wanted.find(m.ID);
      // Two conversations that give one ID different Exchange keys conflict: the first key stays,
      // the failure is recorded and the other members are still processed.
      if (it != wanted.end() && it->second.Exchange != m.Exchange) {
        fail(ErrDenied);
        continue;
      }
      want(m);
    }
  }
  std::vector<std::pair<base::ContextPtr, Member>> starts;
  {
    base::MutexLock lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // A run whose member is in answering_ is kept even if no conversation wants it any more.
      if (!wanted.count(it->first) && !answering_.count(it->first)) {
        it->second.cancel();
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::string& id : order) {
      // Runs that were kept count towards the limit. Members left over get another chance in a
      // later round.
      if (runs_.size() >= kMaxPeerRuns) break;
      if (runs_.count(id)) continue;
      auto [run_ctx, run_cancel] = base::WithCancel(ctx_);
      // Registered under the lock before the run starts, so the next round does not start a second
      // one and set_online finds the entry.
      runs_[id] = peerRun{run_cancel, false};
      starts.emplace_back(run_ctx, wanted[id]);
    }
  }
  // Started outside mu_: a run takes it to mark its member online, and
  // while the engine closes a run starts on this thread.
  for (auto& [run_ctx, m] : starts) {
    spawn("chat-peer", [this, run_ctx = run_ctx, m = std::move(m)] { runPeer(run_ctx, m); });
  }
}

std::vector<std::string> Engine::runningPeers() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, run] : runs_) out.push_back(id);
  return out;
}

// Repeats dial, session and wait until ctx is cancelled. A connection from lan_ goes straight to
// the session; one from dial_ passes through secure first.
void Engine::runPeer(base::ContextPtr ctx, Member p) {
  Result<base::SecretBytes> secret = peerSecret(store_->Identity(), p);
  if (!secret.ok()) {
    fail(secret.error());
    return;
  }
  const std::string& self = store_->Self().ID;
  // The IDs of the two sides differ, so when both make this comparison exactly one of them is the
  // initiator.
  const bool initiator = self < p.ID;
  auto set_online = [&](bool online) {
    base::MutexLock lock(mu_);
    auto it = runs_.find(p.ID);
    if (it != runs_.end()) it->second.online = online;
    if (online) last_error_.clear();
  };
  std::chrono::milliseconds delay = options_.first_retry;
  while (!ctx->IsDone()) {
    Error attempt;
    ConnPtr direct;
    if (lan_) {
      Result<ConnPtr> c = lan_->Dial(ctx, p);
      if (c.ok()) direct = *c;
    }
    // The bound covers the dial alone. The link it opens lives on the
    // connect context, so that context must outlast the bound until the
    // attempt ends: a timer cancels it, and is stopped once the dial returns.
    auto [connect_ctx, connect_cancel] = base::WithCancel(ctx);
    ConnPtr dialled = direct;
    if (!dialled) {
      const uint64_t bound =
          base::Timer::Schedule(base::Clock::now() + options_.native_dial_bound, connect_cancel);
      Result<ConnPtr> c =
          dial_ ? dial_(connect_ctx, secret->view(), initiator) : Result<ConnPtr>(ErrDenied);
      base::Timer::Cancel(bound);
      if (c.ok()) {
        dialled = *c;
      } else {
        attempt = c.error();
      }
    }
    if (dialled) {
      // Cancelling the run closes the connection even while secure or session is using it. The
      // hook is removed at the end of the attempt, so hooks do not pile up on ctx over many
      // retries.
      const uint64_t hook = ctx->OnCancel([dialled] { dialled->Close(); });
      // Null unless the connection came from lan_. It stays null when secure fails, which skips
      // the session and leaves that error in attempt.
      ConnPtr secured = direct;
      if (!direct) {
        Result<Secured> tls = secure(ctx, dialled, store_->Identity(), initiator, p.ID);
        if (tls.ok()) {
          secured = tls->conn;
        } else {
          attempt = tls.error();
        }
      }
      if (secured) {
        set_online(true);
        Wire w(secured);
        attempt = session(ctx, w, p);
        // Reaching a session resets the backoff however the session ended, so only attempts that
        // fail earlier lengthen the wait.
        delay = options_.first_retry;
        secured->Close();
      }
      dialled->Close();
      ctx->RemoveOnCancel(hook);
    }
    connect_cancel();
    set_online(false);
    // Checked before fail, so an attempt cut short by cancellation is not recorded as an error.
    if (ctx->IsDone()) return;
    fail(attempt);
    uint8_t jitter = 0;
    (void)base::crypto::RandomFill(base::MutableByteView(&jitter, 1));
    // One random byte adds 0 to 255 ms, which keeps many runs from retrying in step.
    const auto wait = delay + std::chrono::milliseconds(jitter);
    const Error slept =
        options_.retry_sleep ? options_.retry_sleep(*ctx, p.ID, wait) : base::SleepFor(*ctx, wait);
    if (slept) return;
    // Doubled after the wait, up to the cap: a first retry of 1 s and a longest of 10 s would give
    // 1, 2, 4, 8, 10 and 10 s, plus jitter.
    delay = std::min(delay * 2, options_.longest_retry);
  }
}

}  // namespace kestry::chat
