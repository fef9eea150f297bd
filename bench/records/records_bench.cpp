// Canonical records and record encryption, each beside raw OpenSSL
// AES-256-GCM on the same sizes (the ceiling).
//
// Every seal+open benchmark also reports `vs_raw_gcm`: its throughput as a
// fraction of a raw AES-256-GCM seal+open of the same plaintext size,
// measured in the same process just before, so the overhead of the key
// schedule, the CBOR framing and the checks shows as one number.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/base/bytes.h"
#include "internal/controlcrypto/controlcrypto.h"
#include "internal/messagerecord/messagerecord.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/featurecap/capability.h"
#include "internal/protocol/keycontext/keycontext.h"

namespace {

using kestry::base::Bytes;
using kestry::base::ByteView;
namespace cbor = kestry::protocol::cbor;
namespace featurecap = kestry::protocol::featurecap;
namespace keycontext = kestry::protocol::keycontext;

// Unlike an assert, this stays active in every build. It is also called inside timed loops, so a
// failed open or derivation ends the process rather than counting as a fast iteration.
void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "benchmark setup failed: %s\n", what);
    abort();
  }
}

// Byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15 and equal arguments give equal bytes.
// Two ends built separately from the same call therefore hold the same key.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

featurecap::Grant SampleGrant() {
  featurecap::Grant g;
  g.Generation = 1;
  g.RequestID = Pattern(16, 1);
  g.GrantID = Pattern(16, 2);
  g.Feature = featurecap::TCPConnect;
  g.ResourceDescriptor = Pattern(24, 3);  // an endpoint descriptor's size
  // Five minutes in milliseconds; the byte limit below is 1 GiB.
  g.ValidForMS = 300000;
  g.MaxStreams = 8;
  g.MaxBytes = 1u << 30;
  return g;
}

// ---- Raw AES-256-GCM: one keyed context, seal then open per iteration ----

struct RawGcm {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  Bytes key = Pattern(32, 9);
  Bytes nonce = Pattern(12, 10);
  RawGcm() {
    // Cipher and key are set here once and the nonce is left null, so the key expansion stays out
    // of RoundTrip. No nonce length is set because 12 bytes is GCM's default.
    Check(EVP_EncryptInit_ex(seal, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1, "gcm");
    Check(EVP_DecryptInit_ex(open, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) == 1, "gcm");
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
  // Seals `in` into `ct` (plus 16-byte tag) and opens it into `out`.
  void RoundTrip(const Bytes& in, Bytes& ct, Bytes& out) {
    int n = 0;
    // Null cipher and key keep those from the constructor; passing the nonce restarts the context
    // for a new message.
    EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(seal, ct.data(), &n, in.data(), int(in.size()));
    // GCM has no padding, so this writes no bytes, but it completes the tag and must run before
    // the tag is read. Ciphertext is as long as the plaintext, which puts the tag at offset
    // in.size().
    EVP_EncryptFinal_ex(seal, ct.data() + in.size(), &n);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + in.size());
    EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(open, out.data(), &n, ct.data(), int(in.size()));
    // The expected tag must be in place before the final call, which compares it and returns 1
    // only on a match.
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + in.size());
    Check(EVP_DecryptFinal_ex(open, out.data() + in.size(), &n) == 1, "raw open");
  }
};

// Raw seal+open round trips per second at `size`, measured for ~50 ms.
double RawRoundTripsPerSecond(size_t size) {
  RawGcm gcm;
  Bytes in = Pattern(size, 4), ct(size + 16), out(size + 16);
  const auto start = std::chrono::steady_clock::now();
  long count = 0;
  double elapsed = 0;
  do {
    // The clock is read once per 64 round trips, so that its cost hardly weighs on small sizes.
    for (int i = 0; i < 64; ++i) gcm.RoundTrip(in, ct, out);
    count += 64;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 0.05);
  // At least one batch has run and elapsed is at least 0.05 here, so the division never meets
  // zero.
  return double(count) / elapsed;
}

// Throughput counters, and the run's round trips per second as a fraction
// of raw AES-256-GCM's at the same size.
void ReportAgainstRaw(benchmark::State& state, size_t size, double seconds) {
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Plaintext bytes count once per iteration, although each is both sealed and opened.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  // The raw rate is measured here, after the caller's loop has ended. For example, 100000
  // iterations in 0.5 s are 200000 a second; against 400000 raw round trips a second the counter
  // shows 0.5.
  if (seconds > 0) {
    state.counters["vs_raw_gcm"] =
        double(state.iterations()) / seconds / RawRoundTripsPerSecond(size);
  }
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_RawAesGcmSealOpen(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  RawGcm gcm;
  Bytes in = Pattern(size, 4), ct(size + 16), out(size + 16);
  for (auto _ : state) {
    gcm.RoundTrip(in, ct, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
// 64 and 1024 match both record benchmarks below, 4045 the largest control size and 4096 the
// largest message size, so each has a raw row to compare with.
BENCHMARK(BM_RawAesGcmSealOpen)->Arg(64)->Arg(1024)->Arg(4045)->Arg(4096);

// ---- CBOR ----

void BM_CborCapabilityEncode(benchmark::State& state) {
  const featurecap::Grant g = SampleGrant();
  for (auto _ : state) {
    auto out = featurecap::MarshalGrant(g);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CborCapabilityEncode);

// Strict decode, validation against the table and the re-encoding check.
void BM_CborCapabilityDecode(benchmark::State& state) {
  // Encoded once outside the loop, so only decoding is timed.
  auto wire = featurecap::MarshalGrant(SampleGrant());
  Check(wire.ok(), "grant");
  for (auto _ : state) {
    auto g = featurecap::UnmarshalGrant(*wire);
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wire->size()));
  state.SetLabel(std::to_string(wire->size()) + "-byte grant");
}
BENCHMARK(BM_CborCapabilityDecode);

// A 4096-byte record: [16-byte id, 70000, 4070-byte payload].
constexpr size_t kBigPayload = 4096 - 1 - 17 - 5 - 3;

void BM_Cbor4096Encode(benchmark::State& state) {
  const Bytes id = Pattern(16, 5), payload = Pattern(kBigPayload, 6);
  for (auto _ : state) {
    // A new encoder per iteration makes its construction part of the figure.
    cbor::Encoder enc;
    enc.Array(3);
    enc.Bytes(id);
    // 70000 is above 65535, so CBOR needs a 4-byte argument after the initial byte: 5 bytes in
    // all. The array header takes 1, the id 1 + 16 and the payload 3 + 4070, which adds up to
    // 4096.
    enc.Uint(70000);
    enc.Bytes(payload);
    auto out = enc.Output();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Cbor4096Encode);

void BM_Cbor4096Decode(benchmark::State& state) {
  cbor::Encoder enc;
  enc.Array(3);
  enc.Bytes(Pattern(16, 5));
  enc.Uint(70000);
  enc.Bytes(Pattern(kBigPayload, 6));
  auto wire = enc.Output();
  // Confirms the size sum, since the byte counters of both 4096-byte benchmarks use 4096 as a
  // constant.
  Check(wire.ok() && wire->size() == 4096, "4096-byte record");
  const auto code = kestry::base::Error::New("BENCH_RECORD_INVALID");
  for (auto _ : state) {
    auto dec = cbor::NewDecoder(*wire);
    bool ok = dec.ok() && dec->Array(3, code).ok();
    // Reads follow the order of the encoder calls above: id, number, payload, then Done.
    auto id = dec->BytesExact(16, code);
    auto n = dec->Uint32(code);
    auto payload = dec->BytesBounded(0, cbor::MaxByteStringBytes, code);
    ok = ok && id.ok() && n.ok() && payload.ok() && dec->Done().ok();
    Check(ok, "decode");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Cbor4096Decode);

// ---- Record encryption ----

const Bytes kRoot = Pattern(32, 11);
// Shared with kRoot by the control, message and key schedule benchmarks.
const Bytes kAttempt = Pattern(16, 12);

void BM_ControlRecordSealOpen(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  auto sender = kestry::controlcrypto::New(kRoot, kAttempt, 1, 1);
  // Same arguments as the sender, so both ends start from the same secrets and numbers.
  auto receiver = kestry::controlcrypto::New(kRoot, kAttempt, 1, 1);
  Check(sender.ok() && receiver.ok(), "control owners");
  const Bytes plain = Pattern(size, 13);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rec = (*sender)->Seal(plain);
    // Each record is opened before the next is sealed, so the receiver meets them in sealing
    // order.
    auto back = (*receiver)->Open(*rec);
    Check(back.ok(), "control open");
    benchmark::DoNotOptimize(back);
  }
  // Since(start) is evaluated before the call begins, so the raw measurement inside does not count
  // towards this run's time.
  ReportAgainstRaw(state, size, Since(start));
}
BENCHMARK(BM_ControlRecordSealOpen)->Arg(64)->Arg(1024)->Arg(4045);

void BM_MessageRecordSealOpen(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  keycontext::Context ctx;
  ctx.Scope = keycontext::ScopeStreamDirection;
  ctx.Generation = 1;
  ctx.Feature = featurecap::Message;
  ctx.GrantID = Pattern(16, 14);
  ctx.StreamID = Pattern(16, 15);
  ctx.Direction = keycontext::InitiatorToResponder;
  // Both ends take the same context; a differing field would describe another stream or direction.
  auto sender = kestry::messagerecord::New(kRoot, kAttempt, ctx);
  auto receiver = kestry::messagerecord::New(kRoot, kAttempt, ctx);
  Check(sender.ok() && receiver.ok(), "message owners");
  const std::string text(size, 'm');
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto rec = (*sender)->Seal(text);
    auto back = (*receiver)->Open(*rec);
    Check(back.ok(), "message open");
    benchmark::DoNotOptimize(back);
  }
  ReportAgainstRaw(state, size, Since(start));
}
BENCHMARK(BM_MessageRecordSealOpen)->Arg(64)->Arg(1024)->Arg(4096);

// The per-record key schedules alone, for reading the figures above.
void BM_ControlKeySchedule(benchmark::State& state) {
  Bytes out(kestry::controlcrypto::MaterialBytes);
  // Rises on each pass, so no two successive derivations have the same input.
  uint32_t counter = 1;
  for (auto _ : state) {
    Check(kestry::controlcrypto::DeriveRecordMaterial(kRoot, kAttempt, 1, 1, counter++, out).ok(),
          "material");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ControlKeySchedule);

void BM_MessageRatchetStep(benchmark::State& state) {
  // The chain stays fixed and only the sequence changes: a step's output is not fed into the next,
  // so each pass costs one step alone.
  const Bytes chain = Pattern(64, 16);
  Bytes out(kestry::messagerecord::StepBytes);
  uint32_t sequence = 1;
  for (auto _ : state) {
    Check(kestry::messagerecord::DeriveStep(chain, 1, 1, sequence++, out).ok(), "step");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_MessageRatchetStep);

}  // namespace

// Defines main, so it must stand outside the namespace.
BENCHMARK_MAIN();
