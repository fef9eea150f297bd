// The manager's own cost beside the work it wraps, each pair in one run:
// - State of a live network connection with 128 mappings and full telemetry
//   (ports, session events, bytes), against the JSON writer alone on the
//   same record (target: within 1.5x);
// - VideoFrame on 1080p raw frames against a bare copy of the frame into a
//   fresh buffer (target: at least 0.9 of its rate);
// - Input round trips of commands that reach a session: the joiner's network
//   "approve" until the session runs, against the same two sessions whose
//   approval is a bare signal; one keystroke of "terminal-data" until its
//   echo is read back with ReadTerminal, against the terminal session typed
//   into and read directly (target: within 1.2x);
// - terminal output through the connection's view, read back to back and
//   every 40 ms as the workspace does, against the terminal session alone
//   (target: at least 0.9 of it).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktopconnection/tcp_echo.h"
#include "internal/networksession/control.h"
#include "internal/networksession/monitor.h"
#include "internal/networksession/networksession.h"
#include "internal/sshterminal/test_util.h"
#include "internal/sshterminal/testing.h"
#include "internal/terminalsession/terminalsession.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::desktopconnection {
namespace {

namespace st = sshterminal;
using namespace std::chrono_literals;

// Polls with a yield and no sleep, so that a timed wait ends soon after the condition turns true.
// The predicate is tried before the clock is checked, so it runs at least once whatever the limit.
// Returns false only when the limit has passed.
template <typename Pred>
bool SpinUntil(Pred pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A failed lookup yields the error's text, so callers can compare the result with a phase name
// without checking for an error first.
std::string PhaseOf(Manager& m, const std::string& id) {
  auto s = m.State(id);
  return s.ok() ? s->Phase : s.error().text();
}

// ---- State ----

// A providing and a joining network connection over an in-memory channel,
// both active.
struct NetworkPair {
  std::unique_ptr<Manager> provider = Manager::New(nullptr), joiner = Manager::New(nullptr);
  std::string pid, jid;
  std::shared_ptr<testsupport::MessagePipe> a, b;
  std::thread prun, jrun;
  // Set on the joiner's thread by its ready callback and polled from the benchmark's thread, hence
  // atomic.
  std::atomic<bool> jready{false};
  base::Error err;

  // Brings both sides up to the point where only the joiner's approval is missing. That last step
  // is left to the caller, because it is what the approve benchmark times. Failures end up in
  // `err`, which callers must check before using the pair.
  explicit NetworkPair(const std::vector<std::string>& targets) {
    std::string selection = "network.v1:[";
    // Builds a quoted list with a comma before each item but the first: targets a:1 and b:2 give
    // network.v1:["a:1","b:2"]. Nothing is escaped, so a target must not contain quotes.
    for (size_t i = 0; i < targets.size(); ++i) selection += (i ? ",\"" : "\"") + targets[i] + "\"";
    selection += "]";
    auto p = provider->Start("tunnel", "provide", selection);
    auto j = joiner->Start("tunnel", "join", "network.v1:auto");
    if (!p.ok() || !j.ok()) {
      // Returning here leaves the IDs empty and the threads unstarted, which the destructor allows
      // for.
      err = p.ok() ? j.error() : p.error();
      return;
    }
    pid = p->ID;
    jid = j->ID;
    std::tie(a, b) = testsupport::NewMessagePipePair();
    // The threads capture `this` and use the pipes, so the pipes must be set first and the object
    // must stay at its address; the users hold it through a unique_ptr.
    prun = std::thread([this] { provider->RunNetwork(nullptr, pid, *a, [] {}).IgnoreError(); });
    jrun = std::thread(
        [this] { joiner->RunNetwork(nullptr, jid, *b, [this] { jready = true; }).IgnoreError(); });
    // The order matters: the provider is approved first, and only then is the joiner expected to
    // ask. The chain stops at the first step that fails; Input returns an error that tests true on
    // failure.
    if (!SpinUntil([&] { return PhaseOf(*provider, pid) == "approval"; }) ||
        provider->Input(pid, "approve", "") ||
        !SpinUntil([&] { return PhaseOf(*joiner, jid) == "approval"; })) {
      err = base::Error::New("the pair did not reach the joiner's approval");
    }
  }
  ~NetworkPair() {
    // Both sessions are stopped before either thread is joined, since the threads return only when
    // their RunNetwork call ends.
    if (!pid.empty()) provider->Stop(pid).IgnoreError();
    if (!jid.empty()) joiner->Stop(jid).IgnoreError();
    if (prun.joinable()) prun.join();
    if (jrun.joinable()) jrun.join();
  }
};

// 128 loopback targets: the first is an echo service, the others refuse.
// Sixteen of the joiner's ports are dialled once and the echo carries
// traffic, so the telemetry holds ports, session events and bytes.
struct BusyNetwork {
  // Declared before the pair and so destroyed after it: the echo service outlives the sessions
  // that dial it.
  testing::TcpEcho echo;
  std::unique_ptr<NetworkPair> pair;
  base::Error err;
  BusyNetwork() {
    std::vector<std::string> targets{echo.target()};
    // The echo target plus ports 1 to 127 make 128 mappings.
    for (int i = 1; i < 128; ++i) targets.push_back("127.0.0.1:" + std::to_string(i));
    pair = std::make_unique<NetworkPair>(targets);
    if ((err = pair->err)) return;
    if ((err = pair->joiner->Input(pair->jid, "approve", ""))) return;
    if (!SpinUntil([&] { return pair->jready.load(); })) {
      err = base::Error::New("not active");
      return;
    }
    auto s = pair->joiner->State(pair->jid);
    // The mappings' local addresses come from the joiner's snapshot. The bound on the list's size
    // covers a session that reports fewer than 16.
    for (size_t i = 0; i < 16 && i < s->Network->size(); ++i) {
      int fd = testing::DialLoopback((*s->Network)[i].Local);
      if (fd < 0) continue;
      // Only the first mapping leads to the echo service, so only it carries data, 64 KiB of it;
      // the other connections are just opened and closed.
      if (i == 0) testing::EchoThrough(fd, std::string(65536, 'e'));
      ::close(fd);
    }
    // Telemetry arrives asynchronously, so this waits for more than 16 events on the provider. The
    // outcome is not checked: after 5 s the benchmark goes on with whatever has been recorded.
    SpinUntil(
        [&] { return pair->provider->State(pair->pid)->NetworkTelemetry->Events.size() > 16; }, 5s);
  }
};

// Times taking the snapshot together with writing it as JSON. The bytes per call show how large
// the record is, which helps when comparing runs.
void BM_StateNetwork128(benchmark::State& state) {
  BusyNetwork net;
  if (net.err) return state.SkipWithError(net.err.text().c_str());
  Manager& m = *net.pair->provider;
  size_t bytes = 0;
  for (auto _ : state) {
    auto snap = m.State(net.pair->pid);
    std::string json = SnapshotJSON(*snap);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes/call"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_StateNetwork128)->Unit(benchmark::kMicrosecond);

// Takes the snapshot once, outside the loop, so only the JSON writer is timed. The gap to
// BM_StateNetwork128 is then the cost of State itself. Each of the two benchmarks builds its own
// network.
void BM_WriterAloneNetwork128(benchmark::State& state) {
  BusyNetwork net;
  if (net.err) return state.SkipWithError(net.err.text().c_str());
  auto snap = net.pair->provider->State(net.pair->pid);
  for (auto _ : state) {
    std::string json = SnapshotJSON(*snap);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_WriterAloneNetwork128)->Unit(benchmark::kMicrosecond);

// ---- VideoFrame ----

// A screen connection whose session is a stand-in: it activates at once and
// hands its frame callback out.
struct ActiveScreen {
  std::unique_ptr<Manager> m;
  std::string id;
  std::shared_ptr<testsupport::MessagePipe> a, b;
  std::thread run;
  screenvideo::FrameFunc frame;
  base::Event started, release;

  // Starts a screen connection and drives it through approval until the hook below has run. When
  // the constructor returns, `frame` is set and can be called.
  explicit ActiveScreen(const std::string& action) {
    Hooks h;
    h.screen_session = [this](const base::ContextPtr& ctx, screenvideo::Channel&,
                              const screenvideo::ActiveFunc& active,
                              const screenvideo::FrameFunc& f, const screenvideo::StatsFunc&) {
      // Stored before `started` is set and read only after the constructor has waited for that
      // event, so the benchmark's thread sees a complete callback.
      frame = f;
      active();
      started.Set();
      // Holds the session open until the destructor releases it or the context ends; returning
      // earlier would finish the session before any frame was fetched.
      base::WaitAny({&release, &ctx->Done()});
      return screenvideo::ErrStopped;
    };
    m = Manager::New(nullptr, h);
    id = m->Start("screen", action, "primary")->ID;
    std::tie(a, b) = testsupport::NewMessagePipePair();
    run = std::thread([this] { m->RunScreen(nullptr, id, *a, [] {}).IgnoreError(); });
    while (m->State(id)->Phase != "approval") std::this_thread::yield();
    // The hook runs only after the approval, and the approval is given only once the loop above
    // has seen the connection ask for it.
    m->Input(id, "approve", "").IgnoreError();
    started.Wait();
  }
  ~ActiveScreen() {
    // Releases the hook first, then stops the connection, then joins: the thread still uses the
    // manager and the pipe, so it has to end before the members are destroyed.
    release.Set();
    m->Stop(id).IgnoreError();
    run.join();
  }
};

screenvideo::Frame Raw1080p(uint32_t seq) {
  screenvideo::Frame f;
  f.Width = 1920;
  f.Height = 1080;
  f.Codec = screenvideo::CodecRaw;
  f.Key = true;
  f.Sequence = seq;
  // Four bytes per pixel without row padding: 1920 * 1080 * 4 = 8,294,400 bytes.
  f.Data.assign(1920 * 1080 * 4, 7);
  return f;
}

// One frame with sequence 1 is delivered before the loop, and each call passes 0 as its second
// argument, so the loop times fetching that frame and not its delivery.
void BM_VideoFrame1080pRaw(benchmark::State& state) {
  ActiveScreen screen("join");
  screen.frame(Raw1080p(1));
  for (auto _ : state) {
    auto p = screen.m->VideoFrame(screen.id, 0);
    benchmark::DoNotOptimize(p->data());
  }
  // kIsRate divides the count by the elapsed time, which is wall time here because of UseRealTime.
  state.counters["packets/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoFrame1080pRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareCopy1080pRaw(benchmark::State& state) {
  screenvideo::Frame f = Raw1080p(1);
  for (auto _ : state) {
    base::Bytes copy;
    // Reserving header and frame together means a single allocation. Without it the insert would
    // outgrow the header's small buffer and allocate again, making the baseline slower than a
    // plain copy.
    copy.reserve(f.Data.size() + FramePacketHeader);
    copy.resize(FramePacketHeader);
    copy.insert(copy.end(), f.Data.begin(), f.Data.end());
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["packets/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareCopy1080pRaw)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Input: the network "approve" round trip ----

// From the joiner's approval to its session running.
void BM_InputNetworkApprove(benchmark::State& state) {
  // An approval works once per session, so each iteration builds a new pair. Building it and
  // tearing it down happen with the timer paused, which leaves only the span from Input to the
  // joiner's ready callback.
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<NetworkPair>(std::vector<std::string>{"127.0.0.1:9"});
    if (pair->err) return state.SkipWithError(pair->err.text().c_str());
    state.ResumeTiming();
    base::Error err = pair->joiner->Input(pair->jid, "approve", "");
    // The outcome is kept in a local because the pair is destroyed before it is checked.
    const bool ran = !err && SpinUntil([&] { return pair->jready.load(); });
    state.PauseTiming();
    pair.reset();
    // The timer has to be running again before the next iteration pauses it.
    state.ResumeTiming();
    if (!ran) return state.SkipWithError("the joiner did not become active");
  }
}
BENCHMARK(BM_InputNetworkApprove)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// The same two sessions without the manager: each approval is a bare signal.
struct BareNetworkPair {
  // The controls below hold pointers to these monitors, so the monitors are declared first and
  // destroyed last.
  networksession::Monitor pmonitor, jmonitor;
  networksession::Control pcontrol{true, {"127.0.0.1:9"}, &pmonitor};
  networksession::Control jcontrol{false, {}, &jmonitor};
  std::shared_ptr<testsupport::MessagePipe> a, b;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Event papproved, jasked, japproved;
  std::atomic<bool> jready{false};
  std::thread prun, jrun;

  BareNetworkPair() {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    std::tie(a, b) = testsupport::NewMessagePipePair();
    // Waits for an approval or for cancellation. If the event is set the result is success, even
    // when the context has ended too; otherwise the context's error is returned.
    auto wait = [this](base::Event& e) {
      base::WaitAny({&e, &ctx->Done()});
      return e.IsSet() ? base::Error() : ctx->Err();
    };
    // The provider's approval is granted in advance, so the joiner's is the only one left to wait
    // for.
    papproved.Set();
    // `wait` is captured by value because it is a local of the constructor, which returns while
    // the threads are still running.
    prun = std::thread([this, wait] {
      networksession::RunManaged(
          ctx, *a, "tunnel", true, {"127.0.0.1:9"},
          [&](const std::vector<networksession::Mapping>&) { return wait(papproved); },
          [](const std::vector<networksession::Mapping>&) {}, [](int, const std::string&) {},
          nullptr, &pcontrol, {&pmonitor})
          .IgnoreError();
    });
    jrun = std::thread([this, wait] {
      networksession::RunManaged(
          ctx, *b, "tunnel", false, {}, nullptr,
          [this](const std::vector<networksession::Mapping>&) { jready = true; },
          [](int, const std::string&) {},
          [&](const std::vector<networksession::Mapping>&, networksession::ConfigureFunc) {
            // Announces that the joiner has reached its approval before blocking on it, so that
            // the benchmark can start its clock at that point.
            jasked.Set();
            return wait(japproved);
          },
          &jcontrol, {&jmonitor})
          .IgnoreError();
    });
  }
  ~BareNetworkPair() {
    // Cancelling frees any approval still waiting and closing the pipes ends pending traffic;
    // without them the joins could block. The joins come last because the threads use the events,
    // monitors and controls of this object.
    cancel();
    a->Close().IgnoreError();
    b->Close().IgnoreError();
    prun.join();
    jrun.join();
  }
};

void BM_BareNetworkApprove(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<BareNetworkPair>();
    // Waiting for the joiner to ask before resuming the timer gives the same starting point as
    // BM_InputNetworkApprove, where the pair is built up to the joiner's approval phase.
    if (!pair->jasked.WaitFor(20s)) return state.SkipWithError("the joiner never asked");
    state.ResumeTiming();
    pair->japproved.Set();
    const bool ran = SpinUntil([&] { return pair->jready.load(); });
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
    if (!ran) return state.SkipWithError("the joiner did not become active");
  }
}
BENCHMARK(BM_BareNetworkApprove)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// ---- Terminal ----

terminalsession::Config ProviderEnd(st::Backend* backend) {
  // Builds the providing end with an approval that is granted at once, so that only the joining
  // end decides when a session starts. The backend is stored as a plain pointer and must outlive
  // the session.
  terminalsession::Config c;
  c.Provider = true;
  c.Backend = backend;
  c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
    return base::Error();
  };
  c.Ready = [] {};
  return c;
}

// A joining terminal connection of a manager against a providing terminal
// session, approved and running.
struct TerminalConnection {
  std::unique_ptr<Manager> m = Manager::New(nullptr);
  std::string id;
  std::shared_ptr<testsupport::MessagePipe> a, b;
  std::thread prun, jrun;
  base::Error err;
  // Position in the output up to which Read has consumed; it starts at zero and is passed to
  // ReadTerminal on the next call.
  uint64_t cursor = 0;

  // Pairs a bare terminalsession on one end of the pipe with the manager's connection on the
  // other, so the manager is in the path on the joining side only. On return the approval has been
  // given, but the session need not be active yet; callers that type wait for that themselves.
  explicit TerminalConnection(st::Backend* backend) {
    auto s = m->Start("ssh", "join", "terminal.v1:auto");
    if (!s.ok()) {
      err = s.error();
      return;
    }
    id = s->ID;
    std::tie(a, b) = testsupport::NewMessagePipePair();
    prun = std::thread([this, backend] {
      terminalsession::Run(base::Background(), a.get(), ProviderEnd(backend)).IgnoreError();
    });
    jrun = std::thread([this] { m->RunTerminal(nullptr, id, *b, [] {}).IgnoreError(); });
    if (!SpinUntil([&] { return PhaseOf(*m, id) == "approval"; }) || m->Input(id, "approve", "")) {
      err = base::Error::New("no approval");
    }
  }
  // Output read after the cursor, appended to `into`; false on a refusal.
  bool Read(std::string* into) {
    // An empty read also counts as success, which lets callers poll. The cursor moves only after a
    // successful read, so a refusal neither skips nor repeats output.
    auto out = m->ReadTerminal(id, cursor);
    if (!out.ok()) return false;
    into->append(out->Data.begin(), out->Data.end());
    cursor = out->Next;
    return true;
  }
  ~TerminalConnection() {
    // Stopping the connection and closing the provider's pipe come before the joins, because both
    // threads stay inside their sessions until then.
    if (!id.empty()) m->Stop(id).IgnoreError();
    a->Close().IgnoreError();
    if (jrun.joinable()) jrun.join();
    if (prun.joinable()) prun.join();
  }
};

void BM_InputTerminalKeystroke(benchmark::State& state) {
  st::testing::PtyBackend backend;
  TerminalConnection t(&backend);
  if (t.err) return state.SkipWithError(t.err.text().c_str());
  std::string out;
  // Proves that a shell is running before anything is timed. The terminal echoes the typed text as
  // go-$((1+1)), so go-2 can appear only once the shell has evaluated the sum.
  if (!SpinUntil([&] { return PhaseOf(*t.m, t.id) == "active"; }) ||
      t.m->Input(t.id, "terminal-data",
                 base::Base64StdEncode(base::AsBytes("echo go-$((1+1))\n"))) ||
      !SpinUntil([&] { return t.Read(&out) && out.find("go-2") != std::string::npos; })) {
    return state.SkipWithError("no shell");
  }
  // Input takes terminal data as base64. Encoding the key once, here, keeps that cost out of the
  // loop; "k" becomes "aw==".
  const std::string key = base::Base64StdEncode(base::AsBytes(std::string_view("k")));
  for (auto _ : state) {
    // Dropping the earlier output makes sure that the k found below is the echo of this keystroke
    // and not of a previous one.
    out.clear();
    if (t.m->Input(t.id, "terminal-data", key) ||
        !SpinUntil([&] { return t.Read(&out) && out.find('k') != std::string::npos; }, 5s)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  t.m->Input(t.id, "terminal-data", base::Base64StdEncode(base::AsBytes("\x15exit\n")))
      .IgnoreError();
}
BENCHMARK(BM_InputTerminalKeystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Types into the session and watches its output directly, with the same backend type and warm-up
// as the benchmark above, so the difference between the two is the manager's share.
void BM_BareTerminalKeystroke(benchmark::State& state) {
  st::testing::PtyBackend backend;
  auto [a, b] = testsupport::NewMessagePipePair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  st::testing::WatchedOutput out;
  st::testing::ScriptedView view;
  // The pipe end and the context are copied into the thread's closure, since structured bindings
  // cannot portably be captured by reference. The remaining locals are captured by reference and
  // have to outlive the joins at the end.
  std::thread provider([&, a = a, ctx = ctx] {
    terminalsession::Run(ctx, a.get(), ProviderEnd(&backend)).IgnoreError();
  });
  std::thread joiner([&, b = b, ctx = ctx] {
    terminalsession::Config c;
    c.Input = &view;
    c.Output = &out;
    c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
      return base::Error();
    };
    c.Ready = [] {};
    terminalsession::Run(ctx, b.get(), c).IgnoreError();
  });
  view.Type("echo go-$((1+1))\n");
  if (!out.WaitFor("go-2", 20s)) state.SkipWithError("no shell");
  for (auto _ : state) {
    // Noting the size before typing limits the search to new output; from the start, the first k
    // ever echoed would match at once.
    size_t from = out.Size();
    view.Type("k");
    if (!out.WaitFor("k", 5s, from)) {
      state.SkipWithError("no echo");
      break;
    }
  }
  // Cancelling and closing both pipe ends and the view lets the two sessions return. Only after
  // the joins may the backend, view and output go out of scope.
  cancel();
  a->Close().IgnoreError();
  b->Close().IgnoreError();
  view.Close().IgnoreError();
  joiner.join();
  provider.join();
}
BENCHMARK(BM_BareTerminalKeystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A process that writes `bytes` of output and ends with status 0.
class BulkProcess final : public st::Process {
 public:
  explicit BulkProcess(size_t bytes) : left_(bytes) {}
  // Dropping the remaining count makes the next Read report the end of the stream.
  base::Error Close() override {
    left_ = 0;
    return base::Error();
  }
  base::Result<size_t> Read(base::MutableByteView buf) override {
    size_t left = left_.load();
    if (left == 0) return st::ErrEndOfStream;
    // Hands out at most what is left: with 10 bytes left and a buffer of 8, the reads give 8, then
    // 2, then the end of the stream.
    size_t n = std::min(left, buf.size());
    std::fill(buf.begin(), buf.begin() + n, 'b');
    left_ -= n;
    return n;
  }
  base::Error Resize(st::Size) override { return base::Error(); }
  Exit Wait() override { return Exit{}; }
  base::Error Write(base::ByteView) override { return base::Error(); }

 private:
  std::atomic<size_t> left_;
};

class BulkBackend final : public st::Backend {
 public:
  explicit BulkBackend(size_t bytes) : bytes_(bytes) {}
  std::string Description() override { return "bulk"; }
  base::Result<std::shared_ptr<st::Process>> Start(const base::ContextPtr&, st::Size,
                                                   std::string_view) override {
    // Each start gets a process with the full byte count, so one backend can serve all iterations.
    return std::shared_ptr<st::Process>(std::make_shared<BulkProcess>(bytes_));
  }

 private:
  size_t bytes_;
};

// Reads the whole output of a bulk process through the connection's view,
// every `period` (zero: back to back).
void TerminalOutputThroughView(benchmark::State& state, size_t bytes,
                               std::chrono::milliseconds period) {
  BulkBackend backend(bytes);
  for (auto _ : state) {
    // A new connection per iteration, since the process ends once its output is used up. Starting
    // and approving the connection therefore fall inside the measured time.
    TerminalConnection t(&backend);
    if (t.err) return state.SkipWithError(t.err.text().c_str());
    size_t got = 0;
    std::string chunk;
    auto next = std::chrono::steady_clock::now();
    while (got < bytes) {
      chunk.clear();
      // A refused read ends the loop early, and the byte count below then turns it into a reported
      // error.
      if (!t.Read(&chunk)) break;
      got += chunk.size();
      if (period.count() > 0) {
        // The schedule is absolute, so the time a read takes does not stretch the period: after a
        // read of 5 ms at a period of 40 ms the thread sleeps about 35 ms. When a read overruns,
        // the next sleep returns at once until the schedule has been caught up.
        next += period;
        std::this_thread::sleep_until(next);
      } else if (chunk.empty()) {
        // An empty chunk means the reader is ahead of the session, so it gives up its time slice
        // instead of asking again immediately.
        std::this_thread::yield();
      }
    }
    if (got != bytes) {
      state.SkipWithError("output incomplete");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_TerminalOutputViewBackToBack(benchmark::State& state) {
  // 32 << 20 is 33,554,432 bytes, the same amount as in BM_TerminalOutputSessionAlone, so the two
  // throughputs can be compared directly.
  TerminalOutputThroughView(state, 32 << 20, 0ms);
}
BENCHMARK(BM_TerminalOutputViewBackToBack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalOutputViewEvery40ms(benchmark::State& state) {
  // Only 1,048,576 bytes here, because each read is followed by a wait for the next 40 ms mark and
  // a larger output could take many periods.
  TerminalOutputThroughView(state, 1 << 20, 40ms);
}
BENCHMARK(BM_TerminalOutputViewEvery40ms)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

class CountingWriter final : public st::Writer {
 public:
  // Counts the bytes and drops them, so that storing the output adds nothing to the baseline.
  base::Error Write(base::ByteView data) override {
    bytes += data.size();
    return base::Error();
  }
  std::atomic<size_t> bytes{0};
};

void BM_TerminalOutputSessionAlone(benchmark::State& state) {
  constexpr size_t kBytes = 32 << 20;
  BulkBackend backend(kBytes);
  for (auto _ : state) {
    auto [a, b] = testsupport::NewMessagePipePair();
    CountingWriter out;
    st::testing::ScriptedView view;
    // The provider runs on its own thread while the joining session occupies the benchmark's
    // thread, so an iteration lasts until the joining Run returns.
    std::thread provider([&, a = a] {
      terminalsession::Run(base::Background(), a.get(), ProviderEnd(&backend)).IgnoreError();
    });
    terminalsession::Config c;
    c.Input = &view;
    c.Output = &out;
    c.Approve = [](const base::ContextPtr&, const terminalsession::Consent&) {
      return base::Error();
    };
    c.Ready = [] {};
    terminalsession::Run(base::Background(), b.get(), c).IgnoreError();
    // Closing the provider's end once the joiner has returned keeps the join below from waiting on
    // a session that is still open.
    a->Close().IgnoreError();
    provider.join();
    // Checked after both sessions have ended, so the count is final. Output cut short would
    // otherwise pass as a faster run.
    if (out.bytes != kBytes) {
      state.SkipWithError("output incomplete");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
BENCHMARK(BM_TerminalOutputSessionAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestry::desktopconnection

BENCHMARK_MAIN();
