// The SSH client's packet reading on what a hostile server sends. The
// server is scripted over a socket pair; the input's first byte picks where
// its bytes start:
//   0: right after the server's version line, as they are (the plaintext
//      transport: packet framing, KEXINIT, the key exchange reply);
//   1: after the key exchange, as encrypted packets (the authentication);
//   2: after the session channel's command was accepted, as encrypted
//      packets (the session itself).
// For 1 and 2 the rest is a list of packets, each a 16-bit big-endian
// length and that many payload bytes (the last one as long as remains).
// Then the server stops sending, and the client must end by itself.
#include <thread>

#include "internal/base/encoding.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/scripted_server.h"
#include "internal/sshterminal/sshterminal.h"

using namespace kestry;
using namespace kestry::sshterminal;

namespace {

struct Keys {
  Signer host;
  Signer identity;
};

const Keys& FixedKeys() {
  static const Keys keys = [] {
    Keys k;
    k.host = *Signer::FromSeed(base::Bytes(32, 0x21));
    k.identity = *Signer::FromSeed(base::Bytes(32, 0x42));
    return k;
  }();
  return keys;
}

void Serve(testing::ScriptedServer& server, base::ByteView input) {
  const uint8_t phase = input.empty() ? 0 : input[0] % 3;
  base::ByteView rest = input.empty() ? input : input.subspan(1);
  if (server.ExchangeVersions()) return;
  if (phase == 0) {
    server.SendRaw(rest).IgnoreError();
    return;
  }
  if (server.KeyExchange()) return;
  if (phase == 2 && server.AcceptSession()) return;
  while (!rest.empty()) {
    size_t n = rest.size() >= 2 ? base::GetUint16(rest.data()) : 0;
    rest = rest.subspan(std::min<size_t>(2, rest.size()));
    n = std::min(n, rest.size());
    if (server.Send(rest.first(n))) return;
    rest = rest.subspan(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& keys = FixedKeys();
  auto pair = NewSocketPair();
  if (!pair.ok()) return 0;
  const base::ByteView input(data, size);
  std::thread server_thread([&, fd = std::move(pair->second)]() mutable {
    testing::ScriptedServer server(std::move(fd), keys.host, base::Bytes(32, 0x11));
    Serve(server, input);
    server.CloseWrite();
    server.Drain();
  });
  Fd mine = std::move(pair->first);
  BufferReader in("");
  StringWriter out;
  ClientConfig cfg;
  cfg.Dial = [&](const base::ContextPtr&) -> base::Result<Fd> { return std::move(mine); };
  cfg.Identity = keys.identity;
  cfg.HostKey = keys.host.Public();
  cfg.Command = "fuzz";
  cfg.Input = &in;
  cfg.Output = &out;
  cfg.ErrorOutput = &out;
  Connect(base::Background(), cfg).IgnoreError();
  server_thread.join();
  return 0;
}
