// A test-only driver program: one desktop-connection manager on one end of a
// network connection between two processes over real WebRTC peers on
// 127.0.0.1. Sealed signaling envelopes go over stdin/stdout as
// "<length>\n<envelope JSON>" (the test crosses two of these with pipes).
//
//   desktop_peer provider <secret hex> <target>
//   desktop_peer joiner <secret hex> <input file> <output file>
//
// Both approve their side as soon as the session asks. The joiner sends the
// input file through its loopback port, writes what comes back to the
// output file, then stops its connection; the provider runs until the
// session ends. Exit status 0 means the connection became active and, on
// the joiner, every byte came back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/blob_pipe.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;

// Writes to stderr because stdout carries the envelopes. Returns 1, so it serves both as an exit
// status and as a value for `status`.
int Fail(const std::string& what, const base::Error& err = base::Error()) {
  fprintf(stderr, "desktop_peer: %s %s\n", what.c_str(), err.text().c_str());
  return 1;
}

// Waits (bounded) for the connection to reach `phase`.
bool WaitPhase(desktopconnection::Manager& m, const std::string& id, const std::string& phase,
               std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto s = m.State(id);
    if (!s.ok()) return false;
    // Compared before the "closed" check, so that waiting for "closed" itself would succeed. Any
    // other wait ends early there instead of running out its limit.
    if (s->Phase == phase) return true;
    if (s->Phase == "closed") return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

int Dial(const std::string& address) {
  const auto colon = address.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket must return an error, not kill the process; the sink and
  // the writer thread below rely on that.
  signal(SIGPIPE, SIG_IGN);
  // Set while the process has no second thread and before the peer exists.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  if (argc < 4) return Fail("usage: provider|joiner <secret hex> ...");
  const bool provider = std::string(argv[1]) == "provider";
  if (!provider && argc < 5) return Fail("usage: joiner <secret hex> <input> <output>");
  // The provider is the initiator. The codec, the peer and the payload channel share this role, so
  // the two processes take opposite roles in all three.
  const std::string role = provider ? "initiator" : "joiner";
  auto secret = base::HexDecode(argv[2]);
  // 32 bytes, so the argument is 64 hex digits.
  if (!secret.ok() || secret->size() != 32) return Fail("bad secret");
  auto codec = signaling::NewCodec(*secret, role);
  if (!codec.ok()) return Fail("codec", codec.error());

  webrtcpeer::Options options;
  options.ICEServers = std::vector<std::string>{};
  // Without trickling, the candidates travel inside the session description, so the single
  // receive() below is enough for each side.
  options.DisableTrickleICE = true;
  // Carries the peer's outgoing signals: each is sealed with the shared secret and written to
  // stdout, and a failed write is handed back to the peer as an error.
  auto sink = [&](const base::Context&, const signaling::Signal& s) -> base::Error {
    KESTRY_ASSIGN_OR_RETURN(auto env, (*codec)->Seal(s));
    if (!testsupport::WriteBlob(signaling::MarshalEnvelope(env))) {
      return base::Error::New("PIPE_WRITE_FAILED");
    }
    return base::Error();
  };
  auto peer = webrtcpeer::New(role, sink, options);
  if (!peer.ok()) return Fail("new", peer.error());
  // One limit for the whole run, from signaling to the end of the session.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  auto receive = [&]() -> base::Error {
    std::string text;
    if (!testsupport::ReadBlob(text)) return base::Error::New("PIPE_READ_FAILED");
    KESTRY_ASSIGN_OR_RETURN(auto env, signaling::UnmarshalEnvelope(text));
    KESTRY_ASSIGN_OR_RETURN(auto sig, (*codec)->Open(env));
    return (*peer)->HandleSignal(*ctx, sig);
  };
  if (provider) {
    // The provider speaks first. The joiner goes straight to receive() and blocks until that
    // envelope arrives; handling it makes the joiner's answer, which the provider then reads in
    // its own receive().
    if (auto err = (*peer)->Start(*ctx)) return Fail("start", err);
  }
  if (auto err = receive()) return Fail("signal", err);
  auto [state, err] = (*peer)->WaitDirect(*ctx, 0);
  if (err) return Fail("direct", err);
  auto channel = payload::Open(*ctx, *peer, *secret, role);
  if (!channel.ok()) return Fail("payload", channel.error());

  auto manager = desktopconnection::Manager::New(ctx);
  const std::string endpoint =
      provider ? "network.v1:[\"" + std::string(argv[3]) + "\"]" : "network.v1:auto";
  auto started = manager->Start("tunnel", provider ? "provide" : "join", endpoint);
  if (!started.ok()) return Fail("start connection", started.error());
  const std::string id = started->ID;
  base::Error result;
  // RunNetwork blocks for the whole session, so it gets a thread while this one approves and
  // sends. `result` is written there and may be read only after the join.
  std::thread run([&] { result = manager->RunNetwork(ctx, id, **channel, [] {}); });
  int status = 0;
  // A failure from here on sets `status` instead of returning, because the running thread must
  // still be joined.
  if (!WaitPhase(*manager, id, "approval", 60s)) {
    status = Fail("no approval asked");
  } else if (auto e = manager->Input(id, "approve", "")) {
    status = Fail("approve", e);
  } else if (!WaitPhase(*manager, id, "active", 60s)) {
    status = Fail("never active");
  }
  if (status == 0 && !provider) {
    auto s = manager->State(id);
    const std::string local =
        s.ok() && s->Network && !s->Network->empty() ? (*s->Network)[0].Local : std::string();
    std::ifstream in(argv[3], std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    int fd = Dial(local);
    if (fd < 0) {
      status = Fail("dial " + local);
    } else {
      // Writing needs its own thread: if all input were sent before anything was read, a large
      // file could fill the buffers in both directions and block both ends.
      std::thread writer([&] {
        for (size_t off = 0; off < data.size();) {
          ssize_t w = ::write(fd, data.data() + off, data.size() - off);
          // Stops quietly; the reader then comes up short and the size check reports it.
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      });
      std::string got;
      std::vector<char> buf(65536);
      // Counts bytes instead of waiting for end of stream, since this side does not shut down its
      // sending half. Empty input skips the loop.
      while (got.size() < data.size()) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      writer.join();
      ::close(fd);
      std::ofstream out(argv[4], std::ios::binary);
      out.write(got.data(), static_cast<std::streamsize>(got.size()));
      fprintf(stderr, "echoed %zu of %zu\n", got.size(), data.size());
      // Only the length is compared here; the content is left in the output file.
      if (got.size() != data.size()) status = 1;
    }
    // Ends the session, so that RunNetwork returns and the join below can finish.
    if (auto e = manager->Stop(id)) status = Fail("stop", e);
  }
  // Must come before `result` is read and before the channel is closed, as the thread uses both by
  // reference.
  run.join();
  if (provider) fprintf(stderr, "provider ended: %s\n", result.text().c_str());
  (*channel)->Close().IgnoreError();
  // The channel was opened over the peer, so it closes first and the peer last.
  manager->Close();
  (*peer)->Close().IgnoreError();
  return status;
}
