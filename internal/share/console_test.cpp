/*
 * Runs pairs of share consoles against each other over an in-memory link and checks the JSON lines
 * they print, the events they report and how they end. OpenSessions gives each Side an open
 * session, Start runs the console on the Side's own thread, Type feeds its line queue, and the
 * Recorder collects output for the test thread to wait on. Sessions and options have to be in
 * place before Start, because the console thread uses them at once. Finish waits for the end,
 * joins the thread and hands back the result. The later tests call the command parser and the line
 * builders directly, with no console thread.
 */
#include "internal/share/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/share/console_internal.h"
#include "internal/share/options.h"
#include "internal/share/share.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::share {
namespace {

using testsupport::Watchdog;

using namespace std::chrono_literals;
namespace fc = protocol::featurecap;
using peersession::Session;

// Shorter than the 30 s given to each Watchdog, so a single missing line fails its own expectation
// first. Several expired waits in a row can still add up to more than the watchdog's time.
constexpr auto kWait = 10s;  // failure bound of every wait for a line

// The text of member `name` of a JSON line, "" when absent or not text.
std::string Member(const std::string& line, std::string_view name) {
  auto v = base::json::ReadStrict(line);
  if (!v.ok()) return "";
  const base::json::Value* m = v->Find(name);
  if (m == nullptr) return "";
  if (m->kind() == base::json::Value::Kind::kString) return m->AsString();
  if (m->kind() == base::json::Value::Kind::kNumber) return m->NumberText();
  if (m->kind() == base::json::Value::Kind::kBool) return m->AsBool() ? "true" : "false";
  return "";
}

// Looks at presence alone, so it accepts members whose value a test cannot predict, such as the
// machine's own memory size or uptime. A line that is not strict JSON has no members.
bool HasMember(const std::string& line, std::string_view name) {
  auto v = base::json::ReadStrict(line);
  return v.ok() && v->Find(name) != nullptr;
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What one console wrote and reported.
class Recorder : public cli::io::Writer {
 public:
  base::Error Write(base::ByteView data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Refuses before buffering, so a failed write leaves no trace in partial_ or lines_.
    if (fail_writes_) return base::Error::New("write refused");
    partial_.append(reinterpret_cast<const char*>(data.data()), data.size());
    // A write may hold part of a line or several lines. Complete lines move to lines_ without
    // their newline and the rest waits in partial_: "ab\ncd" stores "ab" and keeps "cd" until a
    // later write brings its newline.
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    // Wakes waiters even when no line was completed; they check their condition again and go back
    // to sleep.
    cv_.notify_all();
    return base::Error();
  }

  void Observe(const Event& e) {
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps a copy in arrival order, so tests can check which event came first or last.
    events_.push_back(e);
    cv_.notify_all();
  }

  void FailWrites() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_writes_ = true;
  }

  // The first line of `kind` for which `pred` holds; "" after kWait.
  std::string WaitKind(std::string_view kind,
                       const std::function<bool(const std::string&)>& pred = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // Each check scans from the first line, so a line printed before the call is found too, and a
    // second call with the same arguments returns the same line again. To get a later line of a
    // kind, pass a `pred` that excludes the earlier ones. `pred` runs with mu_ held and must not
    // call back into this Recorder, or it would deadlock.
    cv_.wait_for(lock, kWait, [&] {
      for (const auto& line : lines_) {
        if (Member(line, "kind") == kind && (!pred || pred(line))) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until `pred` holds for the lines written so far.
  bool WaitLines(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    // The vector passed to `pred` is the live one, guarded by mu_ for the length of the call. As
    // in WaitKind, `pred` must not use the Recorder's own methods.
    return cv_.wait_for(lock, kWait, [&] { return pred(lines_); });
  }

  // Waits until `count` events of `kind` were reported.
  bool WaitEvents(std::string_view kind, size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts from the start of the console and not from the call, so a count that was already
    // reached returns at once.
    return cv_.wait_for(lock, kWait, [&] {
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
               return e.Kind == kind;
             })) >= count;
    });
  }

  // Returns a copy, so a test can iterate over it while the console is still printing.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fail_writes_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::vector<Event> events_;
};

// The two 5 s limits stay under kWait, so a session or stream that cannot open reports its own
// error before the test gives up waiting for a line. A test that needs other limits changes the
// returned copy.
peersession::Options FastSession() {
  peersession::Options o;
  o.timings.OpenTimeout = 5000ms;
  o.timings.Tick = 20ms;
  o.timings.StreamOpenWait = 5000ms;
  o.timings.GrantTail = 100ms;
  return o;
}

// One console core over its own session, fed by an in-memory line queue.
class Side {
 public:
  Side() {
    // The callback holds `this`, so a Side must stay at one address for as long as its console
    // runs.
    observer_ = [this](const Event& e) { out.Observe(e); };
  }
  ~Side() {
    // A failed ASSERT leaves a test without calling Finish, and destroying a joinable std::thread
    // would terminate the program. Closing the queue is end of input, which ends the console and
    // lets the join return. After Finish the thread is no longer joinable and nothing is left to
    // do.
    if (thread_.joinable()) {
      lines.Close();
      thread_.join();
    }
  }

  void Start(base::ContextPtr ctx) {
    // The context is captured by value, so it lives as long as the thread does. The session,
    // options and observer are reached through `this`: OpenSessions must have filled `session`,
    // and later changes to `options` would race with the console.
    thread_ = std::thread([this, ctx] {
      result_ = RunConsole(ctx, lines, *session, &out, observer_, options);
      finished_.Set();
    });
  }
  // TryPush returns an error, so false means the line was taken. Lines typed before Start wait in
  // the queue and are handled once the console runs. A failed ASSERT here leaves just this
  // function, not the calling test.
  void Type(std::string line) { ASSERT_FALSE(lines.TryPush(InputLine{std::move(line), {}})); }
  // Waits for the console to end and returns its result.
  base::Error Finish() {
    // An EXPECT is used because ASSERT cannot return from a function with a result. If the console
    // has not ended in time the failure is recorded and the join below still blocks until it does.
    // A second call skips the join and returns the same result.
    EXPECT_TRUE(finished_.WaitFor(kWait));
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  bool Finished() const { return finished_.IsSet(); }

  std::unique_ptr<Session> session;
  LineQueue lines{64};
  Recorder out;
  // The short tick matters to tests that wait for several authority reports, since one is made per
  // tick: three of them take about 60 ms.
  ConsoleOptions options = [] {
    ConsoleOptions o;
    o.tick = 20ms;
    return o;
  }();

 private:
  Observer observer_;
  std::thread thread_;
  // Written by the console thread before finished_ is set and read in Finish after the join, so it
  // needs no lock of its own.
  base::Error result_;
  base::Event finished_;
};

// Members are destroyed in reverse order, so both Sides join their threads and drop their sessions
// before the keying and the peers those sessions run over go away. Keep the Sides declared last.
struct Consoles {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  Side initiator;
  Side joiner;
};

// Opens both sessions over an in-memory pair; consoles are not started.
void OpenSessions(Consoles& c, std::shared_ptr<const logtail::Catalog> joiner_catalog = nullptr,
                  peersession::Options initiator_options = FastSession()) {
  c.peers = testsupport::NewPeerPair({});
  c.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  // Each open needs the other end to take part, so the joiner opens on its own thread while this
  // one opens the initiator. Run one after the other, the first would wait for a peer that has not
  // started.
  auto joiner = std::async(std::launch::async, [&] {
    auto o = FastSession();
    // Gives the log source to the joiner alone. With the default null catalog neither side has
    // one, which is what kReadyLine expects.
    o.LogCatalog = joiner_catalog;
    return peersession::OpenWithOptions(ctx, c.peers.joiner, c.keying.joiner, "joiner", o);
  });
  auto init = peersession::OpenWithOptions(ctx, c.peers.initiator, c.keying.initiator, "initiator",
                                           initiator_options);
  // Collected before either result is asserted, so a failed initiator does not make this function
  // return while the joiner's thread still uses its locals.
  auto j = joiner.get();
  // A failed ASSERT returns from this helper alone and leaves the sessions null. Callers therefore
  // wrap the call in ASSERT_NO_FATAL_FAILURE, which stops them before a console dereferences a
  // null session.
  ASSERT_TRUE(init.ok()) << init.error().text();
  ASSERT_TRUE(j.ok()) << j.error().text();
  c.initiator.session = std::move(*init);
  c.joiner.session = std::move(*j);
}

// Both consoles share one context here; a test that cancels one side starts the two separately.
void StartBoth(Consoles& c, base::ContextPtr ctx = base::Background()) {
  c.initiator.Start(ctx);
  c.joiner.Start(ctx);
}

// Runs "/request"-style `request` on `from`, approves it on `to` with the
// request id typed in upper case and waits for the grant on `from`.
// Returns the grant id.
std::string RequestAndApprove(Side& from, Side& to, const std::string& request,
                              const std::string& requested_kind) {
  // The checks are EXPECTs because the helper returns a value, so a failed step is recorded and
  // the later steps still run. The waits for the request and the approval take the first line of
  // their kind, so the helper suits one such request and approval per console.
  from.Type(request);
  std::string requested = from.out.WaitKind(requested_kind);
  EXPECT_FALSE(requested.empty()) << "no " << requested_kind;
  const std::string request_id = Member(requested, "requestId");
  EXPECT_EQ(request_id.size(), 32u);
  std::string pending = to.out.WaitKind("v2-approval-required", [&](const std::string& l) {
    return Member(l, "requestId") == request_id;
  });
  EXPECT_FALSE(pending.empty());
  // Typing the id in upper case shows that hex input is accepted in either case. The approved line
  // repeats the subject exactly as typed, while the new grant id is printed in lower case.
  to.Type("/approve " + Upper(request_id));
  std::string approved = to.out.WaitKind("v2-approved");
  EXPECT_EQ(Member(approved, "subject"), Upper(request_id));
  EXPECT_EQ(Member(approved, "action"), "approve");
  const std::string grant_id = Member(approved, "grantId");
  EXPECT_EQ(grant_id.size(), 32u);
  // Decoding accepts both cases and encoding gives lower case, so the round trip equals its input
  // just when the id was in lower case already.
  EXPECT_EQ(grant_id, base::HexEncode(*ParseHexID(grant_id)));  // lower case
  // Waiting for the grant to be announced on `from` lets the caller type an open command straight
  // away; before that, the requesting session might not hold the grant yet.
  EXPECT_FALSE(from.out
                   .WaitKind("v2-grant-received",
                             [&](const std::string& l) { return Member(l, "grantId") == grant_id; })
                   .empty());
  return grant_id;
}

// Compared byte for byte. The members are sorted by name, while the commands keep their own order,
// so a command that is added, renamed or moved has to change here too. The false at the end holds
// for sessions opened without a log catalog.
const char kReadyLine[] =
    R"({"approval":"local terminal action required for every request","commands":[)"
    R"("/bundle-prepare SECTION_MASK","/bundle-request","/bundle-open GRANT_HEX",)"
    R"("/bundle-send STREAM_HEX","/bundle-cancel","/service-request","/service-open GRANT_HEX",)"
    R"("/service-collect STREAM_HEX","/log-request","/log-open GRANT_HEX","/log-poll STREAM_HEX",)"
    R"("/network-request","/network-open GRANT_HEX","/network-collect STREAM_HEX",)"
    R"("/health-request","/health-open GRANT_HEX","/health-collect STREAM_HEX",)"
    R"("/approve REQUEST_HEX","/deny REQUEST_HEX","/request","/open GRANT_HEX",)"
    R"("/send STREAM_HEX TEXT","/annotation-request SURFACE_HEX GENERATION",)"
    R"("/annotation-open GRANT_HEX","/annotation-begin STREAM_HEX STROKE_HEX X Y WIDTH RGBA",)"
    R"("/annotation-append STREAM_HEX STROKE_HEX X Y","/annotation-end STREAM_HEX STROKE_HEX",)"
    R"("/annotation-undo STREAM_HEX STROKE_HEX","/annotation-clear STREAM_HEX",)"
    R"("/cursor-request","/cursor-open GRANT_HEX","/cursor-send LANE_HEX X Y VISIBILITY",)"
    R"("/document-request","/document-open GRANT_HEX",)"
    R"("/document-insert STREAM_HEX BASE_VERSION OFFSET_UTF8 TEXT",)"
    R"("/document-delete STREAM_HEX BASE_VERSION OFFSET_UTF8 LENGTH_UTF8",)"
    R"("/whiteboard-request","/whiteboard-open GRANT_HEX",)"
    R"("/whiteboard-line STREAM_HEX X1 Y1 X2 Y2","/whiteboard-clear STREAM_HEX",)"
    R"("/revoke GRANT_HEX","/stop"],"kind":"v2-ready","logSourceConfigured":false})";

TEST(Console, ReadyLineAndEventsThenStop) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  StartBoth(c);
  for (Side* side : {&c.initiator, &c.joiner}) {
    ASSERT_TRUE(side->out.WaitLines([](const auto& l) { return !l.empty(); }));
    EXPECT_EQ(side->out.Lines().front(), kReadyLine);
    // Authority is reported on every tick, changed or not.
    ASSERT_TRUE(side->out.WaitEvents("authority", 3));
    auto events = side->out.Events();
    ASSERT_GE(events.size(), 2u);
    // The order is part of the contract: the observer first hears that the session is active, with
    // no data, and then gets the ready line as an ordinary event with the same bytes that were
    // printed.
    EXPECT_EQ(events[0].Kind, "active");
    EXPECT_EQ(events[0].Data, "");
    EXPECT_EQ(events[1].Kind, "event");
    EXPECT_EQ(events[1].Data, kReadyLine);
    for (const auto& e : events) {
      // Authority events can fall between the others, so they are picked out by kind. Nothing was
      // requested yet, hence four empty lists.
      if (e.Kind != "authority") continue;
      EXPECT_EQ(e.Data, R"({"pending":[],"received":[],"issued":[],"streams":[]})");
      EXPECT_EQ(e.Value, "");
    }
  }
  c.initiator.Type("/stop");
  // A base::Error tests true when it holds an error, so EXPECT_FALSE on Finish means the console
  // ended with success.
  EXPECT_FALSE(c.initiator.Finish());
  EXPECT_TRUE(c.initiator.session->Done().IsSet());
  // The peer closing its side ends the other console with its session's
  // failure.
  base::Error joiner = c.joiner.Finish();
  // This console has no peer_closed option, so it cannot tell a peer that stopped from a lost one
  // and reports the closed control channel as a failure. The next test sets the option and gets
  // success.
  EXPECT_EQ(joiner.text(), "V2_CONTROL_CLOSED");
}

TEST(Console, PeerStopWithTheTransportStandingEndsWithSuccess) {
  Watchdog dog(30s);
  const std::string ended = R"({"kind":"share-ended","reason":"peer-ended"})";
  // Either side may stop; the other says the peer ended and succeeds.
  for (bool initiator_stops : {true, false}) {
    Consoles c;
    ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
    Side& stops = initiator_stops ? c.initiator : c.joiner;
    Side& stays = initiator_stops ? c.joiner : c.initiator;
    auto& link = initiator_stops ? c.peers.joiner : c.peers.initiator;
    // Answers whether the direct path still stands at the moment the control channel closes. True
    // means the peer left on purpose, and the console then ends with success. `link` refers into
    // `c`, which outlives the console thread.
    stays.options.peer_closed = [&link] { return link->Direct(); };
    StartBoth(c);
    // Both consoles have to be up before one stops, so that the other sees the stop as a running
    // console and not during its start.
    ASSERT_FALSE(c.initiator.out.WaitKind("v2-ready").empty());
    ASSERT_FALSE(c.joiner.out.WaitKind("v2-ready").empty());
    stops.Type("/stop");
    EXPECT_FALSE(stops.Finish());
    base::Error err = stays.Finish();
    EXPECT_FALSE(err) << err.text();
    ASSERT_FALSE(stays.out.Lines().empty());
    // The closing line has to be the last one printed and, just below, the last event reported;
    // anything after it would fail here.
    EXPECT_EQ(stays.out.Lines().back(), ended);
    const auto events = stays.out.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().Kind, "event");
    EXPECT_EQ(events.back().Data, ended);
    // The side that stopped prints no such line.
    for (const auto& line : stops.out.Lines()) EXPECT_NE(line, ended);
  }
}

TEST(Console, ControlClosedAfterTheTransportWasLostIsAFailure) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  c.joiner.options.peer_closed = [&] { return c.peers.joiner->Direct(); };
  StartBoth(c);
  ASSERT_FALSE(c.initiator.out.WaitKind("v2-ready").empty());
  ASSERT_FALSE(c.joiner.out.WaitKind("v2-ready").empty());
  // The path goes first, then the channel closes with it.
  c.peers.initiator->SetDirect(false);
  // The order of these two calls decides the outcome. If the channel closed while the path still
  // counted as direct, peer_closed could answer true and the loss would be printed as a peer that
  // ended.
  c.peers.initiator->CloseControl();
  base::Error err = c.joiner.Finish();
  EXPECT_TRUE(err);
  for (const auto& line : c.joiner.out.Lines())
    EXPECT_EQ(line.find("share-ended"), std::string::npos);
  // The initiator's transport was taken down under it, so its result is not part of the test;
  // closing the input makes sure that it ends.
  c.initiator.lines.Close();
  c.initiator.Finish().IgnoreError();
}

TEST(Console, MessageRequestApproveOpenSendEscapesHTML) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  StartBoth(c);
  c.initiator.Type("/request");
  std::string requested = c.initiator.out.WaitKind("v2-requested");
  const std::string request_id = Member(requested, "requestId");
  // An ASSERT, because the id is used to build each expected line and command that follows.
  ASSERT_EQ(request_id.size(), 32u);
  EXPECT_EQ(requested,
            R"({"action":"request","kind":"v2-requested","requestId":")" + request_id + R"("})");
  std::string pending = c.joiner.out.WaitKind("v2-approval-required");
  // The byte budget of 16384 is shown as 8192 for each direction. The preview must carry the
  // requester's own id, since that is what the local user types to approve.
  EXPECT_EQ(pending, R"({"direction1Bytes":8192,"direction2Bytes":8192,"durationMs":60000,)"
                     R"("feature":"message.v1","featureId":1,"kind":"v2-approval-required",)"
                     R"("maxEncryptedRecordBytes":16384,"maxStreams":1,"requestId":")" +
                         request_id + R"(","resource":"empty.v1"})");

  c.joiner.Type("/approve " + Upper(request_id));
  std::string approved = c.joiner.out.WaitKind("v2-approved");
  const std::string grant_id = Member(approved, "grantId");
  ASSERT_EQ(grant_id.size(), 32u);
  EXPECT_EQ(approved, R"({"action":"approve","grantId":")" + grant_id +
                          R"(","kind":"v2-approved","subject":")" + Upper(request_id) + R"("})");
  std::string granted = c.initiator.out.WaitKind("v2-grant-received");
  EXPECT_EQ(granted,
            R"({"featureId":1,"grantId":")" + grant_id + R"(","kind":"v2-grant-received"})");

  c.initiator.Type("/open " + grant_id);
  std::string opened = c.initiator.out.WaitKind("v2-stream-open");
  const std::string stream_id = Member(opened, "streamId");
  ASSERT_EQ(stream_id.size(), 32u);
  EXPECT_EQ(opened, R"({"action":"open","kind":"v2-stream-open","streamId":")" + stream_id +
                        R"(","subject":")" + grant_id + R"("})");

  c.initiator.Type("/send " + Upper(stream_id) + " a < b > c & d");
  std::string sent = c.initiator.out.WaitKind("v2-sent");
  // The sender's line repeats the stream id as it was typed, in upper case, in both streamId and
  // subject. The receiver's line below takes the id from its session and shows it in lower case.
  EXPECT_EQ(sent, R"({"action":"send","kind":"v2-sent","streamId":")" + Upper(stream_id) +
                      R"(","subject":")" + Upper(stream_id) +
                      R"(","text":"a \u003c b \u003e c \u0026 d"})");
  const std::string expected_message = R"({"kind":"v2-message","streamId":")" + stream_id +
                                       R"(","text":"a \u003c b \u003e c \u0026 d"})";
  EXPECT_EQ(c.joiner.out.WaitKind("v2-message"), expected_message);
  // The same bytes reach the observer.
  auto events = c.joiner.out.Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const Event& e) {
    return e.Kind == "event" && e.Data == expected_message;
  }));
  // An announced request and grant are never announced again.
  ASSERT_TRUE(c.initiator.out.WaitEvents("authority", 5));
  // The count runs from the console's start, so this asks for five reports over the whole test and
  // not for five more from here.
  ASSERT_TRUE(c.joiner.out.WaitEvents("authority", 5));
  auto count = [](const std::vector<std::string>& lines, std::string_view kind) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return Member(l, "kind") == kind; });
  };
  EXPECT_EQ(count(c.joiner.out.Lines(), "v2-approval-required"), 1);
  EXPECT_EQ(count(c.initiator.out.Lines(), "v2-grant-received"), 1);

  // A text over the session's limit is refused by the session, and the
  // console goes on.
  c.initiator.Type("/send " + stream_id + " " + std::string(4097, 'x'));
  // No earlier line of this console was rejected, so the first match belongs to the oversized
  // text.
  EXPECT_EQ(c.initiator.out.WaitKind("v2-command-rejected"),
            R"({"kind":"v2-command-rejected","reason":"V2_MESSAGE_RECORD_INVALID"})");

  c.joiner.Type("/stop");
  EXPECT_FALSE(c.joiner.Finish());
  // The initiator's console ends with its session's failure once the peer
  // left.
  EXPECT_EQ(c.initiator.Finish().text(), "V2_CONTROL_CLOSED");
}

TEST(Console, HealthRequestApproveOpenCollect) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  StartBoth(c);
  c.initiator.Type("/health-request");
  std::string requested = c.initiator.out.WaitKind("v2-health-requested");
  const std::string request_id = Member(requested, "requestId");
  ASSERT_EQ(request_id.size(), 32u);
  std::string pending = c.joiner.out.WaitKind("v2-approval-required");
  EXPECT_EQ(Member(pending, "feature"), "device.health.read.v1");
  EXPECT_EQ(Member(pending, "resource"), "diagnostic.health-allowlist.v1");
  EXPECT_EQ(Member(pending, "featureId"), "1281");
  EXPECT_EQ(Member(pending, "maxEncryptedRecordBytes"), "65536");
  // Half of the 65536 byte record budget, as the split between the two directions gives equal
  // parts for an even total.
  EXPECT_EQ(Member(pending, "direction1Bytes"), "32768");
  EXPECT_EQ(Member(pending, "direction2Bytes"), "32768");
  EXPECT_EQ(Member(pending, "durationMs"), "60000");
  EXPECT_EQ(Member(pending, "memoryBucketMiB"), "256");
  EXPECT_EQ(Member(pending, "pathsOrCommandsAccepted"), "false");
  EXPECT_EQ(Member(pending, "healthId").size(), 32u);
  EXPECT_NE(pending.find(R"("fields":["osFamily","architecture","logicalCpuCount",)"
                         R"("memoryTotalMiB","memoryAvailableMiB","uptimeMinutes"])"),
            std::string::npos);

  c.joiner.Type("/approve " + request_id);
  const std::string grant_id = Member(c.joiner.out.WaitKind("v2-approved"), "grantId");
  ASSERT_FALSE(c.initiator.out
                   .WaitKind("v2-grant-received",
                             [&](const std::string& l) { return Member(l, "grantId") == grant_id; })
                   .empty());
  EXPECT_EQ(Member(c.initiator.out.WaitKind("v2-grant-received"), "featureId"), "1281");

  c.initiator.Type("/health-open " + Upper(grant_id));
  const std::string stream_id = Member(c.initiator.out.WaitKind("v2-health-open"), "streamId");
  ASSERT_EQ(stream_id.size(), 32u);
  // The producer only announces the stream; nothing is sent until the
  // local user collects.
  std::string ready = c.joiner.out.WaitKind("v2-health-ready");
  EXPECT_EQ(ready, R"({"collection":"local /health-collect action required",)"
                   R"("kind":"v2-health-ready","streamId":")" +
                       stream_id + R"("})");
  // The roles cross over here: the initiator asked for the data and opened the stream, but the
  // joiner owns the data and has to type the collect command. The answer then appears on the
  // initiator as v2-health-state.
  c.joiner.Type("/health-collect " + Upper(stream_id));
  EXPECT_EQ(c.joiner.out.WaitKind("v2-health-sent"),
            R"({"action":"health-collect","kind":"v2-health-sent","streamId":")" + stream_id +
                R"(","subject":")" + Upper(stream_id) + R"("})");
  std::string state = c.initiator.out.WaitKind("v2-health-state");
  ASSERT_FALSE(state.empty());
  EXPECT_EQ(Member(state, "streamId"), stream_id);
  // The values describe the machine that runs the test, so presence is all that can be checked for
  // most of them. The revision is predictable: the first snapshot is number 1.
  for (const char* m :
       {"revision", "status", "reasonCode", "osFamily", "architecture", "logicalCpuCount",
        "memoryTotalMiB", "memoryAvailableMiB", "uptimeMinutes"}) {
    EXPECT_TRUE(HasMember(state, m)) << m;
  }
  EXPECT_EQ(Member(state, "revision"), "1");
  // A second collect inside the descriptor's interval is the session's
  // refusal, printed as a rejected command.
  c.joiner.Type("/health-collect " + stream_id);
  // The second collect must be typed before the interval has passed, so do not put slow steps
  // between the two collects.
  EXPECT_EQ(c.joiner.out.WaitKind("v2-command-rejected"),
            R"({"kind":"v2-command-rejected","reason":"DEVICE_HEALTH_INTERVAL_NOT_ELAPSED"})");

  // The requester's console closes; the producer sees the session end.
  c.initiator.Type("/stop");
  EXPECT_FALSE(c.initiator.Finish());
  // The joiner did not stop by itself and has no peer_closed option, so the peer's leaving counts
  // as a failure.
  EXPECT_TRUE(c.joiner.Finish());
}

TEST(Console, LogTailApprovalShowsTheLocalSourceAndPollsOnlyOnCommand) {
  Watchdog dog(30s);
  // mkstemp replaces the trailing X characters in place, so the path has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/kestry-console-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The empty file stays on disk for the catalog to open by its path; the descriptor itself is not
  // needed.
  close(fd);
  auto catalog = logtail::NewRuntimeCatalog(path);
  ASSERT_TRUE(catalog.ok()) << catalog.error().text();
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c, *catalog));
  StartBoth(c);
  EXPECT_EQ(Member(c.joiner.out.WaitKind("v2-ready"), "logSourceConfigured"), "true");
  EXPECT_EQ(Member(c.initiator.out.WaitKind("v2-ready"), "logSourceConfigured"), "false");

  c.initiator.Type("/log-request");
  const std::string request_id = Member(c.initiator.out.WaitKind("v2-log-requested"), "requestId");
  std::string pending = c.joiner.out.WaitKind("v2-approval-required");
  EXPECT_EQ(Member(pending, "requestId"), request_id);
  EXPECT_EQ(Member(pending, "feature"), "log.tail.v1");
  EXPECT_EQ(Member(pending, "localSourceConfigured"), "true");
  EXPECT_EQ(Member(pending, "maxEncryptedRecordBytes"), "65536");
  EXPECT_NE(pending.find(R"("markers":["rotation","redacted"])"), std::string::npos);
  c.joiner.Type("/approve " + request_id);
  const std::string grant_id = Member(c.joiner.out.WaitKind("v2-approved"), "grantId");
  ASSERT_FALSE(c.initiator.out.WaitKind("v2-grant-received").empty());
  c.initiator.Type("/log-open " + grant_id);
  const std::string stream_id = Member(c.initiator.out.WaitKind("v2-log-open"), "streamId");
  ASSERT_EQ(stream_id.size(), 32u);
  EXPECT_EQ(c.joiner.out.WaitKind("v2-log-ready"),
            R"({"collection":"local /log-poll action required","kind":"v2-log-ready",)"
            R"("streamId":")" +
                stream_id + R"("})");
  // The source starts at its end: nothing new yet.
  c.joiner.Type("/log-poll " + stream_id);
  // Polling an unchanged source is a success with its own line kind and not a rejected command.
  // Here the file is empty and stays so throughout the test.
  EXPECT_EQ(c.joiner.out.WaitKind("v2-log-no-frame"),
            R"({"action":"log-poll","delivery":"NOT_VERIFIED","kind":"v2-log-no-frame",)"
            R"("streamId":")" +
                stream_id + R"(","subject":")" + stream_id + R"("})");

  // The other way round this side has no source: approving is refused.
  c.joiner.Type("/log-request");
  const std::string back = Member(c.joiner.out.WaitKind("v2-log-requested"), "requestId");
  std::string pending_back = c.initiator.out.WaitKind("v2-approval-required");
  EXPECT_EQ(Member(pending_back, "requestId"), back);
  EXPECT_EQ(Member(pending_back, "localSourceConfigured"), "false");
  c.initiator.Type("/approve " + back);
  // The refusal does not use up the request: it stays pending, which is why the deny of the same
  // id below succeeds.
  EXPECT_EQ(c.initiator.out.WaitKind("v2-command-rejected"),
            R"({"kind":"v2-command-rejected","reason":"LOG_TAIL_SOURCE_UNAVAILABLE"})");
  c.initiator.Type("/deny " + back);
  EXPECT_EQ(c.initiator.out.WaitKind("v2-denied"),
            R"({"action":"deny","kind":"v2-denied","subject":")" + back + R"("})");

  c.initiator.Type("/stop");
  EXPECT_FALSE(c.initiator.Finish());
  c.joiner.Finish().IgnoreError();
  // Removed after both consoles have ended, so the log source keeps its file for as long as a
  // session could read it.
  unlink(path);
}

TEST(Console, FailedOpenPrintsAndReportsNothing) {
  LineQueue lines(4);
  Recorder out;
  Observer observer = [&](const Event& e) { out.Observe(e); };
  // The null arguments make the open fail with the session's state error before a console exists.
  // So there is no ready line and no "active" event, and the call returns without waiting for
  // input, which is why this test runs on one thread.
  base::Error err = RunV2Messages(base::Background(), lines, nullptr, nullptr, &out, "initiator",
                                  nullptr, observer);
  EXPECT_TRUE(base::Is(err, peersession::ErrState)) << err.text();
  EXPECT_TRUE(out.Lines().empty());
  EXPECT_TRUE(out.Events().empty());
}

TEST(Console, SecondCommandWhileOneRunsIsBusy) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  StartBoth(c);
  const std::string grant_id = RequestAndApprove(c.initiator, c.joiner, "/request", "v2-requested");
  c.initiator.Type("/open " + grant_id);
  const std::string stream_id = Member(c.initiator.out.WaitKind("v2-stream-open"), "streamId");
  ASSERT_EQ(stream_id.size(), 32u);
  // The stream opened just above is the newest one, so back() is the one the next send will use.
  auto streams = c.peers.initiator->Streams();
  ASSERT_FALSE(streams.empty());

  // Hold the next send inside the stream's send path.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The hook blocks the send on whichever thread runs it, while the console has to go on reading
  // lines. `entered` tells the test that the command is under way and `release` lets it finish.
  streams.back()->SetBeforeGuardHook([&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  c.initiator.Type("/send " + stream_id + " held");
  {
    std::unique_lock<std::mutex> lock(mu);
    // Typing the next line before the send has reached the hook would prove nothing, as the first
    // command might not be running yet.
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return entered; }));
  }
  c.initiator.Type("/request");
  EXPECT_EQ(c.initiator.out.WaitKind("v2-command-rejected"),
            R"({"kind":"v2-command-rejected","reason":"V2_COMMAND_BUSY"})");
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the lock, so the hook cannot check the flag and then miss the notification that
    // follows.
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(Member(c.initiator.out.WaitKind("v2-sent"), "text"), "held");
  EXPECT_EQ(Member(c.joiner.out.WaitKind("v2-message"), "text"), "held");
  // The hook refers to the mutex, condition and flags of this test, which are destroyed before
  // `c`. Removing it keeps a later send from touching them.
  streams.back()->SetBeforeGuardHook(nullptr);
  // The busy line was dropped, not queued: no second request was made.
  const auto lines = c.initiator.out.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return Member(l, "kind") == "v2-requested"; }),
            1);

  c.initiator.Type("/stop");
  EXPECT_FALSE(c.initiator.Finish());
  EXPECT_EQ(c.joiner.Finish().text(), "V2_CONTROL_CLOSED");
}

TEST(Console, StopActsWhileACommandWaitsInTheSession) {
  // The session's send rate lets one large message through and makes the
  // next one wait far beyond this test's watchdog: only a "/stop" that does
  // not wait for the running command lets the test end.
  Watchdog dog(30s);
  Consoles c;
  peersession::Options slow = FastSession();
  // The burst of 3000 bytes covers the first text of 2000 and leaves about 1000 at most. The
  // second text needs roughly 1000 more, which at 0.001 bytes per second takes around a million
  // seconds. The 120 s send deadline is also longer than the watchdog, so neither limit can end
  // the wait in time.
  slow.timings.RateBytesPerSecond = 0.001;
  slow.timings.RateBurstBytes = 3000;
  slow.timings.SendDeadline = 120s;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c, nullptr, slow));
  StartBoth(c);
  const std::string grant_id = RequestAndApprove(c.initiator, c.joiner, "/request", "v2-requested");
  c.initiator.Type("/open " + grant_id);
  const std::string stream_id = Member(c.initiator.out.WaitKind("v2-stream-open"), "streamId");
  ASSERT_EQ(stream_id.size(), 32u);
  const std::string first(2000, 'a');
  c.initiator.Type("/send " + stream_id + " " + first);
  EXPECT_EQ(Member(c.joiner.out.WaitKind("v2-message"), "text"), first);
  // The first send must be finished before the second is typed, or the second would be refused as
  // busy and never reach the rate limit.
  ASSERT_FALSE(c.initiator.out.WaitKind("v2-sent").empty());
  c.initiator.Type("/send " + stream_id + " " + std::string(2000, 'b'));
  c.initiator.Type("/stop");
  EXPECT_FALSE(c.initiator.Finish());
  EXPECT_EQ(c.joiner.Finish().text(), "V2_CONTROL_CLOSED");
  // The waiting command's result came after the end and was not printed.
  const auto lines = c.initiator.out.Lines();
  // One v2-sent line is the first message's. A second would mean the console had printed a result
  // after it ended.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return Member(l, "kind") == "v2-sent"; }),
            1);
}

TEST(Console, MalformedLinesAreRejectedAndTheConsoleGoesOn) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  StartBoth(c);
  const std::string rejected =
      R"({"kind":"v2-command-rejected","reason":"SHARE_ARGUMENTS_INVALID"})";
  size_t expected = 0;
  for (const char* line : {"", "/stop now", "/request x", "/approve", "hello"}) {
    c.initiator.Type(line);
    ++expected;
    ASSERT_TRUE(c.initiator.out.WaitLines([&](const auto& lines) {
      // Tests for equality and not for "at least", so a line that is rejected twice fails as well.
      // Waiting after each line also ties a failure to the line shown in the message.
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), rejected)) == expected;
    })) << line;
  }
  // A bundle transfer that fails at once still reports what was sent, with
  // the session's reason and without action or subject.
  c.initiator.Type("/bundle-send 000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(c.initiator.out.WaitKind("v2-bundle-send"),
            R"({"chunksSent":0,"complete":false,"delivery":"NOT_VERIFIED",)"
            R"("kind":"v2-bundle-send","reason":"V2_SESSION_STATE_INVALID"})");
  // A failed session operation is a rejected command.
  c.initiator.Type("/open 000102030405060708090A0B0C0D0E0F");
  // The predicate is needed because the malformed lines above already left rejections with another
  // reason, and WaitKind would return the first of those.
  EXPECT_FALSE(c.initiator.out
                   .WaitKind("v2-command-rejected",
                             [](const std::string& l) {
                               return Member(l, "reason") == "V2_SESSION_STATE_INVALID";
                             })
                   .empty());
  c.initiator.Type("/stop");
  EXPECT_FALSE(c.initiator.Finish());
  c.joiner.Finish().IgnoreError();
}

TEST(Console, EndOfInputAndCancellationEndWithSuccess) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Only the joiner gets the cancellable context, so cancelling it shows its own clean end and,
  // separately, how the initiator reacts to a peer that leaves.
  c.initiator.Start(base::Background());
  c.joiner.Start(ctx);
  ASSERT_FALSE(c.initiator.out.WaitKind("v2-ready").empty());
  ASSERT_FALSE(c.joiner.out.WaitKind("v2-ready").empty());
  cancel();
  EXPECT_FALSE(c.joiner.Finish());
  // The initiator sees its peer leave.
  EXPECT_TRUE(c.initiator.Finish());
  EXPECT_TRUE(c.initiator.session->Done().IsSet());

  // The first pair is finished, so the end-of-input case needs fresh sessions.
  Consoles d;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(d));
  StartBoth(d);
  ASSERT_FALSE(d.initiator.out.WaitKind("v2-ready").empty());
  d.initiator.lines.Close();
  EXPECT_FALSE(d.initiator.Finish());
  d.joiner.Finish().IgnoreError();
}

TEST(Console, InputErrorAndOutputFailureEndTheConsole) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  // Set before the start, so the very first write, the ready line, is the one refused. The console
  // must then end by itself and close its session, as nobody types a stop.
  c.initiator.out.FailWrites();
  StartBoth(c);
  base::Error err = c.initiator.Finish();
  EXPECT_TRUE(base::Is(err, ErrOutputFailed)) << err.text();
  EXPECT_TRUE(c.initiator.session->Done().IsSet());
  c.joiner.Finish().IgnoreError();

  // A failed input reader ends the console with its error; the lines
  // before it are still handled in order.
  Consoles d;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(d));
  d.joiner.Type("/request x");
  // Puts a reader's failure into the queue behind an ordinary line. Both are queued before the
  // console starts, which fixes the order in which it meets them.
  ASSERT_FALSE(d.joiner.lines.TryPush(InputLine{"", ErrInputInvalid}));
  d.joiner.Start(base::Background());
  EXPECT_TRUE(base::Is(d.joiner.Finish(), ErrInputInvalid));
  const auto lines = d.joiner.out.Lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], kReadyLine);
  // No console was started on this side, so the test closes the session itself.
  d.initiator.session->Close().IgnoreError();
}

TEST(ConsoleCommands, RejectedFormsNeverReachTheSession) {
  Watchdog dog(30s);
  Consoles c;
  ASSERT_NO_FATAL_FAILURE(OpenSessions(c));
  const std::string id = "000102030405060708090a0b0c0d0e0f";
  const std::string up = "000102030405060708090A0B0C0D0E0F";
  // Many entries sit one step past a limit: 65536 for a coordinate, 4294967296 for a 32-bit
  // length, 31 digits plus a "g" for an id. Others are right in value but wrong in form, such as a
  // doubled blank after "/approve", which makes the id field empty. The list further down holds
  // the nearest accepted values, so change the two together.
  const std::vector<std::string> rejected = {
      "",
      "/stop now",
      "/bundle-cancel now",
      "/request x",
      "/request " + id,
      "/approve",
      "/approve 0123",
      "/approve " + id.substr(0, 31) + "g",
      "/approve " + id + "00",
      "/approve  " + id,
      "/APPROVE " + id,
      "/approve " + id + " extra",
      "/unknown " + id,
      "/send " + id,
      "/send x text",
      "/open",
      "/health-collect",
      "/cursor-send " + id + " 1 2 3 4",
      "/cursor-send " + id + " 1 2 2",
      "/cursor-send " + id + " 65536 0 1",
      "/cursor-send " + id + " " + std::string(28, '0') + "1 1 1",  // 33 bytes
      "/cursor-send " + id + " -1 2 1",
      "/whiteboard-line " + id + " 0 0 65536 0",
      "/whiteboard-line " + id + " 0 0 1",
      "/whiteboard-line " + id + " 0 0 1 +2",
      "/whiteboard-clear " + id + " 1",
      "/document-insert " + id + " 4294967295 0 text",
      "/document-insert " + id + " 1  0 text",
      "/document-insert " + id + " 1 0",
      "/document-insert " + id + " 1 0x1 text",
      "/document-insert " + id + " 1 0 " + std::string(4197, 'x'),
      "/document-delete " + id + " 1 0 5 6",
      "/document-delete " + id + " 1 0 4294967296",
      "/annotation-begin " + id + " " + id + " 1 1 0 5",
      "/annotation-begin " + id + " " + id + " 1 1 1",
      "/annotation-begin " + id,
      "/annotation-append " + id + " " + id + " 1",
      "/annotation-end " + id + " " + id + " 1",
      "/annotation-end " + id + " nothex",
      "/annotation-undo " + id,
      "/annotation-clear " + id + " more",
      "/annotation-begin " + id + " " + id + " 1 1 1 " + std::string(100, '0'),
      "/annotation-request " + id + " 0",
      "/annotation-request " + id + " 00000000001",
      "/annotation-request " + id + " 4294967296",
      "/annotation-request " + id,
      "/bundle-prepare 0",
      "/bundle-prepare 16",
      "/bundle-prepare",
      "/bundle-prepare x",
      "/bundle-send",
      "/log-poll " + id + " x",
      "/revoke " + id + " " + id,
  };
  for (const auto& line : rejected) {
    // Runs one line on the test's own thread without a console, which makes the error itself
    // available instead of a printed reason.
    CommandResult r = RunV2Command(*c.initiator.session, line);
    // The error tells which layer refused: ErrArgumentsInvalid comes from the parsing, while the
    // session answers an unknown id with ErrState, as the second list shows.
    EXPECT_TRUE(base::Is(r.err, ErrArgumentsInvalid)) << "'" << line << "': " << r.err.text();
    EXPECT_FALSE(r.response.has_value()) << line;
  }
  // Nothing reached the peer.
  EXPECT_TRUE(c.joiner.session->PendingRequests().empty());
  // Complements the check on the peer: the local session must not have recorded a request, grant
  // or stream either.
  auto a = c.initiator.session->Authority();
  EXPECT_TRUE(a.Pending.empty() && a.Received.empty() && a.Issued.empty() && a.Streams.empty());

  // Well-formed lines reach the session, which refuses the unknown ids with
  // its own code.
  const std::vector<std::string> accepted = {
      "/approve " + up,
      "/deny " + id,
      "/revoke " + id,
      "/open " + id,
      "/cursor-open " + id,
      "/health-collect " + id,
      "/log-poll " + up,
      "/send " + id + " two words",
      "/cursor-send " + id + " 65535 00000 1",
      "/whiteboard-line " + id + " 0 0 65535 65535",
      "/whiteboard-clear " + id,
      "/document-insert " + id + " 4294967294 4294967295 text with blanks",
      "/document-delete " + id + " 0 0 4294967295",
      "/annotation-begin " + id + " " + up + " 1 1 65535 4294967295",
      "/annotation-append " + id + " " + id + "\t7   8",
      "/annotation-end " + id + " " + id,
      "/annotation-undo " + id + " " + id,
      "/annotation-clear " + id,
  };
  for (const auto& line : accepted) {
    CommandResult r = RunV2Command(*c.initiator.session, line);
    // ErrState is the proof that parsing succeeded, since the session has none of these ids. The
    // forms include the highest values, such as 65535 and base version 4294967294, and show that
    // annotation arguments may be separated by a tab or several blanks, which "/document-insert"
    // refuses.
    EXPECT_TRUE(base::Is(r.err, peersession::ErrState)) << "'" << line << "': " << r.err.text();
  }
  c.initiator.session->Close().IgnoreError();
  c.joiner.session->Close().IgnoreError();
}

TEST(ConsoleCommands, AnnotationFormsBuildTheirEvents) {
  const std::string id = "000102030405060708090a0b0c0d0e0f";
  protocol::annotation::Event begin;
  // The second argument is what follows the stream id on a typed line, so the id in it is the
  // stroke's. Here it is followed by X 10, Y 20, width 3 and the largest 32-bit colour.
  ASSERT_FALSE(ParseAnnotationCommand("/annotation-begin", id + " 10 20 3 4294967295", &begin));
  EXPECT_EQ(begin.Kind, 1u);
  EXPECT_EQ(base::HexEncode(begin.StrokeID), id);
  EXPECT_EQ(begin.Point.X, 10u);
  EXPECT_EQ(begin.Point.Y, 20u);
  EXPECT_EQ(begin.Width, 3u);
  EXPECT_EQ(begin.RGBA, 4294967295u);
  protocol::annotation::Event append;
  ASSERT_FALSE(ParseAnnotationCommand("/annotation-append", id + "  65535 0", &append));
  EXPECT_EQ(append.Kind, 2u);
  // An append carries its position in the Points list, while a begin uses the single Point; a
  // reader of the event must pick the field by Kind.
  ASSERT_EQ(append.Points.size(), 1u);
  EXPECT_EQ(append.Points[0].X, 65535u);
  protocol::annotation::Event end, undo, clear;
  ASSERT_FALSE(ParseAnnotationCommand("/annotation-end", id, &end));
  ASSERT_FALSE(ParseAnnotationCommand("/annotation-undo", id, &undo));
  ASSERT_FALSE(ParseAnnotationCommand("/annotation-clear", "", &clear));
  EXPECT_EQ(end.Kind, 3u);
  EXPECT_EQ(undo.Kind, 4u);
  EXPECT_EQ(clear.Kind, 5u);
  // Clear applies to no particular stroke, so it takes an empty argument and leaves the stroke id
  // empty.
  EXPECT_TRUE(clear.StrokeID.empty());
  protocol::annotation::Event bad;
  // The valid id at the end does not help: the argument text is 161 bytes long, 129 blanks and 32
  // digits, and is refused.
  EXPECT_TRUE(ParseAnnotationCommand("/annotation-end", std::string(129, ' ') + id, &bad));
}

TEST(ConsoleCommands, SplitKeepsTheRest) {
  auto parts = SplitCommandLine("/send abc  two  blanks ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "/send");
  EXPECT_EQ(parts[1], "abc");
  // Cuts happen at the first two blanks and each takes one blank away. The rest stays as typed,
  // with its leading, doubled and trailing blanks, so a message text reaches the peer unchanged.
  EXPECT_EQ(parts[2], " two  blanks ");
  // Even an empty line gives one part, the empty string, so a caller may read the first part
  // without checking the size.
  EXPECT_EQ(SplitCommandLine("").size(), 1u);
  // Two blanks in a row leave an empty second part instead of being merged, which is how a doubled
  // blank before an id comes to be rejected.
  EXPECT_EQ(SplitCommandLine("/a  b").at(1), "");
}

// Builds a valid descriptor whose values return in the expected preview: sixteen bytes of 0xAB
// become the healthId of repeated "ab", and 1000 and 60 become minimumIntervalMs and
// maximumSnapshots. If encoding fails, the empty result makes the caller's own check fail too.
base::Bytes HealthDescriptor() {
  protocol::devicehealth::ResourceDescriptor d;
  d.HealthID = base::Bytes(16, 0xAB);
  d.HealthGeneration = 1;
  d.ProducerDirection = 2;
  d.FieldSet = 1;
  d.MinimumIntervalMS = 1000;
  d.MaximumSnapshots = 60;
  auto enc = protocol::devicehealth::MarshalResourceDescriptor(d);
  EXPECT_TRUE(enc.ok()) << enc.error().text();
  return enc.ok() ? *enc : base::Bytes();
}

TEST(ConsoleOutput, ApprovalLineBudgetsAndHealthPreview) {
  struct Case {
    uint32_t max_bytes;
    const char* d1;
    const char* d2;
  };
  // An odd budget gives its extra byte to direction 1, so 16385 becomes 8193 and 8192. The largest
  // value guards the rounding: adding 1 to 4294967295 in 32 bits before halving would wrap to 0
  // instead of giving 2147483648.
  for (const Case& tc : {Case{65536, "32768", "32768"}, Case{16385, "8193", "8192"},
                         Case{4294967295u, "2147483648", "2147483647"}, Case{0, "0", "0"}}) {
    fc::Request r;
    r.RequestID = base::Bytes(16, 0x0F);
    r.Feature = 1;
    r.MaxBytes = tc.max_bytes;
    auto line = ApprovalLine(r, false);
    ASSERT_TRUE(line.ok());
    std::string json = EncodeConsoleLine(*line);
    EXPECT_EQ(Member(json, "direction1Bytes"), tc.d1) << tc.max_bytes;
    EXPECT_EQ(Member(json, "direction2Bytes"), tc.d2) << tc.max_bytes;
  }

  fc::Request r;
  r.RequestID = base::Bytes(16, 0x0F);
  r.Feature = fc::DeviceHealthRead;
  r.ResourceDescriptor = HealthDescriptor();
  r.RequestedDurationMS = 300000;
  r.MaxStreams = 1;
  r.MaxBytes = 65536;
  auto line = ApprovalLine(r, false);
  ASSERT_TRUE(line.ok()) << line.error().text();
  // The whole line is compared, so an extra, missing or differently typed member fails. The
  // numbers are printed bare here, which Member would hide because it returns text.
  EXPECT_EQ(
      EncodeConsoleLine(*line),
      R"({"collection":"explicit local /health-collect command on an approved active stream",)"
      R"("direction1Bytes":32768,"direction2Bytes":32768,"durationMs":300000,)"
      R"("feature":"device.health.read.v1","featureId":1281,"fieldSet":1,)"
      R"("fields":["osFamily","architecture","logicalCpuCount","memoryTotalMiB",)"
      R"("memoryAvailableMiB","uptimeMinutes"],"healthGeneration":1,)"
      R"("healthId":"abababababababababababababababab","kind":"v2-approval-required",)"
      R"("maxEncryptedRecordBytes":65536,"maxStreams":1,"maximumSnapshots":60,)"
      R"("memoryBucketMiB":256,"minimumIntervalMs":1000,"pathsOrCommandsAccepted":false,)"
      R"("producerDirection":2,"requestId":"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f",)"
      R"("resource":"diagnostic.health-allowlist.v1",)"
      R"("source":"fixed local operating-system collector"})");

  // A descriptor with a trailing byte is refused with the decoder's error.
  r.ResourceDescriptor.push_back(0);
  auto bad = ApprovalLine(r, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "CBOR_TRAILING_DATA");
  // The preview builder is called on its own as well, to show that it refuses the bytes itself and
  // does not rely on ApprovalLine.
  EXPECT_FALSE(HealthPreview(r.ResourceDescriptor).ok());
}

TEST(ConsoleOutput, CollaborationPreviewsReplaceTheBaseMembers) {
  const base::Bytes id(16, 0x5A);
  std::string hex;
  for (int k = 0; k < 16; ++k) hex += "5a";
  // Keeps the request fields equal across the features, so the expected lines differ just by the
  // feature and its descriptor.
  auto request = [&](fc::Feature feature, base::Bytes descriptor) {
    fc::Request r;
    r.RequestID = base::Bytes(16, 0x01);
    r.Feature = feature;
    r.ResourceDescriptor = std::move(descriptor);
    r.RequestedDurationMS = 60000;
    r.MaxStreams = 1;
    r.MaxBytes = 65536;
    return r;
  };
  // The encoder sorts members by name, so feature-specific members land between the common ones:
  // "boardGeneration" comes before these two and "directions" right after them. That is why the
  // common text is kept in pieces.
  const std::string shares = R"("direction1Bytes":32768,"direction2Bytes":32768,)";
  const std::string duration = R"("durationMs":60000,)";
  const std::string rid = R"("requestId":"01010101010101010101010101010101",)";

  auto annotation = protocol::annotation::MarshalSurfaceDescriptor({id, 7});
  ASSERT_TRUE(annotation.ok()) << annotation.error().text();
  auto cursor = protocol::sharedcursor::MarshalSurfaceDescriptor({id, 8});
  ASSERT_TRUE(cursor.ok()) << cursor.error().text();
  // The numbers reappear in the expected line as boardGeneration 2, writerDirection 1 and
  // snapshotInterval 32. The document descriptor below uses 3 and 2 for the first two, so a mix-up
  // between them would show.
  auto board = protocol::whiteboard::MarshalResourceDescriptor({id, 2, 1, 32});
  ASSERT_TRUE(board.ok()) << board.error().text();
  auto doc = protocol::document::MarshalResourceDescriptor({id, 3, 2, 32});
  ASSERT_TRUE(doc.ok()) << doc.error().text();

  struct Case {
    fc::Request request;
    std::string line;
  };
  const std::vector<Case> cases = {
      {request(fc::CollabAnnotation, *annotation),
       "{" + shares + R"("directions":"both",)" + duration +
           R"("feature":"collab.annotation.v1","featureId":1537,)"
           R"("kind":"v2-approval-required","maxEncryptedRecordBytes":65536,"maxStreams":1,)"
           R"("osPointerInput":false,)" +
           rid +
           R"("resource":"collab.annotation-surface-generation.v1",)"
           R"("surfaceGeneration":7,"surfaceId":")" +
           hex + R"("})"},
      {request(fc::CollabSharedCursor, *cursor),
       "{" + shares + R"("directions":"both",)" + duration +
           R"("feature":"collab.shared-cursor.v1","featureId":1538,)"
           R"("idleTimeoutMs":15000,"kind":"v2-approval-required",)"
           R"("maxEncryptedRecordBytes":65536,"maxStreams":1,"osPointerInput":false,)" +
           rid +
           R"("resource":"collab.cursor-surface-generation.v1",)"
           R"("surfaceGeneration":8,"surfaceId":")" +
           hex + R"("})"},
      {request(fc::CollabWhiteboard, *board),
       R"({"boardGeneration":2,"boardId":")" + hex + R"(",)" + shares + duration +
           R"("feature":"collab.whiteboard.v1","featureId":1539,)"
           R"("kind":"v2-approval-required","maxEncryptedRecordBytes":65536,"maxStreams":1,)" +
           rid +
           R"("resource":"collab.whiteboard-object.v1","snapshotInterval":32,)"
           R"("writerDirection":1})"},
      {request(fc::CollabDocument, *doc),
       "{" + shares + R"("documentGeneration":3,"documentId":")" + hex + R"(",)" + duration +
           R"("feature":"collab.document.v1","featureId":1540,)"
           R"("kind":"v2-approval-required","maxEncryptedRecordBytes":65536,"maxStreams":1,)" +
           rid +
           R"("resource":"collab.document-object.v1","snapshotInterval":32,)"
           R"("writerDirection":2})"},
      // Playback is only ever requested by the peer; its preview names it.
      {request(fc::CollabPlayback, {}),
       "{" + shares + duration +
           R"("feature":"collab.playback.v1","featureId":1541,)"
           R"("kind":"v2-approval-required","maxEncryptedRecordBytes":65536,"maxStreams":1,)" +
           rid + R"("resource":"collab.playback-object.v1"})"},
  };
  for (const auto& tc : cases) {
    auto line = ApprovalLine(tc.request, false);
    ASSERT_TRUE(line.ok()) << tc.request.Feature << ": " << line.error().text();
    EXPECT_EQ(EncodeConsoleLine(*line), tc.line) << tc.request.Feature;
  }
}

TEST(ConsoleOutput, DiagnosticsOutputsCopyEveryField) {
  protocol::devicehealth::Snapshot h;
  h.Revision = 3;
  h.Status = 2;
  h.ReasonCode = 1;
  h.OSFamily = 2;
  h.Architecture = 1;
  h.LogicalCPUCount = 8;
  h.MemoryTotalMiB = 4096;
  h.MemoryAvailableMiB = 1024;
  h.UptimeMinutes = 7;
  base::Bytes stream(16);
  // Gives the bytes 0xF0 to 0xFF, which print as "f0f1" up to "feff". Since each byte differs, a
  // wrong order or a cut would be visible.
  for (size_t i = 0; i < 16; ++i) stream[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(EncodeConsoleLine(HealthOutput(stream, h)),
            R"({"architecture":1,"kind":"v2-health-state","logicalCpuCount":8,)"
            R"("memoryAvailableMiB":1024,"memoryTotalMiB":4096,"osFamily":2,"reasonCode":1,)"
            R"("revision":3,"status":2,"streamId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)"
            R"("uptimeMinutes":7})");

  protocol::logtail::Event e;
  e.TailID = base::Bytes(16, 0x01);
  e.TailGeneration = 2;
  e.SourceGeneration = 3;
  e.Sequence = 4;
  // Printed as eventKind, because "kind" already names the type of the console line. The numbers 2
  // to 9 differ from field to field, so two swapped fields cannot go unnoticed.
  e.Kind = 5;
  e.Severity = 6;
  e.Component = 7;
  e.EventCode = 8;
  e.DiscardedCount = 9;
  EXPECT_EQ(EncodeConsoleLine(LogOutput(stream, e)),
            R"({"component":7,"discardedCount":9,"eventCode":8,"eventKind":5,)"
            R"("kind":"v2-log-event","sequence":4,"severity":6,"sourceGeneration":3,)"
            R"("streamId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",)"
            R"("tailGeneration":2,"tailId":"01010101010101010101010101010101"})");

  protocol::servicestatus::Snapshot s;
  s.Revision = 1;
  s.Lifecycle = 2;
  s.StartupMode = 3;
  s.Health = 4;
  s.RestartCount = 5;
  // Status and ReasonCode were left unset and still appear as 0: the line has the same members
  // whatever their values.
  EXPECT_EQ(EncodeConsoleLine(ServiceOutput(stream, s)),
            R"({"health":4,"kind":"v2-service-state","lifecycle":2,"reasonCode":0,)"
            R"("restartCount":5,"revision":1,"startupMode":3,"status":0,)"
            R"("streamId":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"})");

  protocol::networkdiagnostics::Snapshot n;
  n.ICEGeneration = 2;
  n.RestartAttempts = 1;
  std::string net = EncodeConsoleLine(NetworkOutput(stream, n));
  EXPECT_EQ(Member(net, "kind"), "v2-network-state");
  EXPECT_EQ(Member(net, "iceGeneration"), "2");
  EXPECT_EQ(Member(net, "restartAttempts"), "1");
  for (const char* m : {"revision", "status", "reasonCode", "connectionState", "pathStatus",
                        "localCandidateType", "remoteCandidateType", "transportProtocol"}) {
    EXPECT_TRUE(HasMember(net, m)) << m;
  }
}

TEST(ConsoleOutput, BundleDocumentSectionsInOrder) {
  namespace db = protocol::diagnosticbundle;
  // Builds an entry without payload: the digest is that of empty data, and the excluded field ids
  // come from the catalog for the section.
  auto entry = [](uint32_t section, uint32_t status, uint32_t reason) {
    db::Entry e;
    e.SectionID = section;
    e.Status = status;
    e.Reason = reason;
    e.FieldSet = 1;
    e.ExcludedFieldIDs = db::ExcludedFieldCatalog(section);
    e.PayloadDigest = db::EmptyDigest();
    return e;
  };
  // A document lists all four sections even when just one was asked for. The named constants
  // appear in the line as numbers: unavailable is status 2 with reason 2, omitted is status 3 with
  // reason 1.
  db::Document d{base::Bytes(16, 0x11),
                 1,
                 1,
                 {entry(1, db::StatusUnavailable, db::ReasonSourceUnavailable),
                  entry(2, db::StatusOmitted, db::ReasonNotSelected),
                  entry(3, db::StatusOmitted, db::ReasonNotSelected),
                  entry(4, db::StatusOmitted, db::ReasonNotSelected)}};
  auto doc = db::MarshalDocument(d);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  auto line = BundleOutput(*doc);
  ASSERT_TRUE(line.ok()) << line.error().text();
  EXPECT_EQ(EncodeConsoleLine(*line),
            R"({"bytes":)" + std::to_string(doc->size()) +
                R"(,"kind":"v2-bundle-received","outputPersisted":false,"sections":[)"
                R"({"itemCount":0,"payloadLength":0,"reason":2,"section":1,"status":2},)"
                R"({"itemCount":0,"payloadLength":0,"reason":1,"section":2,"status":3},)"
                R"({"itemCount":0,"payloadLength":0,"reason":1,"section":3,"status":3},)"
                R"({"itemCount":0,"payloadLength":0,"reason":1,"section":4,"status":3}]})");
  base::Bytes broken = *doc;
  // One trailing byte is enough for the document to be refused, so no line is made from a bundle
  // that decodes only in part.
  broken.push_back(0);
  EXPECT_FALSE(BundleOutput(broken).ok());
}

TEST(ConsoleOutput, CollaborationLines) {
  peersession::WhiteboardEvent w;
  w.StreamID = base::Bytes(16, 0x22);
  protocol::whiteboard::Stroke drawn;
  drawn.ObjectID = base::Bytes(16, 0xFF);
  drawn.Version = 1;
  drawn.RGBA = 0x222222FF;
  drawn.Width = 256;
  drawn.Points = {{1, 2}, {3, 4}};
  protocol::whiteboard::Stroke empty;
  empty.ObjectID = base::Bytes(16, 0x00);
  // The second stroke keeps its defaults to fix how missing points look: a stroke without points
  // prints null, while a board without strokes prints an empty list, as checked below.
  w.State.Strokes = {drawn, empty};
  w.State.TotalPoints = 2;
  w.State.NextRevision = 5;
  // Strokes follow other rules than the line around them: their members keep a fixed order instead
  // of being sorted, and ObjectID is base64 where streamId is hex. The colour 0x222222FF is
  // printed as the decimal 572662527.
  EXPECT_EQ(EncodeConsoleLine(WhiteboardLine(w)),
            R"({"kind":"v2-whiteboard-state","nextRevision":5,)"
            R"("streamId":"22222222222222222222222222222222","strokes":[)"
            R"({"ObjectID":"/////////////////////w==","Version":1,"RGBA":572662527,"Width":256,)"
            R"("Points":[{"X":1,"Y":2},{"X":3,"Y":4}]},)"
            R"({"ObjectID":"AAAAAAAAAAAAAAAAAAAAAA==","Version":0,"RGBA":0,"Width":0,)"
            R"("Points":null}],"totalPoints":2})");
  w.State.Strokes.clear();
  EXPECT_NE(EncodeConsoleLine(WhiteboardLine(w)).find(R"("strokes":[])"), std::string::npos);

  peersession::DocumentEvent d;
  d.StreamID = base::Bytes(16, 0x33);
  d.State.TextBytes = base::ToBytes("x<y");
  d.State.DocumentVersion = 4;
  d.State.NextRevision = 9;
  EXPECT_EQ(EncodeConsoleLine(DocumentLine(d)),
            R"({"documentVersion":4,"kind":"v2-document-state","nextRevision":9,)"
            R"("streamId":"33333333333333333333333333333333","text":"x\u003cy"})");

  peersession::AnnotationEvent a;
  a.StreamID = base::Bytes(16, 0x44);
  a.State.NextSequence = 3;
  a.State.TotalPoints = 6;
  // The line gives just the number of strokes, so default-built ones are enough: one active and
  // two completed.
  a.State.Active.resize(1);
  a.State.Completed.resize(2);
  EXPECT_EQ(EncodeConsoleLine(AnnotationLine(a)),
            R"({"activeStrokes":1,"completedStrokes":2,"kind":"v2-annotation-state",)"
            R"("nextSequence":3,"streamId":"44444444444444444444444444444444","totalPoints":6})");

  fc::Request doc_request;
  doc_request.RequestID = base::Bytes(16, 1);
  doc_request.Feature = fc::CollabDocument;
  // A single byte is not a document descriptor, so the approval line must fail instead of showing
  // a preview without the document's members.
  doc_request.ResourceDescriptor = {0x01};
  EXPECT_FALSE(ApprovalLine(doc_request, false).ok());
}

TEST(ConsoleOutput, EncodingEscapesAndSorts) {
  ConsoleLine line;
  line["kind"] = "k";
  line["b"] = "\xe2\x80\xa8 & \xff";
  line["a"] = 1;
  EXPECT_EQ(EncodeConsoleLine(line), R"({"a":1,"b":"\u2028 \u0026 \ufffd","kind":"k"})");
  EXPECT_EQ(ParseHexID("000102030405060708090A0B0C0D0E0f").value(),
            (base::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  // An id has to be exactly 32 hex digits: this one has 31, and the next has the right length but
  // ends in a "G".
  EXPECT_FALSE(ParseHexID("000102030405060708090A0B0C0D0E0").has_value());
  EXPECT_FALSE(ParseHexID("000102030405060708090A0B0C0D0E0G").has_value());
}

}  // namespace
}  // namespace kestry::share
