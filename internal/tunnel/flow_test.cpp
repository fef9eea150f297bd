/*
 * Exercises the provider and joiner sides of the tunnel's command flow, from argument checks to a
 * connection carried end to end. Tests of a single side feed scripted input to Run or runFlow and
 * compare the returned error, the exact text written and the events reported. Tests of both sides
 * use TwoFlows, whose threads hand each other their tokens: the provider's invitation event feeds
 * the joiner's input, and the joiner's answer event feeds the provider's. The two peers meet
 * through one shared FakeNetwork, while the joiner's listener and the echo target are real
 * loopback sockets. Options and hooks on TwoFlows must be set before Start, and errors and events
 * read after the threads are joined.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/crypto.h"
#include "internal/tunnel/fake_peer_test_util.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kTCP = featurecap::TCPConnect;
constexpr uint32_t kSSH = featurecap::SSHForward;

uint16_t FreePort() {
  auto l = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  const std::string a = l->Address();
  return uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Each row must fail before any prompt, so the output stays empty and the "y" line is still
// unread. A host name as target, a listener outside loopback and a surplus argument are refused in
// the same way as a missing value.
TEST(Flow, ArgumentErrorsWriteNothingAndReadNothing) {
  const std::vector<std::vector<std::string>> table = {
      {},
      {"serve"},
      {"provide"},
      {"provide", "--target"},
      {"provide", "--target", "localhost:22"},
      {"join"},
      {"join", "--listen", "10.0.0.1:8022"},
      {"join", "--listen", "127.0.0.1:8022", "extra"},
  };
  for (const auto& args : table) {
    cli::io::MemoryReader in("y\n");
    cli::io::StringWriter out;
    base::Error err = tunnel::Run(base::Background(), args, &in, &out, kTCP);
    EXPECT_TRUE(base::Is(err, ErrArgumentsInvalid)) << ::testing::PrintToString(args);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(in.Remaining(), "y\n");
  }
  cli::io::MemoryReader in("");
  cli::io::StringWriter out;
  // The same arguments are accepted with kTCP elsewhere in these tests, so here it is the feature
  // value that is refused.
  EXPECT_TRUE(base::Is(
      tunnel::Run(base::Background(), {"provide", "--target", "127.0.0.1:22"}, &in, &out, 514),
      ErrArgumentsInvalid));
  // The empty argument list would itself be ErrArgumentsInvalid, as the first table row shows.
  // Getting ErrContextInvalid instead proves that the context and both streams are checked before
  // the arguments.
  EXPECT_TRUE(base::Is(tunnel::Run(nullptr, {}, &in, &out, kTCP), ErrContextInvalid));
  EXPECT_TRUE(
      base::Is(tunnel::Run(base::Background(), {}, nullptr, &out, kTCP), ErrContextInvalid));
  EXPECT_TRUE(base::Is(tunnel::Run(base::Background(), {}, &in, nullptr, kTCP), ErrContextInvalid));
}

// The whole text a provider shows before consent, matched byte for byte. The values follow from
// the arguments in ConsentAnswers: "90s" is printed as 1m30s, with 3 streams and 1000 bytes. It
// ends in a space without a newline because the answer is typed on the same line.
const char kProviderPreview[] =
    "Temporary Kestry tcp.connect.v1 provider\n"
    "target: 127.0.0.1:22\n"
    "duration: 1m30s\n"
    "max concurrent streams: 3\n"
    "max aggregate bytes: 1000\n"
    "path policy: direct only\n"
    "No DNS, proxy, public listener, service, or shell server will be enabled.\n"
    "Approve this exact grant? [y/N]: ";

TEST(Flow, ConsentAnswers) {
  struct Case {
    std::string input;
    base::Error want;  // empty: consent given
  };
  // Only "y" and "yes" consent, in any letter case. The line ending is dropped, whether "\n" or
  // "\r\n", and a last line without one still counts. Spaces are not trimmed, so "y " and " y" are
  // denials. An empty line is a denial too, whereas no input at all is ErrEndOfInput.
  const std::vector<Case> cases = {
      {"y\n", {}},
      {"Y\n", {}},
      {"yes\n", {}},
      {"YES\n", {}},
      {"yEs\n", {}},
      {"y\r\n", {}},
      {"y", {}},
      {"\n", ErrConsentDenied},
      {"n\n", ErrConsentDenied},
      {"y \n", ErrConsentDenied},
      {" y\n", ErrConsentDenied},
      {"yes please\n", ErrConsentDenied},
      {"", ErrEndOfInput},
  };
  for (const Case& c : cases) {
    cli::io::MemoryReader in(c.input);
    cli::io::StringWriter out;
    std::vector<Event> events;
    testing::FakeNetwork net;
    FlowEnvironment env;
    // A factory that fails, so that a consenting provider stops right after
    // consent without reaching the network.
    const base::Error stop = base::Error::New("TEST_STOP");
    env.peers = [&](const PeerSettings&, SignalSink) -> base::Result<std::unique_ptr<TunnelPeer>> {
      return stop;
    };
    base::Error err = runFlow(
        base::Background(),
        {"provide", "--target", "127.0.0.1:22", "--expires", "90s", "--max-streams", "3",
         "--max-bytes", "1000"},
        &in, &out, kTCP, [&](const Event& e) { events.push_back(e); }, env);
    // An error converts to true when it is set, so an empty want selects the consenting branch,
    // where the factory's own error has to come back unchanged.
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << ::testing::PrintToString(c.input) << err.text();
    } else {
      EXPECT_TRUE(base::Is(err, stop)) << ::testing::PrintToString(c.input) << err.text();
    }
    // Holds for refusals and consents alike: the factory fails before an invitation exists, so
    // nothing follows the preview. The consent event carries the same text as the screen.
    EXPECT_EQ(out.Text(), kProviderPreview);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EventKind::EventConsent);
    EXPECT_EQ(events[0].Value, kProviderPreview);
  }
}

TEST(Flow, TooLongLineIsAReadError) {
  // The limit counts the characters before the newline: 65536 is one too many, while 65535 below
  // still fits.
  cli::io::MemoryReader in(std::string(65536, 'y') + "\n");
  cli::io::StringWriter out;
  base::Error err =
      tunnel::Run(base::Background(),
                  {"join", "--listen", "127.0.0.1:" + std::to_string(FreePort())}, &in, &out, kTCP);
  EXPECT_TRUE(base::Is(err, ErrInputLineTooLong)) << err.text();
  cli::io::MemoryReader fits(std::string(65535, 'a') + "\nb\n");
  LineReader ok_lines(&fits);
  EXPECT_EQ(ok_lines.Next(*base::Background())->size(), 65535u);
  // Reading "b" next shows that the newline after the longest permitted line was consumed and that
  // no part of that line is left over.
  EXPECT_EQ(*ok_lines.Next(*base::Background()), "b");
}

TEST(Flow, CancelledWhileWaitingForConsent) {
  // The writer is never used but has to stay alive and open, so that the read at the prompt waits
  // instead of meeting the end of input.
  auto [in, writer] = cli::io::NewPipe();
  cli::io::StringWriter out;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only once some output has appeared, so the flow has already got as far as its consent
  // prompt and the test does not merely cover a context cancelled beforehand.
  std::thread canceller([&, c = cancel] {
    while (out.Text().empty()) std::this_thread::yield();
    c();
  });
  base::Error err = tunnel::Run(ctx, {"provide", "--target", "127.0.0.1:22"}, in.get(), &out, kTCP);
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.text();
}

// Two flows in one process, tokens passed through pipes by their observers.
struct TwoFlows {
  // Both flows take their peers from this one network, which is what lets them find each other.
  testing::FakeNetwork net;
  // The standard input of each flow: first is the end the flow reads, second the end the other
  // side's observer writes to.
  std::pair<std::unique_ptr<cli::io::PipeReader>, std::unique_ptr<cli::io::PipeWriter>>
      provider_in = cli::io::NewPipe(),
      joiner_in = cli::io::NewPipe();
  cli::io::StringWriter provider_out, joiner_out;
  std::vector<EventKind> provider_events, joiner_events;
  // Guards the two event lists while the flows run. The tests read them without it, but only after
  // joining the thread that fills them.
  std::mutex mu;
  base::Event provider_active, joiner_active;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  base::Error provider_err, joiner_err;
  std::thread provider, joiner;
  uint16_t port = FreePort();
  // Changes the answer on its way to the provider. It runs on the joiner's thread, and
  // edit_invitation on the provider's. Start adds the final newline, so a result that contains
  // newlines becomes several input lines.
  std::function<std::string(const std::string&)> edit_answer = [](const std::string& t) {
    return t;
  };
  std::function<std::string(const std::string&)> edit_invitation = [](const std::string& t) {
    return t;
  };
  // Runs on the joiner's thread for each of its events, before the pipes.
  std::function<void(const Event&)> joiner_hook;

  TwoFlows() {
    auto [c, x] = base::WithCancel(base::Background());
    ctx = c;
    cancel = x;
  }
  // Starts both flows and returns at once. The threads copy the arguments and the environment,
  // since the originals are gone by the time the flows use them; everything else is reached
  // through this, so the object must outlive both threads.
  void Start(std::vector<std::string> provide, uint32_t provider_feature = kTCP,
             uint32_t joiner_feature = kTCP) {
    FlowEnvironment env;
    env.peers = net.Factory();
    // The provider's consent is queued before its thread exists. The answer token follows later
    // through the same pipe.
    provider_in.second->WriteString("y\n").IgnoreError();
    provider = std::thread([this, provide, env, provider_feature] {
      provider_err = runFlow(
          ctx, provide, provider_in.first.get(), &provider_out, provider_feature,
          [this](const Event& e) {
            {
              std::lock_guard<std::mutex> lock(mu);
              provider_events.push_back(e.Kind);
            }
            if (e.Kind == EventKind::EventInvitation) {
              // The invitation line is followed at once by the joiner's consent, which stays in
              // the pipe until the joiner has shown its preview.
              joiner_in.second->WriteString(edit_invitation(e.Value) + "\ny\n").IgnoreError();
            }
            if (e.Kind == EventKind::EventActive) provider_active.Set();
          },
          env);
      // If the provider ends without printing an invitation, the joiner meets the end of input
      // instead of waiting at its prompt for good. The joiner's thread does the same for the
      // provider.
      joiner_in.second->Close();
    });
    joiner = std::thread([this, env, joiner_feature] {
      joiner_err = runFlow(
          ctx, {"join", "--listen", "127.0.0.1:" + std::to_string(port)}, joiner_in.first.get(),
          &joiner_out, joiner_feature,
          [this](const Event& e) {
            {
              std::lock_guard<std::mutex> lock(mu);
              joiner_events.push_back(e.Kind);
            }
            if (joiner_hook) joiner_hook(e);
            if (e.Kind == EventKind::EventAnswer) {
              provider_in.second->WriteString(edit_answer(e.Value) + "\n").IgnoreError();
            }
            if (e.Kind == EventKind::EventActive) joiner_active.Set();
          },
          env);
      provider_in.second->Close();
    });
  }
  // May be called repeatedly, and after a test has joined one of the threads itself, because a
  // joined thread is no longer joinable.
  void Join() {
    if (provider.joinable()) provider.join();
    if (joiner.joinable()) joiner.join();
  }
  // Cancelling first matters when an assertion ends a test early: the flows may still be waiting,
  // and Join would wait with them. Joining is also required because destroying a joinable
  // std::thread terminates the process.
  ~TwoFlows() {
    cancel();
    Join();
  }
};

// Sends n random bytes through the joiner's port and expects the same bytes back. Reading happens
// on a second thread because a large payload could otherwise fill the buffers in both directions
// and leave each side blocked in a write.
base::Bytes Echo(uint16_t port, size_t n) {
  auto c = platformDial(base::Background(), "tcp4", "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(c.ok());
  auto& conn = *c;
  auto data = *base::crypto::RandomBytes(n);
  base::Bytes echoed, buf(65536);
  std::thread reader([&] {
    for (;;) {
      IOResult r = conn->Read(base::MutableByteView(buf));
      // The bytes are stored before the error is looked at, so data delivered together with the
      // final error is not lost.
      echoed.insert(echoed.end(), buf.begin(), buf.begin() + r.count);
      if (r.err) break;
    }
  });
  base::ByteView rest(data);
  while (!rest.empty()) {
    IOResult w = conn->Write(rest);
    if (w.err) break;
    // A write may take only part of the data, so the loop goes on with whatever is left.
    rest = rest.subspan(size_t(w.count));
  }
  // Ending the sending side lets the target see the end of the stream and close its own side in
  // turn, which is what stops the reader above. Without it the join would hang.
  conn->CloseWrite().IgnoreError();
  reader.join();
  // Comparing digests keeps a failure message short even for a megabyte of data.
  EXPECT_EQ(base::crypto::Sha256(echoed), base::crypto::Sha256(data));
  return echoed;
}

// A loopback TCP server that returns whatever it receives. One thread accepts connections and
// starts a worker for each; the worker copies until the client stops sending, then closes its own
// sending side.
class EchoTarget {
 public:
  EchoTarget() {
    listener_ = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
    const std::string a = listener_->Address();
    port_ = uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        // A failed Accept is the way out of this loop; the destructor's Interrupt brings it about.
        if (!c.ok()) return;
        std::shared_ptr<TCPConn> conn(std::move(*c));
        // The worker holds its own reference, since the local one ends with this turn of the loop.
        workers_.emplace_back([conn] {
          base::Bytes buf(65536);
          for (;;) {
            IOResult r = conn->Read(base::MutableByteView(buf));
            base::ByteView rest(buf.data(), size_t(r.count));
            while (!rest.empty()) {
              IOResult w = conn->Write(rest);
              if (w.err) return;
              rest = rest.subspan(size_t(w.count));
            }
            if (r.err) break;
          }
          conn->CloseWrite().IgnoreError();
        });
      }
    });
  }
  // The accepting thread is joined before the workers are walked, because it is the one that
  // appends to workers_. A worker returns only when its connection ends or fails, so clients have
  // to be gone by now.
  ~EchoTarget() {
    listener_->Interrupt();
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

TEST(Flow, ProvideAndJoinCarryAConnection) {
  // Declared before the flows so that it is destroyed after them: its destructor waits for workers
  // whose connections the flows hold.
  EchoTarget target;
  TwoFlows f;
  f.Start({"provide", "--target", target.address(), "--max-streams", "2"});
  ASSERT_TRUE(f.joiner_active.WaitFor(20s));
  ASSERT_TRUE(f.provider_active.WaitFor(20s));
  // One mebibyte is 1048576 bytes, many times the 65536-byte buffers, yet far below the default
  // grant of 67108864 bytes.
  Echo(f.port, 1 << 20);
  // An active tunnel has no end of its own here, so cancelling is the normal way to stop it, and
  // both sides report ErrCanceled.
  f.cancel();
  f.Join();
  EXPECT_TRUE(base::Is(f.provider_err, base::ErrCanceled)) << f.provider_err.text();
  EXPECT_TRUE(base::Is(f.joiner_err, base::ErrCanceled)) << f.joiner_err.text();
  EXPECT_EQ(f.provider_events,
            (std::vector<EventKind>{EventKind::EventConsent, EventKind::EventInvitation,
                                    EventKind::EventActive}));
  EXPECT_EQ(f.joiner_events,
            (std::vector<EventKind>{EventKind::EventConsent, EventKind::EventAnswer,
                                    EventKind::EventActive}));
  const std::string p = f.provider_out.Text();
  EXPECT_NE(p.find("\nInvitation (share only with the intended peer):\nkestry-tunnel-v1."),
            std::string::npos);
  // "Connected" follows the prompt directly because the pasted token arrives through the pipe and
  // is never echoed to the output.
  EXPECT_NE(p.find("\n\nPaste the encrypted answer token:\nanswer> Connected: Direct (host/host); "
                   "opening authenticated application control.\nGrant active: tcp.connect.v1 -> " +
                   target.address() + " (2 streams, 67108864 aggregate bytes).\n"),
            std::string::npos)
      << p;
  const std::string j = f.joiner_out.Text();
  const std::string listen = "127.0.0.1:" + std::to_string(f.port);
  // Everything up to the answer token is fixed, so it is compared as a prefix; the rest of the
  // token differs between runs. The duration and byte limit are the defaults, while the 2 streams
  // were set by the provider and reached the joiner through the invitation.
  const std::string preview =
      "Paste the Kestry tunnel invitation token:\ninvitation> "
      "Temporary Kestry tcp.connect.v1 join\n"
      "remote exact target: " +
      target.address() +
      "\n"
      "local listener: " +
      listen +
      " (loopback only)\n"
      "duration: 10m0s\n"
      "max concurrent streams: 2\n"
      "max aggregate bytes: 67108864\n"
      "The system SSH client retains host-key and user authentication when this is the SSH "
      "preset.\n"
      "Approve this exact grant and local listener? [y/N]: "
      "\nEncrypted answer token (paste at provider):\nkestry-tunnel-answer-v1.";
  EXPECT_EQ(j.substr(0, preview.size()), preview);
  EXPECT_NE(j.find("\nConnected: Direct (host/host); opening authenticated application control.\n"
                   "Listening: " +
                   listen + " -> " + target.address() + " (Direct, application E2EE).\n"),
            std::string::npos)
      << j;
}

TEST(Flow, InvitationOfTheOtherPresetIsRefusedBeforeThePreview) {
  TwoFlows f;
  f.Start({"provide", "--target", "127.0.0.1:22"}, kTCP, kSSH);
  // No cancel is needed: the refused joiner closes the provider's input, which ends the provider's
  // wait for an answer.
  f.Join();
  EXPECT_TRUE(base::Is(f.joiner_err, ErrInvitationFeatureMismatch)) << f.joiner_err.text();
  EXPECT_EQ(f.joiner_err.text(),
            "TUNNEL_INVITATION_FEATURE_MISMATCH: this is an invitation of kestry tunnel "
            "(tcp.connect.v1); paste it at kestry tunnel join");
  EXPECT_EQ(f.joiner_out.Text(), "Paste the Kestry tunnel invitation token:\ninvitation> ");
}

TEST(Flow, BlankLinesAndBlanksAroundTheTokensAreForgiven) {
  EchoTarget target;
  TwoFlows f;
  // With the newline Start adds, the joiner reads an empty line, a line of blanks, then the token
  // with blanks around it. Two blank lines mean the prompt appears three times. Consent is
  // stricter and does not trim spaces.
  f.edit_invitation = [](const std::string& t) { return "\n \t\r\n  " + t + " \t"; };
  f.edit_answer = [](const std::string& t) { return "\n\n\t" + t + "  \r"; };
  f.Start({"provide", "--target", target.address()});
  ASSERT_TRUE(f.joiner_active.WaitFor(20s));
  ASSERT_TRUE(f.provider_active.WaitFor(20s));
  Echo(f.port, 4096);
  f.cancel();
  f.Join();
  EXPECT_TRUE(base::Is(f.provider_err, base::ErrCanceled)) << f.provider_err.text();
  EXPECT_TRUE(base::Is(f.joiner_err, base::ErrCanceled)) << f.joiner_err.text();
  // Each blank line is answered with the prompt again.
  EXPECT_NE(f.provider_out.Text().find("\nanswer> answer> answer> Connected: Direct"),
            std::string::npos)
      << f.provider_out.Text();
  const std::string j = f.joiner_out.Text();
  EXPECT_TRUE(j.starts_with(
      "Paste the Kestry tunnel invitation token:\ninvitation> invitation> invitation> "
      "Temporary Kestry tcp.connect.v1 join\n"))
      << j;
}

TEST(Flow, BlankLinesThenTheEndOfInput) {
  {
    // Three blank lines, the last one without a newline, followed by the end of input. The prompt
    // therefore appears four times: once at first and once after each blank line.
    cli::io::MemoryReader in("\n  \n\t");
    cli::io::StringWriter out;
    base::Error err = tunnel::Run(base::Background(),
                                  {"join", "--listen", "127.0.0.1:" + std::to_string(FreePort())},
                                  &in, &out, kTCP);
    EXPECT_TRUE(base::Is(err, ErrEndOfInput)) << err.text();
    EXPECT_EQ(out.Text(),
              "Paste the Kestry tunnel invitation token:\ninvitation> invitation> invitation> "
              "invitation> ");
  }
  {
    testing::FakeNetwork net;
    FlowEnvironment env;
    env.peers = net.Factory();
    // The "y" gives consent and the two empty lines go to the answer prompt, which is shown three
    // times before the input ends.
    cli::io::MemoryReader in("y\n\n\n");
    cli::io::StringWriter out;
    base::Error err = runFlow(base::Background(), {"provide", "--target", "127.0.0.1:22"}, &in,
                              &out, kTCP, nullptr, env);
    EXPECT_TRUE(base::Is(err, ErrEndOfInput)) << err.text();
    const std::string text = out.Text();
    EXPECT_TRUE(text.ends_with("token:\nanswer> answer> answer> ")) << text;
  }
}

TEST(Flow, TokensOfTheOtherKindAreNamed) {
  struct Case {
    std::string text;
    PastedKind kind;
    bool at_answer;      // answerPromptDetail names it
    bool at_invitation;  // invitationPromptDetail names it
  };
  // A prompt explains only a recognised token of the wrong kind. The right kind and unknown text
  // get no detail, so a tunnel invitation is named at the answer prompt but not at the invitation
  // prompt. Matching depends on version and letter case: "kestry-tunnel-v2." and
  // "KESTRY-TUNNEL-V1." are both kOther.
  const std::vector<Case> cases = {
      {"kestry-tunnel-v1.AAAA.BBBB", PastedKind::kTunnelInvitation, true, false},
      {"kestry-tunnel-answer-v1.AAAA", PastedKind::kTunnelAnswer, false, true},
      {"kestry-answer-v1.AAAA", PastedKind::kShareAnswer, true, true},
      {"https://example.test/connect#x6.v2.AAAA.BBBB", PastedKind::kShareLink, true, true},
      {"http://127.0.0.1:9/connect#x6.v1.AAAA.BBBB", PastedKind::kShareLink, true, true},
      {"kestry-tunnel-v2.AAAA", PastedKind::kOther, false, false},
      {"KESTRY-TUNNEL-V1.AAAA", PastedKind::kOther, false, false},
      {"garbage", PastedKind::kOther, false, false},
      {"", PastedKind::kOther, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pastedKind(c.text), c.kind) << c.text;
    EXPECT_EQ(!answerPromptDetail(c.text).empty(), c.at_answer) << c.text;
    EXPECT_EQ(!invitationPromptDetail(c.text).empty(), c.at_invitation) << c.text;
  }
  EXPECT_EQ(featureMismatchDetail(kSSH),
            "this is an invitation of kestry ssh (ssh.forward.v1); paste it at kestry ssh join");

  // An answer pasted at the joiner's prompt, and a damaged invitation, which
  // still gets the bare code.
  signaling::Envelope e;
  e.Version = 1;
  e.IV = "AAAAAAAAAAAAAAAA";
  e.Ciphertext = "AAAA";
  const std::string answer = *EncodeAnswer(e);
  const std::vector<std::pair<std::string, std::string>> joins = {
      {answer,
       "TUNNEL_INVITATION_INVALID: this is an answer (kestry-tunnel-answer-v1.); paste the "
       "invitation token (kestry-tunnel-v1.) that the provider printed"},
      {"kestry-tunnel-v1.AAAA.BBBB", "TUNNEL_INVITATION_INVALID"},
  };
  for (const auto& [pasted, want] : joins) {
    // The leading newline is a blank line, so the kind is judged on the first line with content.
    cli::io::MemoryReader in("\n" + pasted + "\n");
    cli::io::StringWriter out;
    base::Error err = tunnel::Run(base::Background(),
                                  {"join", "--listen", "127.0.0.1:" + std::to_string(FreePort())},
                                  &in, &out, kTCP);
    EXPECT_TRUE(base::Is(err, ErrInvitationInvalid)) << err.text();
    EXPECT_EQ(err.text(), want);
  }
}

TEST(Flow, WrongAnswerIsRefused) {
  TwoFlows f;
  // An answer sealed for another invitation: made by a second, unrelated pair.
  f.edit_answer = [](const std::string&) {
    signaling::Envelope e;
    e.Version = 1;
    e.IV = "AAAAAAAAAAAAAAAA";
    e.Ciphertext = "AAAA";
    // The joiner's real answer is thrown away and this filler envelope is sent instead. It has the
    // form of an answer, so it is not turned away as a token of the wrong kind.
    return *EncodeAnswer(e);
  };
  f.Start({"provide", "--target", "127.0.0.1:22"});
  f.Join();
  EXPECT_TRUE(base::Is(f.provider_err, ErrAnswerInvalid)) << f.provider_err.text();
}

TEST(Flow, InvitationAtTheAnswerPromptIsRefused) {
  testing::FakeNetwork net;
  FlowEnvironment env;
  env.peers = net.Factory();
  auto [in, writer] = cli::io::NewPipe();
  cli::io::StringWriter out;
  writer->WriteString("y\n").IgnoreError();
  auto* w = writer.get();
  base::Error err = runFlow(
      base::Background(), {"provide", "--target", "127.0.0.1:22"}, in.get(), &out, kTCP,
      [w](const Event& e) {
        // The provider gets its own invitation back in place of an answer.
        if (e.Kind == EventKind::EventInvitation) w->WriteString(e.Value + "\n").IgnoreError();
      },
      env);
  EXPECT_TRUE(base::Is(err, ErrAnswerInvalid)) << err.text();
  EXPECT_EQ(err.text(),
            "TUNNEL_ANSWER_INVALID: this is an invitation (kestry-tunnel-v1.); paste the answer "
            "token (kestry-tunnel-answer-v1.) that the joiner printed");
}

TEST(Flow, AnswerNotPastedBeforeExpiry) {
  testing::FakeNetwork net;
  FlowEnvironment env;
  env.peers = net.Factory();
  // The writer stays open to the end, so the wait for the answer is ended by the deadline and not
  // by the end of input.
  auto [in, writer] = cli::io::NewPipe();
  cli::io::StringWriter out;
  writer->WriteString("y\n").IgnoreError();
  // The session deadline comes from the lifetime; a parent deadline ends it
  // sooner in the same way. It leaves a loaded machine room to reach the
  // prompt first.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
  base::Error err =
      runFlow(ctx, {"provide", "--target", "127.0.0.1:22"}, in.get(), &out, kTCP, nullptr, env);
  cancel();
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.text();
  // Shows that the deadline struck at the answer prompt and not during an earlier step.
  EXPECT_NE(out.Text().find("answer> "), std::string::npos);
}

TEST(Flow, ListenerPortInUseEndsTheJoiner) {
  EchoTarget target;
  auto holder = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, 0}));
  const std::string a = holder->Address();
  TwoFlows f;
  // Replaces the port picked at construction with one that holder keeps occupied. This has to
  // precede Start, whose joiner thread reads the port.
  f.port = uint16_t(std::stoi(a.substr(a.rfind(':') + 1)));
  f.Start({"provide", "--target", target.address()});
  // Only the joiner is waited for, which is enough to read its error, output and events; the
  // destructor joins the provider.
  f.joiner.join();
  EXPECT_NE(f.joiner_err.text().find("address already in use"), std::string::npos)
      << f.joiner_err.text();
  // Found before the invitation is asked for: nothing written, nothing read.
  EXPECT_EQ(f.joiner_out.Text(), "");
  EXPECT_TRUE(f.joiner_events.empty());
  f.cancel();
}

TEST(Flow, ListenerPortTakenAfterTheCheckEndsTheJoinerWhenItOpens) {
  EchoTarget target;
  TwoFlows f;
  std::unique_ptr<TCPListener> holder;
  // Taken while the joiner shows its preview, after the early check.
  f.joiner_hook = [&](const Event& e) {
    if (e.Kind != EventKind::EventConsent) return;
    // This bind succeeds only if the early check has already let go of the port, so the check is a
    // probe and not a reservation.
    holder = std::move(*platformListen("tcp4", TCPAddress{{127, 0, 0, 1}, f.port}));
  };
  f.Start({"provide", "--target", target.address()});
  f.joiner.join();
  // Makes sure the hook really took the port; otherwise the checks below would prove nothing about
  // a late conflict.
  ASSERT_NE(holder, nullptr);
  EXPECT_NE(f.joiner_err.text().find("address already in use"), std::string::npos)
      << f.joiner_err.text();
  // The answer is already out when the bind fails, but EventActive is missing: the joiner opens
  // its listener between the two.
  EXPECT_EQ(f.joiner_events,
            (std::vector<EventKind>{EventKind::EventConsent, EventKind::EventAnswer}));
  EXPECT_EQ(f.joiner_out.Text().find("Listening:"), std::string::npos);
  f.cancel();
}

}  // namespace
}  // namespace kestry::tunnel
