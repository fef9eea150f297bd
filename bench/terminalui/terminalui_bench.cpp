// Workspace drawing and input decoding, each beside its anchor in the same
// run, with the ratio as a counter:
// - draw of a full page with every row changed, against fitCells of the same
//   rows concatenated (target: at most 1.5x), and of an unchanged page
//   (target: under 1 % of the full draw);
// - decoding a mixed stream of text, CSI keys, SGR mouse reports and pastes
//   on the form page, against base::ValidUTF8 over the same bytes (target: at
//   least 0.1 of the anchor's rate);
// - the result page of a signed task with 256 KiB of output at 200x60: one
//   paint that has to read the output again (cleaning, taskOutput, wrapping,
//   draw; target under 2 ms) and one that finds it unchanged (target under
//   2 % of it); taskOutput alone against a plain nlohmann parse of the same
//   JSON blocks (target at most 1.5x);
// - wrapOutput of 256 KiB of mixed Chinese and ASCII at 80 and 200 columns
//   against stringCells over the same bytes (target at most 1.5x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/terminalui/taskview.h"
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

// What `task run` prints for a task whose result carries about 250 KiB:
// the preview block, the prompt and the result block.
std::vector<std::string> taskBlocks() {
  std::string preview =
      "{\n  \"resolvedAction\": {\n    \"ID\": \"logs.rotate\",\n    \"Version\": 7,\n"
      "    \"DefinitionDigest\": [";
  for (int i = 0; i < 32; ++i) preview += (i ? ", " : "") + std::to_string(i * 7 % 256);
  preview +=
      "],\n    \"Executable\": \"/bin/sh\",\n    \"ExecutableSHA256\": "
      "\"0f343b0931126a20f133d67c2b018a3b5e5d0a0b7b4f5c1e0d2c3b4a59687766\",\n"
      "    \"Arguments\": [\"-c\", \"rotate \\\"$1\\\" \\u0026 keep \\u003c$2\\u003e\", "
      "\"web\", \"-2\"],\n    \"WorkingDirectory\": \"/tmp\",\n"
      "    \"Environment\": {\"LANG\": \"C.UTF-8\", \"ROTATE_MODE\": \"größe\"},\n"
      "    \"Timeout\": 2500000000,\n    \"MaximumOutputBytes\": 262144,\n"
      "    \"Privilege\": \"current-user\",\n    \"SideEffects\": \"日志轮换 rotates logs\",\n"
      "    \"Cleanup\": \"None needed\"\n  },\n  \"timeoutMs\": 2500,\n"
      "  \"resultOutputEncoding\": \"base64\",\n  \"registrationPersistence\": "
      "\"this invocation only; no persistent rollback protection\"\n}\n";
  std::string result =
      "{\n  \"taskResult\": {\n    \"Started\": true,\n    \"ExitCode\": 0,\n"
      "    \"Output\": \"";
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t fill = 262144 - preview.size() - 200 - result.size() - 64;
  for (size_t i = 0; i < fill; ++i) result.push_back(kB64[(i * 37) % 64]);
  result += "\",\n    \"CleanupVerified\": true\n  }\n}\n";
  return {preview, result};
}

std::string taskOutputText(const std::vector<std::string>& blocks) {
  std::string prompt =
      "Type \"approve 0123456789abcdef\" to execute this resolved action; anything else "
      "denies. Ctrl+C cancels.\n";
  return blocks[0] + prompt + blocks[1];
}

void BM_TaskResultPage(benchmark::State& state) {
  const std::vector<std::string> blocks = taskBlocks();
  const std::string raw = taskOutputText(blocks);
  tui::Workspace ws(kestry::base::SteadyNow());
  ws.ui().width = 200;
  ws.ui().height = 60;
  ws.ui().feature = tui::featureTask;
  ws.ui().page = tui::screenResult;
  ws.appendOutput(raw);
  Clock::duration uncached{}, cached{};
  for (auto _ : state) {
    // A new piece of output (here: none) makes the view stale; scrolling
    // makes every row differ, as a new page of output would.
    ws.appendOutput("");
    ws.ui().scroll = ws.ui().scroll == 0 ? 1 : 0;
    std::string out;
    auto t0 = Clock::now();
    ws.draw(out);
    auto t1 = Clock::now();
    std::string again;
    ws.draw(again);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(again);
    uncached += t1 - t0;
    cached += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["uncached_paint_us"] = seconds(uncached) / n * 1e6;
  state.counters["cached_paint_us"] = seconds(cached) / n * 1e6;
  state.counters["cached_share"] = seconds(cached) / seconds(uncached);
  state.counters["output_bytes"] = static_cast<double>(ws.ui().output.size());
}
BENCHMARK(BM_TaskResultPage);

void BM_TaskOutputAgainstParse(benchmark::State& state) {
  const std::vector<std::string> blocks = taskBlocks();
  const std::string raw = taskOutputText(blocks);
  Clock::duration view{}, anchor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string v = tui::taskOutput(raw, false, false);
    auto t1 = Clock::now();
    size_t members = 0;
    for (const std::string& b : blocks) members += nlohmann::json::parse(b).size();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(members);
    view += t1 - t0;
    anchor += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["taskOutput_us"] = seconds(view) / n * 1e6;
  state.counters["nlohmann_us"] = seconds(anchor) / n * 1e6;
  state.counters["ratio_to_nlohmann"] = seconds(view) / seconds(anchor);
}
BENCHMARK(BM_TaskOutputAgainstParse);

void BM_WrapOutput(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; text.size() < 262144; ++i) {
    text += "第 " + std::to_string(i) + " 行：任务输出 task output 混合 mixed text，";
    if (i % 3 == 0) text += "一段较长的中文说明会跨越多行显示在终端里 and some more ASCII words";
    text += "\n";
  }
  text.resize(262144);
  Clock::duration wrap{}, anchor{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto rows = tui::wrapOutput(text, width);
    auto t1 = Clock::now();
    int cells = tui::stringCells(text);
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(cells);
    wrap += t1 - t0;
    anchor += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["wrapOutput_us"] = seconds(wrap) / n * 1e6;
  state.counters["stringCells_us"] = seconds(anchor) / n * 1e6;
  state.counters["ratio_to_stringCells"] = seconds(wrap) / seconds(anchor);
}
BENCHMARK(BM_WrapOutput)->Arg(80)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
