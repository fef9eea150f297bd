#include "internal/shortpairing/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/shortpairing/frames.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::shortpairing {
namespace {

using std::chrono::milliseconds;
using testsupport::MemoryTransport;

constexpr std::string_view kWords = "abandon ability able";

// No tick within a test's life: nothing in the session or the driver runs
// on a timer, so every step a run takes was woken by an event.
SessionOptions NoTicks() {
  SessionOptions o;
  o.tick = std::chrono::hours(1);
  o.resend_window = milliseconds(0);
  return o;
}

DriverOptions Over(const std::shared_ptr<MemoryTransport>& end, bool creator,
                   PersistenceIntent intent = {}) {
  DriverOptions o;
  o.creator = creator;
  o.words = std::string(kWords);
  o.intent = intent;
  o.session = NoTicks();
  o.dial = [end](const base::ContextPtr&, ByteView) -> base::Result<std::shared_ptr<Transport>> {
    return std::shared_ptr<Transport>(end);
  };
  return o;
}

// A bound for a whole test, far above its real run: reaching it fails the
// test with the deadline's error instead of hanging it.
base::ContextPtr Bounded() {
  return base::WithTimeout(base::Background(), std::chrono::seconds(30)).first;
}

TEST(Driver, PairsOnEventsAndTakesTheSecretOnce) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  auto creator = Driver::Start(Bounded(), Over(a, true, {true, 111}));
  auto joiner = Driver::Start(Bounded(), Over(b, false, {true, 222}));
  ASSERT_TRUE(creator.ok() && joiner.ok());

  std::promise<std::string> code;
  bool told = false;
  std::vector<std::string> creator_phases, joiner_phases;
  auto note = [](std::vector<std::string>& seen, const Snapshot& s) {
    if (seen.empty() || seen.back() != s.Phase) seen.push_back(s.Phase);
  };
  std::thread creator_run;
  base::Result<Outcome> created = base::Error::New("not run");
  creator_run = std::thread([&] {
    created = (*creator)->Run(Bounded(), [&](Session& s, const Snapshot& v) -> Error {
      note(creator_phases, v);
      if (v.Phase == "approval") KESTRY_RETURN_IF_ERROR(s.Approve(Bytes(32, 0x42), "screen"));
      if (v.Phase == "verification" && !told) {
        told = true;
        code.set_value(v.VerificationCode);
      }
      return Error();
    });
  });
  std::future<std::string> typed = code.get_future();
  bool confirmed = false;
  base::Result<Outcome> joined = (*joiner)->Run(Bounded(), [&](Session& s, const Snapshot& v) {
    note(joiner_phases, v);
    if (v.Phase == "verification" && !confirmed) {
      confirmed = true;
      if (typed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        return Error::New("NO_CODE");
      }
      return s.Confirm(typed.get());
    }
    return Error();
  });
  creator_run.join();

  ASSERT_TRUE(created.ok()) << created.error().text();
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_TRUE(created->Completed);
  EXPECT_EQ(created->RemoteIntent, (PersistenceIntent{true, 222}));
  EXPECT_TRUE(created->Delivered.Secret.empty());
  EXPECT_TRUE(joined->Completed);
  EXPECT_EQ(base::HexEncode(joined->Delivered.Secret.view()), base::HexEncode(Bytes(32, 0x42)));
  EXPECT_EQ(joined->Delivered.Mode, "screen");
  EXPECT_EQ(joined->Delivered.Intent, (PersistenceIntent{true, 111}));
  // Each phase was seen as it came, with no tick to catch it late.
  auto saw = [](const std::vector<std::string>& seen, const char* phase) {
    return std::find(seen.begin(), seen.end(), phase) != seen.end();
  };
  EXPECT_TRUE(saw(creator_phases, "approval") && saw(creator_phases, "verification"));
  EXPECT_TRUE(saw(joiner_phases, "verification"));
  EXPECT_EQ(creator_phases.back(), "completed");
  EXPECT_EQ(joiner_phases.back(), "completed");

  // Taken once: the exchange no longer holds it.
  auto again = (*joiner)->session()->TakeSecretWithIntent();
  EXPECT_TRUE(base::Is(again.error(), ErrInvitationNotReady)) << again.error().text();

  (*creator)->Close();
  (*joiner)->Close();
  EXPECT_TRUE(a->IsClosed());
  EXPECT_EQ((*joiner)->session()->State().Phase, "closed");
}

// A creator whose joiner never speaks: only the end of a context ends the
// run. The run's context is not the session's, so each end has one cause.
TEST(Driver, ContextsEndTheRun) {
  struct Case {
    const char* name;
    bool cancel;                      // the caller cancels its context
    std::optional<milliseconds> ctx;  // the caller's context times out
    std::optional<milliseconds> own;  // the session's own deadline
    Error want;
  };
  const Case cases[] = {
      {"cancel", true, std::nullopt, std::nullopt, base::ErrCanceled},
      {"caller deadline", false, milliseconds(50), std::nullopt, base::ErrDeadlineExceeded},
      {"session deadline", false, std::nullopt, milliseconds(50), ErrInvitationExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testsupport::NewMemoryTransportPair();
    auto [ctx, cancel] = c.ctx ? base::WithTimeout(Bounded(), *c.ctx) : base::WithCancel(Bounded());
    DriverOptions o = Over(a, true);
    if (c.own) o.deadline = base::Clock::now() + *c.own;
    auto d = Driver::Start(Bounded(), std::move(o));
    ASSERT_TRUE(d.ok()) << d.error().text();
    std::thread canceller;
    if (c.cancel) canceller = std::thread([cancel = cancel] { cancel(); });
    base::Result<Outcome> r = (*d)->Run(ctx, nullptr);
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().text();
    (*d)->Close();
    EXPECT_TRUE(b->IsClosed());
    cancel();
  }
}

TEST(Driver, QuietEndAndStepErrors) {
  {
    // The link goes without a Done of its own: the session ends quietly.
    testsupport::MemoryTransportOptions t;
    t.offer_done = false;
    auto [a, b] = testsupport::NewMemoryTransportPair(t);
    auto d = Driver::Start(Bounded(), Over(a, true));
    ASSERT_TRUE(d.ok());
    std::thread closer([b = b] { (void)b->Close(); });
    base::Result<Outcome> r = (*d)->Run(Bounded(), nullptr);
    closer.join();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->Completed);
    EXPECT_EQ(r->State.Phase, "closed");
  }
  {
    auto [a, b] = testsupport::NewMemoryTransportPair();
    auto d = Driver::Start(Bounded(), Over(a, false));
    ASSERT_TRUE(d.ok());
    const Error stop = Error::New("STOP");
    base::Result<Outcome> r = (*d)->Run(Bounded(), [&](Session&, const Snapshot& s) -> Error {
      return s.Phase == "waiting" ? stop : Error();
    });
    EXPECT_TRUE(base::Is(r.error(), stop)) << r.error().text();
  }
}

// The thread that sent each frame of one end, by type, in order.
class SendLog {
 public:
  testsupport::FrameHook Hook() {
    return [this](const Bytes& f) {
      auto m = parse(f);
      std::lock_guard<std::mutex> lock(mu_);
      sent_.emplace_back(std::this_thread::get_id(), m.ok() ? m->Type : "unreadable");
      return std::vector<Bytes>{f};
    };
  }
  // Whether the first frame of `type` was sent by `thread`.
  bool FirstSentBy(std::string_view type, std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [who, t] : sent_) {
      if (t == type) return who == thread;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::string>> sent_;
};

// A step taken from outside the run (the user's approval or typed code on
// a thread of the caller's) is on the wire before the session sends the
// same frame itself, so the step returns its own send's result even when
// the peer answers at once and the pairing runs on to an end that closes
// the session under it: the joiner completing and closing at the joiner's
// code, a joiner that refuses the approved mode and leaves at the
// creator's approval. The sessions re-send every 2 ms and a creator
// answers every repeated hello with the challenge, so their own copies
// are always ready to go first.
TEST(Driver, AStepGoesOutBeforeItsCopiesAndSurvivesTheEndItLeadsTo) {
  SessionOptions eager;
  eager.tick = milliseconds(2);
  eager.resend_window = milliseconds(100);
  for (const bool joiner_leaves : {false, true}) {
    SCOPED_TRACE(joiner_leaves ? "the joiner leaves at the approval" : "the code completes");
    auto [a, b] = testsupport::NewMemoryTransportPair();
    SendLog creator_log, joiner_log;
    a->SetSendHook(creator_log.Hook());
    b->SetSendHook(joiner_log.Hook());
    DriverOptions co = Over(a, true), jo = Over(b, false);
    co.session = jo.session = eager;
    auto creator = Driver::Start(Bounded(), std::move(co));
    auto joiner = Driver::Start(Bounded(), std::move(jo));
    ASSERT_TRUE(creator.ok() && joiner.ok());

    // Each run closes its driver the moment it ends, as a caller that is
    // done with the words does.
    base::Event approval, verification;
    std::thread creator_run([&, d = creator->get()] {
      (void)d->Run(Bounded(), [&](Session&, const Snapshot& v) -> Error {
        if (v.Phase == "approval") approval.Set();
        return Error();
      });
      d->Close();
    });
    const Error leave = Error::New("LEAVES");
    base::Result<Outcome> joined = base::Error::New("not run");
    std::thread joiner_run([&, d = joiner->get()] {
      joined = d->Run(Bounded(), [&](Session&, const Snapshot& v) -> Error {
        if (v.Phase != "verification") return Error();
        verification.Set();
        return joiner_leaves ? leave : Error();
      });
      d->Close();
    });

    // No ASSERT while the runs go on: a miss ends them at their bound.
    const auto bound = [] { return base::Clock::now() + std::chrono::seconds(20); };
    EXPECT_TRUE(approval.WaitUntil(bound()));
    Error approved = (*creator)->session()->Approve(Bytes(32, 0x42), "screen");
    EXPECT_FALSE(approved) << approved.text();
    EXPECT_TRUE(creator_log.FirstSentBy("challenge", std::this_thread::get_id()));
    if (!joiner_leaves) {
      const std::string code = (*creator)->session()->State().VerificationCode;
      EXPECT_TRUE(verification.WaitUntil(bound()));
      Error confirmed = (*joiner)->session()->Confirm(code);
      EXPECT_FALSE(confirmed) << confirmed.text();
      EXPECT_TRUE(joiner_log.FirstSentBy("pake-init", std::this_thread::get_id()));
    }
    // The joiner's end closes the link, which ends the creator's run.
    joiner_run.join();
    creator_run.join();
    if (joiner_leaves) {
      EXPECT_TRUE(base::Is(joined.error(), leave)) << joined.error().text();
    } else {
      ASSERT_TRUE(joined.ok()) << joined.error().text();
      EXPECT_TRUE(joined->Completed);
      EXPECT_EQ(base::HexEncode(joined->Delivered.Secret.view()), base::HexEncode(Bytes(32, 0x42)));
    }
  }
}

// The joiner's end of a link whose reader is slower than its end: a reject
// reaches the queue `pause` after it came, while the end is seen at once.
// Close hands over what the reader still holds first, as a closing peer
// does with the frames its stack took in before the end.
class SlowRejectReader final : public Transport {
 public:
  SlowRejectReader(std::shared_ptr<MemoryTransport> inner, milliseconds pause)
      : inner_(std::move(inner)), pause_(pause), reader_([this] { read(); }) {}
  ~SlowRejectReader() override { (void)Close(); }
  Error Close() override {
    std::call_once(once_, [this] {
      (void)inner_->Close();
      reader_.join();
      incoming_.Close();
    });
    return Error();
  }
  base::Queue<Bytes>& Incoming() override { return incoming_; }
  Error Send(const base::Context& ctx, base::ByteView frame) override {
    return inner_->Send(ctx, frame);
  }
  Error TrySend(base::ByteView frame) override { return inner_->TrySend(frame); }
  void SetWritableHook(std::function<void()> hook) override {
    inner_->SetWritableHook(std::move(hook));
  }
  const base::Event& Done() const override { return inner_->Done(); }

 private:
  void read() {
    for (;;) {
      auto f = inner_->IncomingFrames().Pop(*base::Background());
      if (!f.ok()) return;  // closed and drained
      auto m = parse(*f);
      if (m.ok() && m->Type == "reject") std::this_thread::sleep_for(pause_);
      (void)incoming_.TryPush(std::move(*f));
    }
  }

  const std::shared_ptr<MemoryTransport> inner_;
  const milliseconds pause_;
  base::Queue<Bytes> incoming_{128};
  std::once_flag once_;
  std::thread reader_;
};

// Four wrong codes, and a creator that closes the link the moment its
// attempts are exhausted, as a caller that gives up does: the last reject
// still reaches the joiner, which ends exhausted, not on a closed link. Two
// pauses widen the windows where it could be lost: the creator's send of
// each reject is slow (a close that does not wait for it cuts it off), and
// the joiner's reader takes each reject only after the link's end is seen.
TEST(Driver, TheLastRejectReachesTheJoinerBeforeTheLinksEnd) {
  auto [a, b] = testsupport::NewMemoryTransportPair();
  a->SetSendHook([](const Bytes& f) {
    auto m = parse(f);
    if (m.ok() && m->Type == "reject") std::this_thread::sleep_for(milliseconds(50));
    return std::vector<Bytes>{f};
  });
  auto slow = std::make_shared<SlowRejectReader>(b, milliseconds(50));
  DriverOptions jo = Over(b, false);
  jo.dial = [slow](const base::ContextPtr&, ByteView) -> base::Result<std::shared_ptr<Transport>> {
    return std::shared_ptr<Transport>(slow);
  };
  auto creator = Driver::Start(Bounded(), Over(a, true));
  auto joiner = Driver::Start(Bounded(), std::move(jo));
  ASSERT_TRUE(creator.ok() && joiner.ok());

  const Error exhausted = Error::New("EXHAUSTED");
  std::promise<std::string> code;
  bool told = false;
  base::Result<Outcome> created = base::Error::New("not run");
  std::thread creator_run([&, d = creator->get()] {
    created = d->Run(Bounded(), [&](Session& s, const Snapshot& v) -> Error {
      if (v.Phase == "approval") KESTRY_RETURN_IF_ERROR(s.Approve(Bytes(32, 0x42), "ssh"));
      if (v.Phase == "verification" && !told) {
        told = true;
        code.set_value(v.VerificationCode);
      }
      return v.Phase == "exhausted" ? exhausted : Error();
    });
    d->Close();
  });
  std::future<std::string> shown = code.get_future();
  std::string wrong;
  int64_t tried = -1;
  int attempts = 0;
  base::Result<Outcome> joined =
      (*joiner)->Run(Bounded(), [&](Session& s, const Snapshot& v) -> Error {
        if (v.Phase == "exhausted") return exhausted;
        if (v.Phase != "verification" || v.AttemptsRemaining == tried) return Error();
        if (wrong.empty()) {
          if (shown.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            return Error::New("NO_CODE");
          }
          wrong = shown.get() == "0000" ? "1111" : "0000";
        }
        tried = v.AttemptsRemaining;
        ++attempts;
        return s.Confirm(wrong);
      });
  (*joiner)->Close();
  creator_run.join();
  EXPECT_TRUE(base::Is(joined.error(), exhausted)) << joined.error().text();
  EXPECT_TRUE(base::Is(created.error(), exhausted)) << created.error().text();
  EXPECT_EQ(attempts, 4);
}

TEST(Driver, StartErrorsCloseTheTransport) {
  const Error refused = Error::New("REFUSED");
  auto [ended, end_cancel] = base::WithCancel(base::Background());
  end_cancel();
  struct Case {
    const char* name;
    std::string words;
    bool dial;
    bool dial_fails;
    bool dial_null;
    base::ContextPtr ctx;
    Error want;
    bool dialled;  // the transport was handed over, and is closed
  };
  const Case cases[] = {
      {"words", "two words", true, false, false, Bounded(), ErrWordsInvalid, false},
      {"no dial", std::string(kWords), false, false, false, Bounded(), ErrTransportInvalid, false},
      {"dial fails", std::string(kWords), true, true, false, Bounded(), refused, false},
      {"no transport", std::string(kWords), true, false, true, Bounded(), ErrTransportInvalid,
       false},
      {"attach", std::string(kWords), true, false, false, ended, base::ErrCanceled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = testsupport::NewMemoryTransportPair();
    DriverOptions o = Over(a, true);
    o.words = c.words;
    if (!c.dial) o.dial = nullptr;
    if (c.dial_fails) {
      o.dial = [&](const base::ContextPtr&, ByteView) -> base::Result<std::shared_ptr<Transport>> {
        return refused;
      };
    }
    if (c.dial_null) {
      o.dial = [](const base::ContextPtr&, ByteView) -> base::Result<std::shared_ptr<Transport>> {
        return std::shared_ptr<Transport>();
      };
    }
    auto d = Driver::Start(c.ctx, std::move(o));
    EXPECT_TRUE(base::Is(d.error(), c.want)) << d.error().text();
    EXPECT_EQ(a->IsClosed(), c.dialled);
  }
}

}  // namespace
}  // namespace kestry::shortpairing
