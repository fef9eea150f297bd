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
//   against stringCells over the same bytes (target at most 1.5x);
// - a repaint of the TCP page with 128 services, and of one service's
//   detail view with a full event log, each against the 33 ms tick (target:
//   under 0.05 of it).
// - decoding a 1920x1080 PNG and JPEG frame packet to RGBA against a bare
//   libpng / libjpeg-turbo loop over the same files (target at most 1.05x);
// - the media paint path: a fresh 1080p raw picture each paint at 80x24 and
//   240x67 inline, its cost and bytes per paint, and the picture rate it
//   allows against the requested 30 per second (target at least 0.95 at
//   80x24);
// - the whole paint loop on a pseudo-terminal whose reader drains it as fast
//   as it can: the workspace over a fake viewer facade serving a new 1080p
//   picture (raw, PNG or JPEG) at every poll, at 80x24 and 240x67, also
//   pinned to two processors (as `taskset -c 0,1` would): the loop's picture
//   rate against the requested 30/s (target at least 0.95 at 80x24), and the
//   paint path unpaced (decode, encode, write; bytes per paint) beside
//   `img2sixel` writing the same pictures at the same box size into the same
//   drain (targets: at least 4x its picture rate with raw pictures and 2x
//   with PNG and JPEG). The row is skipped with a note when img2sixel is not
//   installed.
// - the built-in terminal over a facade whose terminal is a real
//   pseudo-terminal: the echo of one key from the key queue to the screen
//   against the same key echoed by the bare pty (median; target at most the
//   anchor plus 40 ms), and 10 MiB written by the "shell" to the screen
//   against the same bytes read from the bare pty (target at least 0.9 of
//   the lower of the anchor's rate and the reader's ceiling, one facade read
//   per 40 ms).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include "internal/base/encoding.h"
#include "internal/terminalui/common/text.h"
#include "internal/terminalui/loop.h"
#include "internal/terminalui/media/codedtesting.h"
#include "internal/terminalui/media/mediasession.h"
#include "internal/terminalui/media/mediatesting.h"
#include "internal/terminalui/network.h"
#include "internal/terminalui/ssh/sshtesting.h"
#include "internal/terminalui/task/taskview.h"
#include "internal/terminalui/workspace.h"

namespace tui = kestry::terminalui;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Step = std::function<void()>;

// Runs `steps` in turn in every iteration and returns each one's total
// time. `reset` runs first in each iteration, untimed: it sets the input up
// again and frees what the steps produced last time, so that no step pays
// for the previous iteration's results.
std::vector<Clock::duration> timeSteps(benchmark::State& state, const std::vector<Step>& steps,
                                       const Step& reset) {
  std::vector<Clock::duration> total(steps.size());
  for (auto _ : state) {
    reset();
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto t0 = Clock::now();
      steps[i]();
      total[i] += Clock::now() - t0;
    }
  }
  return total;
}

double meanMicros(const benchmark::State& state, Clock::duration d) {
  return seconds(d) / static_cast<double>(state.iterations()) * 1e6;
}

// A subject and its anchor: "<subject>_us", "<anchor>_us" and
// "ratio_to_<anchor>".
void reportAgainst(benchmark::State& state, const std::string& subject, Clock::duration s,
                   const std::string& anchor, Clock::duration a) {
  state.counters[subject + "_us"] = meanMicros(state, s);
  state.counters[anchor + "_us"] = meanMicros(state, a);
  state.counters["ratio_to_" + anchor] = seconds(s) / seconds(a);
}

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
  std::string out, concat, none;
  size_t bytes = 0;
  const std::vector<Clock::duration> t = timeSteps(state,
                                                   {[&] { ws.draw(out); },
                                                    [&] {
                                                      for (const std::string& text : texts)
                                                        concat += tui::fitCells(text, width);
                                                    },
                                                    [&] { ws.draw(none); }},
                                                   [&] {
                                                     bytes += out.size();
                                                     out = std::string();
                                                     concat = std::string();
                                                     none = std::string();
                                                     ws.ui().previous = other;
                                                   });
  bytes += out.size();
  benchmark::DoNotOptimize(concat);
  benchmark::DoNotOptimize(none);
  reportAgainst(state, "draw", t[0], "fitCells", t[1]);
  state.counters["unchanged_share"] = seconds(t[2]) / seconds(t[0]);
  state.counters["frame_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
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
  kestry::base::TimePoint now{};
  std::optional<tui::Workspace> ws;
  bool ok = false;
  const std::vector<Clock::duration> t = timeSteps(state,
                                                   {[&] {
                                                      for (uint8_t b : bytes) {
                                                        ws->decodeByte(b);
                                                        // The form keeps at most 4096 bytes; keep
                                                        // it from filling up.
                                                        if (ws->ui().formInput.size() > 3000)
                                                          ws->ui().formInput.clear(),
                                                              ws->ui().formCursor = 0;
                                                      }
                                                    },
                                                    [&] { ok = kestry::base::ValidUTF8(bytes); }},
                                                   [&] {
                                                     ws.reset();
                                                     ws.emplace([&] { return now; });
                                                     ws->ui().width = 80;
                                                     ws->ui().height = 24;
                                                     ws->ui().page = tui::screenForm;
                                                   });
  benchmark::DoNotOptimize(ok);
  const double mb = static_cast<double>(stream.size()) * state.iterations() / 1e6;
  state.counters["decode_MBps"] = mb / seconds(t[0]);
  state.counters["ValidUTF8_MBps"] = mb / seconds(t[1]);
  state.counters["rate_share_of_ValidUTF8"] = seconds(t[1]) / seconds(t[0]);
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
  std::string out, again;
  const std::vector<Clock::duration> t =
      timeSteps(state, {[&] { ws.draw(out); }, [&] { ws.draw(again); }},
                // A new piece of output (here: none) makes the view stale; scrolling
                // makes every row differ, as a new page of output would.
                [&] {
                  out = std::string();
                  again = std::string();
                  ws.appendOutput("");
                  ws.ui().scroll = ws.ui().scroll == 0 ? 1 : 0;
                });
  benchmark::DoNotOptimize(out);
  benchmark::DoNotOptimize(again);
  state.counters["uncached_paint_us"] = meanMicros(state, t[0]);
  state.counters["cached_paint_us"] = meanMicros(state, t[1]);
  state.counters["cached_share"] = seconds(t[1]) / seconds(t[0]);
  state.counters["output_bytes"] = static_cast<double>(ws.ui().output.size());
}
BENCHMARK(BM_TaskResultPage);

// 256 KiB of mixed Chinese and ASCII lines.
std::string mixedText() {
  std::string text;
  for (int i = 0; text.size() < 262144; ++i) {
    text += "第 " + std::to_string(i) + " 行：任务输出 task output 混合 mixed text，";
    if (i % 3 == 0) text += "一段较长的中文说明会跨越多行显示在终端里 and some more ASCII words";
    text += "\n";
  }
  text.resize(262144);
  return text;
}

// A subject timed against its anchor on the same input: `run` builds the
// input for one argument (the width, where there is one), times both and
// reports them.
struct AgainstCase {
  const char* name;
  std::vector<int64_t> args;
  void (*run)(benchmark::State& state);
};

const AgainstCase kAgainstCases[] = {
    {"BM_TaskOutputAgainstParse",
     {},
     [](benchmark::State& state) {
       const std::vector<std::string> blocks = taskBlocks();
       const std::string raw = taskOutputText(blocks);
       std::string view;
       size_t members = 0;
       const std::vector<Clock::duration> t =
           timeSteps(state,
                     {[&] { view = tui::taskOutput(raw, false, false); },
                      [&] {
                        for (const std::string& b : blocks)
                          members += nlohmann::json::parse(b).size();
                      }},
                     [&] { view = std::string(); });
       benchmark::DoNotOptimize(view);
       benchmark::DoNotOptimize(members);
       reportAgainst(state, "taskOutput", t[0], "nlohmann", t[1]);
     }},
    {"BM_WrapOutput",
     {80, 200},
     [](benchmark::State& state) {
       const int width = static_cast<int>(state.range(0));
       const std::string text = mixedText();
       std::vector<std::string> rows;
       int cells = 0;
       const std::vector<Clock::duration> t = timeSteps(
           state,
           {[&] { rows = tui::wrapOutput(text, width); }, [&] { cells = tui::stringCells(text); }},
           [&] { rows = {}; });
       benchmark::DoNotOptimize(rows);
       benchmark::DoNotOptimize(cells);
       reportAgainst(state, "wrapOutput", t[0], "stringCells", t[1]);
     }},
};

// A joined TCP session with 128 services, each with traffic, and a full
// event log on the first; the session's own poller stays quiet.
struct networkPage {
  tui::testing::FakeController::Record record;
  tui::Workspace ws{kestry::base::SteadyNow()};

  networkPage(int width, int height) {
    record.startGate = true;
    ws.ui().width = width;
    ws.ui().height = height;
    ws.ui().page = tui::screenSSH;
    ws.ui().feature = tui::featureTCP;
    tui::sshStartOptions o;
    o.factory = [this] { return std::make_unique<tui::testing::FakeController>(&record); };
    auto session =
        tui::startSSHSession(kestry::base::Background(), "join", "abandon ability able", o);
    if (!session.ok()) std::abort();
    ws.ssh().begin(std::move(*session));
    // The first state gives the session its id, as the poller would.
    record.release.Set();
    kestry::base::WaitAny({&ws.ssh().ui().ssh->Updates()}, std::nullopt);
    auto s = tui::testing::snapshot("active");
    s.Connection.Action = "join";
    s.Connection.Feature = "tunnel";
    std::vector<kestry::networksession::Mapping> list;
    kestry::networksession::Telemetry t;
    for (int i = 0; i < 128; ++i) {
      const std::string target = "127.0.0.1:" + std::to_string(10000 + i);
      list.push_back({target, "127.0.0.1:" + std::to_string(20000 + i), "ready"});
      t.Ports[target] = kestry::networksession::PortStats{0, 0, 1536u * i, 1023u * i, 1};
    }
    for (size_t i = 0; i < kestry::networksession::MaxEvents; ++i) {
      t.Events.push_back(kestry::networksession::Activity{
          i, {}, list[0].Target, i % 2 ? "stream-opened" : "stream-closed"});
    }
    s.Connection.Network = list;
    s.Connection.NetworkTelemetry = t;
    ws.ssh().applySSHUpdate(s, kestry::base::Error(), true);
  }
  ~networkPage() {
    ws.ssh().stopSSH();
    ws.joinRetired();
  }
};

void repaintAgainstTick(benchmark::State& state, bool detail) {
  networkPage page(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (detail) page.ws.ssh().openNetworkDetail("127.0.0.1:10000");  // the one with the full log
  if (detail == page.ws.ssh().ui().networkDetailTarget.empty()) {
    state.SkipWithError("the page is not the one to measure");
    return;
  }
  std::string out;
  const std::vector<Clock::duration> t = timeSteps(state, {[&] { page.ws.draw(out); }}, [&] {
    out = std::string();
    page.ws.ui().previous.clear();  // every row is written again
  });
  state.counters["frame_bytes"] = static_cast<double>(out.size());
  const double us = meanMicros(state, t[0]);
  state.counters["repaint_us"] = us;
  state.counters["tick_us"] = std::chrono::duration<double, std::micro>(tui::kTick).count();
  state.counters["ratio_to_tick"] = us / state.counters["tick_us"];
}

void BM_NetworkPage128(benchmark::State& state) { repaintAgainstTick(state, false); }
BENCHMARK(BM_NetworkPage128)->Args({80, 24})->Args({200, 60});
void BM_NetworkDetailFullLog(benchmark::State& state) { repaintAgainstTick(state, true); }
BENCHMARK(BM_NetworkDetailFullLog)->Args({80, 24})->Args({200, 60});

const bool registered = [] {
  for (const AgainstCase& c : kAgainstCases) {
    auto* b = benchmark::RegisterBenchmark(c.name, c.run);
    for (int64_t arg : c.args) b->Arg(arg);
  }
  return true;
}();

}  // namespace

namespace {

// ---- Media ----

kestry::base::Bytes photoLike(int w, int h, int seed) {
  kestry::base::Bytes px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>((x * x / 97 + y + seed) & 255);
      p[1] = static_cast<uint8_t>((y * 3 + x / 5 + seed * 7) & 255);
      p[2] = static_cast<uint8_t>(((x ^ y) + seed) & 255);
      p[3] = 255;
    }
  }
  return px;
}

// The bare loops: the libraries' own decode to RGBA, no checks around them.
void bareJPEG(const kestry::base::Bytes& data, kestry::base::Bytes& out) {
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&c);
  out.resize(static_cast<size_t>(c.output_width) * c.output_height * 4);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &out[static_cast<size_t>(c.output_scanline) * c.output_width * 4];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
}

void barePNG(const kestry::base::Bytes& data, kestry::base::Bytes& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, data.data(), data.size());
  image.format = PNG_FORMAT_RGBA;
  out.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.data(), 0, nullptr);
  png_image_free(&image);
}

void BM_MediaDecode(benchmark::State& state) {
  const bool png = state.range(0) == 5;
  const kestry::base::Bytes px = photoLike(1920, 1080, 1);
  const kestry::base::Bytes coded =
      png ? tui::testing::encodePNG(1920, 1080, px) : tui::testing::encodeJPEG(1920, 1080, px, 90);
  const kestry::base::Bytes packet =
      tui::testing::framePacket(1, static_cast<uint8_t>(state.range(0)), 1920, 1080, coded);
  // The packet is the decoder's to keep; the copy is made outside the timing.
  kestry::base::Bytes copy;
  // Both pictures are freed untimed, after both steps, so that neither step
  // inherits memory the other has just made warm; the order of the two
  // alternates between iterations for the same reason.
  std::optional<kestry::base::Result<tui::mediaFrame>> ours;
  kestry::base::Bytes fresh;
  bool flip = false;
  const Step decode = [&] {
    ours.emplace(tui::decodeTerminalFrame(std::move(copy)));
    benchmark::DoNotOptimize(ours);
  };
  const Step bare = [&] {
    // A new picture each time, as the decoder hands out.
    if (png) {
      barePNG(coded, fresh);
    } else {
      bareJPEG(coded, fresh);
    }
    benchmark::DoNotOptimize(fresh.data());
  };
  Clock::duration oursT{}, bareT{};
  for (auto _ : state) {
    ours.reset();
    fresh = kestry::base::Bytes();
    copy = packet;
    flip = !flip;
    const auto t0 = Clock::now();
    (flip ? decode : bare)();
    const auto t1 = Clock::now();
    (flip ? bare : decode)();
    const auto t2 = Clock::now();
    oursT += flip ? t1 - t0 : t2 - t1;
    bareT += flip ? t2 - t1 : t1 - t0;
  }
  const std::vector<Clock::duration> total{oursT, bareT};
  reportAgainst(state, png ? "decodePNG" : "decodeJPEG", total[0], "bare", total[1]);
  state.counters["coded_KiB"] = static_cast<double>(coded.size()) / 1024;
}
BENCHMARK(BM_MediaDecode)->Arg(5)->Arg(4)->Unit(benchmark::kMillisecond);

// Frames made to cost the viewer more than their size, one decode per
// iteration: 0, a 64x64 PNG whose image data goes on for 1 GiB of zeros past
// its rows (about 1 MiB coded); 1, a 1920x1080 JPEG of 2,081 progressive
// scans. Both are refused; the time is what refusing costs, and the
// process's peak resident growth what it holds meanwhile.
void BM_MediaHostileFrame(benchmark::State& state) {
  const bool png = state.range(0) == 0;
  kestry::base::Bytes coded;
  int w = 64, h = 64;
  if (png) {
    const kestry::base::Bytes px = tui::testing::testPixels(w, h, 1, true);
    coded = tui::testing::pngOf(w, h, tui::testing::filteredRows(w, h, px), size_t{1} << 30);
  } else {
    w = 1920;
    h = 1080;
    coded = tui::testing::progressiveJPEG(w, h, photoLike(w, h, 1), 63, 10);
  }
  const kestry::base::Bytes packet = tui::testing::framePacket(1, png ? 5 : 4, w, h, coded);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  bool refused = true;
  for (auto _ : state) {
    state.PauseTiming();
    kestry::base::Bytes copy = packet;
    state.ResumeTiming();
    auto got = tui::decodeTerminalFrame(std::move(copy));
    refused = refused && !got.ok();
    benchmark::DoNotOptimize(got);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["coded_KiB"] = static_cast<double>(coded.size()) / 1024;
  state.counters["peak_growth_MiB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
  state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_MediaHostileFrame)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_MediaPaint(benchmark::State& state) {
  Clock::time_point now = Clock::now();
  tui::Workspace ws([&] { return now; });
  tui::screenUI& ui = ws.ui();
  tui::mediaUI& media = ws.media().ui();
  ui.width = static_cast<int>(state.range(0));
  ui.height = static_cast<int>(state.range(1));
  ui.page = tui::screenMedia;
  media.mediaInline = true;
  media.mediaRate = 30;
  media.mediaState.phase = "active";
  tui::sixel::prepareSixelTables();
  std::vector<std::shared_ptr<const tui::mediaFrame>> pictures;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_shared<tui::mediaFrame>();
    f->sequence = static_cast<uint32_t>(i + 1);
    f->width = 1920;
    f->height = 1080;
    f->pixels = photoLike(1920, 1080, i * 40);
    pictures.push_back(f);
  }
  std::string out;
  uint32_t seq = 0;
  size_t bytes = 0;
  int64_t paints = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    auto f = std::make_shared<tui::mediaFrame>(*pictures[seq % pictures.size()]);
    f->sequence = ++seq;
    media.mediaFrame = f;
    now += std::chrono::milliseconds(34);
    media.imageDrawnAt = now - std::chrono::milliseconds(34);
    out.clear();
    const auto t0 = Clock::now();
    ws.draw(out);
    spent += Clock::now() - t0;
    if (ui.imagePainted) ++paints;
    bytes += out.size();
  }
  const double perPaint = seconds(spent) / static_cast<double>(std::max<int64_t>(paints, 1));
  state.counters["paint_ms"] = perPaint * 1e3;
  state.counters["KiB_per_paint"] =
      static_cast<double>(bytes) / 1024 / static_cast<double>(std::max<int64_t>(paints, 1));
  state.counters["rate_to_requested_30"] = std::min(1.0 / perPaint, 30.0) / 30.0;
  state.counters["pictures_per_s"] = 1.0 / perPaint;
}
BENCHMARK(BM_MediaPaint)->Args({80, 24})->Args({240, 67})->Unit(benchmark::kMillisecond);

// The reading end of a pseudo-terminal, drained as fast as the kernel hands
// bytes over. It answers the workspace's two start-up queries as a Sixel
// terminal with 8x16 cells would, counts the Sixel strings that end, and
// keeps the text outside them for waits.
class ptyDrain {
 public:
  explicit ptyDrain(int master) : master_(master), thread_([this] { run(); }) {}
  ~ptyDrain() {
    stop_.store(true);
    thread_.join();
  }

  uint64_t bytes() const { return bytes_.load(); }
  uint64_t pictures() const { return pictures_.load(); }
  // Waits until `needle` shows in the text read since the last wait.
  bool waitText(const std::string& needle, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    const bool found =
        seen_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
    if (found) last_ = text_.substr(text_.find(needle)), text_.clear();
    return found;
  }
  std::string lastText() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  void clearText() {
    std::lock_guard<std::mutex> lock(mu_);
    text_.clear();
  }
  void keys(std::string_view k) { (void)!::write(master_, k.data(), k.size()); }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    bool esc = false, inSixel = false;
    std::string probe;  // the start, for the queries
    while (!stop_.load()) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n <= 0) continue;
      bytes_.fetch_add(static_cast<uint64_t>(n));
      if (probe.size() < 4096) {
        probe.append(buf.data(), static_cast<size_t>(n));
        if (!da_ && probe.find("\x1b[c") != std::string::npos) da_ = true, keys("\x1b[?62;4c");
        if (!cells_ && probe.find("\x1b[16t") != std::string::npos) {
          cells_ = true, keys("\x1b[6;16;8t");
        }
      }
      std::string text;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[static_cast<size_t>(i)];
        if (esc && c == 'P') inSixel = true;
        if (esc && c == '\\' && inSixel) inSixel = false, pictures_.fetch_add(1);
        esc = c == '\x1b';
        if (!inSixel) text.push_back(c);
      }
      std::lock_guard<std::mutex> lock(mu_);
      text_ += text;
      if (text_.size() > (1u << 20)) text_.erase(0, text_.size() - (1u << 19));
      seen_.notify_all();
    }
  }

  const int master_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0}, pictures_{0};
  bool da_ = false, cells_ = false;
  std::mutex mu_;
  std::condition_variable seen_;
  std::string text_, last_;  // guarded by mu_
  std::thread thread_;
};

// A viewer facade that approves, negotiates and then hands out a new
// picture at every poll, cycling through a few coded ones.
class pushingViewer : public tui::mediaController {
 public:
  pushingViewer(const std::vector<kestry::base::Bytes>* coded, uint8_t codec)
      : coded_(coded), codec_(codec) {}
  kestry::base::Error ApproveViewer(std::string_view) override { return {}; }
  void Close() override {}
  kestry::base::Error ConfigureVideo(std::string_view,
                                     const kestry::screenvideo::Options&) override {
    return {};
  }
  kestry::base::Error ConfirmWords(std::string_view, std::string_view) override { return {}; }
  kestry::base::Result<std::string> Join(std::string_view, std::string_view) override {
    return std::string("bench");
  }
  kestry::base::Error SendRemoteInput(std::string_view, std::string_view) override { return {}; }
  kestry::base::Result<std::string> State(std::string_view) override {
    return tui::testing::activeState();
  }
  kestry::base::Error Stop(std::string_view) override { return {}; }
  kestry::base::Result<kestry::base::Bytes> VideoFrame(std::string_view, int64_t after) override {
    const uint32_t seq = static_cast<uint32_t>(after) + 1;
    return tui::testing::framePacket(seq, codec_, 1920, 1080, (*coded_)[seq % coded_->size()]);
  }

 private:
  const std::vector<kestry::base::Bytes>* coded_;
  const uint8_t codec_;
};

// Pins the calling thread (and every thread and process it starts from now
// on) to processors 0 and 1 for its lifetime, as `taskset -c 0,1` would.
class pinnedToTwo {
 public:
  explicit pinnedToTwo(bool on) : on_(on) {
    if (!on_) return;
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    sched_setaffinity(0, sizeof(two), &two);
  }
  ~pinnedToTwo() {
    if (on_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }

 private:
  const bool on_;
  cpu_set_t saved_{};
};

bool toolInstalled(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    if (::access((dirs.substr(at, end - at) + "/" + tool).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

void writeFile(const std::string& path, const kestry::base::Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One img2sixel process per picture, its output into the pty's writing end;
// returns the mean time per picture.
double img2sixelSeconds(int slave, const std::vector<std::string>& files, int width, int height,
                        int rounds) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    const std::string& file = files[static_cast<size_t>(i) % files.size()];
    const char* argv[] = {"img2sixel", "-b", "xterm256", "-d",         "none", "-w",
                          w.c_str(),   "-h", h.c_str(),  file.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "img2sixel", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  }
  return seconds(Clock::now() - t0) / rounds;
}

// Args: codec (0 raw, 5 PNG, 4 JPEG), columns, rows, pinned to two
// processors.
void BM_MediaDrainedPty(benchmark::State& state) {
  const auto codec = static_cast<uint8_t>(state.range(0));
  const int columns = static_cast<int>(state.range(1));
  const int rows = static_cast<int>(state.range(2));
  const bool pinned = state.range(3) != 0;
  if (!toolInstalled("img2sixel")) {
    state.SkipWithError("img2sixel not installed (libsixel-bin, scripts/packages.test)");
    return;
  }
  std::vector<kestry::base::Bytes> pictures, coded;
  for (int i = 0; i < 4; ++i) pictures.push_back(photoLike(1920, 1080, i * 40));
  char dir[] = "/tmp/kestry-media-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("no scratch directory");
    return;
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < pictures.size(); ++i) {
    const std::string base = std::string(dir) + "/" + std::to_string(i);
    if (codec == 5) {
      coded.push_back(tui::testing::encodePNG(1920, 1080, pictures[i]));
      files.push_back(base + ".png");
      writeFile(files.back(), coded.back());
    } else if (codec == 4) {
      coded.push_back(tui::testing::encodeJPEG(1920, 1080, pictures[i], 90));
      files.push_back(base + ".jpg");
      writeFile(files.back(), coded.back());
    } else {
      coded.push_back(pictures[i]);
      // img2sixel reads no raw RGBA: the anchor gets the same pixels as an
      // uncompressed PPM, the cheapest file it decodes.
      std::string ppm = "P6\n1920 1080\n255\n";
      kestry::base::Bytes file(ppm.begin(), ppm.end());
      for (size_t p = 0; p < pictures[i].size(); p += 4) {
        file.insert(file.end(), pictures[i].begin() + static_cast<ptrdiff_t>(p),
                    pictures[i].begin() + static_cast<ptrdiff_t>(p + 3));
      }
      files.push_back(base + ".ppm");
      writeFile(files.back(), file);
    }
  }
  const tui::inlineGeometry box =
      tui::terminalInlineGeometryMode(1920, 1080, columns, rows, 8, 16, false);
  ::setenv("TERM", "xterm-256color", 1);

  pinnedToTwo pin(pinned);
  // The rate the workspace asks for at this size: 20/s on fewer than four
  // processors, else 30/s.
  const int requested = tui::usableProcessorCount() < 4 ? 20 : 30;
  int master = -1, slave = -1;
  winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  double rate = 0, kib = 0, anchor = 0, unpaced = 0, decodeMS = 0, encodeMS = 0, writeMS = 0;
  for (auto _ : state) {
    ptyDrain drain(master);
    auto [ctx, cancel] = kestry::base::WithCancel(kestry::base::Background());
    std::thread ui([&, ctx = ctx] {
      tui::runFullscreenIfTerminal(ctx, slave, slave, "", nullptr, tui::NetworkBackends(),
                                   [&](tui::Workspace& ws) {
                                     ws.hooks().newMediaController = [&] {
                                       return std::make_unique<pushingViewer>(&coded, codec);
                                     };
                                   });
    });
    bool ok = drain.waitText("功能列表", std::chrono::seconds(10));
    drain.keys("1");
    ok = ok && drain.waitText("对方发来的邀请链接或短语", std::chrono::seconds(10));
    drain.keys("abandon ability able\r");
    // Past the first paints (the colour tables, the first profile), then a
    // window of whole seconds.
    const auto warm = Clock::now() + std::chrono::seconds(10);
    while (ok && drain.pictures() < 5 && Clock::now() < warm)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ok = ok && drain.pictures() >= 5;
    const uint64_t p0 = drain.pictures(), b0 = drain.bytes();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const double span = seconds(Clock::now() - t0);
    const uint64_t painted = drain.pictures() - p0;
    rate = static_cast<double>(painted) / span;
    kib = static_cast<double>(drain.bytes() - b0) / 1024 /
          static_cast<double>(std::max<uint64_t>(painted, 1));
    cancel();
    ui.join();
    if (!ok) {
      state.SkipWithError("the workspace painted nothing");
      break;
    }
    // The same drain, the same pictures, the same box, the terminal raw as
    // the workspace had it.
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    const double per = img2sixelSeconds(slave, files, static_cast<int>(box.width),
                                        static_cast<int>(box.height), 12);
    if (per <= 0) {
      state.SkipWithError("img2sixel failed");
      break;
    }
    anchor = 1 / per;
    // The paint path unpaced, into the same drain: decode, draw (the Sixel
    // encoder) and the write, one new picture after another.
    Clock::time_point now = Clock::now();
    tui::Workspace ws([&] { return now; });
    tui::screenUI& u = ws.ui();
    u.width = columns;
    u.height = rows;
    u.page = tui::screenMedia;
    tui::mediaUI& m = ws.media().ui();
    m.mediaInline = true;
    m.mediaRate = 30;
    m.mediaState.phase = "active";
    std::string out;
    Clock::duration decodeT{}, drawT{}, writeT{};
    constexpr int kPaints = 40;
    for (int i = 0; i < kPaints; ++i) {
      kestry::base::Bytes packet = tui::testing::framePacket(
          static_cast<uint32_t>(i + 1), codec, 1920, 1080, coded[static_cast<size_t>(i) % 4]);
      const auto a = Clock::now();
      auto f = tui::decodeTerminalFrame(std::move(packet));
      const auto b = Clock::now();
      if (!f.ok()) {
        state.SkipWithError("decode failed");
        break;
      }
      m.mediaFrame = std::make_shared<const tui::mediaFrame>(std::move(*f));
      now += std::chrono::milliseconds(34);
      m.imageDrawnAt = now - std::chrono::milliseconds(34);
      out.clear();
      ws.draw(out);
      const auto c = Clock::now();
      for (size_t at = 0; at < out.size();) {
        const ssize_t n = ::write(slave, out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      const auto d = Clock::now();
      decodeT += b - a, drawT += c - b, writeT += d - c;
    }
    const double perPicture = seconds(decodeT + drawT + writeT) / kPaints;
    unpaced = 1 / perPicture;
    decodeMS = seconds(decodeT) / kPaints * 1e3;
    encodeMS = seconds(drawT) / kPaints * 1e3;
    writeMS = seconds(writeT) / kPaints * 1e3;
  }
  ::close(slave);
  ::close(master);
  for (const std::string& f : files) ::unlink(f.c_str());
  ::rmdir(dir);
  // The loop paints on its 33 ms ticks, so its rate is read against the
  // requested one; the comparison with img2sixel is of the unpaced path.
  state.counters["loop_pictures_per_s"] = rate;
  state.counters["requested_per_s"] = requested;
  state.counters["loop_rate_to_requested"] = rate / requested;
  state.counters["KiB_per_paint"] = kib;
  state.counters["decode_ms"] = decodeMS;
  state.counters["encode_ms"] = encodeMS;
  state.counters["write_ms"] = writeMS;
  state.counters["unpaced_pictures_per_s"] = unpaced;
  state.counters["img2sixel_per_s"] = anchor;
  state.counters["ratio_to_img2sixel"] = anchor > 0 ? unpaced / anchor : 0;
  state.counters["box_w"] = static_cast<double>(box.width);
  state.counters["box_h"] = static_cast<double>(box.height);
}
BENCHMARK(BM_MediaDrainedPty)
    ->ArgNames({"codec", "cols", "rows", "two_cpus"})
    ->Args({0, 80, 24, 0})
    ->Args({5, 80, 24, 0})
    ->Args({4, 80, 24, 0})
    ->Args({0, 240, 67, 0})
    ->Args({0, 80, 24, 1})
    ->Args({5, 80, 24, 1})
    ->Args({4, 80, 24, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// ---- The built-in terminal ----

// A pseudo-terminal pair: the master is the facade's side, the slave the
// remote shell's (canonical mode with echo for keys, raw for output).
struct ptyPair {
  int master = -1, slave = -1;
  explicit ptyPair(bool raw) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) std::abort();
    termios t{};
    tcgetattr(slave, &t);
    if (raw) cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
  }
  ~ptyPair() {
    close(slave);
    close(master);
  }
  ptyPair(const ptyPair&) = delete;
  ptyPair& operator=(const ptyPair&) = delete;
};

// Reads what is ready on `fd` (waiting up to `ms`) into `out`; the count.
size_t readReady(int fd, std::string& out, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return 0;
  out.append(buf, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

void writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w <= 0) std::abort();
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// The facade's terminal: a pump keeps what the pty gives, as the terminal
// session does; each read hands out at most one facade read's worth.
class ptyController : public kestry::terminalui::sshController {
 public:
  explicit ptyController(int master) : master_(master) {
    pump_ = std::thread([this] {
      std::string chunk;
      while (!stop_.load()) {
        chunk.clear();
        if (readReady(master_, chunk, 10) == 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        buffered_.append(chunk);
      }
    });
  }
  ~ptyController() override {
    stop_.store(true);
    pump_.join();
  }
  kestry::base::Result<kestry::desktopconnection::TerminalOutput> ReadTerminal(
      std::string_view, uint64_t cursor) override {
    kestry::desktopconnection::TerminalOutput out;
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = std::min(buffered_.size(), kestry::desktopconnection::TerminalReadBytes);
    out.Data.assign(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(n));
    buffered_.erase(0, n);
    out.Next = cursor + n;
    return out;
  }
  kestry::base::Error SendTerminal(std::string_view, kestry::base::ByteView data) override {
    writeAll(master_, reinterpret_cast<const char*>(data.data()), data.size());
    return kestry::base::Error();
  }
  kestry::base::Result<tui::pairingSnapshot> StartFeature(std::string_view, std::string_view,
                                                          std::string_view,
                                                          std::string_view) override {
    return active();
  }
  kestry::base::Result<tui::pairingSnapshot> State(std::string_view) override { return active(); }
  kestry::base::Error Approve(std::string_view) override { return {}; }
  void Close() override {}
  kestry::base::Error ConfigurePorts(std::string_view, std::string_view) override { return {}; }
  kestry::base::Error ConfirmWords(std::string_view, std::string_view) override { return {}; }
  kestry::base::Error ResizeTerminal(std::string_view, int, int) override { return {}; }
  kestry::base::Error SetContentPreview(std::string_view, std::string_view, bool) override {
    return {};
  }
  kestry::base::Error Stop(std::string_view) override { return {}; }

  static tui::pairingSnapshot active() {
    auto s = tui::testing::snapshot("active");
    s.Connection.Action = "join";
    s.Connection.Feature = "ssh";
    s.Connection.Terminal.emplace();
    return s;
  }

 private:
  int master_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string buffered_;  // guarded by mu_
  std::thread pump_;
};

// The screen: counts the bytes written and wakes a waiter on each frame.
class countingOutput : public kestry::terminalui::tty::FrameOutput {
 public:
  kestry::base::Result<size_t> Write(kestry::base::ByteView data,
                                     kestry::base::TimePoint) override {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.append(kestry::base::AsText(data));
    total_ += data.size();
    // Only the tail matters to a waiter for a pattern.
    if (seen_.size() > 4096) seen_.erase(0, seen_.size() - 64);
    cv_.notify_all();
    return data.size();
  }
  // Waits until the screen has shown `pattern` since the last Forget.
  bool WaitFor(std::string_view pattern) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return seen_.find(pattern) != std::string::npos; });
  }
  bool WaitTotal(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return total_ >= n; });
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
    total_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;  // guarded by mu_
  size_t total_ = 0;  // guarded by mu_
};

// The workspace's loop in the built-in terminal mode over `pty`.
struct terminalWorkspace {
  countingOutput output;
  tui::Workspace ws{kestry::base::SteadyNow()};
  tui::tty::RenderWriter writer{output, kestry::base::SteadyNow()};
  kestry::base::Queue<uint8_t> keys{4096};
  tui::loopIO io;
  std::thread thread;

  explicit terminalWorkspace(int master) {
    ws.ui().width = 80;
    ws.ui().height = 24;
    ws.ui().page = tui::screenSSH;
    ws.ui().feature = tui::featureSSH;
    tui::sshStartOptions o;
    o.factory = [master] { return std::make_unique<ptyController>(master); };
    auto session =
        tui::startSSHSession(kestry::base::Background(), "join", "abandon ability able", o);
    if (!session.ok()) std::abort();
    kestry::base::WaitAny({&(*session)->Updates()}, std::nullopt);
    ws.ssh().begin(std::move(*session));
    ws.ssh().ui().sshState = ptyController::active();
    io.keys = &keys;
    io.writer = &writer;
    io.windowSize = [] {
      return std::optional<tui::tty::WindowSize>(tui::tty::WindowSize{80, 24});
    };
    thread = std::thread([this] { tui::loop(kestry::base::Background(), ws, io); });
    if (!output.WaitFor("Ctrl+]")) std::abort();  // the pass-through has started
  }
  ~terminalWorkspace() {
    keys.TryPush(0x1d).IgnoreError();  // Ctrl+] ends it, then q leaves
    keys.TryPush('q').IgnoreError();
    thread.join();
  }
};

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_TerminalKeyEcho(benchmark::State& state) {
  ptyPair bare(false), remote(false);
  terminalWorkspace tw(remote.master);
  std::vector<double> through, anchor;
  int round = 0;
  for (auto _ : state) {
    // Keys come at any point of the reader's 40 ms cycle, not just after a
    // read: spread the starts over the cycle.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 7 % 40));
    const char key = static_cast<char>('a' + round++ % 26);
    const std::string mark = std::string(1, key);
    auto t0 = Clock::now();
    std::string echoed;
    writeAll(bare.master, &key, 1);
    while (echoed.find(key) == std::string::npos) readReady(bare.master, echoed, 1000);
    anchor.push_back(seconds(Clock::now() - t0) * 1e3);
    tw.output.Forget();
    t0 = Clock::now();
    if (!tw.keys.TryPush(static_cast<uint8_t>(key)).ok()) std::abort();
    if (!tw.output.WaitFor(mark)) {
      state.SkipWithError("no echo");
      return;
    }
    through.push_back(seconds(Clock::now() - t0) * 1e3);
  }
  const double m = medianMs(through), a = medianMs(anchor);
  state.counters["terminal_echo_ms"] = m;
  state.counters["bare_pty_echo_ms"] = a;
  state.counters["ratio_to_bare_pty"] = a > 0 ? m / a : 0;
  state.counters["over_anchor_ms"] = m - a;
}
BENCHMARK(BM_TerminalKeyEcho)->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_TerminalOutput10MiB(benchmark::State& state) {
  constexpr size_t kBytes = 10u << 20;
  const std::string block(65536, 'x');
  auto shell = [&](int slave) {
    return std::thread([slave, &block] {
      for (size_t sent = 0; sent < kBytes; sent += block.size()) {
        writeAll(slave, block.data(), block.size());
      }
    });
  };
  Clock::duration through{}, anchor{};
  for (auto _ : state) {
    {
      ptyPair bare(true);
      std::string got;
      const auto t0 = Clock::now();
      std::thread writer = shell(bare.slave);
      size_t total = 0;
      while (total < kBytes) {
        got.clear();
        total += readReady(bare.master, got, 1000);
      }
      anchor += Clock::now() - t0;
      writer.join();
    }
    {
      ptyPair remote(true);
      terminalWorkspace tw(remote.master);
      tw.output.Forget();
      const auto t0 = Clock::now();
      std::thread writer = shell(remote.slave);
      if (!tw.output.WaitTotal(kBytes)) {
        state.SkipWithError("the output did not arrive");
        writer.join();
        return;
      }
      through += Clock::now() - t0;
      writer.join();
    }
  }
  const double n = static_cast<double>(state.iterations());
  const double rate = static_cast<double>(kBytes) / (seconds(through) / n) / 1e6;
  const double anchorRate = static_cast<double>(kBytes) / (seconds(anchor) / n) / 1e6;
  const double ceiling = static_cast<double>(kestry::desktopconnection::TerminalReadBytes) /
                         (std::chrono::duration<double>(tui::kSSHReadInterval).count()) / 1e6;
  state.counters["terminal_MBps"] = rate;
  state.counters["bare_pty_MBps"] = anchorRate;
  state.counters["reader_ceiling_MBps"] = ceiling;
  state.counters["ratio_to_bare_pty"] = rate / anchorRate;
  state.counters["ratio_to_target_floor"] = rate / std::min(anchorRate, ceiling);
}
BENCHMARK(BM_TerminalOutput10MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
