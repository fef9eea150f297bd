/*
 * Exercises the local log tail from the line parser to sealed frames, using real files in a
 * temporary directory. The parser and the catalog are checked on literal input; the source tests
 * append to, truncate, rename or delete a file between polls and compare the exact records that
 * come back. Records carry a generation and a running sequence, so the order of the steps in a
 * test is part of its expected values. The adapter tests hand a source over and collect frames,
 * moving time by hand where pacing or timeouts matter.
 */
#include "internal/logtail/logtail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kestry::logtail {
namespace {

namespace proto = protocol::logtail;
using base::Bytes;
using std::chrono::milliseconds;

// 102 bytes without a newline. The pressure test relies on it being short: 33 copies with newlines
// make 3399 bytes, which fit in one 8192-byte poll.
const std::string kInfo =
    R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"INFO","component":"SESSION","event":"STARTED"})";

// Owns a fresh directory holding one empty log. Links, rotated copies and configuration files made
// by the tests go into the same directory, so the destructor removes them together.
class LogDir {
 public:
  LogDir() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kestry-lt-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/app.log";
    // Opening in append mode creates the file even with nothing to write, so a source can be
    // opened on it at once.
    Append("");
  }
  ~LogDir() { std::system(("rm -rf " + dir_).c_str()); }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next poll. After a rename or unlink the same call creates a new file at the path.
  void Append(const std::string& s) const { std::ofstream(path_, std::ios::app) << s; }
  // Empties the file in place and keeps its inode, unlike a rename followed by a new file.
  void Truncate() const { std::ofstream(path_, std::ios::trunc); }

 private:
  std::string dir_, path_;
};

// Limits left at zero in the options are replaced by the source with 50 ms, 256 events and 65536
// bytes, as OpeningRules checks.
std::unique_ptr<Source> Open(const std::string& path, Options o = {}) {
  auto catalog = NewRuntimeCatalog(path);
  EXPECT_TRUE(catalog.ok());
  auto s = NewSourceWithOptions(*catalog, 1, o);
  EXPECT_TRUE(s.ok()) << s.error().text();
  return s.ok() ? std::move(*s) : nullptr;
}

// A failed poll also yields an empty vector, so the expectation here is what tells it apart from a
// poll that found nothing.
std::vector<Record> PollOK(Source& s) {
  auto ctx = base::Background();
  auto r = s.Poll(ctx.get());
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<Record>{};
}

// The codes 1, 1, 1 are what INFO, SESSION and STARTED in kInfo parse to.
Record Structured(uint64_t gen, uint64_t seq) {
  return {RecordKind::kStructured, gen, seq, 1, 1, 1};
}
// The three codes stay zero because nothing from a discarded line is carried into its record.
Record Redacted(uint64_t gen, uint64_t seq) { return {RecordKind::kRedacted, gen, seq, 0, 0, 0}; }
Record Rotated(uint64_t gen, uint64_t seq) { return {RecordKind::kRotated, gen, seq, 0, 0, 0}; }

TEST(LogTailSafeEvent, Lines) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {kInfo, true},
      {R"({"event":"STARTED","component":"SESSION","severity":"INFO","schema":"kestry.diagnostic.safe-event/v1"})",
       true},
      {" \t{ \"schema\" : \"kestry.diagnostic.safe-event/v1\" , \"severity\":\"ERROR\","
       "\"component\":\"SERVICE\",\"event\":\"UNAVAILABLE\" } \r",
       true},
      {R"({"schema":"kestry.diagnostic.safe-event\/v1","severity":"\u0049NFO","component":"SESSION","event":"STARTED"})",
       true},
      {kInfo.substr(0, kInfo.size() - 1) + R"(,"extra":"x"})", false},
      {kInfo.substr(0, kInfo.size() - 1) + R"(,"event":"STARTED"})", false},
      {R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"info","component":"SESSION","event":"STARTED"})",
       false},
      {R"({"schema":"kestry.diagnostic.safe-event/v1","severity":1,"component":"SESSION","event":"STARTED"})",
       false},
      {kInfo + "x", false},
      {kInfo + "{}", false},
      {R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"INFO","component":"SESSION"})",
       false},
      {"", false},
      {"{}", false},
      {"not json", false},
      {R"({"schema":"kestry.diagnostic.safe-event/v2","severity":"INFO","component":"SESSION","event":"STARTED"})",
       false},
      {"{\"schema\":\"kestry.diagnostic.safe-event/v1\",\"severity\":\"INFO\",\"component\":"
       "\"SESSION\",\"event\":\"STARTED\xff\"}",
       false},
      {R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"INFO","component":"SESSION","event":"STARTED",})",
       false},
  };
  for (const Case& c : cases) {
    auto r = ParseSafeEvent(c.line);
    EXPECT_EQ(r.ok(), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrRecordInvalid));
      EXPECT_EQ(r.error().text(), "LOG_TAIL_RECORD_INVALID");  // never the line
    }
  }
  // Distinct codes per member, 2 for WARN, 4 for DIAGNOSTIC and 7 for RECOVERED, would expose
  // fields stored in the wrong place.
  EXPECT_EQ(
      *ParseSafeEvent(
          R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN","component":"DIAGNOSTIC","event":"RECOVERED"})"),
      (SafeEvent{2, 4, 7}));
}

TEST(LogTailCatalog, Paths) {
  EXPECT_TRUE(base::Is(NewCatalog({}).error(), ErrCatalogInvalid));
  EXPECT_TRUE(base::Is(NewCatalog({{2, "/var/log/x"}}).error(), ErrCatalogInvalid));
  EXPECT_TRUE(base::Is(NewCatalog({{1, "var/log/x"}}).error(), ErrCatalogInvalid));
  // The explicit length of 7 keeps the NUL and the x; without it the string would end at "/var/",
  // an acceptable absolute path.
  EXPECT_TRUE(base::Is(NewCatalog({{1, std::string("/var/\0x", 7)}}).error(), ErrCatalogInvalid));
  EXPECT_TRUE(base::Is(NewRuntimeCatalog("").error(), ErrCatalogInvalid));
  // Clean-up drops the doubled slash, the "." and the trailing slash, and "kestry/.." cancels out,
  // leaving /var/log/kestry.log.
  auto c = NewRuntimeCatalog("/var//log/./kestry/../kestry.log/");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->PathOf(1), "/var/log/kestry.log");
  // ".." at the root has nothing to remove, so the path stays absolute.
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST(LogTailSource, OpeningRules) {
  LogDir dir;
  const std::string link = dir.dir() + "/link";
  ASSERT_EQ(::symlink(dir.path().c_str(), link.c_str()), 0);
  // Nothing writes to this pipe, so an ordinary blocking open for reading would hang the test
  // instead of returning an error.
  const std::string fifo = dir.dir() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    uint32_t id;
    const base::Error* want;
  } cases[] = {
      {link, 1, &ErrSourceInvalid},       {dir.dir(), 1, &ErrSourceInvalid},
      {fifo, 1, &ErrSourceInvalid},       {dir.dir() + "/missing", 1, &ErrSourceUnavailable},
      {dir.path(), 2, &ErrSourceInvalid},
  };
  for (const Case& c : cases) {
    // Building the catalog succeeds for these paths because it works on the text alone; the kind
    // of file matters first when the source opens it.
    auto s = NewSourceWithOptions(*NewRuntimeCatalog(c.path), c.id, {});
    EXPECT_TRUE(base::Is(s.error(), *c.want)) << c.path;
  }
  EXPECT_TRUE(base::Is(NewSourceWithOptions(nullptr, 1, {}).error(), ErrCatalogInvalid));
  Options bad;
  // One millisecond below MinEventInterval, the smallest interval accepted.
  bad.MinimumEventInterval = milliseconds(49);
  EXPECT_TRUE(base::Is(NewSourceWithOptions(*NewRuntimeCatalog(dir.path()), 1, bad).error(),
                       ErrDescriptorInvalid));
  auto s = Open(dir.path());
  Descriptor d = s->GetDescriptor();
  EXPECT_EQ(d.TailID.size(), 16u);
  EXPECT_EQ(d.TailGeneration, 1u);
  EXPECT_EQ(d.MinimumEventIntervalMillis, 50u);
  EXPECT_EQ(d.MaximumEventCount, 256u);
  EXPECT_EQ(d.MaximumTotalSealedBytes, 65536u);
  EXPECT_TRUE(d.Validate().ok());
}

TEST(LogTailSource, TailsLinesInOrder) {
  LogDir dir;
  dir.Append(kInfo + "\nold line\n");
  auto s = Open(dir.path());
  EXPECT_TRUE(PollOK(*s).empty());  // existing lines are never read
  // Three finished lines and one without its newline. The empty line counts as a discarded line
  // too, so it takes sequence 3.
  dir.Append(kInfo + "\nnot an event\n\n" + kInfo);
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Structured(1, 1), Redacted(1, 2), Redacted(1, 3)}));
  dir.Append("\n");  // the unfinished line completes
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Structured(1, 4)}));
  // 511 bytes before the newline are parsed; 512 are discarded.
  std::string padded = kInfo + std::string(511 - kInfo.size(), ' ');
  // kInfo plus 409 spaces is 511 bytes and still parses, since trailing whitespace is allowed. One
  // more space makes 512, and that line is discarded whatever it holds.
  dir.Append(padded + "\n" + padded + " \n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Structured(1, 5), Redacted(1, 6)}));
  EXPECT_TRUE(PollOK(*s).empty());
  EXPECT_TRUE(s->Close().ok());
  EXPECT_TRUE(base::Is(s->Poll(base::Background().get()).error(), ErrClosed));
}

TEST(LogTailSource, LargeAppendsTakeSeveralPolls) {
  LogDir dir;
  auto s = Open(dir.path());
  dir.Append(std::string(20000, 'x'));
  auto ctx = base::Background();
  size_t polls = 0;
  // Read 8192 + 8192 + 3616: nothing to report until a newline arrives.
  while (polls < 3) {
    EXPECT_TRUE(PollOK(*s).empty());
    ++polls;
  }
  // The 20000 bytes arrived over three reads but form one line, so they end as a single redacted
  // record with sequence 1.
  dir.Append("\n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Redacted(1, 1)}));
}

TEST(LogTailSource, TruncationReplacementAndRemoval) {
  LogDir dir;
  auto s = Open(dir.path());
  dir.Append(kInfo + "\n");
  EXPECT_EQ(PollOK(*s).size(), 1u);
  // Truncated to zero, then two new lines read from the start. (A file that
  // is truncated and regrown past the old offset between two polls cannot be
  // told from an append; copytruncate rotation shows up as below.)
  dir.Truncate();
  // The rotation is itself a record: it opens generation 2 and takes sequence 2. Sequences run on
  // across generations and do not restart.
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Rotated(2, 2)}));
  dir.Append(kInfo + "\n" + kInfo + "\n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Structured(2, 3), Structured(2, 4)}));
  // Same size, new modification time: read again from the start.
  struct timeval times[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimes(dir.path().c_str(), times), 0);
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Rotated(3, 5), Structured(3, 6), Structured(3, 7)}));
  // Moved away and recreated.
  ASSERT_EQ(::rename(dir.path().c_str(), (dir.path() + ".1").c_str()), 0);
  // The path is free after the rename, so this creates a different file with its own inode.
  dir.Append(kInfo + "\n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Rotated(4, 8), Structured(4, 9)}));
  // Removed: unavailable; a new file is attached by a later poll.
  ASSERT_EQ(::unlink(dir.path().c_str()), 0);
  auto ctx = base::Background();
  // Asked twice because a missing file, unlike a limit or a cancellation, does not end the source:
  // the poll after the next append succeeds.
  EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrSourceUnavailable));
  EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrSourceUnavailable));
  dir.Append("garbage\n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Rotated(5, 10), Redacted(5, 11)}));
  // Swapped for a symbolic link: refused.
  ASSERT_EQ(::unlink(dir.path().c_str()), 0);
  // The link points at a regular log file, so the refusal comes from the link itself and not from
  // its target.
  ASSERT_EQ(::symlink((dir.path() + ".1").c_str(), dir.path().c_str()), 0);
  EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrSourceInvalid));
}

TEST(LogTailSource, LimitsAndCancellation) {
  LogDir dir;
  Options o;
  o.MaximumEventCount = 2;
  auto s = Open(dir.path(), o);
  dir.Append("a\nb\nc\n");
  auto ctx = base::Background();
  // The third line passes the limit of 2, and the poll returns the error without the two records
  // already made. The second call shows that the failure is kept.
  EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrLimitExceeded));
  EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrLimitExceeded));

  auto s2 = Open(dir.path());
  auto [dead, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_TRUE(base::Is(s2->Poll(dead.get()).error(), ErrCanceled));
  // This context is live, yet the earlier cancellation still answers: a cancelled source cannot be
  // polled again.
  EXPECT_TRUE(base::Is(s2->Poll(ctx.get()).error(), ErrCanceled));
  EXPECT_TRUE(base::Is(s2->Poll(nullptr).error(), ErrCanceled));
}

// Real logrotate runs against a log written during the test.
class LogRotate : public ::testing::TestWithParam<const char*> {};

TEST_P(LogRotate, RotationIsReported) {
  if (::access("/usr/sbin/logrotate", X_OK) != 0) GTEST_SKIP() << "logrotate not installed";
  const std::string mode = GetParam();
  LogDir dir;
  const std::string conf = dir.dir() + "/rotate.conf";
  // The stream closes with the statement, so logrotate finds a complete configuration.
  std::ofstream(conf) << dir.path() << " {\n  " << mode << "\n  rotate 2\n  missingok\n}\n";
  ::chmod(conf.c_str(), 0644);
  auto s = Open(dir.path());
  dir.Append(kInfo + "\n");
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Structured(1, 1)}));
  // -f rotates even when no rotation is due, and -s keeps the state file inside the test directory
  // instead of the system's.
  const std::string cmd = "/usr/sbin/logrotate -f -s " + dir.dir() + "/state " + conf;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto ctx = base::Background();
  // nocreate leaves nothing at the path until the append below makes a new file.
  if (mode == "nocreate") {
    EXPECT_TRUE(base::Is(s->Poll(ctx.get()).error(), ErrSourceUnavailable));
  }
  dir.Append(kInfo + "\n");
  // The three modes give the same records. With copytruncate the file has grown back to 103 bytes,
  // exactly the offset already read, so its size alone cannot show the rotation.
  EXPECT_EQ(PollOK(*s), (std::vector<Record>{Rotated(2, 2), Structured(2, 3)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, LogRotate, ::testing::Values("copytruncate", "create", "nocreate"));

// The time is shared through a pointer, so functions handed out by fn() see later calls to Advance
// and may outlive this object.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::seconds(1000));
  proto::Clock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void Advance(milliseconds d) const { *now += d; }
};

// Copies the descriptor field by field so that NewAdapter finds the two in agreement; tests then
// alter single fields to provoke a mismatch. SourceGeneration 1 is the generation a new source
// starts in.
proto::ReceiverContext StreamContext(const Descriptor& d) {
  proto::Context c;
  c.Generation = 1;
  c.GrantID = Bytes(16, 0x22);
  c.LaneID = Bytes(16, 0x33);
  c.Direction = d.ProducerDirection;
  c.TailID = d.TailID;
  c.TailGeneration = uint32_t(d.TailGeneration);
  c.SourceIdentifier = 1;
  c.FieldSet = 1;
  c.MinimumIntervalMS = d.MinimumEventIntervalMillis;
  c.MaximumEvents = d.MaximumEventCount;
  c.MaximumSealedBytes = d.MaximumTotalSealedBytes;
  c.SourceGeneration = 1;
  return {c, d.ProducerDirection};
}

const Bytes kKey(64, 0x5a);

TEST(LogTailAdapter, SealsRecordsInOrder) {
  LogDir dir;
  auto source = Open(dir.path());
  // Taken before the adapter is created, because success moves the source out and leaves the
  // pointer null.
  const proto::ReceiverContext rc = StreamContext(source->GetDescriptor());
  FakeClock clock;
  auto adapter = NewAdapterWithClock(source, kKey, rc, clock.fn());
  ASSERT_TRUE(adapter.ok()) << adapter.error().text();
  EXPECT_EQ(source, nullptr);
  auto receiver = *proto::NewReceiverWithClock(kKey, rc, clock.fn());
  auto ctx = base::Background();
  EXPECT_FALSE((*adapter)->CollectAndSeal(ctx.get())->second);  // nothing appended
  dir.Append(kInfo + "\ndiscarded\n");
  // One poll reads both lines, but a call seals at most one record; the second waits in the
  // adapter.
  auto f1 = (*adapter)->CollectAndSeal(ctx.get());
  ASSERT_TRUE(f1.ok() && f1->second);
  EXPECT_EQ(receiver->Receive(f1->first)->Kind, proto::EventStructured);
  // 49 ms is just short of the 50 ms interval. The refusal is no error and keeps the record, which
  // is sealed once the last millisecond has passed.
  clock.Advance(milliseconds(49));
  auto early = (*adapter)->CollectAndSeal(ctx.get());
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->second);
  clock.Advance(milliseconds(1));
  auto f2 = (*adapter)->CollectAndSeal(ctx.get());
  ASSERT_TRUE(f2.ok() && f2->second);
  auto e2 = receiver->Receive(f2->first);
  ASSERT_TRUE(e2.ok()) << e2.error().text();
  EXPECT_EQ(e2->Kind, proto::EventRedacted);
  EXPECT_EQ(e2->DiscardedCount, 1u);
  EXPECT_EQ(e2->Sequence, 2u);
  dir.Truncate();
  // The file now has 103 bytes against 113 already read, so the shrinkage is visible although it
  // was refilled before the poll.
  dir.Append(kInfo + "\n");
  clock.Advance(milliseconds(50));
  auto f3 = (*adapter)->CollectAndSeal(ctx.get());
  ASSERT_TRUE(f3.ok() && f3->second);
  auto e3 = receiver->Receive(f3->first);
  ASSERT_TRUE(e3.ok()) << e3.error().text();
  EXPECT_EQ(e3->Kind, proto::EventRotated);
  EXPECT_EQ(e3->SourceGeneration, 2u);
  clock.Advance(milliseconds(50));
  auto e4 = receiver->Receive((*adapter)->CollectAndSeal(ctx.get())->first);
  ASSERT_TRUE(e4.ok());
  EXPECT_EQ(e4->SourceGeneration, 2u);
  EXPECT_TRUE((*adapter)->Close().ok());
  EXPECT_TRUE(base::Is((*adapter)->CollectAndSeal(ctx.get()).error(), ErrClosed));
}

TEST(LogTailAdapter, PressureMismatchAndFailures) {
  LogDir dir;
  auto ctx = base::Background();
  {
    auto source = Open(dir.path());
    proto::ReceiverContext rc = StreamContext(source->GetDescriptor());
    rc.Context.MaximumEvents = 128;
    EXPECT_TRUE(base::Is(NewAdapter(source, kKey, rc).error(), ErrAdapterContextMismatch));
    // The source survives each failed attempt, which lets the same one be reused for the cases
    // below.
    EXPECT_NE(source, nullptr);  // still the caller's
    rc = StreamContext(source->GetDescriptor());
    // Both direction fields change together, so the stream context agrees with itself and differs
    // just from the source's descriptor.
    rc.ProducerDirection = 2;
    rc.Context.Direction = 2;
    EXPECT_TRUE(base::Is(NewAdapter(source, kKey, rc).error(), ErrAdapterContextMismatch));
    rc = StreamContext(source->GetDescriptor());
    EXPECT_EQ(NewAdapter(source, Bytes(32), rc).error().text(), "LOG_TAIL_ROOT_KEY_INVALID");
  }
  {
    auto source = Open(dir.path());
    auto adapter = *NewAdapter(source, kKey, StreamContext(source->GetDescriptor()));
    std::string lines;
    // One record more than MaxPendingRecords, all from a single poll.
    for (int i = 0; i < 33; ++i) lines += kInfo + "\n";
    dir.Append(lines);
    EXPECT_TRUE(base::Is(adapter->CollectAndSeal(ctx.get()).error(), ErrAdapterPressure));
    EXPECT_TRUE(base::Is(adapter->CollectAndSeal(ctx.get()).error(), ErrClosed));
  }
  {
    FakeClock clock;
    auto source = Open(dir.path());
    auto adapter =
        *NewAdapterWithClock(source, kKey, StreamContext(source->GetDescriptor()), clock.fn());
    std::string lines;
    // Exactly 32 records fill the pending queue without exceeding it; advancing 50 ms after each
    // frame satisfies the pacing.
    for (int i = 0; i < 32; ++i) lines += kInfo + "\n";
    dir.Append(lines);
    for (int i = 0; i < 32; ++i) {
      auto f = adapter->CollectAndSeal(ctx.get());
      ASSERT_TRUE(f.ok() && f->second) << i;
      clock.Advance(milliseconds(50));
    }
    EXPECT_FALSE(adapter->CollectAndSeal(ctx.get())->second);
    dir.Append(kInfo + "\n");
    // The idle limit is the sender's, and its error reaches the caller unchanged.
    clock.Advance(milliseconds(30000));
    EXPECT_EQ(adapter->CollectAndSeal(ctx.get()).error().text(), "LOG_TAIL_IDLE_TIMEOUT");
  }
  {
    auto source = Open(dir.path());
    auto adapter = *NewAdapter(source, kKey, StreamContext(source->GetDescriptor()));
    ASSERT_EQ(::unlink(dir.path().c_str()), 0);
    // This failure closes the adapter, though the source alone would have recovered; closing it
    // again, even twice, succeeds.
    EXPECT_TRUE(base::Is(adapter->CollectAndSeal(ctx.get()).error(), ErrSourceUnavailable));
    EXPECT_TRUE(adapter->Close().ok());
    EXPECT_TRUE(adapter->Close().ok());
  }
}

}  // namespace
}  // namespace kestry::logtail
