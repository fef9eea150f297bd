/*
 * Tests the collector that asks the service manager about one unit, from its text parser up to the
 * adapter that seals the result. The parser and the adapter get tables of inputs, while the
 * child-process cases write small shell scripts into a temporary directory and run them in place
 * of the real query tool. What a script prints comes back as a Values record or an error, and the
 * adapter turns that into a sealed record or an error of its own. Contexts, sealers and
 * directories are local to each test.
 */
#include "internal/servicestatus/servicestatus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestry::servicestatus {
namespace {

namespace proto = protocol::servicestatus;
using base::Bytes;
using std::chrono::milliseconds;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kestry-ss-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the body is written out and no
    // writer is left open when the script is started.
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
};

struct RecordingSealer : proto::ValuesSealer {
  base::Result<Bytes> SealValues(const Values& v) override {
    sealed.push_back(v);
    return Bytes{1};
  }
  std::vector<Values> sealed;
};

TEST(ServiceStatusCollector, ParsesTheManagerAnswer) {
  const std::string full =
      "LoadState=loaded\nActiveState=active\nUnitFileState=enabled\nNRestarts=0\n";
  // The last value is the restart count, held at 255: 1000 gives 255 and 007 gives 7, while an
  // empty or signed count is refused. Line order is free and the final newline may be missing, but
  // a blank line, a repeated key, an extra key or a second equals sign is refused. A masked unit
  // gets 2, 1, 2 in the middle despite the same active and enabled text as the first row. The row
  // with a NUL passes its length, 18, since the string would otherwise end at the NUL.
  struct Case {
    std::string out;
    Values want;  // Status 0: refused
  } cases[] = {
      {full, {1, 0, 4, 3, 1, 0}},
      {"NRestarts=0\nUnitFileState=enabled\nActiveState=active\nLoadState=loaded\n",
       {1, 0, 4, 3, 1, 0}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\nNRestarts=3\n",
       {1, 0, 6, 2, 3, 3}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\nNRestarts=1000\n",
       {1, 0, 6, 2, 3, 255}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\nNRestarts=007\n",
       {1, 0, 6, 2, 3, 7}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\nNRestarts=\n", {}},
      {"LoadState=loaded\nActiveState=failed\nUnitFileState=static\nNRestarts=+1\n", {}},
      {"LoadState=masked\nActiveState=active\nUnitFileState=enabled\nNRestarts=4\n",
       {1, 0, 2, 1, 2, 4}},
      {"LoadState=not-found\n", {2, 1, 1, 4, 4, 0}},
      {"LoadState=not-found\nActiveState=inactive\nUnitFileState=\nNRestarts=0\n",
       {2, 1, 1, 4, 4, 0}},
      {"LoadState=not-found\nActiveState=active\nUnitFileState=\nNRestarts=0\n", {}},
      {"LoadState=loaded\nActiveState=reloading\nUnitFileState=\nNRestarts=0\n",
       {1, 0, 7, 4, 4, 0}},
      {"LoadState=loaded\nActiveState=activating\nUnitFileState=linked-runtime\nNRestarts=0",
       {1, 0, 3, 2, 2, 0}},
      {full + "\n", {}},
      {"LoadState=loaded\r\nActiveState=active\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {std::string("LoadState=loaded\0\n", 18), {}},
      {"LoadState=lo\xff\n", {}},
      {"", {}},
      {full + "Other=1\n", {}},
      {"LoadState=loaded\nLoadState=loaded\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {"LoadState=loaded\nActiveState\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {"LoadState=loaded\nActiveState=a=b\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {"LoadState=loaded\nActiveState=sleeping\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {"LoadState=bad-setting\nActiveState=active\nUnitFileState=enabled\nNRestarts=0\n", {}},
      {"=x\n", {}},
  };
  for (const Case& c : cases) {
    auto r = ParseManagerOutput(c.out);
    if (c.want.Status == 0) {
      EXPECT_TRUE(base::Is(r.error(), ErrSourceInvalid)) << c.out;
    } else {
      ASSERT_TRUE(r.ok()) << c.out;
      EXPECT_EQ(*r, c.want) << c.out;
    }
  }
}

TEST(ServiceStatusCollector, AdapterMapsFailures) {
  auto ctx = base::Background();
  // Two errors share reason 5 and three share reason 2, among them one the adapter does not know.
  // The wrapped timeout still has to give 4, so the mapping must recognise an error that carries
  // another one.
  struct Case {
    base::Error err;
    uint32_t reason;
  } cases[] = {
      {ErrNotInstalled, 1},
      {ErrPermissionDenied, 3},
      {ErrSourceTimeout, 4},
      {ErrSourceInvalid, 5},
      {ErrSourceOutputTooLarge, 5},
      {ErrManagerUnavailable, 2},
      {ErrSourceUnavailable, 2},
      {base::Error::New("OTHER"), 2},
      {base::Wrap(ErrSourceTimeout, base::Error::New("inner")), 4},
  };
  for (const Case& c : cases) {
    RecordingSealer sealer;
    Adapter a([&](const base::Context*) { return base::Result<Values>(c.err); });
    ASSERT_TRUE(a.CollectAndSeal(ctx.get(), &sealer).ok()) << c.err.text();
    EXPECT_EQ(sealer.sealed.at(0), UnavailableValues(c.reason)) << c.err.text();
  }
  RecordingSealer sealer;
  // The collector succeeds here, yet its record pairs reason 2 with a third value of 1, which the
  // adapter does not accept. It seals reason 5 with a third value of 7 instead.
  Adapter invalid([](const base::Context*) {
    return base::Result<Values>(Values{2, 2, 1, 4, 4, 0});
  });
  ASSERT_TRUE(invalid.CollectAndSeal(ctx.get(), &sealer).ok());
  EXPECT_EQ(sealer.sealed.at(0), (Values{2, 5, 7, 4, 4, 0}));
  // Cancellation and closing say nothing about the service's state, so they come back as an error
  // and nothing is sealed.
  for (const base::Error& e : {ErrSourceCanceled, ErrClosed}) {
    Adapter a([&](const base::Context*) { return base::Result<Values>(e); });
    EXPECT_TRUE(base::Is(a.CollectAndSeal(ctx.get(), &sealer).error(), ErrCollectionCanceled));
  }
  Adapter cleanup([](const base::Context*) { return base::Result<Values>(ErrCleanupFailed); });
  EXPECT_TRUE(base::Is(cleanup.CollectAndSeal(ctx.get(), &sealer).error(), ErrCleanupFailed));
  // The missing sealer wins over the collector's own ErrCleanupFailed, and two lines down the
  // missing context does too.
  EXPECT_TRUE(base::Is(cleanup.CollectAndSeal(ctx.get(), nullptr).error(), ErrSealerInvalid));
  EXPECT_TRUE(base::Is(Adapter(nullptr).CollectAndSeal(ctx.get(), &sealer).error(), ErrClosed));
  EXPECT_TRUE(base::Is(cleanup.CollectAndSeal(nullptr, &sealer).error(), ErrCollectionCanceled));
  // The one record is from the invalid collector above; the refusals after it added none.
  EXPECT_EQ(sealer.sealed.size(), 1u);
}

TEST(ServiceStatusCollector, RealSystemctlWithoutManager) {
  // Here the service manager is not PID 1, so the query fails.
  auto ctx = base::Background();
  EXPECT_TRUE(base::Is(CollectWithContext(ctx.get()).error(), ErrManagerUnavailable));
  RecordingSealer sealer;
  ASSERT_TRUE(NewAdapter().CollectAndSeal(ctx.get(), &sealer).ok());
  EXPECT_EQ(sealer.sealed.at(0), UnavailableValues(proto::ReasonManagerUnavailable));
  EXPECT_TRUE(base::Is(CollectWithContext(nullptr).error(), ErrSourceInvalid));
}

// Checks what the child process is given, not just what it answers. The script looks in /proc/$$,
// where $$ is its own shell, so it sees the environment and descriptors the collector passed on
// and not those of the helper commands.
TEST(ServiceStatusCollector, FixedQueryReachesTheChild) {
  TempDir dir;
  const std::string& d = dir.path();
  // Records its arguments, its own starting environment, its standard input
  // and whether descriptor 77 leaked, then answers.
  const std::string script = dir.Script(
      "probe", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + d + "/args\n" +
                   "tr '\\0' '\\n' < /proc/$$/environ > " + d + "/env\n" +
                   "readlink /proc/$$/fd/0 > " + d + "/stdin\n" +
                   "if [ -e /proc/$$/fd/77 ]; then echo leaked; else echo clean; fi > " + d +
                   "/fds\n" +
                   "printf 'LoadState=loaded\\nActiveState=active\\nUnitFileState=enabled\\n"
                   "NRestarts=2\\n'\n");
  const int leak = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leak, 0);
  // dup2 leaves close-on-exec off on the copy, so descriptor 77 would pass into the child unless
  // the collector prevents it. The fixed number lets the script look for it.
  ASSERT_EQ(::dup2(leak, 77), 77);
  auto ctx = base::Background();
  auto r = CollectWithExecutable(ctx.get(), script);
  ::close(77);
  ::close(leak);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (Values{1, 0, 4, 3, 1, 2}));
  EXPECT_EQ(dir.Read("args"),
            "show\n--no-pager\n--plain\n--property=LoadState,ActiveState,UnitFileState,NRestarts\n"
            "kestry.service\n");
  // The whole environment is compared, so a variable inherited from the test process would fail
  // this. /proc shows the block as it was at the start, without what the shell sets later.
  EXPECT_EQ(dir.Read("env"),
            "LANG=C\nLC_ALL=C\nSYSTEMD_COLORS=0\nSYSTEMD_PAGER=cat\nSYSTEMD_LESS=\n");
  EXPECT_EQ(dir.Read("stdin"), "/dev/null\n");
  EXPECT_EQ(dir.Read("fds"), "clean\n");
}

TEST(ServiceStatusCollector, ChildFailures) {
  TempDir dir;
  auto ctx = base::Background();
  // Past the deadline: the caller's 300 ms shorten the query's 2 s.
  const std::string sleeper = dir.Script("sleeper", "#!/bin/sh\nexec sleep 30\n");
  auto [short_ctx, cancel] = base::WithTimeout(ctx, milliseconds(300));
  EXPECT_TRUE(base::Is(CollectWithExecutable(short_ctx.get(), sleeper).error(), ErrSourceTimeout));
  cancel();
  // Through the adapter with its own context alive: sealed as reason 4.
  RecordingSealer sealer;
  Adapter timed([&](const base::Context* c) {
    auto [inner, stop] = base::WithTimeout(base::Background(), milliseconds(200));
    (void)c;
    auto r = CollectWithExecutable(inner.get(), sleeper);
    stop();
    return r;
  });
  ASSERT_TRUE(timed.CollectAndSeal(ctx.get(), &sealer).ok());
  EXPECT_EQ(sealer.sealed.at(0), UnavailableValues(proto::ReasonSourceTimeout));

  const std::string flood = dir.Script(
      "flood", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x >&2\necho LoadState=not-found\n");
  // The 5000 bytes go to standard error and the answer on standard output is valid, so the limit
  // counts standard error too and outweighs a good answer.
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), flood).error(), ErrSourceOutputTooLarge));
  // The budget is shared: 3000 bytes on each stream is too much together.
  const std::string both = dir.Script(
      "both",
      "#!/bin/sh\nhead -c 3000 /dev/zero | tr '\\0' x >&2\nhead -c 3000 /dev/zero | tr '\\0' y\n");
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), both).error(), ErrSourceOutputTooLarge));

  const std::string plain = dir.Script("plain", "#!/bin/sh\necho LoadState=not-found\n", 0644);
  EXPECT_TRUE(base::Is(LocateExecutable({plain}).error(), ErrManagerUnavailable));
  EXPECT_TRUE(base::Is(LocateExecutable({dir.path()}).error(), ErrManagerUnavailable));
  // Candidates are tried in order and unusable ones passed over: one missing, one without execute
  // bits, then the sleeper script.
  EXPECT_EQ(*LocateExecutable({dir.path() + "/missing", plain, sleeper}), sleeper);
  // An interpreter without execute bits refuses the start for permission,
  // even for root.
  const std::string interp = dir.Script("interp", "not a program\n", 0644);
  const std::string denied = dir.Script("denied", "#!" + interp + "\n");
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), denied).error(), ErrPermissionDenied));
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), dir.path() + "/missing").error(),
                       ErrManagerUnavailable));

  const std::string not_found_exit1 =
      dir.Script("nf", "#!/bin/sh\necho LoadState=not-found\nexit 1\n");
  // A nonzero exit does not spoil a not-found answer, but below it does spoil a complete answer
  // for a loaded unit, whose script exits with 3.
  EXPECT_EQ(*CollectWithExecutable(ctx.get(), not_found_exit1), (Values{2, 1, 1, 4, 4, 0}));
  const std::string valid_exit1 = dir.Script(
      "ve",
      "#!/bin/sh\nprintf 'LoadState=loaded\\nActiveState=active\\nUnitFileState=enabled\\n"
      "NRestarts=0\\n'\nexit 3\n");
  EXPECT_TRUE(
      base::Is(CollectWithExecutable(ctx.get(), valid_exit1).error(), ErrManagerUnavailable));
  const std::string garbage = dir.Script("garbage", "#!/bin/sh\necho hello\n");
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), garbage).error(), ErrSourceInvalid));

  // A context cancelled before the call starts no child.
  const std::string marker = dir.Script("marker", "#!/bin/sh\ntouch " + dir.path() + "/ran\n");
  auto [dead, kill] = base::WithCancel(ctx);
  kill();
  EXPECT_TRUE(base::Is(CollectWithExecutable(dead.get(), marker).error(), ErrSourceCanceled));
  EXPECT_TRUE(base::Is(CollectWithContext(dead.get()).error(), ErrSourceCanceled));
  EXPECT_TRUE(
      base::Is(NewAdapter().CollectAndSeal(dead.get(), &sealer).error(), ErrCollectionCanceled));
  // The marker script would have created this file, so its absence shows that no child ran.
  EXPECT_NE(::access((dir.path() + "/ran").c_str(), F_OK), 0);
}

TEST(ServiceStatusCollector, CancelDuringTheQuery) {
  TempDir dir;
  // exec replaces the shell, so the process to be stopped is the sleep itself and not a shell
  // waiting for a child.
  const std::string sleeper = dir.Script("sleeper", "#!/bin/sh\nexec sleep 30\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel comes from a timer because this thread is blocked in the query. At 100 ms it falls
  // well before the query's own 2 s limit, so the result must be a cancellation and not a timeout.
  uint64_t id = base::Timer::Schedule(std::chrono::steady_clock::now() + milliseconds(100),
                                      [c = cancel] { c(); });
  EXPECT_TRUE(base::Is(CollectWithExecutable(ctx.get(), sleeper).error(), ErrSourceCanceled));
  base::Timer::Cancel(id);
}

}  // namespace
}  // namespace kestry::servicestatus
