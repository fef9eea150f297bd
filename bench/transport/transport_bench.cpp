// Throughput of the two record layers over the in-memory transport, each
// beside raw OpenSSL AES-256-GCM sealing of the same plaintext size (the
// ceiling). The "ratio" counter is our MiB/s over the raw MiB/s; the goals
// are at least 0.6 for stream encryption at 16354 bytes and at least 0.5 for
// the payload channel at 12288 bytes.
//
// Each frame buffer is allocated by the sending thread and freed by the
// consuming one; with glibc's default 128 KiB trim threshold the heap top is
// returned to the system and faulted back in over and over (about one page
// fault per frame), which costs more than the encryption. The benchmark
// therefore raises the trim threshold the way the program's entry point
// should; KESTRY_BENCH_DEFAULT_MALLOC=1 keeps glibc's default to compare.
//
// Both layers are measured end to end: the benchmark thread sends, the
// receive thread of the other end opens, and a consumer thread takes the
// plaintexts, so sealing and opening overlap as they do in use.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/bytes.h"
#include "internal/payload/payload.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/streamcrypto/streamcrypto.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

// Raw EVP AES-256-GCM: one context keyed once, a fresh nonce per seal.
double RawSealMiBps(size_t size) {
  static std::mutex mu;
  static std::map<size_t, double> cache;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(size); it != cache.end()) return it->second;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  uint8_t key[32] = {1};
  uint8_t nonce[12] = {2};
  uint8_t aad[14] = {3};
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
  base::Bytes in(size, 'p'), out(size + 16);
  auto seal = [&](uint64_t i) {
    std::memcpy(nonce + 4, &i, sizeof(i));
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof(aad));
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(size));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
  };
  for (uint64_t i = 0; i < 200; ++i) seal(i);  // warm up
  uint64_t n = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(500)) {
    for (int k = 0; k < 256; ++k) seal(n++);
    elapsed = Clock::now() - start;
  }
  benchmark::DoNotOptimize(out.data());
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  double mibps = double(n) * double(size) / kMiB / std::chrono::duration<double>(elapsed).count();
  cache[size] = mibps;
  return mibps;
}

// A consumer that keeps up: looks again for a while before it sleeps.
base::Result<base::SecretBytes> PopSpinning(base::Queue<base::SecretBytes>& q) {
  for (int i = 0; i < 1024; ++i) {
    if (auto item = q.TryPop()) return std::move(*item);
    if (q.IsClosed()) break;
    for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
  }
  return q.Pop(*base::Background());
}

void Report(benchmark::State& state, size_t size, uint64_t messages, Clock::duration elapsed) {
  const double ours =
      double(messages) * double(size) / kMiB / std::chrono::duration<double>(elapsed).count();
  const double raw = RawSealMiBps(size);
  state.SetBytesProcessed(int64_t(messages * size));
  state.counters["MiBps"] = ours;
  state.counters["raw_MiBps"] = raw;
  state.counters["ratio"] = ours / raw;
}

void BM_RawAesGcmSeal(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[14] = {3};
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
  base::Bytes in(size, 'p'), out(size + 16);
  uint64_t i = 0;
  for (auto _ : state) {
    ++i;
    std::memcpy(nonce + 4, &i, sizeof(i));
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof(aad));
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), int(size));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * size));
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(BM_RawAesGcmSeal)->Arg(16354)->Arg(12288);

void BM_StreamEncryption(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  base::Bytes secret(32, 5);
  streamcrypto::Binding binding{1, protocol::featurecap::TCPConnect, base::Bytes(16, 1),
                                base::Bytes(16, 2)};
  auto sender = streamcrypto::Open(ta, secret, binding, streamcrypto::RoleInitiator).value();
  auto receiver = streamcrypto::Open(tb, secret, binding, streamcrypto::RoleResponder).value();
  // The stream ends when its consumer falls 128 plaintexts behind, so the
  // sender keeps at most 64 in flight, as a tunnel's pump does.
  constexpr uint64_t kWindow = 64;
  std::atomic<uint64_t> received{0};
  std::thread consumer([&, r = receiver.get()] {
    for (;;) {
      auto got = PopSpinning(r->Incoming());
      if (!got.ok()) return;
      received.fetch_add(1, std::memory_order_release);
    }
  });
  base::Bytes plaintext(size, 's');
  uint64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    while (sent - received.load(std::memory_order_acquire) >= kWindow) __builtin_ia32_pause();
    if (sender->Send(*base::Background(), plaintext)) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (received.load(std::memory_order_acquire) < sent && !receiver->Done().IsSet()) {
    std::this_thread::yield();
  }
  const auto elapsed = Clock::now() - start;
  if (receiver->Err()) state.SkipWithError(receiver->Err().text().c_str());
  Report(state, size, sent, elapsed);
  sender->Close().IgnoreError();
  receiver->Close().IgnoreError();
  consumer.join();
}
BENCHMARK(BM_StreamEncryption)->Arg(16354)->UseRealTime();

void BM_PayloadChannel(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  base::Bytes secret(32, 6);
  base::Result<std::unique_ptr<payload::Channel>> rb = payload::ErrTransportInvalid;
  std::thread opener(
      [&, tb = tb] { rb = payload::Open(*base::Background(), tb, secret, "joiner"); });
  auto sender = payload::Open(*base::Background(), ta, secret, "initiator").value();
  opener.join();
  auto receiver = std::move(rb).value();
  std::atomic<uint64_t> received{0};
  std::thread consumer([&, r = receiver.get()] {
    for (;;) {
      auto got = PopSpinning(r->Incoming());
      if (!got.ok()) return;
      received.fetch_add(1, std::memory_order_release);
    }
  });
  base::Bytes plaintext(size, 'p');
  uint64_t sent = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (sender->Send(*base::Background(), plaintext)) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  const auto elapsed = Clock::now() - start;
  Report(state, size, sent, elapsed);
  sender->Close().IgnoreError();
  receiver->Close().IgnoreError();
  consumer.join();
}
BENCHMARK(BM_PayloadChannel)->Arg(12288)->UseRealTime();

}  // namespace
}  // namespace kestry

int main(int argc, char** argv) {
  const char* keep = std::getenv("KESTRY_BENCH_DEFAULT_MALLOC");
  if (keep == nullptr || std::string_view(keep) != "1") {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
