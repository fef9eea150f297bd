// A test-only LAN chat peer for the namespace tests: one chat identity
// derived from a number, one private conversation with the peer's number,
// the LAN side with discovery, driven by commands on standard input. It can
// also run the discovery responder alone, one search, or a probe burst.
//
//   chatlan_driver lan --self 1 --peer 2     (then: status | dial | quit)
//   chatlan_driver serve --port 4000
//   chatlan_driver find
//   chatlan_driver probe --from 10.77.0.1 --to 10.77.0.2:39177 --count 10
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/chat/conn.h"
#include "internal/chat/lan.h"
#include "internal/chat/store.h"
#include "internal/chat/test_util.h"
#include "internal/chat/wire.h"
#include "internal/devicediscovery/devicediscovery.h"

namespace kestry {
namespace {

using Clock = std::chrono::steady_clock;

// Pairs start at argv[2], after the mode. A last name without a value is dropped, and a repeated
// name keeps its last value.
std::map<std::string, std::string> Flags(int argc, char** argv) {
  std::map<std::string, std::string> out;
  for (int i = 2; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
  return out;
}

// Returns 1, the exit status, so a mode can end with `return Fail(err)`.
int Fail(const base::Error& err) {
  std::cout << "error " << err.text() << std::endl;
  return 1;
}

int RunLAN(std::map<std::string, std::string> flags) {
  // Both numbers are required: a missing flag reads as an empty string, on which stoi throws.
  const int self_n = std::stoi(flags["--self"]);
  const int peer_n = std::stoi(flags["--peer"]);
  chat::Identity self = chat::testing::TestIdentity(static_cast<uint8_t>(self_n));
  chat::Identity peer = chat::testing::TestIdentity(static_cast<uint8_t>(peer_n));
  // The lower number owns the conversation, so the two peers name the same owner whichever side
  // builds the manifest.
  const chat::Identity& owner = self_n < peer_n ? self : peer;
  chat::Manifest conv = chat::testing::MakeManifest(owner, {&self, &peer}, chat::testing::ConvID(1),
                                                    1, "", "private");
  char tmpl[] = "/tmp/kestry-chatlan-XXXXXX";
  // mkdtemp writes the chosen name into its argument, hence the writable array.
  std::string dir = mkdtemp(tmpl);
  auto store =
      chat::openStoreIdentity(dir, chat::testing::TestIdentity(static_cast<uint8_t>(self_n)));
  if (!store.ok()) return Fail(store.error());
  if (base::Error err = (*store)->CreateConversation(conv, "permanent", (*store)->Now())) {
    return Fail(err);
  }
  auto ctx = base::Background();
  std::string listen = flags.count("--listen") ? flags["--listen"] : std::string(chat::kLANAddress);
  auto lan = chat::OpenLAN(ctx, store->get(), listen, true);
  if (!lan.ok()) return Fail(lan.error());
  // The address is printed because the listener may have fallen back to another one than was asked
  // for; "fallback 1" says so.
  std::cout << "listening " << (*lan)->Address() << " fallback "
            << ((*lan)->status().ListenerFallback ? 1 : 0) << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      std::string e = (*lan)->status().DiscoveryError;
      // "-" stands for no error, so the line has a second word either way.
      std::cout << "status " << (e.empty() ? "-" : e) << std::endl;
    } else if (line == "dial") {
      base::Error last;
      bool done = false;
      // Hints refresh every 10 s: a side that searched before its peer was up
      // finds it at the next pass.
      const auto give_up = Clock::now() + std::chrono::seconds(45);
      // Runs until one packet has come back or 45 s have passed. A refused dial waits 500 ms
      // before the next, about 90 tries if each fails at once; a failed send or read closes the
      // connection and dials again without a pause. The deadline is looked at only between
      // attempts.
      while (!done && Clock::now() < give_up) {
        auto conn = (*lan)->Dial(ctx, peer.Member());
        if (!conn.ok()) {
          last = conn.error();
          (void)base::SleepFor(*ctx, std::chrono::milliseconds(500));
          continue;
        }
        chat::Wire wire(*conn);
        chat::Packet p = chat::Typed("ping");
        // The Conversation field carries the sender's number, so a peer started with --self 2
        // makes this side print "received from-2".
        p.Conversation = "from-" + std::to_string(self_n);
        last = wire.send(p);
        // An Error tests true when it holds a failure. `last` keeps the newest one for the
        // dial-error line.
        if (!last) {
          auto got = wire.read();
          if (got.ok()) {
            std::cout << "received " << got->Conversation << std::endl;
            done = true;
          } else {
            last = got.error();
          }
        }
        (*conn)->Close();
      }
      if (!done) std::cout << "dial-error " << last.text() << std::endl;
    } else if (line == "quit") {
      break;
    }
  }
  (*lan)->Close();
  (*store)->Close().IgnoreError();
  // Removed only after the LAN side and the store, which use it, are closed.
  std::filesystem::remove_all(dir);
  return 0;
}

int RunServe(std::map<std::string, std::string> flags) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits for standard input to end, then cancels the context the responder runs under; this is
  // how the test stops it. The init-capture gives the thread its own copy of `cancel`, a
  // structured binding.
  std::thread stdin_watch([cancel = cancel] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    cancel();
  });
  std::string bind = flags.count("--bind") ? flags["--bind"] : "0.0.0.0:39177";
  base::Error err =
      devicediscovery::ServeWithReady(ctx, bind, static_cast<uint16_t>(std::stoi(flags["--port"])),
                                      [] { std::cout << "ready" << std::endl; });
  if (err) std::cout << "serve-error " << err.text() << std::endl;
  // Returns only once standard input has ended, so after a serve-error the process stays until its
  // input is closed.
  stdin_watch.join();
  return err ? 1 : 0;
}

// Prints every result on one line; a search that finds nothing prints a bare "found" and still
// exits 0.
int RunFind() {
  auto found = devicediscovery::Find(base::Background());
  if (!found.ok()) return Fail(found.error());
  std::cout << "found";
  for (const std::string& f : *found) std::cout << " " << f;
  std::cout << std::endl;
  return 0;
}

// Sends `--count` probes at once, then `--then` more `--every-ms` apart, and
// prints each reply's arrival in milliseconds since the first probe.
int RunProbe(std::map<std::string, std::string> flags) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, flags["--from"].c_str(), &from.sin_addr);
  // The port is left at 0, so the system picks a free one, while --from fixes the source address
  // the replies return to.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    return Fail(base::Error::New("bind"));
  }
  auto to_addr = chat::ParseIPv4Address(flags["--to"]);
  if (!to_addr) return Fail(base::Error::New("bad --to"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // The parsed address and port are in host order; the socket needs network order.
  to.sin_addr.s_addr = htonl(to_addr->ip);
  to.sin_port = htons(to_addr->port);
  const int count = std::stoi(flags["--count"]);
  const int then = flags.count("--then") ? std::stoi(flags["--then"]) : 0;
  const int every = flags.count("--every-ms") ? std::stoi(flags["--every-ms"]) : 100;
  const int wait = flags.count("--wait-ms") ? std::stoi(flags["--wait-ms"]) : 500;
  int sent = 0;
  // A probe is the prefix, a nonce filled with one byte taken from the running count, and two zero
  // bytes. Probes thus differ in their nonce until the byte wraps: number 256 repeats number 0.
  // The same count tells the loop below how many are still to go.
  auto probe = [&] {
    std::string p(devicediscovery::kPrefix);
    p += std::string(devicediscovery::kNonceSize, static_cast<char>(sent++));
    p += std::string(2, '\0');
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) probe();
  auto next = start + std::chrono::milliseconds(every);
  // With --then 3, --every-ms 200 and --wait-ms 500 the paced probes are due at 200, 400 and 600
  // ms and the loop ends at 1100 ms, 500 ms after the last.
  const auto end = start + std::chrono::milliseconds(then * every + wait);
  int replies = 0;
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    if (sent < count + then && now >= next) {
      probe();
      // Steps from the planned time, not from now, so one late probe does not shift those after
      // it; overdue ones go out back to back.
      next += std::chrono::milliseconds(every);
      continue;
    }
    // Sleeps to the next probe or the end, whichever is first; with no probes left only the end
    // counts.
    auto until = sent < count + then ? std::min(next, end) : end;
    // Rounded up, so 0.4 ms left becomes 1. Rounding down would give poll a timeout of 0 and spin
    // until the time came.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the clock checks above.
    if (poll(&p, 1, ms) <= 0) continue;
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // Replies are counted by size alone and not matched to the probe they answer.
    if (n == static_cast<ssize_t>(devicediscovery::packetSize)) {
      ++replies;
      std::cout
          << "reply "
          << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
          << std::endl;
    }
  }
  std::cout << "replies " << replies << std::endl;
  close(fd);
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  auto flags = kestry::Flags(argc, argv);
  if (mode == "lan") return kestry::RunLAN(flags);
  if (mode == "serve") return kestry::RunServe(flags);
  if (mode == "find") return kestry::RunFind();
  if (mode == "probe") return kestry::RunProbe(flags);
  std::cerr << "usage: chatlan_driver lan|serve|find|probe ..." << std::endl;
  return 2;
}
