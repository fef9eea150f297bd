// The facade's own rules over real managers pointed at the fake services:
// its codes before and after Close, the checks made without its lock, the
// exact command each call sends, and the issuer keys fetched once.
#include "internal/networkclient/networkclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/nativepairing/link_testing.h"
#include "internal/rendezvous/url.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/fake_services.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::networkclient {
namespace {

constexpr std::string_view kProvide = "network.v1:[\"127.0.0.1:22\"]";
constexpr std::string_view kKeysPath = "/.well-known/kestry-native-keys.json";

struct Sent {
  std::string id, kind, value;
};

// Adds a recorder to the services fixture. The hook fills `sent_` under `mu_`; tests read it
// without the lock, but after the sending call has returned.
class ClientTest : public nativepairing::ServicesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServicesTest::SetUp());
    config_.InvitationOrigin = config_.Origin;
  }

  // A client whose commands are recorded instead of reaching the manager;
  // a recorded command waits while `hold_` is set.
  std::unique_ptr<Client> Recording() {
    Hooks hooks;
    hooks.input = [this](std::string_view id, std::string_view kind, std::string_view value) {
      std::unique_lock lock(mu_);
      sent_.push_back({std::string(id), std::string(kind), std::string(value)});
      // A promise can be set once and a second set_value throws, so the flag lets later commands
      // pass.
      if (!entered_set_) {
        entered_set_ = true;
        entered_.set_value();
      }
      // Waiting gives up `mu_`, which is what allows a test to lock it and clear `hold_` while a
      // command is parked here.
      cv_.wait(lock, [this] { return !hold_; });
      return base::Error();
    };
    return Client::NewWithConfig(config_, std::move(hooks));
  }

  // Starts a tunnel session and returns its id. A failure is recorded without ending the test, and
  // the caller then gets an empty id.
  std::string Provide(Client& c) {
    auto snap = c.StartFeature("tunnel", "provide", kProvide, "");
    EXPECT_TRUE(snap.ok()) << snap.error().text();
    return snap.ok() ? snap->Connection.ID : std::string();
  }

  size_t KeyFetches() const {
    size_t n = 0;
    // The comparison adds 0 or 1. Requests are counted whatever their answer, so a fetch answered
    // with status 500 counts too.
    for (const std::string& t : services_->RequestTargets()) n += t == kKeysPath;
    return n;
  }

  testsupport::Watchdog dog_{std::chrono::seconds(60)};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_set_ = false;
  std::promise<void> entered_;
  std::vector<Sent> sent_;
};

// The recorder takes the place of the manager's command entry, so this pins what the facade itself
// writes: port text passes through with its spaces, quotes are escaped inside the JSON, and sizes
// of -1 and 5000 go out as given.
TEST_F(ClientTest, CommandsSendExactly) {
  auto client = Recording();
  const std::string id = Provide(*client);
  const base::Bytes full(4096, 0xA5);
  ASSERT_TRUE(client->Approve(id).ok());
  ASSERT_TRUE(client->ConfigurePorts(id, " [0, 2222] ").ok());
  ASSERT_TRUE(client->SetContentPreview(id, "a\"b", true).ok());
  ASSERT_TRUE(client->SetContentPreview(id, "", false).ok());
  ASSERT_TRUE(client->ResizeTerminal(id, 80, 24).ok());
  ASSERT_TRUE(client->ResizeTerminal(id, -1, 5000).ok());
  ASSERT_TRUE(client->SendTerminal(id, base::AsBytes("hi")).ok());
  ASSERT_TRUE(client->SendTerminal(id, full).ok());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"approve", ""},
      {"network-ports", " [0, 2222] "},
      {"network-content-preview", R"({"target":"a\"b","enabled":true})"},
      {"network-content-preview", R"({"target":"","enabled":false})"},
      {"terminal-size", R"({"Columns":80,"Rows":24})"},
      {"terminal-size", R"({"Columns":-1,"Rows":5000})"},
      {"terminal-data", "aGk="},
      {"terminal-data", base::Base64StdEncode(full)},
  };
  // Fatal, because the loop indexes `sent_` by the length of `want`. Eight entries also show that
  // starting the session sent no command through the hook.
  ASSERT_EQ(sent_.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent_[i].id, id);
    EXPECT_EQ(sent_[i].kind, want[i].first);
    EXPECT_EQ(sent_[i].value, want[i].second);
  }
  // Base64 writes 4 characters for each started group of 3 bytes: 4096 / 3 is 1365 groups with one
  // byte left over, so 1366 groups and 1366 * 4 = 5464.
  EXPECT_EQ(sent_.back().value.size(), 5464u);
}

// Parks one command inside the hook and calls from the test thread meanwhile. A check that needed
// the facade's lock would block here, since `hold_` is cleared only after the checks.
TEST_F(ClientTest, ArgumentChecksDoNotWaitForTheLock) {
  auto client = Recording();
  const std::string id = Provide(*client);
  // Written without `mu_` because the second thread does not exist yet; starting it makes the
  // write visible there.
  hold_ = true;
  auto busy = std::async(std::launch::async, [&] { return client->Approve(id); });
  // Without this wait the checks could run before Approve had the lock and would prove nothing.
  entered_.get_future().wait();
  // Approve holds the facade's lock inside the manager's command entry.
  EXPECT_EQ(client->StartFeature("screen", "join", "", "").error().text(),
            "CLIENT_FEATURE_INVALID");
  EXPECT_EQ(client->StartFeature("SSH", "provide", "", "").error().text(),
            "CLIENT_FEATURE_INVALID");
  EXPECT_EQ(client->StartFeature("ssh", "serve", "", "").error().text(), "CLIENT_ACTION_INVALID");
  EXPECT_EQ(client->StartFeature("tunnel", "Join", "", "").error().text(), "CLIENT_ACTION_INVALID");
  // Empty input is refused before the id is looked up, so an unknown id does not give the session
  // code.
  EXPECT_EQ(client->SendTerminal("unknown", {}).text(), "TERMINAL_INPUT_INVALID");
  EXPECT_EQ(client->SendTerminal(id, base::Bytes(4097, 'x')).text(), "TERMINAL_INPUT_INVALID");
  {
    // Changing the flag under `mu_` keeps the wake-up from falling between the hook's test of the
    // predicate and its sleep.
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  EXPECT_TRUE(busy.get().ok());
  // Approve alone reached the hook; both refused terminal inputs stopped before it.
  EXPECT_EQ(sent_.size(), 1u);
}

// Every id operation, by name, as the code it answers.
std::vector<std::pair<std::string, std::string>> Answers(Client& c, const std::string& id) {
  // Stop is not listed: after Close it answers differently from these, so it is called separately.
  std::vector<std::pair<std::string, std::string>> out;
  auto state = c.State(id);
  out.emplace_back("State", state.error().text());
  out.emplace_back("ConfirmWords", c.ConfirmWords(id, "1234").text());
  out.emplace_back("Approve", c.Approve(id).text());
  out.emplace_back("ConfigurePorts", c.ConfigurePorts(id, "[0]").text());
  out.emplace_back("SetContentPreview", c.SetContentPreview(id, "x", true).text());
  auto read = c.ReadTerminal(id, 0);
  out.emplace_back("ReadTerminal", read.error().text());
  out.emplace_back("SendTerminal", c.SendTerminal(id, base::AsBytes("x")).text());
  out.emplace_back("ResizeTerminal", c.ResizeTerminal(id, 80, 24).text());
  return out;
}

TEST_F(ClientTest, CodesBeforeAndAfterClose) {
  TrustIssuer();
  auto client = Client::NewWithConfig(config_);
  // No pairing manager yet, and an id nobody started.
  for (const auto& [op, code] : Answers(*client, "0123456789abcdef0123456789abcdef")) {
    EXPECT_EQ(code, "CLIENT_SESSION_NOT_FOUND") << op;
  }
  EXPECT_EQ(client->Stop("0123456789abcdef0123456789abcdef").text(), "CLIENT_SESSION_NOT_FOUND");

  const std::string id = Provide(*client);
  const std::string other = Provide(*client);
  auto state = client->State(id);
  ASSERT_TRUE(state.ok()) << state.error().text();
  EXPECT_EQ(state->Connection.Feature, "tunnel");
  EXPECT_EQ(state->Connection.Action, "provide");
  // The manager's own answers pass through unchanged.
  EXPECT_EQ(client->ConfigurePorts(id, "[0]").text(), "DESKTOP_CONNECTION_INPUT_STATE");
  EXPECT_EQ(client->ReadTerminal(id, 0).error().text(), "TERMINAL_NOT_AVAILABLE");
  // A start the pairing manager refuses records nothing.
  const std::string screen_link = services_->Origin() + "/screen#pair.v1." +
                                  *signaling::EncodeInvitationSecret(base::Bytes(32, 7));
  EXPECT_EQ(client->StartFeature("tunnel", "join", "network.v1:auto", screen_link).error().text(),
            "PAIRING_FEATURE_MISMATCH");

  client->Close();
  EXPECT_EQ(client->StartFeature("tunnel", "provide", kProvide, "").error().text(),
            "CLIENT_CONTROLLER_CLOSED");
  for (const auto& [op, code] : Answers(*client, id)) {
    EXPECT_EQ(code, "CLIENT_SESSION_NOT_FOUND") << op;
  }
  // Stop still reaches the closed pairing manager for a started id, once.
  EXPECT_NE(client->Stop(id).text(), "CLIENT_SESSION_NOT_FOUND");
  // The first Stop dropped the id even though the manager was closed, and left the other session's
  // record alone.
  EXPECT_EQ(client->Stop(id).text(), "CLIENT_SESSION_NOT_FOUND");
  EXPECT_NE(client->Stop(other).text(), "CLIENT_SESSION_NOT_FOUND");
  client->Close();
}

// Stop forgets the id as well as ending the session, so a later State finds nothing either.
TEST_F(ClientTest, StopTwice) {
  TrustIssuer();
  auto client = Client::NewWithConfig(config_);
  const std::string id = Provide(*client);
  EXPECT_TRUE(client->Stop(id).ok());
  EXPECT_EQ(client->Stop(id).text(), "CLIENT_SESSION_NOT_FOUND");
  EXPECT_EQ(client->State(id).error().text(), "CLIENT_SESSION_NOT_FOUND");
}

TEST_F(ClientTest, KeyFetchFailsThenSucceedsOnce) {
  testsupport::IssuerKnobs knobs;
  knobs.keys_status = 500;
  services_->SetIssuerKnobs(knobs);
  auto client = Client::NewWithConfig(config_);
  EXPECT_EQ(client->StartFeature("tunnel", "provide", kProvide, "").error().text(),
            "PAIRING_ISSUER_UNAVAILABLE");
  EXPECT_EQ(client->StartFeature("tunnel", "provide", kProvide, "").error().text(),
            "PAIRING_ISSUER_UNAVAILABLE");
  // A failed fetch is not remembered: two failed starts made two requests.
  EXPECT_EQ(KeyFetches(), 2u);
  services_->SetIssuerKnobs({});
  Provide(*client);
  Provide(*client);
  // Two failures plus one success make 3; the second Provide used the keys the first one had
  // fetched.
  EXPECT_EQ(KeyFetches(), 3u);
}

TEST_F(ClientTest, OriginSettings) {
  // The setting is for the whole process, so it is removed below; the check in between is
  // non-fatal and does not skip that. The bad origin is reported by the first start and not by
  // New.
  setenv("KESTRY_ADMISSION_ORIGIN", "ftp://admission.example", 1);
  auto bad = Client::New();
  EXPECT_EQ(bad->StartFeature("ssh", "provide", kProvide, "").error().text(),
            "SERVICE_ORIGIN_INVALID: KESTRY_ADMISSION_ORIGIN");
  unsetenv("KESTRY_ADMISSION_ORIGIN");
}

TEST_F(ClientTest, CloseEndsAKeyFetchInProgress) {
  // An issuer that takes the connection and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so the system picked a free one; it is read back for the issuer's URL.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  config_.Issuer =
      *rendezvous::ParseURL("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  auto client = Client::NewWithConfig(config_);
  auto pending = std::async(std::launch::async, [&] {
    return client->StartFeature("tunnel", "provide", kProvide, "").error();
  });
  // The fetch has connected and waits for an answer under the facade's lock.
  const int peer = accept(fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The peer socket stays open until the end of the test, so the fetch cannot end through a
  // hang-up; Close has to break it off without first waiting for the lock the fetch holds.
  const auto start = std::chrono::steady_clock::now();
  client->Close();
  // get() waits for the start to return, so the time below covers both Close and the interrupted
  // call.
  EXPECT_TRUE(base::IsContextError(pending.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(client->StartFeature("tunnel", "provide", kProvide, "").error().text(),
            "CLIENT_CONTROLLER_CLOSED");
  close(peer);
  close(fd);
}

}  // namespace
}  // namespace kestry::networkclient
