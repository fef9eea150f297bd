// Workspace drawing and input decoding, each beside its anchor in the same
// run, with the ratio as a counter:
// - draw of a full page with every row changed, against fitCells of the same
//   rows concatenated (target: at most 1.5x), and of an unchanged page
//   (target: under 1 % of the full draw);
// - decoding a mixed stream of text, CSI keys, SGR mouse reports and pastes
//   on the form page, against base::ValidUTF8 over the same bytes (target: at
//   least 0.1 of the anchor's rate).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/terminalui/text.h"
#include "internal/terminalui/workspace.h"

namespace tui = kestry::terminalui;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A home page whose every row carries text: the composed rows with the empty
// ones filled, so the diff rewrites each of them.
void fillRows(tui::Workspace& ws) {
  std::vector<tui::frameLine> rows = ws.frame();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].text.empty())
      rows[i].text = tui::fitCells("行 " + std::to_string(i) + " 输出 output", ws.ui().width);
  }
  ws.ui().previous = rows;
}

void BM_DrawFullPage(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  tui::Workspace ws(kestry::base::SteadyNow());
  ws.ui().width = width;
  ws.ui().height = height;
  fillRows(ws);
  // Rows that differ from every composed row: the previous frame of a page
  // full of other text.
  std::vector<tui::frameLine> other = ws.ui().previous;
  for (auto& r : other) r.text += "x";
  std::vector<std::string> texts;
  for (const auto& r : ws.frame())
    texts.push_back(r.text.empty() ? std::string(width, ' ') : r.text);
  Clock::duration draw{}, anchor{}, unchanged{};
  size_t bytes = 0;
  for (auto _ : state) {
    ws.ui().previous = other;
    std::string out;
    auto t0 = Clock::now();
    ws.draw(out);
    auto t1 = Clock::now();
    std::string concat;
    for (const std::string& t : texts) concat += tui::fitCells(t, width);
    auto t2 = Clock::now();
    std::string none;
    ws.draw(none);
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(concat);
    benchmark::DoNotOptimize(none);
    draw += t1 - t0;
    anchor += t2 - t1;
    unchanged += t3 - t2;
    bytes += out.size();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["draw_us"] = seconds(draw) / n * 1e6;
  state.counters["fitCells_us"] = seconds(anchor) / n * 1e6;
  state.counters["ratio_to_fitCells"] = seconds(draw) / seconds(anchor);
  state.counters["unchanged_share"] = seconds(unchanged) / seconds(draw);
  state.counters["frame_bytes"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_DrawFullPage)->Args({80, 24})->Args({200, 60});

std::string mixedStream() {
  std::string s;
  for (int i = 0; i < 200; ++i) {
    s += "invite-词" + std::to_string(i);
    s += "\x1b[A\x1b[B\x1b[1;5C\x1bOD\x1b[3~";
    s += "\x1b[<35;" + std::to_string(i % 80 + 1) + ";" + std::to_string(i % 24 + 1) + "M";
    s += "\x1b[<0;10;5M\x1b[<0;10;5m";
    s += "\x1b[200~https://example.test/ssh#pair.v1.abcdefghijklmnopqrstuvwxyz0123456789\x1b[201~";
    s += "\x7f\x7f";
  }
  return s;
}

void BM_DecodeMixedStream(benchmark::State& state) {
  const std::string stream = mixedStream();
  const auto bytes = kestry::base::AsBytes(stream);
  Clock::duration decode{}, anchor{};
  for (auto _ : state) {
    kestry::base::TimePoint now{};
    tui::Workspace ws([&] { return now; });
    ws.ui().width = 80;
    ws.ui().height = 24;
    ws.ui().page = tui::screenForm;
    auto t0 = Clock::now();
    for (uint8_t b : bytes) {
      ws.decodeByte(b);
      // The form keeps at most 4096 bytes; keep it from filling up.
      if (ws.ui().formInput.size() > 3000) ws.ui().formInput.clear(), ws.ui().formCursor = 0;
    }
    auto t1 = Clock::now();
    bool ok = kestry::base::ValidUTF8(bytes);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(ok);
    decode += t1 - t0;
    anchor += t2 - t1;
  }
  const double mb = static_cast<double>(stream.size()) * state.iterations() / 1e6;
  state.counters["decode_MBps"] = mb / seconds(decode);
  state.counters["ValidUTF8_MBps"] = mb / seconds(anchor);
  state.counters["rate_share_of_ValidUTF8"] = seconds(anchor) / seconds(decode);
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_DecodeMixedStream);

}  // namespace

BENCHMARK_MAIN();
