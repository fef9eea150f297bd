// Diagnostics throughput: frames sealed and opened per second for the five
// diagnostics protocols beside raw AES-256-GCM on the same sizes, assembly
// and chunked transfer of the largest bundle document, and safe-event log
// lines parsed per second.
//
// Each frame benchmark seals one frame and opens it again per iteration and
// reports `vs_raw_aes_gcm`: its seal+open rate divided by the rate of a bare
// AES-256-GCM seal+open of the same plaintext with the same associated-data
// length (the frame's header record). Besides the cipher, each side costs
// one HMAC-SHA-512 for the frame's key and nonce, one SHA-256 over the
// plaintext, and the strict decoding with its canonical re-encoding checks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/diagnosticbundle/diagnosticbundle.h"
#include "internal/logtail/logtail.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"

namespace {

namespace crypto = kestry::base::crypto;
namespace dh = kestry::protocol::devicehealth;
namespace nd = kestry::protocol::networkdiagnostics;
namespace ss = kestry::protocol::servicestatus;
namespace lt = kestry::protocol::logtail;
namespace db = kestry::protocol::diagnosticbundle;
namespace assembly = kestry::diagnosticbundle;
using kestry::base::Bytes;
using kestry::base::ByteView;
using SteadyClock = std::chrono::steady_clock;

// The root, grant and lane are shared by all the frame and transfer benchmarks, so sealing and
// opening work from the same inputs.
const Bytes kRoot(64, 0x42);
const Bytes kGrant(16, 0x22), kLane(16, 0x33);
constexpr uint32_t kBig = 0xFFFFFFF0;  // five-byte heads wherever a counter may be that large

void RawOnce(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  auto sealed = crypto::AesGcmSeal(key, nonce, aad, plaintext);
  auto opened = crypto::AesGcmOpen(key, nonce, aad, *sealed);
  // Makes the opened bytes count as used, so that the compiler cannot discard the work being
  // timed.
  benchmark::DoNotOptimize(opened->data());
}

// Seconds per raw seal+open of `size` bytes with `aad_size` bytes of
// associated data, measured for about 0.2 s.
double RawSecondsPerOp(size_t size, size_t aad_size) {
  // Key, nonce and buffers are built before the clock starts, so only sealing and opening are
  // measured.
  const Bytes key(32, 7), nonce(12, 9), aad(aad_size, 1), plaintext(size, 'a');
  size_t n = 0;
  const auto start = SteadyClock::now();
  auto now = start;
  // The first test compares start with itself, so at least one batch runs and n is never zero in
  // the division below.
  while (now - start < std::chrono::milliseconds(200)) {
    // Reading the clock once per 64 operations spreads its cost thinly, which matters for
    // plaintexts of a few dozen bytes.
    for (int i = 0; i < 64; ++i) RawOnce(key, nonce, aad, plaintext);
    n += 64;
    now = SteadyClock::now();
  }
  return std::chrono::duration<double>(now - start).count() / double(n);
}

// Runs `once` per iteration and reports throughput and the ratio to raw
// AES-256-GCM on the same plaintext and associated-data sizes.
template <typename F>
void Measure(benchmark::State& state, size_t plaintext_size, size_t aad_size, size_t frame_size,
             F once) {
  // The raw rate is taken before the benchmark loop, so its 0.2 s stays out of the library's
  // timing. The library may call a benchmark several times while it settles on an iteration count,
  // and the raw rate is then measured afresh each time.
  const double raw = RawSecondsPerOp(plaintext_size, aad_size);
  const auto start = SteadyClock::now();
  for (auto _ : state) once();
  // A separate clock is read here because the ratio needs seconds per operation inside the
  // function, before the library has worked out its own figures.
  const double ours = std::chrono::duration<double>(SteadyClock::now() - start).count() /
                      double(state.iterations());
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Each plaintext byte is counted once per iteration although it is both sealed and opened.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plaintext_size));
  state.counters["plaintext_bytes"] = double(plaintext_size);
  state.counters["aad_bytes"] = double(aad_size);
  state.counters["frame_bytes"] = double(frame_size);
  // This is a ratio of rates, so the times are inverted: 1 microsecond raw against 4 for the frame
  // gives 0.25. Values nearer 1 mean less overhead around the cipher.
  state.counters["vs_raw_aes_gcm"] = raw / ours;
}

void BM_RawAesGcmSealOpen(benchmark::State& state) {
  // The first argument of a registered pair is the plaintext size and the second the
  // associated-data size, so {4096, 151} encrypts 4096 bytes with 151 bytes of associated data.
  const Bytes key(32, 7), nonce(12, 9), aad(size_t(state.range(1)), 1);
  const Bytes plaintext(size_t(state.range(0)), 'a');
  for (auto _ : state) RawOnce(key, nonce, aad, plaintext);
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// ---- The values of the largest snapshot of each kind ----

dh::Snapshot HealthSnapshot() {
  dh::Snapshot s;
  // The ID and generation set here are later copied into the sealing context, so that snapshot and
  // context name the same stream.
  s.HealthID = Bytes(16, 0x11);
  s.HealthGeneration = kBig;
  s.Revision = dh::MaximumSnapshots;
  s.FieldSet = dh::FieldSetV1;
  s.Status = dh::StatusComplete;
  s.OSFamily = dh::OSFamilyLinux;
  s.Architecture = dh::ArchitectureX64;
  s.LogicalCPUCount = 1024;
  // 16777216 MiB is 2^24 MiB, or 16 TiB. Available memory equals the total, so it does not exceed
  // it.
  s.MemoryTotalMiB = 16777216;
  s.MemoryAvailableMiB = 16777216;
  s.UptimeMinutes = 0xFFFFFFFF;
  return s;
}

nd::Snapshot NetworkSnapshot() {
  nd::Snapshot s;
  s.DiagnosticsID = Bytes(16, 0x12);
  s.DiagnosticsGeneration = kBig;
  s.Revision = nd::MaximumSnapshots;
  s.OperationSet = nd::OperationCurrentSessionPath;
  s.Status = nd::StatusComplete;
  // Connection state and path status are both set to direct, and the candidate types and protocol
  // describe that path, so the snapshot is consistent in itself.
  s.ConnectionState = nd::ConnectionDirect;
  s.PathStatus = nd::PathDirect;
  s.LocalCandidateType = nd::CandidateHost;
  s.RemoteCandidateType = nd::CandidateSrflx;
  s.TransportProtocol = nd::ProtocolUDP;
  s.ICEGeneration = kBig;
  s.RestartAttempts = 2;
  return s;
}

ss::Snapshot ServiceSnapshot() {
  // The values are matched to the members by position, read left to right and then down. A change
  // in the order of the members of ss::Snapshot has to be followed here.
  return {Bytes(16, 0x13),      kBig,
          ss::MaximumSnapshots, ss::FieldSetV1,
          ss::StatusComplete,   0,
          ss::LifecycleRunning, ss::StartupAutomatic,
          ss::HealthHealthy,    ss::MaxRestartCount};
}

lt::Event LogEvent(uint32_t sequence) {
  lt::Event e;
  e.TailID = Bytes(16, 0x14);
  e.TailGeneration = kBig;
  e.SourceGeneration = kBig;
  // Only the sequence differs between events from this helper; tail ID and both generations stay
  // the same, so a run of them forms one tail.
  e.Sequence = sequence;
  e.Kind = lt::EventStructured;
  e.Severity = lt::SeverityError;
  e.Component = lt::ComponentDiagnostic;
  e.EventCode = lt::CodeUnavailable;
  return e;
}

// ---- Feature frames ----

void BM_DeviceHealthFrameSealOpen(benchmark::State& state) {
  const dh::Snapshot s = HealthSnapshot();
  dh::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  ctx.Direction = dh::ResponderToInitiator;
  // Taken from the snapshot rather than written out again, so that the context cannot drift from
  // the values it describes.
  ctx.HealthID = s.HealthID;
  ctx.HealthGeneration = s.HealthGeneration;
  ctx.FieldSet = dh::FieldSetV1;
  ctx.MinimumIntervalMS = dh::MinimumIntervalMS;
  ctx.MaximumSnapshots = dh::MaximumSnapshots;
  // One frame is sealed before measuring. It shows that the setup is accepted, and its decoded
  // record supplies the frame and associated-data sizes that Measure needs.
  auto first = dh::Seal(kRoot, ctx, s);
  if (!first.ok()) return state.SkipWithError(first.error().text().c_str());
  const Bytes frame = *first;
  const auto record = *dh::UnmarshalEncrypted(frame);
  // The raw anchor gets the length of the marshalled snapshot, which is the frame's plaintext, and
  // the length of the real header record. It therefore encrypts the same amounts.
  Measure(state, dh::MarshalSnapshot(s)->size(), record.AAD.size(), frame.size(), [&] {
    auto sealed = dh::Seal(kRoot, ctx, s);
    // Each iteration opens the frame it has just sealed, so both directions are paid for in every
    // round.
    auto opened = dh::Open(kRoot, ctx, *sealed);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->UptimeMinutes);
  });
}

void BM_NetworkDiagnosticsFrameSealOpen(benchmark::State& state) {
  const nd::Snapshot s = NetworkSnapshot();
  nd::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  // This frame travels from initiator to responder, the opposite direction to the health and
  // service frames. Sealing and opening share the one context, so the direction agrees on both
  // sides.
  ctx.Direction = nd::InitiatorToResponder;
  ctx.DiagnosticsID = s.DiagnosticsID;
  ctx.DiagnosticsGeneration = s.DiagnosticsGeneration;
  ctx.OperationSet = nd::OperationCurrentSessionPath;
  ctx.MinimumIntervalMS = nd::MinimumIntervalMS;
  ctx.MaximumSnapshots = nd::MaximumSnapshots;
  auto first = nd::Seal(kRoot, ctx, s);
  if (!first.ok()) return state.SkipWithError(first.error().text().c_str());
  const Bytes frame = *first;
  const auto record = *nd::UnmarshalEncrypted(frame);
  // The sizes come from the trial frame above, so a change in the snapshot's encoding carries over
  // to the raw anchor without editing numbers here.
  Measure(state, nd::MarshalSnapshot(s)->size(), record.AAD.size(), frame.size(), [&] {
    auto sealed = nd::Seal(kRoot, ctx, s);
    auto opened = nd::Open(kRoot, ctx, *sealed);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->ICEGeneration);
  });
}

void BM_ServiceStatusFrameSealOpen(benchmark::State& state) {
  const ss::Snapshot s = ServiceSnapshot();
  ss::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  ctx.Direction = ss::ResponderToInitiator;
  ctx.StatusID = s.StatusID;
  ctx.StatusGeneration = s.StatusGeneration;
  ctx.ServiceIdentifier = ss::ServiceKestryRuntime;
  ctx.FieldSet = ss::FieldSetV1;
  ctx.MinimumIntervalMS = ss::MinimumIntervalMS;
  ctx.MaximumSnapshots = ss::MaximumSnapshots;
  // The context holds this limit as a 32-bit value, hence the explicit conversion.
  ctx.MaximumSealedBytes = uint32_t(ss::MaxFeatureBytes);
  auto first = ss::Seal(kRoot, ctx, s);
  if (!first.ok()) return state.SkipWithError(first.error().text().c_str());
  const Bytes frame = *first;
  const auto record = *ss::UnmarshalEncrypted(frame);
  Measure(state, ss::MarshalSnapshot(s)->size(), record.AAD.size(), frame.size(), [&] {
    auto sealed = ss::Seal(kRoot, ctx, s);
    // Decoding and opening are separate calls here, whereas the health and network benchmarks pass
    // the sealed bytes straight to Open. Both calls lie inside the timed step, so decoding is part
    // of the figure.
    auto decoded = ss::UnmarshalEncrypted(*sealed);
    auto opened = ss::OpenRecord(kRoot, ctx, *decoded);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->RestartCount);
  });
}

void BM_LogTailFrameSealOpen(benchmark::State& state) {
  // The large sequence number keeps this counter at its long encoding, like the generations beside
  // it.
  const lt::Event e = LogEvent(kBig);
  lt::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  ctx.Direction = lt::InitiatorToResponder;
  ctx.TailID = e.TailID;
  ctx.TailGeneration = e.TailGeneration;
  ctx.SourceIdentifier = lt::SourceKestryRuntime;
  ctx.FieldSet = lt::FieldSetStructuredSafe;
  ctx.MinimumIntervalMS = lt::MinimumIntervalMS;
  ctx.MaximumEvents = lt::MaximumEvents;
  ctx.MaximumSealedBytes = uint32_t(lt::MaxFeatureBytes);
  // Log tails have a source generation besides the tail generation. Both are copied from the
  // event, so event and context match.
  ctx.SourceGeneration = e.SourceGeneration;
  auto first = lt::Seal(kRoot, ctx, e);
  if (!first.ok()) return state.SkipWithError(first.error().text().c_str());
  const Bytes frame = *first;
  const auto record = *lt::UnmarshalEncrypted(frame);
  // The plaintext size is that of one marshalled event, since a log-tail frame carries a single
  // event.
  Measure(state, lt::MarshalEvent(e)->size(), record.AAD.size(), frame.size(), [&] {
    auto sealed = lt::Seal(kRoot, ctx, e);
    auto decoded = lt::UnmarshalEncrypted(*sealed);
    auto opened = lt::OpenRecord(kRoot, ctx, *decoded);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->Sequence);
  });
}

// One full 4096-byte chunk (the bundle's largest frame).
void BM_DiagnosticBundleChunkSealOpen(benchmark::State& state) {
  // Plain filler is enough because the chunk functions are called directly. The transfer benchmark
  // below needs an assembled document, as its sender checks the content.
  const Bytes document(db::MaxDocumentBytes, 0x5a);
  // The hash result is copied into a Bytes value, the form in which the context's digest is set.
  const Bytes digest = [&] {
    auto d = crypto::Sha256(document);
    return Bytes(d.begin(), d.end());
  }();
  db::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  ctx.Direction = db::InitiatorToResponder;
  ctx.BundleID = Bytes(16, 0x44);
  ctx.BundleGeneration = kBig;
  ctx.SectionMask = db::AllSectionsMask;
  ctx.DocumentDigest = digest;
  // Length, chunk size and chunk count describe the whole document, although only chunk 0 is
  // sealed here.
  ctx.DocumentLength = uint32_t(document.size());
  ctx.ChunkBytes = uint32_t(db::MaxChunkBytes);
  ctx.ChunkCount = db::MaxChunks;
  ctx.MaximumSealedBytes = uint32_t(db::MaxFeatureBytes);
  // A view into document, not a copy, so document has to stay alive and unchanged for the whole
  // benchmark.
  const ByteView chunk = ByteView(document).first(db::MaxChunkBytes);
  auto first = db::SealChunk(kRoot, ctx, 0, chunk);
  if (!first.ok()) return state.SkipWithError(first.error().text().c_str());
  const Bytes frame = *first;
  const auto record = *db::UnmarshalEncryptedChunk(frame);
  Measure(state, chunk.size(), record.AAD.size(), frame.size(), [&] {
    auto sealed = db::SealChunk(kRoot, ctx, 0, chunk);
    // The frame comes before the context here, unlike in the Open calls of the other protocols.
    auto opened = db::OpenChunk(kRoot, *sealed, ctx);
    if (!opened.ok()) state.SkipWithError(opened.error().text().c_str());
    benchmark::DoNotOptimize(opened->data());
  });
}

// ---- Bundle assembly and chunked transfer ----

// The largest document assembly can make: all four sections included, every
// counter with five-byte heads and the full 256 log events.
assembly::Fixtures LargestFixtures() {
  assembly::Fixtures f;
  f.BundleID = Bytes(16, 0x44);
  f.BundleGeneration = kBig;
  f.Direction = db::InitiatorToResponder;
  f.SectionMask = db::AllSectionsMask;
  f.Health = HealthSnapshot();
  f.Network = NetworkSnapshot();
  f.Service = ServiceSnapshot();
  std::vector<lt::Event> logs;
  for (uint32_t i = 0; i < db::MaxLogItems; ++i) {
    // The sequences run without a gap up to the 32-bit maximum. With 256 items the first is
    // 0xFFFFFF00 and the last, at i = 255, is 0xFFFFFFFF, so nothing wraps around.
    logs.push_back(LogEvent(uint32_t(0xFFFFFFFF - db::MaxLogItems + 1 + i)));
  }
  f.Logs = std::move(logs);
  return f;
}

// The clock handed to assembly, sender and receiver stands still at this instant, so no time
// passes for them however long an iteration takes.
const SteadyClock::time_point kStill{std::chrono::seconds(1000)};
const db::Clock kStillClock = [] { return kStill; };

void BM_BundleAssembleLargest(benchmark::State& state) {
  // The fixtures are built once, outside the loop, so the figure covers assembly alone.
  const assembly::Fixtures f = LargestFixtures();
  auto live = kestry::base::Background();
  size_t size = 0;
  for (auto _ : state) {
    auto r = assembly::Assemble(live.get(), f, kStillClock);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      // Reporting an error does not leave a range-based benchmark loop, so the break is needed. It
      // also keeps the failed result from being read below.
      break;
    }
    // Kept from the latest successful round for the byte counters after the loop; it stays zero if
    // the first round fails.
    size = r->Document.size();
    benchmark::DoNotOptimize(r->Digest.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
  state.counters["document_bytes"] = double(size);
}

// A whole transfer per iteration: a new sender (which checks the document
// in full) and receiver, every chunk sealed, opened and reassembled.
void BM_BundleChunkTransferLargest(benchmark::State& state) {
  auto live = kestry::base::Background();
  // Assembly happens once, before the loop, so that only the transfer is timed. The result must
  // outlive the loop, because d refers into it and each sender is given its document.
  auto assembled = assembly::Assemble(live.get(), LargestFixtures(), kStillClock);
  if (!assembled.ok()) {
    state.SkipWithError(assembled.error().text().c_str());
    return;
  }
  const db::ResourceDescriptor& d = assembled->Descriptor;
  db::Context ctx;
  ctx.Generation = kBig;
  ctx.GrantID = kGrant;
  ctx.LaneID = kLane;
  // From here on each field comes from the descriptor that assembly produced, so digest, length
  // and chunk layout fit the document exactly.
  ctx.Direction = d.Direction;
  ctx.BundleID = d.BundleID;
  ctx.BundleGeneration = d.BundleGeneration;
  ctx.SectionMask = d.SectionMask;
  ctx.DocumentDigest = d.DocumentDigest;
  ctx.DocumentLength = d.DocumentLength;
  ctx.ChunkBytes = d.ChunkBytes;
  ctx.ChunkCount = d.ChunkCount;
  ctx.MaximumSealedBytes = d.MaximumSealedBytes;
  const db::ReceiverContext rctx{ctx, d.Direction};
  for (auto _ : state) {
    // Sender and receiver both keep their position in the transfer, so each iteration makes a new
    // pair and starts again at the first chunk.
    auto sender = db::NewSenderWithClock(kRoot, ctx, assembled->Document, kStillClock);
    auto receiver = db::NewReceiverWithClock(kRoot, rctx, kStillClock);
    if (!sender.ok() || !receiver.ok()) {
      state.SkipWithError("sender or receiver refused");
      break;
    }
    Bytes got;
    for (uint32_t i = 0; i < ctx.ChunkCount; ++i) {
      auto frame = (*sender)->NextWithContext(live.get());
      // A failed frame is passed on as the result in place of a Receive call, so the single check
      // below covers errors from both sides.
      auto out = frame.ok() ? (*receiver)->Receive(*frame) : frame;
      if (!out.ok()) {
        state.SkipWithError(out.error().text().c_str());
        break;
      }
      // Only the output of the last Receive is kept, as that is the complete document. With three
      // chunks it is taken at i = 2, and the earlier outputs are dropped.
      if (i + 1 == ctx.ChunkCount) got = std::move(*out);
    }
    // The comparison is part of the timed iteration and shows that the reassembled bytes equal
    // those that were sent.
    if (got != assembled->Document) state.SkipWithError("document differs");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.DocumentLength));
  state.counters["document_bytes"] = double(d.DocumentLength);
  state.counters["chunks"] = double(d.ChunkCount);
}

// ---- Safe-event log lines ----

void BM_SafeEventParse(benchmark::State& state) {
  // The lines vary in key order, spacing and values, so the parser is not measured on a single
  // layout. Their number has to stay at four, because the loop picks a line with the mask 3.
  const std::vector<std::string> lines = {
      R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"INFO",)"
      R"("component":"SESSION","event":"STARTED"})",
      R"({"event":"DEGRADED","component":"TRANSPORT","severity":"WARN",)"
      R"("schema":"kestry.diagnostic.safe-event/v1"})",
      R"({ "schema": "kestry.diagnostic.safe-event/v1", "severity": "ERROR", )"
      R"("component": "DIAGNOSTIC", "event": "UNAVAILABLE" })",
      R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"INFO",)"
      R"("component":"SERVICE","event":"RECOVERED"})",
  };

  size_t bytes = 0;
  for (const std::string& l : lines) bytes += l.size();
  size_t i = 0;
  for (auto _ : state) {
    // The mask cycles through the lines: i = 3 takes the last one, i = 4 the first again and i = 5
    // the second.
    auto ev = kestry::logtail::ParseSafeEvent(lines[i++ & 3]);
    if (!ev.ok()) {
      state.SkipWithError(ev.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(ev->Event);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Bytes are counted with the average line length, rounded down to a whole number, so the rate is
  // an approximation when the lines differ in length.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes / lines.size()));
}

// The plaintext and associated-data sizes of the five frames below.
BENCHMARK(BM_RawAesGcmSealOpen)
    ->Args({52, 112})
    ->Args({42, 110})
    ->Args({37, 118})
    ->Args({40, 125})
    ->Args({4096, 151});
BENCHMARK(BM_DeviceHealthFrameSealOpen);
BENCHMARK(BM_NetworkDiagnosticsFrameSealOpen);
BENCHMARK(BM_ServiceStatusFrameSealOpen);
BENCHMARK(BM_LogTailFrameSealOpen);
BENCHMARK(BM_DiagnosticBundleChunkSealOpen);
// The two bundle benchmarks work on the same largest document, so assembly and transfer can be
// compared by their document_bytes.
BENCHMARK(BM_BundleAssembleLargest);
BENCHMARK(BM_BundleChunkTransferLargest);
BENCHMARK(BM_SafeEventParse);

}  // namespace

BENCHMARK_MAIN();
