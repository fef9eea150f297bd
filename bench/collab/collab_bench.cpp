// Frames sealed and opened per second for the collaboration protocols,
// beside raw AES-256-GCM on the same plaintext sizes.
//
// Each protocol benchmark seals one frame and opens it again per iteration
// and reports `vs_raw_aes_gcm`: its seal+open rate divided by the rate of a
// bare AES-256-GCM seal+open of the same plaintext with a fresh key each
// time (every frame has a key of its own, so a fresh key is the fair
// floor). A frame costs, besides the cipher, one HMAC-SHA-512 block for its
// key and one SHA-256 over the plaintext on each side (document and
// whiteboard), plus the strict decoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/sharedcursor/sharedcursor.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace {

namespace crypto = kestry::base::crypto;
namespace document = kestry::protocol::document;
namespace whiteboard = kestry::protocol::whiteboard;
namespace sharedcursor = kestry::protocol::sharedcursor;
using kestry::base::Bytes;
using Clock = std::chrono::steady_clock;

const Bytes kRoot(32, 0x42);
const kestry::protocol::featureframe::Context kContext{1, Bytes(16, 1), Bytes(16, 2), 1};

// One raw seal+open of `size` plaintext bytes with a fresh key.
void RawOnce(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  auto sealed = crypto::AesGcmSeal(key, nonce, aad, plaintext);
  auto opened = crypto::AesGcmOpen(key, nonce, aad, *sealed);
  benchmark::DoNotOptimize(opened->data());
}

// Seconds per raw seal+open of `size` bytes, measured for about 0.2 s.
double RawSecondsPerOp(size_t size) {
  const Bytes key(32, 7), nonce(12, 9), aad(100, 1), plaintext(size, 'a');
  size_t n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(200)) {
    for (int i = 0; i < 64; ++i) RawOnce(key, nonce, aad, plaintext);
    n += 64;
    now = Clock::now();
  }
  return std::chrono::duration<double>(now - start).count() / double(n);
}

// Runs `once` per iteration and reports throughput and the ratio to raw
// AES-256-GCM of `plaintext_size` bytes.
template <typename F>
void Measure(benchmark::State& state, size_t plaintext_size, size_t frame_size, F once) {
  const double raw = RawSecondsPerOp(plaintext_size);
  const auto start = Clock::now();
  for (auto _ : state) once();
  const double ours =
      std::chrono::duration<double>(Clock::now() - start).count() / double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plaintext_size));
  state.counters["plaintext_bytes"] = double(plaintext_size);
  state.counters["frame_bytes"] = double(frame_size);
  state.counters["vs_raw_aes_gcm"] = raw / ours;
}

void BM_RawAesGcmSealOpen(benchmark::State& state) {
  const Bytes key(32, 7), nonce(12, 9), aad(100, 1), plaintext(size_t(state.range(0)), 'a');
  for (auto _ : state) RawOnce(key, nonce, aad, plaintext);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The largest document frame the protocol allows: a snapshot of 12288 text
// bytes (inserts carry at most 4096), about 12.4 KB on the wire.
void BM_DocumentFrameSealOpen(benchmark::State& state) {
  document::Operation op;
  op.DocumentID = Bytes(16, 3);
  op.DocumentGeneration = 1;
  op.Revision = 1;
  op.Kind = document::Snapshot;
  op.TextBytes.assign(document::MaxDocumentBytes, 'x');
  for (size_t i = 0; i < op.TextBytes.size(); i += 61) op.TextBytes[i] = '\n';
  const size_t plaintext = document::MarshalOperation(op)->size();
  const size_t frame = document::Seal(kRoot, kContext, op)->size();
  Measure(state, plaintext, frame, [&] {
    auto sealed = document::Seal(kRoot, kContext, op);
    auto opened = document::Open(kRoot, kContext, *sealed);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->TextBytes.data());
  });
}

// The largest whiteboard snapshot: 64 strokes, 1024 points.
void BM_WhiteboardSnapshotSealOpen(benchmark::State& state) {
  whiteboard::Operation op;
  op.BoardID = Bytes(16, 3);
  op.BoardGeneration = 1;
  op.Revision = 1;
  op.Kind = whiteboard::Snapshot;
  for (int i = 0; i < 64; ++i) {
    whiteboard::Stroke s{Bytes(16, uint8_t(i)), 1, 0xff0000ff, 3, {}};
    for (int p = 0; p < 16; ++p) s.Points.push_back({uint32_t(1000 + 37 * p), uint32_t(900 + i)});
    op.Strokes.push_back(std::move(s));
  }
  const size_t plaintext = whiteboard::MarshalOperation(op)->size();
  const size_t frame = whiteboard::Seal(kRoot, kContext, op)->size();
  Measure(state, plaintext, frame, [&] {
    auto sealed = whiteboard::Seal(kRoot, kContext, op);
    auto opened = whiteboard::Open(kRoot, kContext, *sealed);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->Strokes.data());
  });
}

// One cursor datagram.
void BM_CursorDatagramSealOpen(benchmark::State& state) {
  const sharedcursor::Payload p{Bytes(16, 5), 1, 1000, 1234, 567, sharedcursor::Visible};
  const size_t plaintext = sharedcursor::MarshalPayload(p)->size();
  const size_t frame = sharedcursor::Seal(kRoot, kContext, p)->size();
  Measure(state, plaintext, frame, [&] {
    auto sealed = sharedcursor::Seal(kRoot, kContext, p);
    auto opened = sharedcursor::Open(kRoot, kContext, *sealed);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->X);
  });
}

// The whole receive path of the document: the writer's sender and a
// receiver that checks order and applies the snapshot to its replica.
void BM_DocumentSenderReceiverSnapshot(benchmark::State& state) {
  document::ReceiverContext ctx;
  ctx.Context = kContext;
  ctx.DocumentID = Bytes(16, 3);
  ctx.DocumentGeneration = 1;
  ctx.WriterDirection = 1;
  ctx.SnapshotInterval = 128;
  auto sender = std::move(document::NewSender(kRoot, ctx, 1).value());
  auto receiver = std::move(document::NewReceiver(kRoot, ctx).value());
  document::Operation op;
  op.Kind = document::Snapshot;  // of the empty replica at version 0
  const Bytes first = *sender->Seal(op);
  if (!receiver->Receive(first).ok()) state.SkipWithError("first frame refused");
  const size_t plaintext = document::MarshalOperation([&] {
                             document::Operation o = op;
                             o.DocumentID = ctx.DocumentID;
                             o.DocumentGeneration = o.Revision = 1;
                             return o;
                           }())
                               ->size();
  Measure(state, plaintext, first.size(), [&] {
    auto sealed = sender->Seal(op);
    auto applied = receiver->Receive(*sealed);
    if (!applied.ok()) state.SkipWithError(applied.error().text().c_str());
  });
}

BENCHMARK(BM_RawAesGcmSealOpen)->Arg(30)->Arg(8290)->Arg(12316)->Arg(16384);
BENCHMARK(BM_DocumentFrameSealOpen);
BENCHMARK(BM_WhiteboardSnapshotSealOpen);
BENCHMARK(BM_CursorDatagramSealOpen);
BENCHMARK(BM_DocumentSenderReceiverSnapshot);

}  // namespace

BENCHMARK_MAIN();
