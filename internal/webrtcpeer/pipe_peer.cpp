// A test driver: one side of a direct connection between two processes.
// Sealed signaling envelopes go over stdin/stdout (the test crosses two of
// these with pipes) as "<length>\n<envelope JSON>"; media goes over
// 127.0.0.1 with no ICE servers.
//
//   webrtcpeer_pipe_peer initiator|joiner <secret as 64 hex digits>
//
// Both sides reach "direct" with trickle ICE off and open the payload
// channel over the control channel. The initiator sends kCount messages of
// 12288 bytes and expects each one echoed, then closes; the joiner echoes
// until its payload channel ends. Exit status 0 means every check passed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/testsupport/blob_pipe.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;
using testsupport::ReadBlob;
using testsupport::WriteBlob;

constexpr int kCount = 50;
constexpr size_t kSize = 12288;

base::Bytes Pattern(size_t n, int seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
  return b;
}

int Fail(const std::string& what, const base::Error& err = base::Error()) {
  fprintf(stderr, "pipe_peer: %s %s\n", what.c_str(), err.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  if (argc != 3) return Fail("usage: initiator|joiner <secret hex>");
  const std::string role = argv[1];
  auto secret = base::HexDecode(argv[2]);
  if (!secret.ok() || secret->size() != 32) return Fail("bad secret");
  auto codec = signaling::NewCodec(*secret, role);
  if (!codec.ok()) return Fail("codec", codec.error());

  webrtcpeer::Options options;
  options.ICEServers = std::vector<std::string>{};
  options.DisableTrickleICE = true;
  int sent_signals = 0;
  auto sink = [&](const base::Context&, const signaling::Signal& s) -> base::Error {
    // As the share and tunnel sinks: exactly one signal.
    if (++sent_signals > 1) return base::Error::New("PIPE_SIGNAL_SEQUENCE_INVALID");
    KESTRY_ASSIGN_OR_RETURN(auto env, (*codec)->Seal(s));
    if (!WriteBlob(signaling::MarshalEnvelope(env))) return base::Error::New("PIPE_WRITE_FAILED");
    return base::Error();
  };
  auto peer = webrtcpeer::New(role, sink, options);
  if (!peer.ok()) return Fail("new", peer.error());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);

  auto receive = [&]() -> base::Error {
    std::string text;
    if (!ReadBlob(text)) return base::Error::New("PIPE_READ_FAILED");
    KESTRY_ASSIGN_OR_RETURN(auto env, signaling::UnmarshalEnvelope(text));
    KESTRY_ASSIGN_OR_RETURN(auto sig, (*codec)->Open(env));
    return (*peer)->HandleSignal(*ctx, sig);
  };
  if (role == "initiator") {
    if (auto err = (*peer)->Start(*ctx)) return Fail("start", err);
  }
  if (auto err = receive()) return Fail("signal", err);
  auto [state, err] = (*peer)->WaitDirect(*ctx, 0);
  if (err) return Fail("direct", err);
  if (state.ConnectionPath != "loopback") return Fail("path " + state.ConnectionPath);

  auto channel = payload::Open(*ctx, *peer, *secret, role);
  if (!channel.ok()) return Fail("payload", channel.error());
  int status = 0;
  if (role == "initiator") {
    for (int i = 0; i < kCount && status == 0; ++i) {
      if (auto e = (*channel)->Send(*ctx, Pattern(kSize, i))) status = Fail("send", e);
      auto m = (*channel)->Incoming().Pop(*ctx);
      if (!m.ok()) {
        status = Fail("echo", m.error());
      } else if (base::Bytes(m->view().begin(), m->view().end()) != Pattern(kSize, i)) {
        status = Fail("echo differs");
      }
    }
  } else {
    for (;;) {
      auto m = (*channel)->Incoming().Pop(*ctx);
      if (!m.ok()) break;  // the initiator closed
      if (auto e = (*channel)->Send(*ctx, m->view())) {
        status = Fail("echo send", e);
        break;
      }
    }
    if (ctx->IsDone()) status = Fail("timed out");
  }
  (*channel)->Close().IgnoreError();
  (*peer)->Close().IgnoreError();
  cancel();
  return status;
}
