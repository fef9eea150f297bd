// Engines over real store files for this unit's tests: a clock the test
// moves, the loopback native dial and the loopback short dial shared by
// every engine of a test, and a way to wait for the engine's own threads.
#ifndef KESTRY_INTERNAL_CHAT_ENGINE_TEST_UTIL_H_
#define KESTRY_INTERNAL_CHAT_ENGINE_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/chat/engine.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"
#include "internal/testsupport/chat_link.h"
#include "internal/testsupport/loopback_dial.h"

namespace kestry::chat {

// Reaches the engine's invitation table the way its own tasks do.
struct EngineTestAccess {
  // Registers `in` as the live invitation without starting its tasks.
  static InviteView Register(Engine& e, std::shared_ptr<invitation> in) {
    return *e.registerInvitation(std::move(in));
  }
  // The threads the engine holds, running or ended but not yet joined.
  static size_t Threads(Engine& e) { return e.tasks_.Size(); }
};

namespace testing {

using namespace std::chrono_literals;

// Waits for a state the engine reaches on its own threads; no engine call
// offers an event for it.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Short rounds so that sync tests take milliseconds.
inline EngineOptions Fast() {
  EngineOptions eo;
  eo.session_round = 20ms;
  eo.reconcile_interval = 20ms;
  eo.first_retry = 10ms;
  eo.longest_retry = 40ms;
  eo.offer_retry = 20ms;
  return eo;
}

class EngineFixture : public StoreTest {
 protected:
  struct Side {
    Store* store = nullptr;
    std::unique_ptr<Engine> engine;
    Identity identity;
    Member member() const { return identity.Member(); }
  };

  // An engine over a store of the repeatable identity `n`; both use the
  // test's clock.
  Side Make(uint8_t n, EngineOptions eo = {}, bool words = true) {
    const std::string dir = root_ + "/" + std::to_string(n);
    std::filesystem::create_directories(dir);
    StoreOptions o = Options();
    o.clock = [this] { return Now(); };
    auto s = openStoreIdentity(dir, TestIdentity(n), std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    eo.invitation_origin = "https://chat.example";
    eo.clock = [this] { return Now(); };
    Side side;
    side.store = stores_.back().get();
    side.identity = TestIdentity(n);
    side.engine = Engine::NewWithLANStatus(base::Background(), side.store, dialer_.Dial(), nullptr,
                                           base::Error(), std::move(eo));
    if (words) side.engine->ShortDial = short_dialer_.ShortDial();
    return side;
  }

  TimePoint Now() const { return FromUnixNanos(now_ns_.load()); }
  void Advance(std::chrono::seconds s) { now_ns_ += s.count() * int64_t{1000000000}; }

  std::string Phase(Engine& e, const std::string& id) {
    auto v = e.Invitation(id);
    return v.ok() ? v->Phase : "";
  }

  // A conversation owned by `owner` with `members`, stored on `side`.
  std::string Stored(Side& side, const Identity& owner, const std::vector<const Identity*>& members,
                     uint8_t n, std::string kind = "group", std::string expiry = "permanent") {
    Manifest m = MakeManifest(owner, members, ConvID(n), 1, "", kind);
    EXPECT_FALSE(side.store->CreateConversation(m, expiry, Now()));
    return m.ID;
  }

  testsupport::LoopbackDialer dialer_;
  testsupport::LoopbackShortDialer short_dialer_;
  std::atomic<int64_t> now_ns_{std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()};
};

}  // namespace testing
}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_ENGINE_TEST_UTIL_H_
