/*
 * Keeps a fixed number of loopback listeners whose ports can change while callers go on accepting
 * from the same Listener objects. Replace puts a new Binding under a Slot and starts a pump, which
 * accepts real connections and offers them one at a time to the Slot's Accept. Locks are taken in
 * the order Set, then Slot, so code holding a Slot's mutex must not take the Set's. Waiters read
 * closed_ and retired as atomics and rely on Poke to look again.
 */
#include "internal/networkbinding/networkbinding.h"

#include <set>

namespace kestry::networkbinding {

using base::Error;

struct Set::Binding {
  std::unique_ptr<TcpListener> listener;
  std::atomic<bool> retired{false};
  std::once_flag once;
  Error close_err;

  // The first call retires the binding and closes its listener.
  Error Close() {
    Error result;
    bool first = false;
    // A concurrent later call waits here for the first, then returns no error; the listener's
    // close error goes to the first caller only.
    std::call_once(once, [&] {
      first = true;
      retired = true;
      result = listener->Close();
    });
    return first ? result : Error();
  }
};

class Set::Slot final : public Listener {
 public:
  Slot(std::weak_ptr<Set> owner, int index) : owner_(std::move(owner)), index_(index) {}

  base::Result<std::shared_ptr<TcpConn>> Accept() override {
    for (;;) {
      auto owner = owner_.lock();
      if (!owner) return ErrNetClosed;
      Offer taken;
      {
        base::MutexLock lock(mu_);
        while (!offer_.has_value() && !owner->closed_) lock.Wait(cv_);
        if (owner->closed_) return ErrNetClosed;
        taken = std::move(*offer_);
        offer_.reset();
        taken_ = taken.ticket;
      }
      cv_.notify_all();
      // Replace may have swapped the binding since the offer was made; such a connection is closed
      // and the wait goes on. The Slot's mutex is already released, because isCurrent takes the
      // Set's.
      if (owner->isCurrent(index_, taken.binding.get())) return std::move(taken.conn);
      taken.conn->Close().IgnoreError();
    }
  }

  std::string Addr() const override {
    auto owner = owner_.lock();
    return owner ? owner->addrOf(index_) : "";
  }

  Error Close() override {
    if (auto owner = owner_.lock()) owner->Close();
    return {};
  }

  // Wakes the hand-over after the Set closed or a binding retired.
  void Poke() {
    { base::MutexLock lock(mu_); }
    // The empty locked block above lets a waiter that has just tested the flags reach its wait;
    // otherwise this notify could fall between test and wait and be lost.
    cv_.notify_all();
  }

  // Hands `conn` to an Accept; false (and `conn` closed) when the Set closes
  // or `binding` retires first.
  bool HandOver(const Set& owner, std::shared_ptr<TcpConn> conn,
                const std::shared_ptr<Binding>& binding) {
    base::MutexLock lock(mu_);
    auto stop = [&] { return owner.closed_.load() || binding->retired.load(); };
    while (offer_.has_value() && !stop()) lock.Wait(cv_);
    if (stop()) {
      lock.Unlock();
      conn->Close().IgnoreError();
      return false;
    }
    // The ticket tells this offer from a later one: once ticket 1 is taken, its pump returns even
    // if another pump has already put ticket 2 into offer_.
    uint64_t ticket = ++next_ticket_;
    offer_ = Offer{std::move(conn), binding, ticket};
    cv_.notify_all();
    while (taken_ < ticket && !stop()) lock.Wait(cv_);
    // A taken offer belongs to Accept even if the binding has retired since. If not taken, offer_
    // still holds this one, as other pumps wait while it is full.
    if (taken_ >= ticket) return true;
    std::shared_ptr<TcpConn> back = std::move(offer_->conn);
    offer_.reset();
    lock.Unlock();
    cv_.notify_all();
    back->Close().IgnoreError();
    return false;
  }

 private:
  struct Offer {
    std::shared_ptr<TcpConn> conn;
    std::shared_ptr<Binding> binding;
    uint64_t ticket = 0;
  };
  const std::weak_ptr<Set> owner_;
  const int index_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::optional<Offer> offer_ GUARDED_BY(mu_);
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
};

std::pair<std::shared_ptr<Set>, Error> Set::New(int count) {
  if (count < 1 || count > MaxServices) return {nullptr, ErrTargetCount};
  std::shared_ptr<Set> set(new Set());
  auto addrs = set->Replace(std::vector<uint16_t>(size_t(count), 0));
  return {set, addrs.ok() ? Error() : addrs.error()};
}

// The pumps hold a plain pointer to this Set, so they must be closed before its members go.
Set::~Set() { Close(); }

base::Result<std::vector<std::string>> Set::Replace(const std::vector<uint16_t>& ports) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrBindingClosed;
  if (ports.empty() || ports.size() > size_t(MaxServices) ||
      (!bindings_.empty() && ports.size() != bindings_.size())) {
    return ErrPortCount;
  }
  std::set<uint16_t> seen;
  for (uint16_t p : ports) {
    if (p == 0) continue;
    if (!seen.insert(p).second) {
      return base::WrapText("NETWORK_PORT_DUPLICATE:" + std::to_string(p), {ErrPortDuplicate});
    }
  }
  std::vector<std::shared_ptr<Binding>> next(ports.size());
  std::vector<bool> changed(ports.size(), false);
  for (size_t i = 0; i < ports.size(); ++i) {
    // Port 0 or an unchanged port keeps the binding and its pump: with services on 5000 and 5001,
    // {0, 6000} replaces only the second.
    if (i < bindings_.size() && (ports[i] == 0 || ports[i] == bindings_[i]->listener->Port())) {
      next[i] = bindings_[i];
      continue;
    }
    auto listener = TcpListener::ListenLoopback(ports[i]);
    if (!listener.ok()) {
      // Nothing is swapped until all listeners are open, so a failure undoes only the new ones: if
      // {0, 6000, 7000} fails at 7000, index 1 is closed and index 0 stays in service.
      for (size_t k = 0; k < i; ++k) {
        if (changed[k]) next[k]->Close().IgnoreError();
      }
      return base::WrapText(
          "NETWORK_PORT_UNAVAILABLE:" + std::to_string(i) + ":" + std::to_string(ports[i]),
          {ErrPortUnavailable, listener.error()});
    }
    next[i] = std::make_shared<Binding>();
    next[i]->listener = std::move(listener).value();
    changed[i] = true;
  }
  std::vector<std::shared_ptr<Binding>> old = std::move(bindings_);
  bindings_ = std::move(next);
  while (slots_.size() < bindings_.size()) {
    slots_.push_back(std::make_shared<Slot>(weak_from_this(), int(slots_.size())));
  }
  std::vector<std::string> addrs;
  for (size_t i = 0; i < bindings_.size(); ++i) {
    if (changed[i]) {
      if (i < old.size()) {
        old[i]->Close().IgnoreError();
        slots_[i]->Poke();
      }
      pumps_.Spawn("netbind-pump",
                   [this, slot = slots_[i], binding = bindings_[i]] { pump(slot, binding); });
    }
    addrs.push_back(bindings_[i]->listener->Address());
  }
  return addrs;
}

void Set::pump(std::shared_ptr<Slot> slot, std::shared_ptr<Binding> binding) {
  for (;;) {
    auto conn = binding->listener->Accept();
    if (!conn.ok()) return;
    if (!slot->HandOver(*this, std::move(conn).value(), binding)) return;
  }
}

bool Set::isCurrent(int index, const Binding* b) {
  base::MutexLock lock(mu_);
  return !closed_ && size_t(index) < bindings_.size() && bindings_[size_t(index)].get() == b;
}

std::string Set::addrOf(int index) const {
  base::MutexLock lock(mu_);
  if (size_t(index) >= bindings_.size()) return "";
  return bindings_[size_t(index)]->listener->Address();
}

std::vector<std::shared_ptr<Listener>> Set::Listeners() const {
  base::MutexLock lock(mu_);
  return std::vector<std::shared_ptr<Listener>>(slots_.begin(), slots_.end());
}

void Set::Close() {
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      // Set before the slots are poked, so that a woken waiter finds it true and gives up.
      closed_ = true;
      for (auto& b : bindings_) b->Close().IgnoreError();
      for (auto& s : slots_) s->Poke();
    }
  }
  pumps_.Close();
}

}  // namespace kestry::networkbinding
