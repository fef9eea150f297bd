// The in-process anchor of the facade TCP figure: network sharing between two
// real Peers on 127.0.0.1 in this one process, to the TCP target given, so
// that the bench drives it with the same echo service and client as the
// facade-made connection.
//
//   sharing_anchor 127.0.0.1:PORT
//     prints "local HOST:PORT" (the joining side's port) and shares until
//     standard input ends.
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/networksession/networksession.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry {
namespace {

// Two Peers joined by signals passed in memory, with a payload channel each.
struct RealPeers {
  std::shared_ptr<webrtcpeer::Peer> initiator, joiner;
  std::unique_ptr<payload::Channel> provider, joining;

  base::Error Connect() {
    // Signals travel by queue name: what the initiator sends lands in to_j for the joiner to
    // handle, and the joiner's replies land in to_i.
    base::Queue<signaling::Signal> to_j(16), to_i(16);
    webrtcpeer::Options o;
    o.ICEServers = std::vector<std::string>{};
    // Without trickling, the candidates travel inside the offer and answer themselves, so one
    // signal each way is enough. The code below relies on this, as it pops each queue just once.
    o.DisableTrickleICE = true;
    KESTRY_ASSIGN_OR_RETURN(
        initiator,
        webrtcpeer::New(
            "initiator",
            [&](const base::Context&, const signaling::Signal& s) { return to_j.TryPush(s); }, o));
    KESTRY_ASSIGN_OR_RETURN(
        joiner,
        webrtcpeer::New(
            "joiner",
            [&](const base::Context&, const signaling::Signal& s) { return to_i.TryPush(s); }, o));
    auto ctx = base::Background();
    KESTRY_RETURN_IF_ERROR(initiator->Start(*ctx));
    // TryPop does not wait, so the offer has to be in the queue by the time Start returns. The
    // same holds for the answer after the joiner's HandleSignal.
    auto offer = to_j.TryPop();
    if (!offer) return base::Error::New("no offer");
    KESTRY_RETURN_IF_ERROR(joiner->HandleSignal(*ctx, *offer));
    auto answer = to_i.TryPop();
    if (!answer) return base::Error::New("no answer");
    KESTRY_RETURN_IF_ERROR(initiator->HandleSignal(*ctx, *answer));
    KESTRY_RETURN_IF_ERROR(initiator->WaitDirect(*ctx, 0).second);
    KESTRY_RETURN_IF_ERROR(joiner->WaitDirect(*ctx, 0).second);
    const base::Bytes secret(32, 7);
    base::Result<std::unique_ptr<payload::Channel>> ic = base::Error::New("not opened");
    // The two ends open at the same time, one on a helper thread, because each handshake needs the
    // other side to take part.
    std::thread t([&] { ic = payload::Open(*ctx, initiator, secret, "initiator"); });
    auto jc = payload::Open(*ctx, joiner, secret, "joiner");
    // The thread writes ic by reference, so it is joined before ic is read and before any return
    // that would destroy it.
    t.join();
    if (!ic.ok()) return ic.error();
    if (!jc.ok()) return jc.error();
    provider = std::move(*ic);
    joining = std::move(*jc);
    return base::Error();
  }
  // The null checks cover a Connect that stopped partway. Channels are closed before the peers
  // that carry them.
  ~RealPeers() {
    if (provider) provider->Close().IgnoreError();
    if (joining) joining->Close().IgnoreError();
    if (initiator) initiator->Close().IgnoreError();
    if (joiner) joiner->Close().IgnoreError();
  }
};

int Run(const std::string& target) {
  RealPeers peers;
  if (base::Error err = peers.Connect()) {
    std::cerr << "error " << err.text() << std::endl;
    return 1;
  }
  std::promise<std::string> local;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread provider([&, c = ctx] {
    networksession::RunManaged(c, *peers.provider, "tunnel", true, {target}, nullptr, nullptr,
                               nullptr, nullptr, nullptr, {})
        .IgnoreError();
  });
  std::thread joiner([&, c = ctx] {
    bool told = false;
    networksession::RunManaged(c, *peers.joining, "tunnel", false, {}, nullptr,
                               [&](const std::vector<networksession::Mapping>& m) {
                                 // A promise accepts one value and throws on a second, so told
                                 // lets through just the first non-empty mapping list. An empty
                                 // list has no m[0] to read.
                                 if (!told && !m.empty()) {
                                   told = true;
                                   local.set_value(m[0].Local);
                                 }
                               },
                               nullptr, nullptr, nullptr, {})
        .IgnoreError();
  });
  // Waits here until the joining side has reported its local address.
  std::cout << "local " << local.get_future().get() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Cancelling comes before the joins so that both RunManaged calls are told to end. The joins
  // come before the return because the threads use peers and local by reference.
  cancel();
  provider.join();
  joiner.join();
  return 0;
}

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sharing_anchor 127.0.0.1:PORT" << std::endl;
    return 2;
  }
  return kestry::Run(argv[1]);
}
