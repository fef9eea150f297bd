#include "internal/networksession/networksession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/networkbinding/tcp.h"
#include "internal/streammux/streammux.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::networksession {
namespace {

using networkbinding::TcpConn;
using networkbinding::TcpListener;
using std::chrono::seconds;

// ---- TCP targets on 127.0.0.1 ----

// Serves every connection with `handler` on a thread of its own; with no
// handler it only holds the connections, on its accepting thread alone.
class Target {
 public:
  using Handler = std::function<void(std::shared_ptr<TcpConn>)>;
  // The accepting thread starts in the body, after listener_ is set and the members declared below
  // thread_ exist, because it uses them at once. Port 0 lets the system choose a free port, which
  // Port() and Address() then report.
  explicit Target(Handler handler, uint16_t port = 0) : handler_(std::move(handler)) {
    auto l = TcpListener::ListenLoopback(port);
    EXPECT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(l).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // A failed Accept ends the thread; the destructor closes the listener to bring this about.
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(*c);
        if (handler_) workers_.emplace_back([this, c = *c] { handler_(c); });
      }
    });
  }
  // The order matters. Closing the listener ends Accept, and once the accepting thread is joined
  // no connection or worker can be added. Closing the connections then ends the handlers' reads,
  // so the workers can be joined. A handler that waits for something else has to be let go first,
  // as the drain test does with its release event.
  ~Target() {
    listener_->Close().IgnoreError();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Close().IgnoreError();
    for (auto& t : workers_) t.join();
  }
  std::string Address() const { return listener_->Address(); }
  uint16_t Port() const { return listener_->Port(); }

 private:
  Handler handler_;
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  // Shares ownership with the handlers, so a connection stays open after its handler returns
  // unless the handler closed it.
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

void Echo(std::shared_ptr<TcpConn> c) {
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    // Bytes can come together with an error, so they are sent back before r.err is looked at.
    if (r.n > 0 && c->Write(base::ByteView(buf, r.n)).err) return;
    if (r.err) break;
  }
  // Target still holds the connection, so returning alone would not close it. Without this
  // half-close a client reading to the end would go on waiting.
  c->CloseWrite().IgnoreError();
}

// Collects bytes until Read reports an error, and does not tell an orderly end from a failure. An
// empty result therefore means that the connection ended without a byte, which is how the tests
// recognise a refused connection.
std::string ReadToEnd(TcpConn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

// The three seconds are real time, also in tests that run the session on a manual clock. A failed
// dial marks the test as failed and gives null.
std::shared_ptr<TcpConn> Dial(const std::string& addr) {
  auto c = networkbinding::DialTCP(*base::Background(), addr, seconds(3));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? *c : nullptr;
}

// Writes and reads back through an echoing path.
void ExpectEcho(TcpConn& c, const std::string& text) {
  // The whole text is written before the first byte is read back, so a long text also needs the
  // path to buffer what has already been echoed. ASSERT leaves this helper, not the test that
  // called it.
  ASSERT_FALSE(c.Write(base::AsBytes(text)).err);
  std::string got(text.size(), '\0');
  ASSERT_FALSE(streammux::ReadFull(
      c, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, text);
}

// Spins (bounded) until `pred` holds: for state that offers no
// notification of its own (monitor events, config views).
bool SpinUntil(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return false;
}

// Takes a new snapshot on each try and accepts a match anywhere in its event list, so an event
// recorded before the call counts too.
bool WaitForEvent(Monitor& m, const std::string& target, const std::string& kind) {
  return SpinUntil([&] {
    for (const Activity& a : m.Snapshot().Events) {
      if (a.Target == target && a.Kind == kind) return true;
    }
    return false;
  });
}

// ---- status recording ----

class Statuses {
 public:
  // The callback points at this object, which has to outlive the session reporting to it. Sharing
  // sees to that by stopping both ends in its destructor.
  UpdateFunc Func() {
    return [this](int index, const std::string& status) {
      std::lock_guard<std::mutex> lock(mu_);
      history_.emplace_back(index, status);
      cv_.notify_all();
    };
  }
  // Waits until `status` has been reported for `index` `times` times.
  bool WaitFor(int index, const std::string& status, int times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // The history is not cleared, so reports from before the call count. To wait for something
    // new, a caller has to raise `times`: after one "connected", waiting for 32 needs 31 more.
    return cv_.wait_for(lock, seconds(20), [&] { return count(index, status) >= times; });
  }
  int Count(int index, const std::string& status) {
    std::lock_guard<std::mutex> lock(mu_);
    return count(index, status);
  }

 private:
  // The caller holds mu_. In WaitFor the condition variable has locked it again whenever the
  // predicate runs.
  int count(int index, const std::string& status) {
    int n = 0;
    for (const auto& [i, s] : history_) n += (i == index && s == status);
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, std::string>> history_;
};

// ---- both ends over an in-memory message channel ----

struct SessionOptions {
  // Both controls are borrowed and have to outlive the Sharing that uses them.
  Control* provider_control = nullptr;
  Control* joiner_control = nullptr;
  // Goes to the joiner alone; the provider is given none.
  SetupFunc setup;
  // Both ends get the same options, so a clock set here drives them together.
  RunOptions run;
  std::string provider_feature = "tunnel";
  std::string joiner_feature = "tunnel";
  // Makes the second end claim the provider's role too, so that the two hellos clash.
  bool joiner_provides = false;
};

class Sharing {
 public:
  // Pipes and contexts are stored before the threads start, because both lambdas reach them
  // through `this`. The provider gets its own copy of the target list; the joiner is given an
  // empty one and learns the targets over the pipe.
  Sharing(std::vector<std::string> targets, SessionOptions o = {}) : o_(std::move(o)) {
    auto [p, j] = testsupport::NewMessagePipePair();
    pipe_p_ = p;
    pipe_j_ = j;
    std::tie(pctx_, pcancel_) = base::WithCancel(base::Background());
    std::tie(jctx_, jcancel_) = base::WithCancel(base::Background());
    // Each end's owner closes its channel once the session is over, as the
    // owner of a payload channel does.
    provider_ = std::async(std::launch::async, [this, targets] {
      base::Error err = RunManaged(
          pctx_, *pipe_p_, o_.provider_feature, true, targets,
          [](const std::vector<Mapping>&) { return base::Error(); },
          [this](const std::vector<Mapping>&) { provider_active_.Set(); }, provider_status.Func(),
          nullptr, o_.provider_control, {&provider_monitor}, o_.run);
      pipe_p_->Close().IgnoreError();
      return err;
    });
    joiner_ = std::async(std::launch::async, [this] {
      base::Error err = RunManaged(
          jctx_, *pipe_j_, o_.joiner_feature, o_.joiner_provides, {},
          [](const std::vector<Mapping>&) { return base::Error(); },
          [this](const std::vector<Mapping>& m) {
            {
              // Stored before joiner_active_ is set, so that a successful wait in Active() finds
              // the mappings in place. The lock is released before the event wakes the waiter.
              std::lock_guard<std::mutex> lock(mu_);
              mappings_ = m;
            }
            joiner_active_.Set();
          },
          joiner_status.Func(), o_.setup, o_.joiner_control, {&joiner_monitor}, o_.run);
      pipe_j_->Close().IgnoreError();
      return err;
    });
  }
  // Both threads must be finished before the members go. The events, mu_ and mappings_ are
  // declared after the futures and so are destroyed before them; relying on the futures' own wait
  // would leave the callbacks using dead members.
  ~Sharing() { Stop(); }

  // The joiner's mappings once its session runs.
  std::vector<Mapping> Active() {
    // Waits for both ends, so that a test does not start while the provider is still being set up.
    EXPECT_TRUE(joiner_active_.WaitFor(seconds(20)));
    EXPECT_TRUE(provider_active_.WaitFor(seconds(20)));
    std::lock_guard<std::mutex> lock(mu_);
    return mappings_;
  }
  std::string Local(int i) { return Active()[size_t(i)].Local; }

  void CancelProvider() { pcancel_(); }
  void CancelJoiner() { jcancel_(); }
  // Blocks until the session has ended and takes the result out of the future, so it can be called
  // once per Sharing. The same holds for JoinerResult().
  base::Error ProviderResult() { return provider_.get(); }
  base::Error JoinerResult() { return joiner_.get(); }
  void Stop() {
    pcancel_();
    jcancel_();
    // A future whose result was already fetched is no longer valid and must not be waited on. The
    // check lets Stop() run after the result methods, as the destructor does in several tests.
    if (provider_.valid()) provider_.wait();
    if (joiner_.valid()) joiner_.wait();
  }

  Monitor provider_monitor;
  Monitor joiner_monitor;
  Statuses provider_status;
  Statuses joiner_status;

 private:
  SessionOptions o_;
  std::shared_ptr<testsupport::MessagePipe> pipe_p_, pipe_j_;
  base::ContextPtr pctx_, jctx_;
  base::CancelFunc pcancel_, jcancel_;
  std::future<base::Error> provider_, joiner_;
  base::Event provider_active_, joiner_active_;
  std::mutex mu_;
  std::vector<Mapping> mappings_;
};

TEST(NetworkSession, BridgesConnectionsBothWaysAndReportsStatus) {
  Target echo(Echo);
  Target other(Echo);
  Sharing s({echo.Address(), other.Address()});
  std::vector<Mapping> m = s.Active();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Target, echo.Address());
  EXPECT_EQ(m[0].Local.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(m[0].Status, "ready");

  {
    auto c = Dial(m[0].Local);
    ExpectEcho(*c, "hello over the mux");
    std::string big(300000, 'z');
    // The repeating alphabet makes misplaced data visible, which equal bytes would not. A lost
    // block of 8192 bytes, for example, shifts the rest by 8192 mod 26 = 2 letters. At 8192 bytes
    // a message, the text needs at least 37 messages each way.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    ExpectEcho(*c, big);
    EXPECT_TRUE(s.joiner_status.WaitFor(0, "connected"));
    EXPECT_TRUE(s.provider_status.WaitFor(0, "connected"));
    ASSERT_FALSE(c->CloseWrite());
    // The half-close travels to the echo service, which then half-closes its own side. The empty
    // result shows that both directions end and that no byte is left over.
    EXPECT_EQ(ReadToEnd(*c), "");
  }
  EXPECT_TRUE(s.joiner_status.WaitFor(0, "ready"));
  EXPECT_TRUE(s.provider_status.WaitFor(0, "ready"));
  Telemetry pt = s.provider_monitor.Snapshot();
  // 18 bytes of "hello over the mux" plus 300000 make 300018. The totals are read after both ends
  // have reported "ready", when the bridge is done.
  EXPECT_EQ(pt.Ports[echo.Address()].Sent, 300018u);  // the target's replies
  EXPECT_EQ(pt.Ports[echo.Address()].Received, 300018u);
  Telemetry jt = s.joiner_monitor.Snapshot();
  EXPECT_EQ(jt.Ports[echo.Address()].Received, 300018u);
  bool ready = false;
  for (const Activity& a : jt.Events) ready |= a.Kind == "ready" && a.Target == other.Address();
  EXPECT_TRUE(ready);
  EXPECT_EQ(s.provider_status.Count(1, "connected"), 0);

  s.CancelJoiner();
  base::Error j = s.JoinerResult();
  EXPECT_TRUE(base::Is(j, base::ErrCanceled)) << j.text();
  base::Error p = s.ProviderResult();
  // The joiner reports its own cancellation; for the provider it is enough that it ends with some
  // error.
  EXPECT_TRUE(p) << "the provider ends with its peer";
  Telemetry end = s.provider_monitor.Snapshot();
  // Read after ProviderResult(), because "closed" is expected as the last event and the session
  // must have ended to record it.
  EXPECT_EQ(end.Events.back().Kind, "closed");
  EXPECT_TRUE(end.EndedAt.has_value());
}

TEST(NetworkSession, UnreachableTargetThenReachable) {
  Target echo(Echo);
  // Binding and releasing a port yields a number on which nothing listens, so the provider's dial
  // is refused instead of timing out.
  uint16_t closedPort;
  {
    auto l = TcpListener::ListenLoopback(0);
    ASSERT_TRUE(l.ok());
    closedPort = (*l)->Port();
  }
  std::string dead = "127.0.0.1:" + std::to_string(closedPort);
  Sharing s({echo.Address(), dead});
  auto c = Dial(s.Local(1));
  EXPECT_EQ(ReadToEnd(*c), "");  // verdict 0: the joiner closes it
  EXPECT_TRUE(s.joiner_status.WaitFor(1, "unreachable"));
  EXPECT_TRUE(s.provider_status.WaitFor(1, "unreachable"));

  // The service appears while the session is running. The next connection reaches it because the
  // provider dials anew for each one and does not remember the earlier failure.
  Target revived(Echo, closedPort);
  auto again = Dial(s.Local(1));
  ExpectEcho(*again, "back");
  EXPECT_TRUE(s.joiner_status.WaitFor(1, "connected"));
  again->Close().IgnoreError();
  EXPECT_TRUE(s.joiner_status.WaitFor(1, "ready"));
  EXPECT_TRUE(s.provider_status.WaitFor(1, "ready"));
}

TEST(NetworkSession, ConfigLimitGivesVerdictTwo) {
  Target echo(Echo);
  Control provider(true, {echo.Address()}, nullptr);
  // Given before the session starts, so the limit of one connection already holds for the first
  // client.
  ASSERT_FALSE(provider.Command(
      "{\"id\":\"limit\",\"kind\":\"edit\",\"version\":1,\"grantVersion\":1,\"index\":0,"
      "\"service\":{\"target\":\"" +
      echo.Address() + "\",\"maxConnections\":1}}"));
  SessionOptions o;
  o.provider_control = &provider;
  Sharing s({echo.Address()}, o);
  auto first = Dial(s.Local(0));
  // The echo proves that the first connection has taken the single place before the second is
  // dialled.
  ExpectEcho(*first, "one");
  // This dial succeeds, since the joiner's listener accepts it; the refusal shows later as a close
  // without data.
  auto second = Dial(s.Local(0));
  EXPECT_EQ(ReadToEnd(*second), "");
  EXPECT_TRUE(s.joiner_status.WaitFor(0, "unreachable"));
  EXPECT_TRUE(WaitForEvent(s.provider_monitor, echo.Address(), "config-blocked"));
  // The two ends differ on purpose in what they report: the joiner shows a blocked connection as
  // "unreachable", while the provider records a "config-blocked" event and leaves the target's
  // status alone.
  EXPECT_EQ(s.provider_status.Count(0, "unreachable"), 0);
  ExpectEcho(*first, "still open");
  first->Close().IgnoreError();
  // Waiting for the provider matters here, because a third connection that came before the place
  // was given back would be blocked as well.
  EXPECT_TRUE(s.provider_status.WaitFor(0, "ready"));
  // The place is free again.
  auto third = Dial(s.Local(0));
  ExpectEcho(*third, "three");
}

TEST(NetworkSession, ThirtyThirdLocalConnectionIsClosedAtOnce) {
  Target echo(Echo);
  Sharing s({echo.Address()});
  std::string local = s.Local(0);
  std::vector<std::shared_ptr<TcpConn>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(Dial(local));
    // A finished echo means that this connection is bridged on both ends, so after the loop all 32
    // places are in use.
    ExpectEcho(*held.back(), "x" + std::to_string(i));
  }
  EXPECT_EQ(s.provider_monitor.Snapshot().Ports[echo.Address()].Connections, 32);
  auto extra = Dial(local);
  EXPECT_EQ(ReadToEnd(*extra), "");
  EXPECT_EQ(s.joiner_status.Count(0, "unreachable"), 0);  // no stream was opened for it
  held.pop_back();                                        // one place frees up
  EXPECT_TRUE(s.joiner_status.WaitFor(0, "connected", 1));
}

TEST(NetworkSession, SetupRebindsLoopbackPorts) {
  Target echo(Echo);
  uint16_t wanted = 0;
  std::vector<Mapping> seen;
  SessionOptions o;
  // Runs on the joiner's thread before the session becomes active. The test reads `seen` and
  // `wanted` after Active() has returned, and both outlive the Sharing that may still call this.
  o.setup = [&](const std::vector<Mapping>& m, ConfigureFunc configure) {
    seen = m;
    {
      // Free now, and not the port the joiner already holds.
      auto l = TcpListener::ListenLoopback(0);
      if (!l.ok()) return l.error();
      wanted = (*l)->Port();
    }
    // Two ports for one target do not match in number and are refused. The refusal leaves
    // `configure` usable, as the next call shows.
    auto dup = configure({wanted, wanted});
    EXPECT_EQ(dup.error().text(), "NETWORK_PORT_COUNT");
    auto next = configure({wanted});
    if (!next.ok()) return next.error();
    EXPECT_EQ((*next)[0].Local, "127.0.0.1:" + std::to_string(wanted));
    return base::Error();
  };
  Sharing s({echo.Address()}, o);
  std::vector<Mapping> m = s.Active();
  EXPECT_EQ(m[0].Local, "127.0.0.1:" + std::to_string(wanted));
  // The setup was first shown another port, so the final mapping really comes from the rebinding.
  EXPECT_NE(seen[0].Local, m[0].Local);
  auto c = Dial(m[0].Local);
  ExpectEcho(*c, "rebound");
}

TEST(NetworkSession, ControlStreamCarriesConfig) {
  Target echo(Echo);
  Control provider(true, {echo.Address()}, nullptr);
  Control joiner(false, {}, nullptr);
  // Lets the joiner pause the service, among other things; its own edit further down depends on
  // this grant.
  ASSERT_FALSE(provider.Command(
      "{\"id\":\"initial-grant\",\"kind\":\"grant\",\"version\":1,\"grantVersion\":1,"
      "\"grant\":{\"enabled\":true,\"direct\":true,\"pause\":true,\"name\":true,\"limits\":true,"
      "\"maxConnections\":32,\"maxIdleSeconds\":3600}}"));
  SessionOptions o;
  o.provider_control = &provider;
  o.joiner_control = &joiner;
  Sharing s({echo.Address()}, o);
  s.Active();
  // The joiner's request comes back applied in a snapshot.
  const std::string edit =
      "{\"id\":\"pause-it\",\"kind\":\"edit\",\"version\":2,"
      "\"grantVersion\":2,\"index\":0,\"service\":{\"target\":\"" +
      echo.Address() + "\",\"paused\":true,\"maxConnections\":32}}";
  // The control stream is opened right after the session starts; once the
  // provider's first snapshot has arrived the joiner can send requests.
  ASSERT_TRUE(SpinUntil([&] { return joiner.Snapshot().Supported; }));
  // The grant was given before the session existed, yet its id arrives with the provider's
  // snapshot.
  EXPECT_EQ(joiner.Snapshot().ResultID, "initial-grant");
  ASSERT_FALSE(joiner.Command(edit));
  // Command() returning without an error does not mean that the change is applied. The joiner
  // learns the outcome from a later snapshot that carries the request's id.
  ASSERT_TRUE(SpinUntil([&] { return joiner.Snapshot().ResultID == "pause-it"; }));
  networkconfig::Snapshot v = joiner.Snapshot();
  EXPECT_EQ(v.Result, "applied");
  EXPECT_TRUE((*v.Services)[0].Paused);
  auto c = Dial(s.Local(0));
  EXPECT_EQ(ReadToEnd(*c), "");  // paused: verdict 2
}

TEST(NetworkSession, HelloMismatchesEndBothEnds) {
  // The first case has two providers of the same feature, the second has matching roles but
  // different features.
  for (auto [pf, jf, jp] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"tunnel", "tunnel", true}, {"tunnel", "ssh", false}}) {
    Target echo(Echo);
    SessionOptions o;
    o.provider_feature = pf;
    o.joiner_feature = jf;
    o.joiner_provides = jp;
    Sharing s({echo.Address()}, o);
    EXPECT_EQ(s.ProviderResult().text(), "NETWORK_PROTOCOL_INVALID");
    EXPECT_EQ(s.JoinerResult().text(), "NETWORK_PROTOCOL_INVALID");
  }
  auto [a, b] = testsupport::NewMessagePipePair();
  // An unknown feature is refused without a peer: nothing serves the other end of the pipe, so
  // waiting for a hello would hang here.
  EXPECT_EQ(RunManaged(base::Background(), *a, "x", true, {"127.0.0.1:22"}, nullptr, nullptr,
                       nullptr, nullptr, nullptr, {})
                .text(),
            "NETWORK_PROTOCOL_INVALID");
}

// The joiner against a hand-written provider.
base::Error JoinWithTargetList(const std::string& list) {
  auto [mine, peer] = testsupport::NewMessagePipePair();
  // Both messages are queued in advance, because RunManaged then occupies this thread and no other
  // one plays the provider.
  EXPECT_FALSE(mine->Inject(base::AsBytes("kestry.desktop.network.v1/tunnel/provide")));
  EXPECT_FALSE(mine->Inject(base::AsBytes(list)));
  return RunManaged(base::Background(), *mine, "tunnel", false, {}, nullptr, nullptr, nullptr,
                    nullptr, nullptr, {});
}

TEST(NetworkSession, JoinerRefusesBadTargetLists) {
  // Two arrays in one message: the first is a well-formed list, so the refusal is due to what
  // follows it.
  EXPECT_EQ(JoinWithTargetList("[\"127.0.0.1:22\"] [\"127.0.0.1:23\"]").text(),
            "NETWORK_PROTOCOL_INVALID");
  EXPECT_EQ(JoinWithTargetList("{\"targets\":[]}").text(), "NETWORK_PROTOCOL_INVALID");
  EXPECT_EQ(JoinWithTargetList("[1]").text(), "NETWORK_PROTOCOL_INVALID");
  // The list itself takes 16 bytes and trailing spaces are legal JSON, so the length of 12001
  // bytes is what gets this message refused.
  std::string padded = "[\"127.0.0.1:22\"]" + std::string(12001 - 16, ' ');
  ASSERT_EQ(padded.size(), 12001u);
  EXPECT_EQ(JoinWithTargetList(padded).text(), "NETWORK_PROTOCOL_INVALID");
  // Well-formed JSON, but with an address that is not local or private, hence the error for the
  // target and not for the protocol.
  EXPECT_EQ(JoinWithTargetList("[\"8.8.8.8:53\"]").text(), "NETWORK_TARGET_INVALID");
}

TEST(NetworkSession, CancellingEndsTheSessionAndItsConnections) {
  Target echo(Echo);
  Sharing s({echo.Address()});
  auto c = Dial(s.Local(0));
  ExpectEcho(*c, "live");
  s.CancelProvider();
  base::Error p = s.ProviderResult();
  EXPECT_TRUE(base::Is(p, base::ErrCanceled)) << p.text();
  EXPECT_EQ(ReadToEnd(*c), "");  // the bridged connection is closed
  base::Error j = s.JoinerResult();
  // The joiner was not cancelled itself; it sees the byte stream end once the provider's pipe is
  // closed.
  EXPECT_TRUE(base::Is(j, streammux::ErrEOF)) << j.text();
}

TEST(NetworkSession, HalfClosedClientStillGetsTheAnswer) {
  // Answers after the question has ended, so the client's half-close has to reach the service
  // while the way back stays open.
  Target answering([](std::shared_ptr<TcpConn> c) {
    std::string question = ReadToEnd(*c);
    c->Write(base::AsBytes("answer:" + question)).err.IgnoreError();
    c->Close().IgnoreError();
  });
  Sharing s({answering.Address()});
  auto c = Dial(s.Local(0));
  ASSERT_FALSE(c->Write(base::AsBytes("why")).err);
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(ReadToEnd(*c), "answer:why");
}

// Time-driven behaviour on a manual clock (keepalive off, so moving time
// does not race ping answers).
SessionOptions OnClock(streammux::ManualClock& clock) {
  // The clock is held by pointer and shared by both ends, so one Advance() moves the timers of
  // both.
  SessionOptions o;
  o.run.clock = &clock;
  o.run.keepalive = false;
  return o;
}

TEST(NetworkSession, DrainClosesAServiceThatNeverAnswers) {
  streammux::ManualClock clock;
  // Declared before the target, whose handler uses both events until the destructor has joined its
  // thread.
  base::Event sawEnd;
  base::Event release;
  Target silent([&](std::shared_ptr<TcpConn> c) {
    ReadToEnd(*c);
    sawEnd.Set();
    release.Wait();
  });
  Sharing s({silent.Address()}, OnClock(clock));
  auto c = Dial(s.Local(0));
  ASSERT_FALSE(c->Write(base::AsBytes("q")).err);
  ASSERT_FALSE(c->CloseWrite());
  sawEnd.Wait();  // the provider half-closed the service connection
  auto reading = std::async(std::launch::async, [&] { return ReadToEnd(*c); });
  // The provider's drain timer and the joiner's stream close timer.
  ASSERT_TRUE(clock.WaitForTimers(2, seconds(30)));
  // 29 of the 30 seconds must leave the client waiting; the last one ends the bridge.
  clock.Advance(seconds(29));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(seconds(1));
  EXPECT_EQ(reading.get(), "");
  EXPECT_TRUE(s.provider_status.WaitFor(0, "ready"));
  // The handler is still blocked in release.Wait(), and the target's destructor joins its thread,
  // so leaving this out would hang the test.
  release.Set();
}

TEST(NetworkSession, IdleTimeoutEndsASilentBridge) {
  streammux::ManualClock clock;
  Target echo(Echo);
  // The control gets the same manual clock as the session, so that both follow one time.
  Control provider(true, {echo.Address()}, nullptr, &clock);
  ASSERT_FALSE(provider.Command(
      "{\"id\":\"idle\",\"kind\":\"edit\",\"version\":1,\"grantVersion\":1,\"index\":0,"
      "\"service\":{\"target\":\"" +
      echo.Address() + "\",\"maxConnections\":32,\"idleSeconds\":60}}"));
  SessionOptions o = OnClock(clock);
  o.provider_control = &provider;
  Sharing s({echo.Address()}, o);
  auto c = Dial(s.Local(0));
  ExpectEcho(*c, "ping");
  // Advancing before the 60-second timer is armed would have no effect on it, as the timer would
  // then count from the later time.
  ASSERT_TRUE(clock.WaitForTimer(seconds(60)));
  auto reading = std::async(std::launch::async, [&] { return ReadToEnd(*c); });
  // The service connection's deadline moves with every read and write; keep
  // moving time until the silent bridge has been taken down.
  for (int i = 0;
       i < 5 && reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready;
       ++i) {
    clock.Advance(seconds(60));
  }
  ASSERT_EQ(reading.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(reading.get(), "");
  c->Close().IgnoreError();
  EXPECT_TRUE(s.provider_status.WaitFor(0, "ready"));
}

size_t ThreadsOfThisProcess() {
  size_t n = 0;
  // Linux lists one directory per thread here, so the count covers the whole process, including
  // the test's own targets and sessions.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(NetworkSession, ThreadsDoNotGrowWithBridgedConnections) {
  // Without a handler this target adds no thread per connection, which would otherwise blur the
  // count.
  Target holder(nullptr);
  Sharing s({holder.Address()});
  std::vector<std::shared_ptr<TcpConn>> clients;
  auto bridgeUpTo = [&](int n) {
    while (clients.size() < size_t(n)) clients.push_back(Dial(s.Local(0)));
    // Each end reports "connected" once per bridged connection.
    EXPECT_TRUE(s.provider_status.WaitFor(0, "connected", n));
    EXPECT_TRUE(s.joiner_status.WaitFor(0, "connected", n));
  };
  bridgeUpTo(1);
  // Taken with one connection already bridged, so threads that are started once for bridging
  // belong to the baseline.
  const size_t one = ThreadsOfThisProcess();
  bridgeUpTo(32);
  const size_t many = ThreadsOfThisProcess();
  // 31 more connections may add at most 4 threads; even one thread per connection would exceed
  // that.
  EXPECT_LE(many, one + 4) << "threads with 1 connection: " << one << ", with 32: " << many;
  for (auto& c : clients) c->Close().IgnoreError();
}

// The multiplexer's byte stream over one end of a message pipe, for a
// hand-driven joiner.
class PipeStream final : public streammux::ByteStream {
 public:
  explicit PipeStream(std::shared_ptr<testsupport::MessagePipe> p) : p_(std::move(p)) {}
  streammux::IoResult Read(base::MutableByteView buf) override {
    // Takes a new message once the current one is used up. A read smaller than the message leaves
    // the rest for the next call: 8192 bytes read into 4096-byte buffers last for two reads.
    if (offset_ >= cur_.size()) {
      auto m = p_->Incoming().Pop(*base::Background());
      if (!m.ok()) return {0, streammux::ErrEOF};
      cur_ = std::move(m).value();
      offset_ = 0;
    }
    size_t n = std::min(buf.size(), cur_.size() - offset_);
    std::memcpy(buf.data(), cur_.data() + offset_, n);
    offset_ += n;
    return {n, {}};
  }
  streammux::IoResult Write(base::ByteView data) override {
    // Keeps to the channel's message size: 20000 bytes go out as 8192, 8192 and 3616. On a failure
    // the result counts the bytes of the chunks sent before it.
    for (size_t i = 0; i < data.size(); i += 8192) {
      auto chunk = data.subspan(i, std::min<size_t>(8192, data.size() - i));
      if (base::Error e = p_->Send(*base::Background(), chunk)) return {i, e};
    }
    return {data.size(), {}};
  }
  base::Error Close() override { return p_->Close(); }

 private:
  std::shared_ptr<testsupport::MessagePipe> p_;
  base::SecretBytes cur_;
  size_t offset_ = 0;
};

// A provider session and a joiner driven by hand up to its multiplexer.
struct RawJoiner {
  // Goes through the opening exchange in protocol order: hellos, target list, approval. The
  // multiplexer is created last, since from then on it alone reads the pipe; a hello or list still
  // waiting there would be taken for its bytes.
  RawJoiner(std::vector<std::string> targets, RunOptions options, Control* control = nullptr) {
    auto [p, j] = testsupport::NewMessagePipePair();
    provider = std::async(std::launch::async, [p = p, targets, options, control] {
      base::Error err = RunManaged(base::Background(), *p, "ssh", true, targets, nullptr, nullptr,
                                   nullptr, nullptr, control, {}, options);
      p->Close().IgnoreError();
      return err;
    });
    EXPECT_FALSE(j->Send(*base::Background(), base::AsBytes("kestry.desktop.network.v1/ssh/join")));
    auto hello = j->Incoming().Pop(*base::Background());
    EXPECT_EQ(base::AsText(hello->view()), "kestry.desktop.network.v1/ssh/provide");
    auto list = j->Incoming().Pop(*base::Background());
    EXPECT_TRUE(list.ok());
    EXPECT_FALSE(j->Send(*base::Background(), base::AsBytes("NETWORK_APPROVED")));
    streammux::Config cfg;
    cfg.enable_keepalive = false;
    mux = streammux::Session::Client(std::make_unique<PipeStream>(j), cfg);
  }
  // Declared before `mux` so that it is destroyed after it. A future from std::async waits for its
  // thread, and the provider's context is not cancelled, so the session has to lose its peer
  // first.
  std::future<base::Error> provider;
  std::unique_ptr<streammux::Session> mux;
};

std::string ReadLine(streammux::Stream& s) {
  std::string line;
  for (;;) {
    char c;
    // Reads one byte at a time so that nothing beyond the newline is taken from the stream. On an
    // error the unfinished line is returned.
    auto r = s.Read(base::MutableByteView(reinterpret_cast<uint8_t*>(&c), 1));
    if (r.err) return line;
    if (r.n == 1 && c == '\n') return line;
    line.append(&c, r.n);
  }
}

TEST(NetworkSession, ExtraControlStreamsAreClosedAtOnceAndGetNoThreads) {
  Target echo(Echo);
  Control provider(true, {echo.Address()}, nullptr);
  RunOptions options;
  options.keepalive = false;
  RawJoiner raw({echo.Address()}, options, &provider);
  auto openControl = [&]() -> std::shared_ptr<streammux::Stream> {
    auto s = raw.mux->Open();
    if (!s.ok()) return nullptr;
    const uint8_t header[2] = {0xFF, 0xFF};
    EXPECT_FALSE((*s)->Write(header).err);
    return *s;
  };
  auto first = openControl();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(ReadLine(*first).find("\"kestry.network.config.v1\""), std::string::npos);
  // Counted after the first control stream has sent its snapshot, so the threads that serve it are
  // part of the baseline.
  const size_t threads = ThreadsOfThisProcess();
  size_t most = threads;
  // Many at once, then each one's answer: the refusal, with no byte.
  std::vector<std::shared_ptr<streammux::Stream>> extra;
  // 100 extra streams and the first one make 101, which stays below the session's limit of 128.
  for (int i = 0; i < 100; ++i) {
    extra.push_back(openControl());
    ASSERT_NE(extra.back(), nullptr);
    most = std::max(most, ThreadsOfThisProcess());
  }
  for (auto& s : extra) {
    uint8_t b;
    auto r = s->Read(base::MutableByteView(&b, 1));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::Is(r.err, streammux::ErrEOF)) << r.err.text();
    s->Close().IgnoreError();
    most = std::max(most, ThreadsOfThisProcess());
  }
  // Allows one thread more than before, where a thread per refused stream could add up to 100.
  EXPECT_LE(most, threads + 1) << "threads before: " << threads;
  // The first one is still served.
  const std::string request =
      "{\"id\":\"after-many\",\"kind\":\"local-pause\",\"version\":1,\"grantVersion\":1,"
      "\"index\":0,\"service\":{\"paused\":true}}\n";
  // The newline at the end of the request closes the message; the answer is a line as well.
  ASSERT_FALSE(first->Write(base::AsBytes(request)).err);
  EXPECT_NE(ReadLine(*first).find("\"resultId\":\"after-many\""), std::string::npos);
}

// A listener on 127.0.0.1 whose accept queue is full and never drained: the
// kernel drops further connection requests, so a dial to it stays pending,
// without a packet leaving loopback, until the dialler gives up.
class StuckTarget {
 public:
  StuckTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // With a backlog of 0 Linux still lets one finished connection wait to be accepted, and the
    // filler takes that place.
    EXPECT_EQ(::listen(fd_, 0), 0);
    // The port was left at 0 for bind, so the number the kernel chose has to be asked for before
    // Address() can be used.
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    filler_ = Dial(Address());
  }
  ~StuckTarget() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::shared_ptr<TcpConn> filler_;
};

TEST(NetworkSession, ADialThatNeverAnswersHoldsUpNoOtherConnection) {
  streammux::ManualClock clock;
  StuckTarget stuck;
  Target echo(Echo);
  Sharing s({stuck.Address(), echo.Address()}, OnClock(clock));
  std::vector<std::shared_ptr<TcpConn>> waiting;
  // The joiner accepts these at once, so the dials return although the provider is still trying to
  // reach the service.
  for (int i = 0; i < 8; ++i) waiting.push_back(Dial(s.Local(0)));
  // Every one of them is dialling: their time limits are armed.
  ASSERT_TRUE(clock.WaitForTimers(8, seconds(3)));
  auto c = Dial(s.Local(1));
  ExpectEcho(*c, "not held up");
  // The manual clock has not moved, so none of the pending dials can have run into its limit yet.
  EXPECT_EQ(s.provider_status.Count(0, "unreachable"), 0);
  EXPECT_EQ(s.joiner_status.Count(0, "unreachable"), 0);
  // The dials' time limit ends them as unreachable.
  clock.Advance(seconds(3));
  EXPECT_TRUE(s.provider_status.WaitFor(0, "unreachable", 8));
  EXPECT_TRUE(s.joiner_status.WaitFor(0, "unreachable", 8));
  for (auto& w : waiting) EXPECT_EQ(ReadToEnd(*w), "");
  ExpectEcho(*c, "still bridged");
}

TEST(NetworkSession, ProviderClosesAStreamWithoutAHeaderAfterFiveSeconds) {
  streammux::ManualClock clock;
  Target echo(Echo);
  RunOptions options;
  options.clock = &clock;
  options.keepalive = false;
  RawJoiner raw({echo.Address()}, options);
  auto s = raw.mux->Open();
  ASSERT_TRUE(s.ok());
  const uint8_t half = 0;
  // One byte of the two-byte header, so the provider keeps waiting for the second.
  ASSERT_FALSE((*s)->Write(base::ByteView(&half, 1)).err);
  ASSERT_TRUE(clock.WaitForTimer(seconds(5)));
  clock.Advance(seconds(4));
  clock.Advance(seconds(1));
  uint8_t b;
  EXPECT_TRUE(base::Is((*s)->Read(base::MutableByteView(&b, 1)).err, streammux::ErrEOF));

  // A complete header for a target gets its verdict.
  auto ok = raw.mux->Open();
  ASSERT_TRUE(ok.ok());
  const uint8_t header[2] = {0, 0};
  ASSERT_FALSE((*ok)->Write(header).err);
  // 9 is none of the three verdicts, so a byte that was not written would show in the comparison.
  uint8_t verdict = 9;
  ASSERT_FALSE(streammux::ReadFull(**ok, base::MutableByteView(&verdict, 1)));
  EXPECT_EQ(verdict, 1);
  // An index beyond the targets is closed without a verdict.
  auto beyond = raw.mux->Open();
  ASSERT_TRUE(beyond.ok());
  // Big-endian 1, the first index past a list whose one target has index 0.
  const uint8_t far[2] = {0, 1};
  ASSERT_FALSE((*beyond)->Write(far).err);
  EXPECT_TRUE(base::Is((*beyond)->Read(base::MutableByteView(&b, 1)).err, streammux::ErrEOF));
}

TEST(NetworkSession, ProviderEndsBeyond128Streams) {
  streammux::ManualClock clock;
  Target echo(Echo);
  RunOptions options;
  options.clock = &clock;
  options.keepalive = false;
  RawJoiner raw({echo.Address()}, options);
  std::vector<std::shared_ptr<streammux::Stream>> held;
  // 128 streams are allowed, so the 129th ends the session. Open() can fail on this side once that
  // has happened, hence the break.
  for (int i = 0; i < 129; ++i) {
    auto s = raw.mux->Open();
    if (!s.ok()) break;
    // Keeps the streams open so that they add up. None sends a header, and the clock stands still,
    // so the five-second limit does not remove one before the count is reached.
    held.push_back(*s);
  }
  EXPECT_EQ(raw.provider.get().text(), "NETWORK_STREAM_LIMIT");
}

}  // namespace
}  // namespace kestry::networksession
