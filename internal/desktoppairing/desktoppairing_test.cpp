// The manager's own rules, without a peer: joiner input, the provider's
// link, the view and its times, failure texts, and the SSH profile exchange
// over an in-memory channel.
#include "internal/desktoppairing/desktoppairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/desktoppairing/internal.h"
#include "internal/invitationcourier/invitationcourier.h"
#include "internal/nativepairing/link_testing.h"
#include "internal/remoteinput/remoteinput.h"
#include "internal/remotesession/remotesession.h"
#include "internal/savedconnection/savedconnection.h"
#include "internal/signaling/signaling.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/sshterminal.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::desktoppairing {

// Reaches the manager's internals from these tests.
struct ManagerAccess {
  // Calls the manager's "Locked" method without taking a lock; the Entry passed in is local to one
  // test, so no other thread can reach it.
  static void PublishFailure(Manager& m, Entry& e, const base::Error& err, WallTime at) {
    m.publishWorkerFailureLocked(e, err, at);
  }
  // With creator true the manager plays the provider, which sends a profile and waits for the
  // acknowledgement; with false it plays the joiner, which reads the profile and answers. The
  // background context never ends, so a silent peer is cut off by Options::ProfileBound alone.
  static base::Error Profile(Manager& m, const std::string& id, const std::shared_ptr<Entry>& e,
                             payload::MessageChannel& channel, bool creator) {
    return m.sshProfile(base::Background(), id, e, channel, creator);
  }
};

namespace {

using testsupport::Eventually;

// 2027-01-15T08:00:00Z, a whole second, so expiry times derived from it convert to milliseconds
// without rounding.
const WallTime kNow = WallTime(std::chrono::seconds(1800000000));

// A manager pointed at the fake services, on a wall clock the test moves.
class ManagerTest : public nativepairing::ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp());
    TrustIssuer();
    connections_ = desktopconnection::Manager::New(nullptr);
    // Reads offset_ on each call, so Advance also moves the clock of a manager that is already
    // built.
    options_.WallNow = [this] { return kNow + std::chrono::nanoseconds(offset_.load()); };
    // Fixed bytes make the invitation secret predictable: the manager's link can be compared as a
    // whole against SecretText, which encodes the same 32 sevens.
    options_.Random = [](base::MutableByteView b) {
      std::fill(b.begin(), b.end(), 7);
      return base::Error();
    };
  }
  // The manager gets a raw pointer to connections_, which must therefore outlive it.
  void Make() { manager_ = Manager::New(nullptr, connections_.get(), config_, options_); }
  // The pairing manager goes first because it still points at connections_.
  void TearDown() override {
    manager_.reset();
    connections_.reset();
  }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::string Origin() const { return services_->Origin(); }
  std::string SecretText() const { return *signaling::EncodeInvitationSecret(base::Bytes(32, 7)); }
  // Unix milliseconds, the unit of inviteExpires in a link. For example, 60 s after kNow gives
  // 1800000060000, and a negative argument gives a time already past.
  std::string ExpiresMs(std::chrono::seconds after) const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>((kNow + after).time_since_epoch())
            .count());
  }

  // Declared first and so destroyed last, which keeps the time limit running while the other
  // members are torn down.
  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  std::unique_ptr<desktopconnection::Manager> connections_;
  // Atomic, so a clock read on another thread does not race with Advance.
  std::atomic<int64_t> offset_{0};
  Options options_;
  std::unique_ptr<Manager> manager_;
};

// Start checks in a fixed order: the mode and role, then the pairing services, then the endpoint.
// The first two calls pass an empty endpoint as well, yet the feature error is the one reported.
TEST_F(ManagerTest, StartChecks) {
  Make();
  EXPECT_EQ(manager_->Start("share", "join", "", "").error().text(), "PAIRING_FEATURE_INVALID");
  EXPECT_EQ(manager_->Start("ssh", "watch", "", "").error().text(), "PAIRING_FEATURE_INVALID");
  // Each pass takes one required part out of a fresh copy of the configuration: the origin, the
  // issuer, then the issuer keys. The endpoint is valid, so the missing part alone causes the
  // refusal.
  for (int missing = 0; missing < 3; ++missing) {
    nativepairing::Config c = config_;
    if (missing == 0) c.Origin.reset();
    if (missing == 1) c.Issuer.reset();
    if (missing == 2) c.Issuers.clear();
    auto m = Manager::New(nullptr, connections_.get(), c, options_);
    EXPECT_EQ(m->Start("tunnel", "provide", "network.v1:[\"127.0.0.1:22\"]", "").error().text(),
              "PAIRING_SERVICE_CONFIGURATION");
  }
  // The desktop-connection manager's refusal comes back unchanged.
  EXPECT_EQ(manager_->Start("tunnel", "provide", "network.v1:[]", "").error().text(),
            connections_->Start("tunnel", "provide", "network.v1:[]").error().text());
}

// A joiner may paste either words or a link. An empty error in a row means that Start succeeds,
// and an empty words field then means that the input was a link.
TEST_F(ManagerTest, JoinerInput) {
  Make();
  const std::string o = Origin();
  const std::string secret = SecretText();
  struct Case {
    std::string mode, input, error, words;
  };
  const std::vector<Case> cases = {
      {"tunnel", "abandon ability able", "", "abandon ability able"},
      {"tunnel", " \tAbandon  ABILITY\nable\r\n", "", "abandon ability able"},
      {"tunnel", "abandon:ability able", "PAIRING_LINK_INVALID", ""},
      {"tunnel", "abandon ability zzzz", "PAIRING_WORDS_INVALID", ""},
      {"tunnel", o + "/tunnel#pair.v1." + secret, "", ""},
      {"tunnel", "http://127.0.0.2:1/tunnel#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel", "https" + o.substr(4) + "/tunnel#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel", "http://u@" + o.substr(7) + "/tunnel#pair.v1." + secret, "PAIRING_LINK_INVALID",
       ""},
      {"ssh", o + "/screen#pair.v1." + secret, "PAIRING_FEATURE_MISMATCH", ""},
      {"ssh", o + "/sessions#pair.v1." + secret, "PAIRING_FEATURE_MISMATCH", ""},
      {"ssh", o + "/other#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"ssh", o + "/screen#pair.v2." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel#pair.v1." + secret.substr(1), "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel#pair.v1." + secret + "A", "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel?inviteExpires=0#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel?inviteExpires=-5#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel?inviteExpires=soon#pair.v1." + secret, "PAIRING_LINK_INVALID", ""},
      {"tunnel",
       o + "/tunnel?inviteExpires=" + ExpiresMs(60s) + "&inviteExpires=" + ExpiresMs(60s) +
           "#pair.v1." + secret,
       "PAIRING_LINK_INVALID", ""},
      {"tunnel", o + "/tunnel?inviteExpires=" + ExpiresMs(-1s) + "#pair.v1." + secret,
       "PAIRING_INVITATION_EXPIRED", ""},
      {"tunnel", o + "/tunnel?inviteExpires=" + ExpiresMs(0s) + "#pair.v1." + secret,
       "PAIRING_INVITATION_EXPIRED", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // One endpoint serves every row, so the outcome depends on the mode and the pasted text alone.
    auto s = manager_->Start(c.mode, "join", "network.v1:auto", c.input);
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->Pairing.Phase, "waiting");
    EXPECT_EQ(s->Pairing.Words, c.words);
    // The joiner's view never echoes the link back, even when that is what was pasted.
    EXPECT_TRUE(s->Pairing.Link.empty());
    EXPECT_FALSE(s->Pairing.QR.has_value());
    EXPECT_EQ(s->Pairing.ExpiresAt, kNow + 300s) << "no inviteExpires keeps five minutes";
    EXPECT_EQ(s->Pairing.RemainingSeconds, 300);
    ASSERT_TRUE(manager_->Stop(s->Connection.ID).ok());
  }
  EXPECT_EQ(connections_->State("nope").error().text(), "DESKTOP_CONNECTION_UNKNOWN");
}

// The effective expiry is the earlier of the link's time and five minutes from now: 60 s against
// 300 s gives 60, and 3600 s against 300 s gives 300. A link edited to a later time therefore
// gains nothing.
TEST_F(ManagerTest, InviteExpiresOnlyShortens) {
  Make();
  const std::string base = Origin() + "/tunnel?inviteExpires=";
  auto shorter = manager_->Start("tunnel", "join", "network.v1:auto",
                                 base + ExpiresMs(60s) + "#pair.v1." + SecretText());
  ASSERT_TRUE(shorter.ok()) << shorter.error().text();
  EXPECT_EQ(shorter->Pairing.ExpiresAt, kNow + 60s);
  EXPECT_EQ(shorter->Pairing.RemainingSeconds, 60);
  manager_->Stop(shorter->Connection.ID).IgnoreError();
  auto longer = manager_->Start("tunnel", "join", "network.v1:auto",
                                base + ExpiresMs(3600s) + "#pair.v1." + SecretText());
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(longer->Pairing.ExpiresAt, kNow + 300s);
  manager_->Stop(longer->Connection.ID).IgnoreError();
}

TEST_F(ManagerTest, ProviderLinkAndView) {
  Make();
  struct Case {
    std::string mode, endpoint, query;
  };
  const std::vector<Case> cases = {
      {"tunnel", "network.v1:[\"127.0.0.1:22\"]", ""},
      {"ssh", "network.v1:[\"127.0.0.1:22\"]", "&mode=service"},
      {"ssh", R"(terminal.v1:{"shell":"powershell"})", "&mode=terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The last argument is joiner input; a provider's Start accepts text there and makes its own
    // invitation regardless.
    auto s = manager_->Start(c.mode, "provide", c.endpoint, "ignored");
    ASSERT_TRUE(s.ok()) << s.error().text();
    // The expiry here is 1800000300000. For ssh the query also names what is offered, service for
    // a network endpoint and terminal for a terminal one, while tunnel has no mode parameter. The
    // secret sits behind the "#", a part that browsers do not send to the server.
    EXPECT_EQ(s->Pairing.Link, Origin() + "/" + c.mode + "?inviteExpires=" + ExpiresMs(300s) +
                                   c.query + "#pair.v1." + SecretText());
    ASSERT_TRUE(s->Pairing.QR.has_value());
    EXPECT_EQ(s->Pairing.QR->size(), 1u);
    EXPECT_TRUE(s->Pairing.QR->at(0).starts_with("data:image/png;base64,"));
    EXPECT_EQ(s->Pairing.Phase, "waiting");
    // The words shown must already be in normal form, so normalizing them again changes nothing.
    auto words = shortpairing::NormalizeWords(s->Pairing.Words);
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(*words, s->Pairing.Words);
    const std::string json = SnapshotJSON(*s);
    // A deadline that is not set is still written, as the year 1 time, whereas the saved id and
    // the authorization expiry are left out altogether.
    EXPECT_NE(json.find(R"("pairing":{"verificationDeadline":"0001-01-01T00:00:00Z",)"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("savedId"), std::string::npos);
    EXPECT_EQ(json.find("authorizationExpiresAt"), std::string::npos);
    ASSERT_TRUE(manager_->Stop(s->Connection.ID).ok());
    // Stop keeps the entry, so its state can still be read, but the link, QR code and words are
    // wiped with the phase change.
    auto stopped = manager_->State(s->Connection.ID);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(stopped->Pairing.Phase, "closed");
    EXPECT_TRUE(stopped->Pairing.Link.empty());
    EXPECT_FALSE(stopped->Pairing.QR.has_value());
    EXPECT_TRUE(stopped->Pairing.Words.empty());
  }
}

// The count rounds up, so it reaches 0 only at the expiry itself and never while the invitation
// still has time left.
TEST_F(ManagerTest, RemainingSecondsRoundUpAndExpiryClearsRetry) {
  Make();
  auto s = manager_->Start("tunnel", "provide", "network.v1:[\"127.0.0.1:22\"]", "");
  ASSERT_TRUE(s.ok());
  const std::string id = s->Connection.ID;
  // 300 s less 298.8 s leaves 1.2 s, shown as 2. The next step takes all but one nanosecond of
  // that, and the last step lands exactly on the expiry.
  Advance(298800ms);
  EXPECT_EQ(manager_->State(id)->Pairing.RemainingSeconds, 2) << "1.2 s left";
  Advance(1199999999ns);
  EXPECT_EQ(manager_->State(id)->Pairing.RemainingSeconds, 1) << "1 ns left";
  Advance(1ns);
  auto at = manager_->State(id);
  EXPECT_EQ(at->Pairing.RemainingSeconds, 0);
  EXPECT_FALSE(at->Pairing.CanRetry);
  // No peer has arrived, so there is no code to confirm, whatever the clock says.
  EXPECT_EQ(manager_->Confirm(id, "").text(), "PAIRING_NOT_READY");
  manager_->Stop(id).IgnoreError();
}

// Two errors must stay distinct: DESKTOP_CONNECTION_UNKNOWN when the connection itself does not
// exist, and PAIRING_NOT_FOUND when it exists but was not started through this manager. Confirm
// and CancelConnectionMeasurement report the second for an unknown id too.
TEST_F(ManagerTest, ConfirmAndStopWithoutAnEntry) {
  Make();
  EXPECT_EQ(manager_->Confirm("00", "1234").text(), "PAIRING_NOT_FOUND");
  EXPECT_EQ(manager_->State("00").error().text(), "DESKTOP_CONNECTION_UNKNOWN");
  // A connection the pairing manager never saw is still stopped.
  auto c = connections_->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(manager_->State(c->ID).error().text(), "PAIRING_NOT_FOUND");
  EXPECT_TRUE(manager_->Stop(c->ID).ok());
  EXPECT_EQ(connections_->State(c->ID)->Phase, "closed");
  EXPECT_EQ(manager_->Stop("00").text(), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(manager_->CancelConnectionMeasurement("00").text(), "PAIRING_NOT_FOUND");
  // An id without an entry is no error here.
  EXPECT_TRUE(manager_->CheckSaved("00").ok());
  auto link = manager_->Start("tunnel", "join", "network.v1:auto",
                              Origin() + "/tunnel#pair.v1." + SecretText());
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(manager_->Confirm(link->Connection.ID, "1234").text(), "PAIRING_NOT_READY");
  EXPECT_TRUE(manager_->CancelConnectionMeasurement(link->Connection.ID).ok());
  // Before the peer is active the probe is refused; a gone connection gives
  // its own error.
  EXPECT_EQ(manager_->ProbeAuthorize(link->Connection.ID)().text(), "CONNECTION_PROBE_NOT_ACTIVE");
  EXPECT_EQ(manager_->ProbeAuthorize("00")().text(), "DESKTOP_CONNECTION_UNKNOWN");
  // A null peer is refused with an error of its own before any probing.
  EXPECT_EQ(manager_->ServeConnectionProbe(base::Background(), link->Connection.ID, nullptr).text(),
            "CONNECTION_PROBE_PEER_INVALID");
  // Close ends the live pairing but leaves its entry readable, now in the closed phase.
  manager_->Close();
  EXPECT_EQ(manager_->State(link->Connection.ID)->Pairing.Phase, "closed");
}

// FormatTime writes local time with its offset, a plain Z at offset zero, and a fraction without
// trailing zeros: 500 ms gives ".5" and 10 ms gives ".01".
TEST(TimeText, Forms) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; after that, saved is only tested
  // for null.
  const std::string old = saved ? saved : "";
  struct Case {
    const char* tz;
    WallTime t;
    std::string want;
  };
  const WallTime t0 = WallTime(std::chrono::seconds(1800000000));
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the printed
  // one: "XST-5:30" prints +05:30 and "YST3" prints -03:00.
  const std::vector<Case> cases = {
      {"UTC0", t0, "2027-01-15T08:00:00Z"},
      {"UTC0", t0 + 500ms, "2027-01-15T08:00:00.5Z"},
      {"UTC0", t0 + 123456789ns, "2027-01-15T08:00:00.123456789Z"},
      {"UTC0", t0 + 1000ns, "2027-01-15T08:00:00.000001Z"},
      {"XST-5:30", t0, "2027-01-15T13:30:00+05:30"},
      {"YST3", t0 + 10ms, "2027-01-15T05:00:00.01-03:00"},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ before the next conversion.
    tzset();
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
  // The zone is still YST3 here, yet an absent time prints in UTC: it is a fixed text and does not
  // depend on the zone.
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  // The environment belongs to the whole process, so the old zone is put back, or the variable
  // removed if it was not set, before other tests run.
  if (saved) {
    setenv("TZ", old.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The text is searched line by line for a known code at the very start of a line, standing alone
// or followed directly by a colon. Leading text, a leading space or a space before the colon
// prevents a match. An input release code wins over the capacity code even when it stands on a
// later line, and text without a known code yields nothing.
TEST(FailureText, StableCodes) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  struct Case {
    std::string text, stable;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"DESKTOP_CONNECTION_ENDED", ""},
      {"REMOTE_INPUT_RELEASE_PENDING", "REMOTE_INPUT_RELEASE_PENDING"},
      {"SAVED_CONNECTION_CAPACITY_REACHED: 128 grants\nREMOTE_INPUT_RELEASE_PENDING",
       "REMOTE_INPUT_RELEASE_PENDING"},
      {"X: REMOTE_INPUT_RELEASE_FAILED", ""},
      {"REMOTE_INPUT_RELEASE_FAILED : detail", ""},
      {" REMOTE_INPUT_RELEASE_FAILED", ""},
      {"a\nREMOTE_INPUT_RELEASE_FAILED: x\nREMOTE_INPUT_RELEASE_PENDING",
       "REMOTE_INPUT_RELEASE_FAILED"},
      {"SAVED_CONNECTION_CAPACITY_REACHED\n\n", "SAVED_CONNECTION_CAPACITY_REACHED"},
  };
  for (const Case& c : cases) EXPECT_EQ(StableFailureText(c.text), c.stable) << c.text;
  // This check looks at the wrapped error values and not at the text: "X" says nothing about
  // input, but the release error inside it still counts. The capacity error is a stable code
  // without being a safety stop.
  EXPECT_TRUE(InputSafetyStop(base::Wrap(base::Error::New("X"), remotesession::ErrInputRelease)));
  EXPECT_TRUE(InputSafetyStop(remoteinput::ErrCustodyPending));
  EXPECT_FALSE(InputSafetyStop(savedconnection::ErrCapacity));
}

TEST(FailureText, Publication) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  Options options;
  // No connection manager and an empty configuration are enough, because publishing a failure
  // works on the entry it is given.
  auto m = Manager::New(nullptr, nullptr, {}, options);
  const WallTime expires = kNow + 300s;
  struct Case {
    std::string name;
    base::Error err;
    std::string phase, previous;
    bool claimed;
    WallTime at;
    std::string error, phase_after;
    bool retry;
  };
  const base::Error plain = base::Error::New("PAYLOAD_TRANSPORT_CLOSED");
  // The text has a second line and the cause is attached as a value, so the rows below can tell
  // the full text from the bare code.
  const base::Error release =
      base::WrapText("REMOTE_INPUT_RELEASE_FAILED: held\nother", {remotesession::ErrInputRelease});
  // Retry is offered only for an unclaimed, unexpired invitation whose failure does not rule it
  // out, as consent, exhausted attempts and input release do. At the expiry instant an unclaimed
  // entry reports the expiry instead of a plain error or a cancellation, while a claimed one keeps
  // its real error. Input release outranks expiry: the code still shows, but without its detail. A
  // release pending already in the view is not overwritten by a later plain error. Exhausted
  // attempts keep their own phase; the others end in "failed".
  const std::vector<Case> cases = {
      {"plain", plain, "waiting", "", false, kNow, "PAYLOAD_TRANSPORT_CLOSED", "failed", true},
      {"claimed", plain, "connected", "", true, kNow, "PAYLOAD_TRANSPORT_CLOSED", "failed", false},
      {"expired unclaimed", base::ErrCanceled, "waiting", "", false, expires,
       "PAIRING_INVITATION_EXPIRED", "failed", false},
      {"claimed after expiry", plain, "connected", "", true, expires + 1s,
       "PAYLOAD_TRANSPORT_CLOSED", "failed", false},
      {"exhausted", ErrAttemptsExhausted, "words-exhausted", "", false, kNow,
       "PAIRING_ATTEMPTS_EXHAUSTED", "words-exhausted", false},
      {"expired text", ErrInvitationExpired, "words-closed", "", false, kNow,
       "PAIRING_INVITATION_EXPIRED", "failed", false},
      {"consent", sshterminal::ErrConsent, "connected", "", false, kNow, "TERMINAL_CONSENT_DENIED",
       "failed", false},
      {"capacity by value", base::Wrap(base::Error::New("X"), savedconnection::ErrCapacity),
       "waiting", "", false, kNow, "SAVED_CONNECTION_CAPACITY_REACHED", "failed", true},
      {"pending kept from the view", plain, "waiting", "REMOTE_INPUT_RELEASE_PENDING", false, kNow,
       "REMOTE_INPUT_RELEASE_PENDING", "failed", false},
      {"release keeps its full text", release, "connected", "", false, kNow,
       "REMOTE_INPUT_RELEASE_FAILED: held\nother", "failed", false},
      {"release after expiry shows the code", release, "connected", "", false, expires,
       "REMOTE_INPUT_RELEASE_FAILED", "failed", false},
      {"pending value", base::Wrap(base::Error::New("REMOTE_STOP"), remoteinput::ErrCustodyPending),
       "connected", "", false, kNow, "REMOTE_INPUT_RELEASE_PENDING", "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each row, since publishing reads the earlier error and phase as well as
    // writing them.
    Entry e;
    e.expires = expires;
    e.claimed = c.claimed;
    e.view.Phase = c.phase;
    e.view.Error = c.previous;
    ManagerAccess::PublishFailure(*m, e, c.err, c.at);
    EXPECT_EQ(e.view.Error, c.error);
    EXPECT_EQ(e.view.Phase, c.phase_after);
    EXPECT_EQ(e.view.CanRetry, c.retry);
  }
}

// The flag says whether the terminal became ready. Before that, an end of stream or no error at
// all is a failure, with the cause appended if there is one; afterwards both are a normal end. Any
// other error passes through unchanged in either case.
TEST(TerminalEnd, Outcomes) {
  testsupport::Watchdog dog(std::chrono::seconds(30));
  const base::Error eof = desktopconnection::ErrEndOfStream;
  const base::Error other = base::Error::New("TERMINAL_PROTOCOL");
  EXPECT_EQ(TerminalEndError({}, false).text(), "TERMINAL_CLOSED_BEFORE_READY");
  EXPECT_EQ(TerminalEndError(eof, false).text(), "TERMINAL_CLOSED_BEFORE_READY: EOF");
  EXPECT_TRUE(TerminalEndError(eof, true).ok());
  EXPECT_TRUE(TerminalEndError({}, true).ok());
  EXPECT_EQ(TerminalEndError(other, false).text(), "TERMINAL_PROTOCOL");
  EXPECT_EQ(TerminalEndError(other, true).text(), "TERMINAL_PROTOCOL");
}

// ---- SSH profile exchange ----

class ProfileTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again for each row, so each one gets a new pipe and
  // Sent() holds that row's messages alone.
  void SetUp() override {
    connections_ = desktopconnection::Manager::New(nullptr);
    options_.WallNow = [this] { return kNow + std::chrono::nanoseconds(offset_.load()); };
    // Short, because the test of a silent peer waits for this bound in real time; offset_ has no
    // part in it.
    options_.ProfileBound = 300ms;
    manager_ = Manager::New(nullptr, connections_.get(), {}, options_);
    auto [a, b] = testsupport::NewMessagePipePair();
    mine_ = a;
    peer_ = b;
  }
  // Link, code and retry are filled in so that a test can see a successful exchange clear them.
  std::shared_ptr<Entry> MakeEntry() {
    auto e = std::make_shared<Entry>();
    e->expires = kNow + 300s;
    e->view.Phase = "waiting";
    e->view.Link = "link";
    e->view.Code = "1234";
    e->view.CanRetry = true;
    return e;
  }
  std::string Join(const std::string& endpoint) {
    auto c = connections_->Start("ssh", "join", endpoint);
    // ASSERT cannot be used in a function that returns a value, so a failed start is recorded here
    // and the caller gets an empty id.
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? c->ID : "";
  }

  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  std::unique_ptr<desktopconnection::Manager> connections_;
  std::atomic<int64_t> offset_{0};
  Options options_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<testsupport::MessagePipe> mine_, peer_;
};

TEST_F(ProfileTest, ProviderSendsWhatTheConnectionOffers) {
  struct Case {
    std::string endpoint, sent;
  };
  const std::vector<Case> cases = {
      {"network.v1:[\"127.0.0.1:22\"]", "kestry.ssh.profile.v2:service"},
      {R"(terminal.v1:{"shell":"powershell"})", "kestry.ssh.profile.v2:terminal"},
  };
  for (const Case& c : cases) {
    SetUp();
    auto conn = connections_->Start("ssh", "provide", c.endpoint);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    auto e = MakeEntry();
    // The acknowledgement is queued before the provider runs, so one thread can play both sides
    // without waiting.
    ASSERT_TRUE(mine_->Inject(base::AsBytes("kestry.ssh.profile-ack.v2")).ok());
    ASSERT_TRUE(ManagerAccess::Profile(*manager_, conn->ID, e, *mine_, true).ok());
    EXPECT_EQ(mine_->Sent(), std::vector<std::string>{c.sent});
    // The acknowledgement is what claims the invitation. From then on it is used up: no retry, and
    // neither link nor code stays in the view.
    EXPECT_TRUE(e->claimed);
    EXPECT_EQ(e->view.Phase, "confirming");
    EXPECT_FALSE(e->view.CanRetry);
    EXPECT_TRUE(e->view.Link.empty());
    EXPECT_TRUE(e->view.Code.empty());
  }
}

TEST_F(ProfileTest, BadReplies) {
  auto conn = connections_->Start("ssh", "provide", "network.v1:[\"127.0.0.1:22\"]");
  ASSERT_TRUE(conn.ok());
  // The reply must match byte for byte; a trailing newline, other letter case or an older version
  // is refused, and the invitation stays unclaimed.
  for (std::string reply :
       {"kestry.ssh.profile-ack.v2\n", "KESTRY.SSH.PROFILE-ACK.V2", "kestry.ssh.profile-ack.v1"}) {
    auto [a, b] = testsupport::NewMessagePipePair();
    ASSERT_TRUE(a->Inject(base::AsBytes(reply)).ok());
    auto e = MakeEntry();
    EXPECT_EQ(ManagerAccess::Profile(*manager_, conn->ID, e, *a, true).text(),
              "SSH_PROFILE_VERSION_MISMATCH");
    EXPECT_FALSE(e->claimed);
  }
  // Silence ends at the bound; a closed channel before a message is its own code.
  auto [a, b] = testsupport::NewMessagePipePair();
  auto e = MakeEntry();
  // Nothing is queued on this pipe, so the provider's wait runs into the 300 ms bound.
  EXPECT_TRUE(base::Is(ManagerAccess::Profile(*manager_, conn->ID, e, *a, true),
                       base::ErrDeadlineExceeded));
  // With the far end closed, the joiner's read ends before any profile arrives, which must not
  // look like a version mismatch.
  b->Close().IgnoreError();
  const std::string joiner = Join("network.v1:auto");
  EXPECT_EQ(ManagerAccess::Profile(*manager_, joiner, e, *a, false).text(), "SSH_PROFILE_CLOSED");
}

// The provider decides what is used: in the last row the joiner began with a terminal endpoint but
// ends with a network one, because the profile said service.
TEST_F(ProfileTest, JoinerAdoptsTheProfile) {
  struct Case {
    std::string endpoint, profile;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {"network.v1:auto", "kestry.ssh.profile.v2:terminal", true},
      {"network.v1:auto", "kestry.ssh.profile.v2:service", false},
      {"terminal.v1:auto", "kestry.ssh.profile.v2:service", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    SetUp();
    const std::string id = Join(c.endpoint);
    auto e = MakeEntry();
    ASSERT_TRUE(mine_->Inject(base::AsBytes(c.profile)).ok());
    ASSERT_TRUE(ManagerAccess::Profile(*manager_, id, e, *mine_, false).ok());
    EXPECT_EQ(mine_->Sent(), std::vector<std::string>{"kestry.ssh.profile-ack.v2"});
    auto snap = connections_->State(id);
    // Exactly one of the two is set, so adopting one kind also removes the other.
    EXPECT_EQ(snap->Terminal.has_value(), c.terminal);
    EXPECT_EQ(snap->Network.has_value(), !c.terminal);
    EXPECT_EQ(e->view.Phase, "confirming");
  }
}

TEST_F(ProfileTest, JoinerRefusals) {
  const std::string id = Join("network.v1:auto");
  // Near misses of a valid profile: an added newline, wrong case, no kind at all, and the
  // acknowledgement in place of a profile.
  for (std::string profile : {"kestry.ssh.profile.v2:terminal\n", "kestry.ssh.profile.v2:Service",
                              "kestry.ssh.profile.v2:", "kestry.ssh.profile-ack.v2"}) {
    auto [a, b] = testsupport::NewMessagePipePair();
    ASSERT_TRUE(a->Inject(base::AsBytes(profile)).ok());
    auto e = MakeEntry();
    EXPECT_EQ(ManagerAccess::Profile(*manager_, id, e, *a, false).text(),
              "SSH_PROFILE_VERSION_MISMATCH");
    EXPECT_TRUE(a->Sent().empty()) << "no acknowledgement";
  }
  // A failing selection sends no acknowledgement.
  auto tunnel = connections_->Start("tunnel", "join", "network.v1:auto");
  ASSERT_TRUE(tunnel.ok());
  auto [a, b] = testsupport::NewMessagePipePair();
  ASSERT_TRUE(a->Inject(base::AsBytes("kestry.ssh.profile.v2:service")).ok());
  auto e = MakeEntry();
  EXPECT_EQ(ManagerAccess::Profile(*manager_, tunnel->ID, e, *a, false).text(),
            "SSH_PROFILE_INVALID");
  EXPECT_TRUE(a->Sent().empty());
}

TEST_F(ProfileTest, SuccessJustAfterTheExpiry) {
  const std::string id = Join("network.v1:auto");
  auto e = MakeEntry();
  // Puts the clock exactly on e->expires, the first instant that counts as expired.
  offset_ = std::chrono::nanoseconds(300s).count();
  ASSERT_TRUE(mine_->Inject(base::AsBytes("kestry.ssh.profile.v2:service")).ok());
  // The profile is valid, so the expiry alone refuses the claim. The entry is left untouched in
  // "waiting"; the exchange returns the error without publishing it.
  EXPECT_EQ(ManagerAccess::Profile(*manager_, id, e, *mine_, false).text(),
            "PAIRING_INVITATION_EXPIRED");
  EXPECT_FALSE(e->claimed);
  EXPECT_EQ(e->view.Phase, "waiting");
}

// Every unit's name for the end of a stream ends a ready terminal normally.
TEST(TerminalEnd, EveryNameOfTheEndOfStream) {
  // These are separate error values, so TerminalEndError has to know each of them; one left out
  // would turn a normal close into a failure.
  for (const base::Error& eof : {base::ErrEOF, desktopconnection::ErrEndOfStream,
                                 sshterminal::ErrEndOfStream, invitationcourier::ErrEndOfInput}) {
    EXPECT_TRUE(TerminalEndError(eof, true).ok());
    // The end of stream must also be recognized when it is wrapped together with another error.
    EXPECT_TRUE(TerminalEndError(base::Wrap(eof, base::Error::New("x")), true).ok());
  }
}

}  // namespace
}  // namespace kestry::desktoppairing
