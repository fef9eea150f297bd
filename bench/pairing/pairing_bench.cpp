// Three-word pairing figures, each beside the bare library work it wraps:
//   - a full SPAKE2 run (both roles, start to verify) beside raw P-256
//     EC_POINT_mul; target: the run's rate at least 0.25 of the rate of four
//     raw multiplications (a run does about eight);
//   - DerivePasswordScalar beside a bare PKCS5_PBKDF2_HMAC of 120000
//     iterations; target: within 1.1 of it;
//   - a full in-memory exchange, creator and joiner, right code first time;
//   - EncodeFrames of a 65536-byte link beside libqrencode plus libpng alone
//     on the same 64 frame texts; target: within 1.5 of them.
// The comparisons are printed after the table.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <png.h>
#include <qrencode.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/pairingcode/pairingcode.h"
#include "internal/pairingcrypto/spake2.h"
#include "internal/shortpairing/exchange.h"
#include "internal/shortpairing/frames.h"

namespace {

namespace spake = kestry::pairingcrypto;
namespace sp = kestry::shortpairing;
using kestry::base::Bytes;

// The scalar is derived once, on the first call, and both roles in every later run get the same
// cached bytes. The slow password derivation therefore stays out of all other iterations.
const Bytes& Scalar() {
  static const Bytes w = [] {
    auto s = spake::DerivePasswordScalar(kestry::base::AsBytes("1234"), Bytes(32, 7));
    // Copied into a plain buffer because the derived scalar that the view refers to is destroyed
    // when the lambda returns.
    return Bytes(s->view().begin(), s->view().end());
  }();
  return w;
}

void BM_Spake2FullRun(benchmark::State& state) {
  spake::Context ctx{kestry::base::ToBytes("joiner"), kestry::base::ToBytes("creator"),
                     Bytes(300, 1)};
  for (auto _ : state) {
    // The calls must keep this order: each side starts, finishes with the other's public message,
    // then verifies the other's confirmation. Both roles run on one thread, so an iteration
    // carries the cost of both.
    auto a = spake::Start(spake::RoleA, Scalar(), ctx);
    auto b = spake::Start(spake::RoleB, Scalar(), ctx);
    Bytes pa = (*a)->PublicMessage(), pb = (*b)->PublicMessage();
    auto ra = (*a)->Finish(pb);
    auto rb = (*b)->Finish(pa);
    Bytes ca = (*ra)->Confirmation(), cb = (*rb)->Confirmation();
    auto ka = (*ra)->Verify(cb);
    auto kb = (*rb)->Verify(ca);
    // A run counts only if each side accepts the other's confirmation.
    if (!ka.ok() || !kb.ok()) state.SkipWithError("keys differ");
    benchmark::DoNotOptimize(ka->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spake2FullRun)->Unit(benchmark::kMicrosecond);

void BM_RawP256Mul(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* k = BN_new();
  EC_POINT* p = EC_POINT_new(group);
  EC_POINT* r = EC_POINT_new(group);
  BN_rand_range(k, EC_GROUP_get0_order(group));
  // With only the generator scalar set, this computes k times the generator, which gives a valid
  // curve point to multiply in the loop.
  EC_POINT_mul(group, p, k, nullptr, nullptr, ctx);  // an arbitrary point
  for (auto _ : state) {
    BN_rand_range(k, EC_GROUP_get0_order(group));
    // The null generator scalar leaves only k times p, so a precomputed table for the generator
    // cannot speed this up. Drawing k again each time is part of the measured work.
    EC_POINT_mul(group, r, nullptr, p, k, ctx);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  EC_POINT_free(r);
  EC_POINT_free(p);
  BN_free(k);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
}
BENCHMARK(BM_RawP256Mul)->Unit(benchmark::kMicrosecond);

void BM_DerivePasswordScalar(benchmark::State& state) {
  Bytes password(80, 'p'), salt(200, 's');
  for (auto _ : state) {
    auto s = spake::DerivePasswordScalar(password, salt);
    benchmark::DoNotOptimize(s->data());
  }
}
BENCHMARK(BM_DerivePasswordScalar)->Unit(benchmark::kMillisecond);

void BM_BarePbkdf2(benchmark::State& state) {
  // The salt is shorter than in the benchmark above, but PBKDF2 feeds the salt only into the first
  // HMAC of each output block, so its length hardly matters beside 120000 iterations.
  Bytes password(80, 'p'), salt(32, 's');
  // SHA-256 yields 32 bytes per PBKDF2 block, so 48 bytes need two blocks and twice 120000
  // iterations. A shorter buffer of up to 32 bytes would halve the work and spoil the comparison.
  unsigned char out[48];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), int(password.size()),
                      salt.data(), int(salt.size()), 120000, EVP_sha256(), sizeof(out), out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BarePbkdf2)->Unit(benchmark::kMillisecond);

// Takes the first frame out of a step's result. The result must be a success holding at least one
// frame, as neither is checked here.
sp::Bytes One(const kestry::base::Result<sp::Frames>& r) { return r->front(); }

void BM_FullExchange(benchmark::State& state) {
  const Bytes secret(32, 9);
  for (auto _ : state) {
    // Both exchanges are made anew in every iteration, since the steps below advance their state.
    auto c = std::move(*sp::Exchange::NewWithIntent(true, "abandon ability able", {}));
    auto j = std::move(*sp::Exchange::NewWithIntent(false, "abandon ability able", {}));
    (void)c->Handle(One(j->Request()));
    Bytes challenge = One(c->Approve(secret, "ssh"));
    (void)j->Handle(challenge);
    // The joiner confirms with the code read straight from the creator's state, so no wrong
    // attempt is ever timed.
    Bytes init = One(j->Confirm(c->State().VerificationCode));
    // Nested calls run from the inside out: the creator handles the joiner's frame first, and its
    // reply is what the joiner handles to produce the next one.
    Bytes confirm = One(j->Handle(One(c->Handle(init))));
    Bytes ack = One(j->Handle(One(c->Handle(confirm))));
    j->Sent(ack);
    (void)c->Handle(ack);
    auto taken = j->TakeSecret();
    if (!taken.ok() || c->State().Phase != "completed") state.SkipWithError("no completion");
  }
}
BENCHMARK(BM_FullExchange)->Unit(benchmark::kMillisecond);

std::string Link() {
  std::string s = "https://example.invalid/sessions?mode=terminal#pair.v1.";
  // Appends until the total length, prefix included, is exactly 65536, which the comparison
  // benchmark cuts into 64 parts of 1024 bytes.
  for (size_t i = 0; s.size() < 65536; ++i)
    s.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"[i % 34]);
  return s;
}

void BM_EncodeFrames65536(benchmark::State& state) {
  const std::string link = Link();
  for (auto _ : state) {
    auto images = kestry::pairingcode::EncodeFrames(link);
    if (!images.ok()) state.SkipWithError(images.error().text().c_str());
    benchmark::DoNotOptimize(images->data());
  }
}
BENCHMARK(BM_EncodeFrames65536)->Unit(benchmark::kMillisecond);

// libpng calls this for each piece of output; appending keeps the pieces in order in the string
// registered through png_set_write_fn.
void WriteToString(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// The library work alone: encode each frame text and write a 512x512
// two-colour PNG of it, nothing else.
void BM_QrencodePlusPngAlone(benchmark::State& state) {
  const std::string link = Link();
  std::vector<std::string> texts;
  const std::string digest =
      kestry::base::HexEncode(kestry::base::crypto::Sha256(kestry::base::AsBytes(link)));
  // The digest and the texts are built before the timed loop, so only encoding, drawing and PNG
  // writing are measured. The last part starts at 63 * 1024 = 64512 and ends with the link.
  for (size_t i = 0; i < 64; ++i) {
    texts.push_back("kestry-qr-part-v1." + digest + "." + std::to_string(i) + ".64." +
                    link.substr(i * 1024, 1024));
  }
  for (auto _ : state) {
    for (const std::string& t : texts) {
      QRcode* qr = QRcode_encodeData(
          int(t.size()), reinterpret_cast<const unsigned char*>(t.data()), 0, QR_ECLEVEL_M);
      // Two modules of margin go on each side, and the scale is the largest whole number that
      // fits. A symbol 125 modules wide gives modules = 129, scale = 3 and off = (512 - 387) / 2 =
      // 62, so its first row is drawn at y = 68.
      const int modules = qr->width + 4, scale = 512 / modules, off = (512 - modules * scale) / 2;
      // One bit per pixel makes 512 / 8 = 64 bytes a row; zero bits select palette entry 0, the
      // light colour.
      std::vector<uint8_t> rows(64 * 512, 0);
      for (int y = 0; y < 512; ++y) {
        int my = (y - off) / scale - 2;
        for (int x = 0; x < 512; ++x) {
          int mx = (x - off) / scale - 2;
          // Only the lowest bit of a libqrencode module says whether it is dark.
          if (y >= off && x >= off && my >= 0 && mx >= 0 && my < qr->width && mx < qr->width &&
              (qr->data[my * qr->width + mx] & 1)) {
            // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
            rows[size_t(y) * 64 + (x >> 3)] |= uint8_t(0x80 >> (x & 7));
          }
        }
      }
      std::string out;
      png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(png);
      // libpng reports an error by jumping back here with a nonzero value, which skips the writing
      // and goes on to the cleanup.
      if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, WriteToString, nullptr);
        png_set_IHDR(png, info, 512, 512, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[2] = {{255, 253, 247}, {23, 23, 20}};
        png_set_PLTE(png, info, palette, 2);
        png_write_info(png, info);
        for (int y = 0; y < 512; ++y) png_write_row(png, rows.data() + size_t(y) * 64);
        png_write_end(png, info);
      }
      png_destroy_write_struct(&png, &info);
      QRcode_free(qr);
      benchmark::DoNotOptimize(out.data());
    }
  }
}
BENCHMARK(BM_QrencodePlusPngAlone)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration for the comparisons.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Aggregate rows, such as means over repetitions, are left out; with repetitions the last
      // one stored wins.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        // The adjusted time is in the benchmark's own unit, so it is divided by units per second:
        // 45 ms becomes 45 / 1000 = 0.045 s.
        seconds_[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run, for instance because of a filter, and main then
  // leaves out its comparison.
  double Get(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double run = reporter.Get("BM_Spake2FullRun"), mul = reporter.Get("BM_RawP256Mul");
  double derive = reporter.Get("BM_DerivePasswordScalar"), pbkdf2 = reporter.Get("BM_BarePbkdf2");
  double frames = reporter.Get("BM_EncodeFrames65536"),
         alone = reporter.Get("BM_QrencodePlusPngAlone");
  std::printf("\ncomparisons (target in brackets):\n");
  if (run > 0 && mul > 0) {
    // The ratio reduces to 4 * mul / run: a run costing eight multiplications scores 0.5, and 0.25
    // is reached at sixteen.
    std::printf("  SPAKE2 runs/s %.0f vs four-multiplication sets/s %.0f: ratio %.2f (>= 0.25)\n",
                1 / run, 1 / (4 * mul), (1 / run) / (1 / (4 * mul)));
  }
  if (derive > 0 && pbkdf2 > 0) {
    std::printf("  DerivePasswordScalar %.1f ms vs bare PBKDF2 %.1f ms: ratio %.3f (<= 1.1)\n",
                derive * 1e3, pbkdf2 * 1e3, derive / pbkdf2);
  }
  if (frames > 0 && alone > 0) {
    std::printf(
        "  EncodeFrames(65536) %.1f ms vs libqrencode+libpng %.1f ms: ratio %.2f (<= 1.5)\n",
        frames * 1e3, alone * 1e3, frames / alone);
  }
  benchmark::Shutdown();
  // The targets are only printed; a missed one does not change the exit status.
  return 0;
}
