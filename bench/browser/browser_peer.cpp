// The kestry side of bench/browser/run-browser.sh: one reliable ordered data
// channel of the real engine, fed with equal messages as fast as the channel
// takes them, the way a sharing session feeds a browser.
//
//   browser_peer browser [options]   offers to a page; driven through pipes
//   browser_peer engine [options]    the same channel between two engines of
//                                    this process, timed here
//   browser_peer provider [options]  offers to a page that sends: the page is
//                                    a screen provider, this side the viewer's
//                                    end of the channel, timed here
//
// Options: --message BYTES (65536), --round BYTES (64 MiB, a multiple of the
// message), --rounds N (4), --mtu BYTES (1200, the largest SCTP packet),
// --high-water BYTES (1 MiB) and --low-water BYTES (256 KiB) of the buffered
// amount the sender keeps.
//
// The browser mode speaks lines on stdin and stdout:
//   out "offer <hex of the SDP>"        in "answer <hex of the SDP>"
//   out "open"                          then per round: in "go", then
//   in "sent" once the page has it all, out "queued <seconds> <sctp>" with
//   the time it took to hand the round to SCTP;
//   in "close" ends it, out "closed".
// The engine mode writes "round <bytes> <seconds> <cpu seconds> <sctp>" per
// round, the CPU being that of both engines (this whole process).
// <sctp> is four counts of the round: DATA chunks sent, of them sent again,
// sent again by fast retransmit, and T3 retransmission timeouts.
// The provider mode opens the same way (offer, answer, open), then per round:
//   in "go", and this side asks the page for a round with the message "go";
//   out "received <bytes> <seconds> <cpu seconds> <rx>" once the round is in:
//   seconds from its first message to its last, the CPU of this process over
//   the same span, and <rx> four receive counts of the SCTP library: DATA
//   chunks received, of them duplicates (the page sent them again), SACKs
//   sent, and DATA chunks dropped for want of receive window.
// Any failure is one "error <text>" line and exit status 1.
#include <sys/resource.h>
#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench/rtc/negotiate.h"
#include "internal/base/encoding.h"
#include "internal/base/sync.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  size_t message = 65536;
  uint64_t round = 64ull << 20;
  int rounds = 4;
  uint32_t mtu = 1200;
  uint64_t high_water = 1 << 20;
  uint64_t low_water = 256 << 10;
};

[[noreturn]] void Fail(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The SCTP library's own counters, process-wide: how much of what a round
// sent was sent again, and why.
struct SctpCounters {
  uint64_t data = 0, retransmitted = 0, fast = 0, timeouts = 0;

  static SctpCounters Now() {
    sctpstat st{};
    usrsctp_get_stat(&st);
    return {st.sctps_senddata, st.sctps_sendretransdata, st.sctps_sendfastretrans,
            st.sctps_timodata};
  }
  std::string Since(const SctpCounters& before) const {
    char text[96];
    std::snprintf(
        text, sizeof text, "%llu %llu %llu %llu", (unsigned long long)(data - before.data),
        (unsigned long long)(retransmitted - before.retransmitted),
        (unsigned long long)(fast - before.fast), (unsigned long long)(timeouts - before.timeouts));
    return text;
  }
};

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::shared_ptr<Api> NewApi(const Options& o) {
  ApiSettings s;
  // Never anything but loopback, whatever the environment says.
  s.ice_addresses = {"127.0.0.1"};
  s.sctp_mtu = o.mtu;
  return std::make_shared<Api>(s);
}

// Keeps the channel's buffered amount between the two water marks: the
// sender waits for the low-water event instead of polling.
class Sender {
 public:
  Sender(std::shared_ptr<DataChannel> ch, const Options& o)
      : ch_(std::move(ch)), o_(o), message_(o.message, 0x5a) {
    ch_->SetBufferedAmountLowThreshold(o.low_water);
    ch_->OnBufferedAmountLow([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
  }
  ~Sender() { ch_->OnBufferedAmountLow(nullptr); }

  // Returns once every byte of the round is handed to SCTP.
  void Round() {
    for (uint64_t sent = 0; sent < o_.round; sent += o_.message) {
      if (ch_->buffered_amount() > o_.high_water) {
        std::unique_lock<std::mutex> lock(mu_);
        // The timeout only covers an event that fired between the check and
        // the wait; the predicate decides.
        while (ch_->buffered_amount() > o_.low_water) cv_.wait_for(lock, 20ms);
      }
      if (base::Error err = ch_->Send(message_)) Fail("send: " + err.text());
    }
    std::unique_lock<std::mutex> lock(mu_);
    while (ch_->buffered_amount() > 0) cv_.wait_for(lock, 1ms);
  }

 private:
  std::shared_ptr<DataChannel> ch_;
  Options o_;
  base::Bytes message_;
  std::mutex mu_;
  std::condition_variable cv_;
};

std::string ReadLine(const std::string& want) {
  std::string line;
  if (!std::getline(std::cin, line)) Fail("stdin closed while waiting for \"" + want + "\"");
  if (line.rfind(want, 0) != 0) Fail("expected \"" + want + "\", got \"" + line + "\"");
  return line.substr(want.size());
}

std::shared_ptr<base::Event> OpenEvent(DataChannel& ch) {
  auto opened = std::make_shared<base::Event>();
  ch.OnOpen([opened] { opened->Set(); });
  return opened;
}

void RunBrowser(const Options& o) {
  auto api = NewApi(o);
  auto pc = api->NewPeerConnection({});
  if (!pc.ok()) Fail("peer connection: " + pc.error().text());
  auto ch = (*pc)->CreateDataChannel("bulk");
  if (!ch.ok()) Fail("channel: " + ch.error().text());
  auto opened = OpenEvent(**ch);
  auto offer = (*pc)->CreateOffer();
  if (!offer.ok()) Fail("offer: " + offer.error().text());
  auto gathered = (*pc)->GatheringComplete();
  if (base::Error err = (*pc)->SetLocalDescription(*offer)) Fail("local: " + err.text());
  if (!gathered->WaitFor(10s)) Fail("gathering did not complete");
  Say("offer " + base::HexEncode(base::AsBytes((*pc)->LocalDescription()->sdp)));

  auto answer = base::HexDecode(ReadLine("answer "));
  if (!answer.ok()) Fail("answer is not hex");
  SessionDescription remote{SdpType::kAnswer, std::string(base::AsText(*answer))};
  if (base::Error err = (*pc)->SetRemoteDescription(remote)) Fail("remote: " + err.text());
  if (!opened->WaitFor(30s)) Fail("channel did not open");
  Say("open");

  {
    Sender sender(*ch, o);
    for (int r = 0; r < o.rounds; ++r) {
      ReadLine("go");
      auto c0 = SctpCounters::Now();
      auto t0 = Clock::now();
      sender.Round();
      double queued = Since(t0);
      ReadLine("sent");
      char line[64];
      std::snprintf(line, sizeof line, "queued %.6f ", queued);
      Say(line + SctpCounters::Now().Since(c0));
    }
  }
  ReadLine("close");
  (*pc)->Close().IgnoreError();
  Say("closed");
}

// The SCTP library's receive counters, process-wide.
struct SctpReceiveCounters {
  uint64_t data = 0, duplicates = 0, sacks = 0, dropped = 0;

  static SctpReceiveCounters Now() {
    sctpstat st{};
    usrsctp_get_stat(&st);
    return {st.sctps_recvdata, st.sctps_recvdupdata, st.sctps_sendsacks, st.sctps_datadroprwnd};
  }
  std::string Since(const SctpReceiveCounters& before) const {
    char text[96];
    std::snprintf(
        text, sizeof text, "%llu %llu %llu %llu", (unsigned long long)(data - before.data),
        (unsigned long long)(duplicates - before.duplicates),
        (unsigned long long)(sacks - before.sacks), (unsigned long long)(dropped - before.dropped));
    return text;
  }
};

// The viewer's end of a provider's channel: counts what the page sends and
// marks the first and the last message of each round.
class Receiver {
 public:
  explicit Receiver(uint64_t round) : round_(round) {}

  void OnMessage(size_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Clock::now();
    if (got_ == 0) {
      first_ = now;
      cpu0_ = CpuSeconds();
      c0_ = SctpReceiveCounters::Now();
    }
    got_ += n;
    if (got_ >= round_) {
      last_ = now;
      cpu1_ = CpuSeconds();
      cv_.notify_all();
    }
  }

  // Waits for the round under way; "" when it did not come in time.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, 600s, [&] { return got_ >= round_; })) return "";
    char line[96];
    std::snprintf(line, sizeof line, "received %llu %.6f %.6f ", (unsigned long long)got_,
                  std::chrono::duration<double>(last_ - first_).count(), cpu1_ - cpu0_);
    std::string out = line + SctpReceiveCounters::Now().Since(c0_);
    got_ = 0;
    return out;
  }

 private:
  const uint64_t round_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t got_ = 0;  // guarded by mu_
  Clock::time_point first_, last_;
  double cpu0_ = 0, cpu1_ = 0;
  SctpReceiveCounters c0_;
};

void RunProvider(const Options& o) {
  auto api = NewApi(o);
  auto pc = api->NewPeerConnection({});
  if (!pc.ok()) Fail("peer connection: " + pc.error().text());
  auto ch = (*pc)->CreateDataChannel("screen");
  if (!ch.ok()) Fail("channel: " + ch.error().text());
  auto opened = OpenEvent(**ch);
  auto receiver = std::make_shared<Receiver>(o.round);
  (*ch)->OnMessage([receiver](base::ByteView d, bool) { receiver->OnMessage(d.size()); });
  auto offer = (*pc)->CreateOffer();
  if (!offer.ok()) Fail("offer: " + offer.error().text());
  auto gathered = (*pc)->GatheringComplete();
  if (base::Error err = (*pc)->SetLocalDescription(*offer)) Fail("local: " + err.text());
  if (!gathered->WaitFor(10s)) Fail("gathering did not complete");
  Say("offer " + base::HexEncode(base::AsBytes((*pc)->LocalDescription()->sdp)));

  auto answer = base::HexDecode(ReadLine("answer "));
  if (!answer.ok()) Fail("answer is not hex");
  SessionDescription remote{SdpType::kAnswer, std::string(base::AsText(*answer))};
  if (base::Error err = (*pc)->SetRemoteDescription(remote)) Fail("remote: " + err.text());
  if (!opened->WaitFor(30s)) Fail("channel did not open");
  Say("open");

  for (int r = 0; r < o.rounds; ++r) {
    ReadLine("go");
    if (base::Error err = (*ch)->Send(base::AsBytes(std::string_view("go")))) {
      Fail("send: " + err.text());
    }
    std::string line = receiver->Wait();
    if (line.empty()) Fail("the page's round did not come");
    Say(line);
  }
  ReadLine("close");
  (*ch)->OnMessage(nullptr);
  (*pc)->Close().IgnoreError();
  Say("closed");
}

using bench::Negotiate;

void RunEngine(const Options& o) {
  auto api = NewApi(o);
  auto a = api->NewPeerConnection({});
  auto b = api->NewPeerConnection({});
  if (!a.ok() || !b.ok()) Fail("peer connection");
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;  // guarded by mu
  std::shared_ptr<DataChannel> rx;
  base::Event incoming;
  (*b)->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([&](base::ByteView d, bool) {
      std::lock_guard<std::mutex> lock(mu);
      received += d.size();
      cv.notify_all();
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      rx = std::move(ch);
    }
    incoming.Set();
  });
  auto tx = (*a)->CreateDataChannel("bulk");
  if (!tx.ok()) Fail("channel: " + tx.error().text());
  auto opened = OpenEvent(**tx);
  if (!Negotiate(**a, **b)) Fail("negotiation failed");
  if (!opened->WaitFor(30s) || !incoming.WaitFor(30s)) Fail("channel did not open");

  {
    Sender sender(*tx, o);
    for (int r = 0; r < o.rounds; ++r) {
      uint64_t target;
      {
        std::lock_guard<std::mutex> lock(mu);
        target = received + o.round;
      }
      double c0 = CpuSeconds();
      auto s0 = SctpCounters::Now();
      auto t0 = Clock::now();
      sender.Round();
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return received >= target; });
      }
      double seconds = Since(t0);
      char line[96];
      std::snprintf(line, sizeof line, "round %llu %.6f %.6f ", (unsigned long long)o.round,
                    seconds, CpuSeconds() - c0);
      Say(line + SctpCounters::Now().Since(s0));
    }
  }
  (*a)->Close().IgnoreError();
  (*b)->Close().IgnoreError();
}

uint64_t Number(const char* text, const char* name) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || v == 0) Fail(std::string("bad ") + name + ": " + text);
  return v;
}

int Main(int argc, char** argv) {
  if (argc < 2) Fail("usage: browser_peer browser|engine|provider [options]");
  std::string mode = argv[1];
  Options o;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) Fail(std::string("no value for ") + argv[i]);
    std::string name = argv[i];
    uint64_t v = Number(argv[i + 1], argv[i]);
    if (name == "--message") {
      o.message = size_t(v);
    } else if (name == "--round") {
      o.round = v;
    } else if (name == "--rounds") {
      o.rounds = int(v);
    } else if (name == "--mtu") {
      o.mtu = uint32_t(v);
    } else if (name == "--high-water") {
      o.high_water = v;
    } else if (name == "--low-water") {
      o.low_water = v;
    } else {
      Fail("unknown option " + name);
    }
  }
  if (o.round % o.message != 0) Fail("--round must be a multiple of --message");
  if (mode == "browser") {
    RunBrowser(o);
  } else if (mode == "engine") {
    RunEngine(o);
  } else if (mode == "provider") {
    RunProvider(o);
  } else {
    Fail("unknown mode " + mode);
  }
  return 0;
}

}  // namespace
}  // namespace kestry::rtc

int main(int argc, char** argv) { return kestry::rtc::Main(argc, argv); }
