// The stream bridge without its rate limit: one-way bytes through two
// bridges with stream encryption over an in-memory stream pair, against a
// plain copy between the same kind of sockets. The ratio counter is the
// figure this is about (target: at least 0.5).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "internal/testsupport/memory_transport.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

// Bytes per iteration; the receiving side holds the sender back once its
// queues are full, so any amount may be in flight.
constexpr size_t kChunk = 1 << 20;

// Whatever is written to one end is read from the other as a plain byte stream. Both benchmarks
// chain two such pairs, so they pay the same socket cost.
std::pair<std::unique_ptr<TCPConn>, std::unique_ptr<TCPConn>> SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_unique<TCPConn>(fds[0]), std::make_unique<TCPConn>(fds[1])};
}

// One Write may take only part of the data, so the view moves on by the count taken: if 300 of
// 1000 bytes go, the next call starts at byte 300.
void WriteAll(TCPStream& c, base::ByteView data) {
  while (!data.empty()) {
    IOResult r = c.Write(data);
    if (r.err) std::abort();
    data = data.subspan(size_t(r.count));
  }
}

// Each read overwrites buf from its start, as only the byte count matters. The request is capped
// at what is left of n, so 1048576 bytes through a 65536-byte buf need at least 16 reads. An empty
// buf could never bring n down.
void ReadExactly(TCPStream& c, size_t n, base::Bytes& buf) {
  while (n > 0) {
    IOResult r = c.Read(base::MutableByteView(buf.data(), std::min(n, buf.size())));
    if (r.err) {
      fprintf(stderr, "read: %s\n", r.err.text().c_str());
      std::abort();
    }
    n -= size_t(r.count);
  }
}

// Generation 1, TCPConnect and the sixteen 2s of GrantID are the same values BM_EncryptedBridge
// puts in its binding.
featurecap::Grant BenchGrant() {
  featurecap::Grant g;
  g.Generation = 1;
  g.RequestID = base::Bytes(16, 1);
  g.GrantID = base::Bytes(16, 2);
  g.Feature = featurecap::TCPConnect;
  g.ResourceDescriptor = *protocol::tcpresource::Marshal({4, {127, 0, 0, 1}, 22});
  g.ValidForMS = 3600000;
  g.MaxStreams = 1;
  g.MaxBytes = 0xffffffffu;
  return g;
}

// An in-memory lane over one end of a memory transport pair.
class MemoryLane final : public StreamLane {
 public:
  MemoryLane(std::shared_ptr<testsupport::MemoryTransport> t, base::Bytes id)
      : t_(std::move(t)), id_(std::move(id)) {}
  base::Queue<base::Bytes>& Incoming() override { return t_->Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return t_->Send(ctx, frame);
  }
  base::Error TrySend(base::ByteView frame) override { return t_->TrySend(frame); }
  void SetWritableHook(std::function<void()> hook) override {
    t_->SetWritableHook(std::move(hook));
  }
  const base::Event& Done() const override { return t_->Done(); }
  base::Error Close() override { return t_->Close(); }
  base::Bytes StreamID() const override { return id_; }
  // The reason is dropped, so this does the same as Close.
  base::Error CloseWithReason(base::Error) override { return t_->Close(); }

 private:
  std::shared_ptr<testsupport::MemoryTransport> t_;
  base::Bytes id_;
};

// Bytes go from client through bridge a, which encrypts them onto lane_a, then out of lane_b
// through bridge b to sink. Both ends share the secret and binding and differ only in role.
void BM_EncryptedBridge(benchmark::State& state) {
  const base::Bytes id(16, 7), secret(32, 3);
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  auto lane_a = std::make_shared<MemoryLane>(ta, id);
  auto lane_b = std::make_shared<MemoryLane>(tb, id);
  const streamcrypto::Binding binding{1, featurecap::TCPConnect, base::Bytes(16, 2), id};
  auto ca = std::move(*streamcrypto::Open(lane_a, secret, binding, streamcrypto::RoleInitiator));
  auto cb = std::move(*streamcrypto::Open(lane_b, secret, binding, streamcrypto::RoleResponder));
  auto [client, bridge_in] = SocketPair();
  auto [bridge_out, sink] = SocketPair();
  // An infinite rate takes the ledger's limit out of the measurement.
  const double unlimited = std::numeric_limits<double>::infinity();
  auto la = std::move(*GrantLedger::New(BenchGrant(), base::Clock::now(), nullptr, unlimited));
  auto lb = std::move(*GrantLedger::New(BenchGrant(), base::Clock::now(), nullptr, unlimited));
  la->StartStream(id, base::Clock::now()).IgnoreError();
  lb->StartStream(id, base::Clock::now()).IgnoreError();
  auto a = std::move(*NewStreamBridge(std::move(bridge_in),
                                      std::shared_ptr<EncryptedStream>(std::move(ca)), la, id,
                                      std::chrono::seconds(60)));
  auto b = std::move(*NewStreamBridge(std::move(bridge_out),
                                      std::shared_ptr<EncryptedStream>(std::move(cb)), lb, id,
                                      std::chrono::seconds(60)));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run_a([&, c = ctx] {
    base::Error e = a->Run(c);
    // An error after the cancel below is part of shutting down, so only earlier ones are printed.
    if (e && !c->IsDone()) fprintf(stderr, "bridge a: %s\n", e.text().c_str());
  });
  std::thread run_b([&, c = ctx] {
    base::Error e = b->Run(c);
    if (e && !c->IsDone()) fprintf(stderr, "bridge b: %s\n", e.text().c_str());
  });
  base::Bytes data(kChunk, 0x5a), buf(1 << 16);
  for (auto _ : state) {
    // The chunk is written on its own thread because it can exceed what the path buffers: writing
    // it all before reading could block for good. The join keeps chunks from overlapping.
    std::thread writer([&] { WriteAll(*client, data); });
    ReadExactly(*sink, kChunk, buf);
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  // Both Run calls last until the context is cancelled or they fail, so the cancel precedes the
  // joins. The threads use a and b by reference and must end before those are destroyed.
  cancel();
  run_a.join();
  run_b.join();
}
// Much of the work runs on other threads, so the rate is taken from wall time, not this thread's
// CPU time.
BENCHMARK(BM_EncryptedBridge)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes through two socket pairs with a plain copy between them.
void BM_SocketpairCopy(benchmark::State& state) {
  auto [client, relay_in] = SocketPair();
  auto [relay_out, sink] = SocketPair();
  std::atomic<bool> stop{false};
  std::thread relay([&, in = relay_in.get(), out = relay_out.get()] {
    base::Bytes buf(16353);
    while (!stop.load()) {
      IOResult r = in->Read(base::MutableByteView(buf));
      // Bytes are forwarded before the error is looked at, so data that arrives together with an
      // error still reaches sink.
      if (r.count > 0) WriteAll(*out, base::ByteView(buf.data(), size_t(r.count)));
      if (r.err) return;
    }
  });
  base::Bytes data(kChunk, 0x5a), buf(1 << 16);
  for (auto _ : state) {
    std::thread writer([&] { WriteAll(*client, data); });
    ReadExactly(*sink, kChunk, buf);
    writer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
  // The flag goes up before the interrupt, so a relay woken from Read leaves the loop whether or
  // not that Read reports an error.
  stop = true;
  relay_in->Interrupt();
  relay.join();
}
BENCHMARK(BM_SocketpairCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestry::tunnel

BENCHMARK_MAIN();
