// The network-sharing session between two real Peers in one process over
// 127.0.0.1 with no ICE servers: both ends open a payload channel over the
// Peers' control channels and run the provider and the joiner over them,
// bridging a local TCP client to an echoing target.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/networkbinding/tcp.h"
#include "internal/networksession/networksession.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/streammux/streammux.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::networksession {
namespace {

using namespace std::chrono_literals;
using networkbinding::TcpConn;
using networkbinding::TcpListener;

// Nothing leaves loopback: set before the stack reads its environment.
const bool kLoopbackOnly = [] {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  return true;
}();

constexpr auto kWait = 20s;

// An echoing TCP service on 127.0.0.1; every connection on a thread of its
// own, which answers a half-close with its own once all is echoed.
class EchoTarget {
 public:
  EchoTarget() {
    auto l = TcpListener::ListenLoopback(0);
    EXPECT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(l).value();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        conns_.push_back(*c);
        workers_.emplace_back([c = *c] {
          uint8_t buf[4096];
          for (;;) {
            auto r = c->Read(buf);
            if (r.n > 0 && c->Write(base::ByteView(buf, r.n)).err) return;
            if (r.err) break;
          }
          c->CloseWrite().IgnoreError();
        });
      }
    });
  }
  ~EchoTarget() {
    listener_->Close().IgnoreError();
    thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) c->Close().IgnoreError();
    for (auto& t : workers_) t.join();
  }
  std::string Address() const { return listener_->Address(); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<TcpConn>> conns_;
  std::vector<std::thread> workers_;
};

std::string ReadToEnd(TcpConn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

// One direction of the signal path: the sender's sink seals into an
// envelope; a pump opens it with the receiver's codec and hands it on.
struct Path {
  signaling::Codec* seal = nullptr;
  signaling::Codec* open = nullptr;
  base::Queue<std::string> wire{4096};
  std::shared_ptr<webrtcpeer::Peer> to;
  std::thread pump;

  webrtcpeer::SendSignal Sink() {
    return [this](const base::Context&, const signaling::Signal& s) -> base::Error {
      KESTRY_ASSIGN_OR_RETURN(auto env, seal->Seal(s));
      return wire.TryPush(signaling::MarshalEnvelope(env));
    };
  }
  void Run() {
    pump = std::thread([this] {
      auto ctx = base::Background();
      for (;;) {
        auto text = wire.Pop(*ctx);
        if (!text.ok()) return;
        auto env = signaling::UnmarshalEnvelope(*text);
        ASSERT_TRUE(env.ok()) << env.error().text();
        auto sig = open->Open(*env);
        ASSERT_TRUE(sig.ok()) << sig.error().text();
        base::Error err = to->HandleSignal(*ctx, *sig);
        EXPECT_FALSE(err) << sig->Type << ": " << err.text();
      }
    });
  }
  void Stop() {
    wire.Close();
    if (pump.joinable()) pump.join();
  }
};

TEST(NetworkSessionRealPeer, BridgesTcpOverTwoDirectPeers) {
  // Two Peers, trickle off, signals sealed through two codecs of one secret.
  base::Bytes secret = *base::crypto::RandomBytes(32);
  auto icodec = std::move(*signaling::NewCodec(secret, "initiator"));
  auto jcodec = std::move(*signaling::NewCodec(secret, "joiner"));
  Path to_joiner, to_initiator;
  to_joiner.seal = icodec.get();
  to_joiner.open = jcodec.get();
  to_initiator.seal = jcodec.get();
  to_initiator.open = icodec.get();
  webrtcpeer::Options o;
  o.ICEServers = std::vector<std::string>{};
  o.DisableTrickleICE = true;
  auto i = webrtcpeer::New("initiator", to_joiner.Sink(), o);
  auto j = webrtcpeer::New("joiner", to_initiator.Sink(), o);
  ASSERT_TRUE(i.ok()) << i.error().text();
  ASSERT_TRUE(j.ok()) << j.error().text();
  std::shared_ptr<webrtcpeer::Peer> initiator = *i, joiner = *j;
  to_joiner.to = joiner;
  to_initiator.to = initiator;
  to_joiner.Run();
  to_initiator.Run();
  struct Teardown {
    Path& a;
    Path& b;
    std::shared_ptr<webrtcpeer::Peer> p, q;
    ~Teardown() {
      a.Stop();
      b.Stop();
      p->Close().IgnoreError();
      q->Close().IgnoreError();
    }
  } teardown{to_joiner, to_initiator, initiator, joiner};

  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  ASSERT_FALSE(initiator->Start(*ctx));
  for (auto* p : {initiator.get(), joiner.get()}) {
    auto [s, err] = p->WaitDirect(*ctx, 0);
    ASSERT_FALSE(err) << p->Role() << ": " << err.text();
    EXPECT_EQ(p->State().Kind, webrtcpeer::StateKind::kDirect) << p->Role();
    EXPECT_EQ(p->State().ConnectionPath, "loopback") << p->Role();
  }

  // Payload channels over both control channels.
  base::Result<std::unique_ptr<payload::Channel>> ic = base::Error();
  std::thread opener([&] { ic = payload::Open(*ctx, initiator, secret, "initiator"); });
  auto jc = payload::Open(*ctx, joiner, secret, "joiner");
  opener.join();
  ASSERT_TRUE(ic.ok()) << ic.error().text();
  ASSERT_TRUE(jc.ok()) << jc.error().text();
  std::unique_ptr<payload::Channel> provider_channel = std::move(*ic);
  std::unique_ptr<payload::Channel> joiner_channel = std::move(*jc);

  // The initiator provides the echo target; the joiner exposes it locally.
  EchoTarget echo;
  auto [pctx, pcancel] = base::WithCancel(base::Background());
  auto [jctx, jcancel] = base::WithCancel(base::Background());
  base::Event joiner_active;
  std::mutex mu;
  std::vector<Mapping> mappings;
  auto approve = [](const std::vector<Mapping>&) { return base::Error(); };
  auto provider = std::async(std::launch::async, [&, pctx = pctx] {
    return RunManaged(
        pctx, *provider_channel, "tunnel", true, {echo.Address()}, approve,
        [](const std::vector<Mapping>&) {}, [](int, const std::string&) {}, nullptr, nullptr, {});
  });
  auto session_joiner = std::async(std::launch::async, [&, jctx = jctx] {
    return RunManaged(
        jctx, *joiner_channel, "tunnel", false, {}, approve,
        [&](const std::vector<Mapping>& m) {
          {
            std::lock_guard<std::mutex> lock(mu);
            mappings = m;
          }
          joiner_active.Set();
        },
        [](int, const std::string&) {}, nullptr, nullptr, {});
  });
  struct StopSessions {
    base::CancelFunc& p;
    base::CancelFunc& j;
    std::future<base::Error>& a;
    std::future<base::Error>& b;
    ~StopSessions() {
      j();
      p();
      if (b.valid()) b.wait();
      if (a.valid()) a.wait();
    }
  } stop_sessions{pcancel, jcancel, provider, session_joiner};

  ASSERT_TRUE(joiner_active.WaitFor(kWait));
  std::string local;
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].Target, echo.Address());
    EXPECT_EQ(mappings[0].Status, StatusReady);
    local = mappings[0].Local;
  }
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;

  {
    auto c = networkbinding::DialTCP(*ctx, local, 3s);
    ASSERT_TRUE(c.ok()) << c.error().text();
    TcpConn& conn = **c;
    // A short exchange, then one larger than many channel messages.
    for (const std::string& text : {std::string("hello across two peers"), [] {
                                      std::string big(200000, '\0');
                                      for (size_t k = 0; k < big.size(); ++k)
                                        big[k] = char('a' + k % 26);
                                      return big;
                                    }()}) {
      ASSERT_FALSE(conn.Write(base::AsBytes(text)).err);
      std::string got(text.size(), '\0');
      ASSERT_FALSE(streammux::ReadFull(
          conn, base::MutableByteView(reinterpret_cast<uint8_t*>(got.data()), got.size())));
      EXPECT_EQ(got, text);
    }
    // Bytes written just before a half-close still come back, then the end.
    ASSERT_FALSE(conn.Write(base::AsBytes("last words")).err);
    ASSERT_FALSE(conn.CloseWrite());
    EXPECT_EQ(ReadToEnd(conn), "last words");
    conn.Close().IgnoreError();
  }

  // Reverse order: the sessions, the payload channels, then the Peers.
  jcancel();
  base::Error jerr = session_joiner.get();
  EXPECT_TRUE(base::Is(jerr, base::ErrCanceled)) << jerr.text();
  joiner_channel->Close().IgnoreError();
  base::Error perr = provider.get();
  EXPECT_TRUE(perr) << "the provider ends with its peer";
  provider_channel->Close().IgnoreError();
  cancel();
}

}  // namespace
}  // namespace kestry::networksession
