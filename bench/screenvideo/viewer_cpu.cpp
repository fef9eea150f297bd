// The viewer's CPU per MB of raw frames received, in a process of its own,
// as a person's viewer is: this program (the provider, a scripted sender of
// 3840 x 2160 raw frames) starts itself again as the viewer over two real
// Peers on 127.0.0.1, and the viewer reports the CPU time it spent from its
// channel's opening to the end of the session. Rows, each against the same
// run's bare channel (a plain reader that reassembles and acknowledges):
//   bare      the chunks through the payload channel only;
//   session   the viewer session (screenvideo::Run) on the channel;
//   options   the session over the option side channel, as a connection
//             runs it.
// Target: the session rows at most 0.015 s of viewer CPU per MB.
//
// Each row flat out and with the provider held to 20 MB/s. Below the table,
// where the viewer's CPU went in each row: its threads grouped by what they
// wait in when the session ends (the network loop polls, the delivery pool
// and the rest wait on futexes, the session's own thread is the main one),
// with each group's CPU and wake-ups (voluntary context switches) per MB.
//
//   screenvideo_viewer_cpu_bench [frames per run, default 12] [runs, default 3] [row]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/payload/payload.h"
#include "internal/screenvideo/option_channel.h"
#include "internal/screenvideo/session.h"
#include "internal/screenvideo/wire.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

extern char** environ;

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;

bool WriteAll(int fd, const std::string& s) {
  std::string out = std::to_string(s.size()) + "\n" + s;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool ReadOne(int fd, std::string& s) {
  std::string len;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') len += c;
  if (len.empty()) return false;
  s.resize(std::stoul(len));
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::read(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One thread of this process as /proc shows it: nanoseconds on a CPU, the
// wake-ups it slept for, and the system call it waits in now (-1: running).
struct ThreadSample {
  int64_t cpu_ns = 0;
  int64_t wakes = 0;
  long syscall = -1;
};

std::map<int, ThreadSample> SampleThreads() {
  std::map<int, ThreadSample> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    ThreadSample s;
    std::ifstream(dir + "/schedstat") >> s.cpu_ns;
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        s.wakes = std::stoll(line.substr(line.find(':') + 1));
      }
    }
    std::string call;
    if (std::ifstream(dir + "/syscall") >> call && call != "running") s.syscall = std::stol(call);
    out[atoi(e->d_name)] = s;
  }
  closedir(d);
  return out;
}

// The viewer's CPU and wake-ups from `before` to `after`, by group, in the
// order of kGroups: "main" (the session's thread), "futex" (the delivery
// pool and the rest), "poll" (threads waiting in poll: the network loop), as
// "group cpu_s wakes" words.
constexpr const char* kGroups[] = {"main", "futex", "poll"};

std::string ThreadSplit(const std::map<int, ThreadSample>& before,
                        const std::map<int, ThreadSample>& after) {
  double cpu[3] = {};
  int64_t wakes[3] = {};
  for (const auto& [tid, s] : after) {
    ThreadSample b;
    if (auto it = before.find(tid); it != before.end()) b = it->second;
    const int g = tid == getpid() ? 0 : (s.syscall == 7 || s.syscall == 271) ? 2 : 1;
    cpu[g] += double(s.cpu_ns - b.cpu_ns) / 1e9;
    wakes[g] += s.wakes - b.wakes;
  }
  std::ostringstream out;
  for (int g = 0; g < 3; ++g) out << " " << kGroups[g] << " " << cpu[g] << " " << wakes[g];
  return out.str();
}

// One end: a Peer whose signals go over (in, out), and its payload channel.
struct End {
  std::shared_ptr<webrtcpeer::Peer> peer;
  std::unique_ptr<payload::Channel> channel;
  ~End() {
    if (channel) channel->Close().IgnoreError();
    if (peer) peer->Close().IgnoreError();
  }
};

base::Error Connect(End& e, bool initiator, int in, int out) {
  const std::string role = initiator ? "initiator" : "joiner";
  webrtcpeer::Options o;
  o.ICEServers = std::vector<std::string>{};
  o.DisableTrickleICE = true;
  auto sink = [out](const base::Context&, const signaling::Signal& s) -> base::Error {
    if (!WriteAll(out, signaling::MarshalSignal(s))) return base::Error::New("PIPE_WRITE_FAILED");
    return base::Error();
  };
  KESTRY_ASSIGN_OR_RETURN(e.peer, webrtcpeer::New(role, sink, o));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  if (initiator) KESTRY_RETURN_IF_ERROR(e.peer->Start(*ctx));
  std::string text;
  if (!ReadOne(in, text)) return base::Error::New("PIPE_READ_FAILED");
  KESTRY_ASSIGN_OR_RETURN(auto sig, signaling::UnmarshalSignal(text));
  KESTRY_RETURN_IF_ERROR(e.peer->HandleSignal(*ctx, sig));
  if (auto err = e.peer->WaitDirect(*ctx, 0).second) return err;
  base::Bytes secret(32, 7);
  KESTRY_ASSIGN_OR_RETURN(e.channel, payload::Open(*ctx, e.peer, secret, role));
  return base::Error();
}

// The viewer process: signals on stdin/stdout, the report as the last blob.
int Viewer(const std::string& mode) {
  End e;
  if (auto err = Connect(e, false, 0, 1)) {
    fprintf(stderr, "viewer: %s\n", err.text().c_str());
    return 1;
  }
  auto ctx = base::Background();
  int64_t bytes = 0;
  const auto threads0 = SampleThreads();
  double cpu0 = CPUSeconds();
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "bare") {
    base::Bytes frame;
    for (;;) {
      auto m = e.channel->Incoming().Pop(*ctx);
      if (!m.ok() || m->size() == 4) break;
      uint32_t total = ReadU32(m->view(), 16), offset = ReadU32(m->view(), 20);
      if (offset == 0) {
        frame.clear();
        frame.reserve(total);
      }
      frame.insert(frame.end(), m->view().begin() + 24, m->view().end());
      if (frame.size() == total) {
        bytes += int64_t(total);
        e.channel->Send(*ctx, AckMessage(ReadU32(m->view(), 4))).IgnoreError();
      }
    }
  } else {
    Channel& video = *e.channel;
    auto count = [&](const Frame& f) { bytes += int64_t(f.Data.size()); };
    if (mode == "options") {
      auto oc = NewOptionChannel(ctx, video, nullptr, nullptr, [] { return true; });
      Run(ctx, *oc, false, "", nullptr, nullptr, count, nullptr, false).IgnoreError();
      oc->Close().IgnoreError();
    } else {
      Run(ctx, video, false, "", nullptr, nullptr, count, nullptr, false).IgnoreError();
    }
  }
  double cpu = CPUSeconds() - cpu0;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string split = ThreadSplit(threads0, SampleThreads());
  WriteAll(1,
           std::to_string(cpu) + " " + std::to_string(bytes) + " " + std::to_string(wall) + split);
  return 0;
}

// The provider's channel held to `rate` bytes a second (0: flat out), as a
// link slower than the transport holds it: the viewer then meets each chunk
// as it comes instead of a full queue.
class PacedChannel final : public BasicChannel {
 public:
  PacedChannel(Channel& ch, double rate) : ch_(ch), rate_(rate) {}
  base::Queue<base::SecretBytes>& Incoming() override { return ch_.Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView m) override {
    if (rate_ > 0) {
      auto now = std::chrono::steady_clock::now();
      if (next_ < now - 20ms) next_ = now;
      std::this_thread::sleep_until(next_);
      next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(double(m.size()) / rate_));
    }
    return ch_.Send(ctx, m);
  }

 private:
  Channel& ch_;
  double rate_;
  std::chrono::steady_clock::time_point next_{};
};

struct Row {
  double cpu_per_mb = 0, mb_per_s = 0;
  // Per MB, by thread group (kGroups): CPU seconds and wake-ups.
  double group_cpu[3] = {}, group_wakes[3] = {};
};

// One run of `mode`: starts the viewer, sends `frames` 4K raw frames with at
// most two unacknowledged, then the stop message.
bool Provide(const std::string& mode, int frames, double rate, Row& row) {
  int to_child[2], from_child[2];
  if (pipe(to_child) || pipe(from_child)) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  posix_spawn_file_actions_addclose(&fa, to_child[1]);
  posix_spawn_file_actions_addclose(&fa, from_child[0]);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = 0;
  std::string self = exe, flag = "--viewer", m = mode;
  std::vector<std::string> args;
  // KESTRY_VIEWER_PERF=<file>: the viewer runs under `perf record`, with
  // KESTRY_VIEWER_PERF_GRAPH as its --call-graph (default fp).
  if (const char* perf = getenv("KESTRY_VIEWER_PERF")) {
    args = {"/usr/bin/perf",
            "record",
            "-q",
            "-g",
            "-o",
            perf + ("." + mode + std::to_string(rate > 0)),
            "--"};
  }
  // KESTRY_VIEWER_WRAP="<program> <args>": the viewer runs under that
  // command (strace -c, perf stat, ...), its words split at spaces.
  if (const char* wrap = getenv("KESTRY_VIEWER_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) args.push_back(w);
  }
  args.insert(args.end(), {self, flag, m});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ)) return false;
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  bool ok = false;
  {
    End e;
    if (auto err = Connect(e, true, from_child[0], to_child[1])) {
      fprintf(stderr, "provider: %s\n", err.text().c_str());
    } else {
      auto ctx = base::Background();
      payload::Channel* p = e.channel.get();
      Channel& bare = *p;
      PacedChannel pc(bare, rate);
      Frame f;
      f.Key = true;
      f.Width = 3840, f.Height = 2160;
      f.Data.resize(size_t(4) * f.Width * f.Height);
      for (size_t i = 0; i < f.Data.size(); ++i) f.Data[i] = uint8_t((i * 7) ^ (i >> 9));
      if (mode != "bare") {
        pc.Send(*ctx, base::AsBytes(HelloText(true, false))).IgnoreError();
        (void)p->Incoming().Pop(*ctx);
      }
      uint32_t seq = 0, acked = 0;
      for (int i = 0; i < frames; ++i) {
        f.Sequence = ++seq;
        if (auto err = sendFrame(*ctx, pc, f)) {
          fprintf(stderr, "provider: %s\n", err.text().c_str());
          break;
        }
        while (seq - acked >= 2 && p->Incoming().Pop(*ctx).ok()) ++acked;
      }
      while (acked < seq && p->Incoming().Pop(*ctx).ok()) ++acked;
      pc.Send(*ctx, base::AsBytes("OSS1")).IgnoreError();
      std::string report;
      if (ReadOne(from_child[0], report)) {
        double cpu = 0, wall = 0;
        long long bytes = 0;
        if (sscanf(report.c_str(), "%lf %lld %lf", &cpu, &bytes, &wall) == 3 && bytes > 0) {
          const double mb = double(bytes) / 1e6;
          row.cpu_per_mb = cpu / mb;
          row.mb_per_s = mb / wall;
          ok = true;
          // The groups follow in the order ThreadSplit writes them.
          std::istringstream rest(report);
          std::string skip, name;
          rest >> skip >> skip >> skip;
          for (int g = 0; g < 3; ++g) {
            double c = 0, w = 0;
            if (!(rest >> name >> c >> w)) break;
            row.group_cpu[g] = c / mb;
            row.group_wakes[g] = w / mb;
          }
        }
      }
    }
  }
  close(to_child[1]);
  close(from_child[0]);
  waitpid(pid, nullptr, 0);
  return ok;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace
}  // namespace kestry::screenvideo

int main(int argc, char** argv) {
  using namespace kestry::screenvideo;
  signal(SIGPIPE, SIG_IGN);
  // Nothing leaves loopback.
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  if (argc > 2 && std::string(argv[1]) == "--viewer") return Viewer(argv[2]);
  int frames = argc > 1 ? atoi(argv[1]) : 12;
  int runs = argc > 2 ? atoi(argv[2]) : 3;
  const char* modes[] = {"bare", "session", "options"};
  const double rates[] = {0, 20e6};
  // For profiling: only the named row, both paces.
  const char* only = argc > 3 ? argv[3] : nullptr;
  std::vector<double> cpu[2][3], rate[2][3], gcpu[2][3][3], gwakes[2][3][3];
  // The rows take turns, so that each meets the same load.
  for (int r = 0; r < runs; ++r) {
    for (int p = 0; p < 2; ++p) {
      for (int m = 0; m < 3; ++m) {
        if (only && std::string(only) != modes[m]) continue;
        Row row;
        if (!Provide(modes[m], p ? std::max(1, frames / 4) : frames, rates[p], row)) {
          fprintf(stderr, "%s: run failed\n", modes[m]);
          continue;
        }
        cpu[p][m].push_back(row.cpu_per_mb);
        rate[p][m].push_back(row.mb_per_s);
        for (int g = 0; g < 3; ++g) {
          gcpu[p][m][g].push_back(row.group_cpu[g]);
          gwakes[p][m][g].push_back(row.group_wakes[g]);
        }
      }
    }
  }
  printf(
      "viewer CPU per MB of 3840x2160 raw frames received, %d frames a run (a quarter paced), "
      "median of %d\n",
      frames, runs);
  printf("%-8s %-10s %12s %10s %12s\n", "row", "provider", "viewer s/MB", "MB/s", "vs bare");
  for (int p = 0; p < 2; ++p) {
    for (int m = 0; m < 3; ++m) {
      double base = Median(cpu[p][0]);
      printf("%-8s %-10s %12.4f %10.1f %12.2f\n", modes[m], p ? "20 MB/s" : "flat out",
             Median(cpu[p][m]), Median(rate[p][m]), base > 0 ? Median(cpu[p][m]) / base : 0.0);
    }
  }
  printf(
      "viewer threads by what they wait in at the end (futex: the delivery pool and the rest; "
      "poll: the network loop), per MB: CPU s / wake-ups\n");
  printf("%-8s %-10s %18s %18s %18s\n", "row", "provider", kGroups[0], kGroups[1], kGroups[2]);
  for (int p = 0; p < 2; ++p) {
    for (int m = 0; m < 3; ++m) {
      if (cpu[p][m].empty()) continue;
      printf("%-8s %-10s", modes[m], p ? "20 MB/s" : "flat out");
      for (int g = 0; g < 3; ++g) {
        printf(" %9.4f / %6.0f", Median(gcpu[p][m][g]), Median(gwakes[p][m][g]));
      }
      printf("\n");
    }
  }
  return 0;
}
