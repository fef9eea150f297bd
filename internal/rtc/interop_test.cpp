// Interop beyond one process. Two processes of the pipe driver connect
// over 127.0.0.1 exchanging descriptions through pipes. And a real browser:
// headless Chromium on a page served from a
// loopback HTTP server of this test, inside a network namespace of the
// test's own with only `lo` up (so no packet can leave the machine, and the
// browser gathers no candidates of its own: our side sees it peer-reflexive).
// The page and the test talk over HTTP: the page fetches or posts the
// descriptions and reports its data-channel events.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/rtc/engine_testing.h"
#include "internal/rtc/rtc.h"

// Checks the engine against peers outside its own process. In a browser test three parties run at
// once: the test's thread drives the engine, `HttpServer`'s thread answers the page through
// `PageState::Handle`, and Chromium runs the page. What the page posts reaches the test through
// queues popped with a time limit, so a silent page ends in a failure that prints its logs, not in
// a hang. Whatever the page will ask for (the offer text or `on_offer`) has to be in place before
// the server and the browser start. The two-process test uses neither and only judges how its two
// children exit.
extern char** environ;

namespace kestry::rtc {
namespace {

using namespace std::chrono_literals;

// Written by `main` before GoogleTest starts and only read afterwards, so it needs no lock.
std::string g_netns_error;  // empty when the namespace is ours

// Enters a fresh network namespace and brings its loopback up. Must run
// before any thread exists, so that every thread and child shares it.
std::string EnterLoopbackNamespace() {
  // Needs CAP_SYS_ADMIN, in practice root. A refusal comes back as text, which later becomes the
  // reason the browser tests give for skipping.
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  // Only a handle for the two ioctls below; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return "socket";
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first and IFF_UP is added to them, so that the write back keeps the others
  // as they were.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok ? "" : std::string("bringing lo up: ") + strerror(errno);
}

// The page's `pattern` and `Pattern` below must stay the same formula: `& 255` there wraps as the
// `uint8_t` cast does here. Its sizes, its seed 7 and its texts are checked by `Exchange`, and the
// event strings by `ExpectPageEvent`. Both modes wait for gathering to end before they post,
// because a description is sent once, with no candidates after it. `wire` looks at `readyState`
// because a channel that came from the other side may already be open, in which case `onopen`
// would not be waited for.
const char kPage[] = R"html(<!doctype html>
<html><body><script>
const mode = new URLSearchParams(location.search).get('mode');
const post = (path, body) => fetch(path, {method: 'POST', body});
const log = (m) => post('/log', String(m));
function pattern(n, seed) {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i++) a[i] = (seed + i * 31) & 255;
  return a;
}
function wire(dc) {
  dc.binaryType = 'arraybuffer';
  const opened = () => {
    post('/event', 'open ' + dc.label + ' ' + dc.readyState);
    dc.send('from-browser');
    for (const n of [1, 16384, 65536]) dc.send(pattern(n, 7));
  };
  dc.onmessage = (e) => {
    if (e.data === 'close-please') { dc.close(); return; }
    dc.send(e.data);  // echo, same kind
  };
  dc.onclose = () => post('/event', 'closed ' + dc.label);
  dc.onerror = (e) => log('channel error ' + (e.error ? e.error.message : e));
  if (dc.readyState === 'open') opened(); else dc.onopen = opened;
}
function gathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => {
      if (pc.iceGatheringState === 'complete') resolve();
    };
  });
}
async function run() {
  const pc = new RTCPeerConnection({iceServers: []});
  pc.onconnectionstatechange = () => log('connection ' + pc.connectionState);
  if (mode === 'answer') {
    pc.ondatachannel = (e) => wire(e.channel);
    const offer = await (await fetch('/offer')).text();
    await pc.setRemoteDescription({type: 'offer', sdp: offer});
    await pc.setLocalDescription(await pc.createAnswer());
    await gathered(pc);
    await post('/answer', pc.localDescription.sdp);
  } else {
    wire(pc.createDataChannel('browser-made'));
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const answer = await (await post('/offer', pc.localDescription.sdp)).text();
    await pc.setRemoteDescription({type: 'answer', sdp: answer});
  }
}
run().catch((e) => log('page error ' + e));
</script></body></html>
)html";

// A one-request-per-connection HTTP server on 127.0.0.1.
class HttpServer {
 public:
  using Handler = std::function<std::string(const std::string& method, const std::string& path,
                                            const std::string& body, std::string& type)>;
  explicit HttpServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one, and `getsockname` below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Last, once the socket listens and `port_` is set. A browser that connects before the first
    // `accept` waits in the backlog.
    thread_ = std::thread([this] { Loop(); });
  }
  // The descriptor is closed only after the join, so `Loop` cannot poll a number that is closed or
  // used again. An idle loop sees `stop_` within its 50 ms poll; a request being served is
  // finished first.
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  // Connections are served one at a time, and the handler runs on this thread: while `on_offer`
  // waits for gathering, other requests wait in the backlog.
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      close(c);
    }
  }
  // Reads until the header and the announced body are both in, then answers. A peer that sends
  // nothing for 5 s, or closes early, gets no response.
  void Serve(int c) {
    std::string req;
    char buf[65536];
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, size_t(n));
      if (header_end == std::string::npos) {
        // Searched from the start of `req` each time, since the blank line may be split between
        // two reads.
        header_end = req.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::string lower = req.substr(0, header_end);
        for (char& ch : lower) ch = char(std::tolower(ch));
        size_t cl = lower.find("content-length:");
        // 15 is the length of "content-length:", and `stoul` skips the blank after it. Without the
        // header, as in a GET, no body is expected.
        want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
      }
      // With the header ending at 120 and a body of 500 bytes, the request is whole at 120 + 4 +
      // 500 = 624 bytes.
      if (req.size() >= header_end + 4 + want) break;
    }
    std::string method = req.substr(0, req.find(' '));
    size_t ps = req.find(' ') + 1;
    std::string path = req.substr(ps, req.find(' ', ps) - ps);
    // "/page.html?mode=answer" becomes "/page.html"; the page reads the mode from its own
    // location.
    path = path.substr(0, path.find('?'));
    std::string body = req.substr(header_end + 4, want);
    std::string type = "text/plain";
    // Runs before the response is put together because the handler may change `type`.
    std::string out = handler_(method, path, body, type);
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: " + type +
        "\r\nCache-Control: no-store\r\nContent-Length: " + std::to_string(out.size()) +
        "\r\nConnection: close\r\n\r\n" + out;
    size_t off = 0;
    // One `write` may take only part of a large response.
    while (off < resp.size()) {
      ssize_t n = write(c, resp.data() + off, resp.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One headless Chromium with a profile and log directory of its own, both gone with the object.
// `started` says only that the process was spawned; that the page works shows in what it posts.
class Browser {
 public:
  explicit Browser(const std::string& url) {
    // The process id keeps parallel test runs apart and the counter the browsers of one run.
    // Removing the directory first clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestry-chromium-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profile");
    // Chromium will not run as root with its sandbox on, and entering the namespace takes root.
    // WebRTC leaves loopback out unless told otherwise, and with mDNS hiding on, host candidates
    // would carry names in place of addresses, which `Transport::AddRemoteCandidate` ignores.
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-default-apps",
                                     "--disable-extensions",
                                     "--disable-dev-shm-usage",
                                     "--allow-loopback-in-peer-connection",
                                     "--disable-features=WebRtcHideLocalIpsWithMdns",
                                     "--user-data-dir=" + (dir_ / "profile").string(),
                                     url};
    // These pointers lead into the strings of `args`, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = (dir_ / "chromium.log").string();
    // File actions run in the order they were added: output goes to the log first, then errors
    // follow it there. The other way round, errors would go to the test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that ending it ends every helper it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's pid, which is what lets the destructor
    // signal `-pid_`.
    posix_spawnattr_setpgroup(&attr, 0);
    // On failure the pid is unspecified, so it is set to -1 and the destructor signals nobody.
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      int status = 0;
      // Up to 300 waits of 10 ms, about 3 s, for an orderly exit. A successful `waitpid` has
      // reaped the child, so `pid_` is cleared to skip the SIGKILL.
      for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    // The overload with an error code does not throw, as an exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }
  std::string Log() const {
    std::string out;
    if (FILE* f = fopen((dir_ / "chromium.log").c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      fclose(f);
    }
    // Only the last 4000 bytes, to keep a failure's message readable.
    return out.size() > 4000 ? out.substr(out.size() - 4000) : out;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// Byte `i` is `seed + i * 31` modulo 256: with seed 3, byte 9 is 3 + 279 = 282, stored as 26. Our
// messages use seed 3 and the page's seed 7, so even the one-byte messages differ.
base::Bytes Pattern(size_t n, uint8_t seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
  return b;
}

struct Message {
  base::Bytes data;
  bool binary;
};

// The page's side of the conversation, as the test sees it.
struct PageState {
  // Guards `offer` and `logs`, which the server's thread and the test's thread share.
  std::mutex mu;
  std::string offer;  // ours, for the answering page
  base::Queue<std::string> answers{4};
  base::Queue<std::string> events{64};
  std::vector<std::string> logs;
  // Called on the server's thread without a lock, so it must be set before the server is made.
  std::function<std::string(const std::string&)> on_offer;  // the page offers

  std::string Handle(const std::string& method, const std::string& path, const std::string& body,
                     std::string& type) {
    if (path == "/page.html") {
      type = "text/html";
      return kPage;
    }
    if (path == "/offer" && method == "GET") {
      std::lock_guard<std::mutex> lock(mu);
      return offer;
    }
    // Called without `mu`, since it can wait 10 s for gathering and `Logs` must not be held up
    // meanwhile.
    if (path == "/offer" && method == "POST") return on_offer(body);
    if (path == "/answer") answers.TryPush(body).IgnoreError();
    if (path == "/event") events.TryPush(body).IgnoreError();
    if (path == "/log") {
      std::lock_guard<std::mutex> lock(mu);
      logs.push_back(body);
    }
    // Any other path, such as a browser's request for an icon, gets an empty 200 as well.
    return "";
  }
  std::string Logs() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : logs) out += "  page: " + l + "\n";
    return out;
  }
};

// Gives nothing on any failed pop, not just when the time runs out.
template <typename T>
std::optional<T> PopWithin(base::Queue<T>& q, std::chrono::seconds d) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), d);
  auto r = q.Pop(*ctx);
  cancel();
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns_error.empty()) {
      // A skip here leaves out the test's body, but `TearDown` still runs, with `pc_` null.
      GTEST_SKIP() << "needs its own network namespace (run as root): " << g_netns_error;
    }
    if (access("/usr/bin/chromium", X_OK) != 0) {
      GTEST_SKIP() << "/usr/bin/chromium is not installed (scripts/setup installs it)";
    }
    ApiSettings s;
    s.ice_addresses = {"127.0.0.1"};
    api_ = std::make_shared<Api>(s);
    auto pc = api_->NewPeerConnection({});
    ASSERT_TRUE(pc.ok());
    pc_ = std::move(*pc);
    // Set before any description is, so that a channel made by the browser cannot arrive unheard.
    pc_->OnDataChannel(
        [this](std::shared_ptr<DataChannel> ch) { incoming_.TryPush(ch).IgnoreError(); });
  }
  void TearDown() override {
    // Closed while the whole fixture still stands: `incoming_`, which the channel callback uses,
    // is declared after `pc_` and so would be destroyed before it.
    if (pc_) pc_->Close().IgnoreError();
  }

  // For a failure's message: where our side's association stands, twice,
  // two seconds apart, so that what moves (timers, counts) shows and what
  // is stuck stays.
  std::string EngineState() {
    std::string first = test_seams::DescribeSctp(*pc_, 5s);
    std::this_thread::sleep_for(2s);
    return "engine:\n" + first + "\nengine, 2 s later:\n" + test_seams::DescribeSctp(*pc_, 5s) +
           "\n";
  }

  // Wires the channel's events into queues, sends our four messages, checks
  // the page's four and the echoes of ours.
  void Exchange(const std::shared_ptr<DataChannel>& ch, base::Event& closed) {
    // Shared with the callback, which may outlive this call. It is set before the wait for the
    // open, as the page sends its four messages the moment its side opens.
    auto messages = std::make_shared<base::Queue<Message>>(64);
    ch->OnMessage([messages](base::ByteView d, bool binary) {
      messages->TryPush(Message{base::Bytes(d.begin(), d.end()), binary}).IgnoreError();
    });
    ch->OnClose([&closed] { closed.Set(); });
    base::Event opened;
    ch->OnOpen([&opened] { opened.Set(); });
    // The streamed part is evaluated only on failure, so the 2 s pause in `EngineState` costs a
    // passing run nothing.
    ASSERT_TRUE(opened.WaitFor(20s)) << "channel did not open\n" << page_.Logs() << EngineState();
    // An error tests true, hence the ASSERT_FALSE around sends here and descriptions below.
    ASSERT_FALSE(ch->SendText("from-engine"));
    for (size_t n : {1, 16384, 65536}) ASSERT_FALSE(ch->Send(Pattern(n, 3)));

    std::vector<Message> from_page, echoes;
    // A starved browser drops datagrams from its full socket buffer; SCTP
    // resends after a time-out that doubles each round from its 1 s floor,
    // so after five losses in a row the next try comes 63 s after the first
    // and the one after that at 127 s: on a loaded machine a message can
    // take that long without being lost.
    for (int i = 0; i < 8; ++i) {
      auto m = PopWithin(*messages, 150s);
      ASSERT_TRUE(m) << "got " << i << " of 8 messages\n" << page_.Logs() << EngineState();
      // The page's messages and the echoes may interleave in any way, but each kind keeps its own
      // order, so they are sorted into two lists. A binary message is an echo if it matches seed 3
      // at its own size. A damaged echo lands among the page's messages, and the counts become 5
      // and 3 where 4 and 4 are expected.
      bool echo = m->binary ? (m->data == Pattern(m->data.size(), 3))
                            : base::AsText(m->data) == "from-engine";
      (echo ? echoes : from_page).push_back(std::move(*m));
    }
    ASSERT_EQ(from_page.size(), 4u);
    ASSERT_EQ(echoes.size(), 4u);
    EXPECT_FALSE(from_page[0].binary);
    EXPECT_EQ(base::AsText(from_page[0].data), "from-browser");
    EXPECT_FALSE(echoes[0].binary);
    size_t sizes[] = {1, 16384, 65536};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(from_page[i + 1].binary);
      EXPECT_EQ(from_page[i + 1].data, Pattern(sizes[i], 7)) << "page message " << i;
      EXPECT_TRUE(echoes[i + 1].binary);
      // The size is enough here: the bytes were compared with the pattern when the message was
      // sorted as an echo.
      EXPECT_EQ(echoes[i + 1].data.size(), sizes[i]);
    }
    messages_ = messages;
  }

  // Throws away events until the wanted one comes, so calls must follow the order in which the
  // page reports. The 20 s start anew with each event.
  void ExpectPageEvent(const std::string& want) {
    for (;;) {
      auto e = PopWithin(page_.events, 20s);
      ASSERT_TRUE(e) << "page never reported \"" << want << "\"\n" << page_.Logs();
      if (*e == want) return;
    }
  }

  PageState page_;
  std::shared_ptr<Api> api_;
  std::unique_ptr<PeerConnection> pc_;
  base::Queue<std::shared_ptr<DataChannel>> incoming_{8};
  std::shared_ptr<base::Queue<Message>> messages_;
};

// Our engine offers (DTLS server), the browser answers (DTLS client).
TEST_F(BrowserTest, EngineOffersBrowserAnswers) {
  // Made before the offer, so that the offer has a data section to negotiate.
  auto ch = pc_->CreateDataChannel("engine-made");
  ASSERT_TRUE(ch.ok());
  auto offer = pc_->CreateOffer();
  ASSERT_TRUE(offer.ok());
  // Asked for before the local description is set, which starts the gathering. The offer is then
  // read back from `LocalDescription`, since the one `CreateOffer` returned predates the
  // candidates.
  auto gathered = pc_->GatheringComplete();
  ASSERT_FALSE(pc_->SetLocalDescription(*offer));
  ASSERT_TRUE(gathered->WaitFor(10s));
  {
    std::lock_guard<std::mutex> lock(page_.mu);
    page_.offer = pc_->LocalDescription()->sdp;
  }
  HttpServer server(
      [this](auto& m, auto& p, auto& b, auto& t) { return page_.Handle(m, p, b, t); });
  // Declared after the server and so destroyed first: the page has a server to talk to until its
  // browser has ended.
  Browser browser("http://127.0.0.1:" + std::to_string(server.port()) + "/page.html?mode=answer");
  ASSERT_TRUE(browser.started());
  auto answer = PopWithin(page_.answers, 20s);
  ASSERT_TRUE(answer) << "no answer from the page\n" << page_.Logs() << browser.Log();
  ASSERT_FALSE(pc_->SetRemoteDescription({SdpType::kAnswer, *answer}));

  base::Event closed;
  Exchange(*ch, closed);
  ExpectPageEvent("open engine-made open");
  auto pair = pc_->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_EQ(pc_->connection_state(), PeerConnectionState::kConnected);

  // Our close (stream reset) is seen by the page, and its reply by us.
  (*ch)->Close();
  ExpectPageEvent("closed engine-made");
  ASSERT_TRUE(closed.WaitFor(20s));
}

// The browser offers (DTLS server), our engine answers (DTLS client).
TEST_F(BrowserTest, BrowserOffersEngineAnswers) {
  // Runs on the server's thread while the test waits on `incoming_` below. Each failure sends the
  // page an empty answer; no channel comes of that, and the wait ends with the page's logs.
  page_.on_offer = [this](const std::string& sdp) -> std::string {
    if (pc_->SetRemoteDescription({SdpType::kOffer, sdp})) return "";
    auto answer = pc_->CreateAnswer();
    if (!answer.ok()) return "";
    auto gathered = pc_->GatheringComplete();
    if (pc_->SetLocalDescription(*answer)) return "";
    if (!gathered->WaitFor(10s)) return "";
    return pc_->LocalDescription()->sdp;
  };
  HttpServer server(
      [this](auto& m, auto& p, auto& b, auto& t) { return page_.Handle(m, p, b, t); });
  Browser browser("http://127.0.0.1:" + std::to_string(server.port()) + "/page.html?mode=offer");
  ASSERT_TRUE(browser.started());
  auto ch = PopWithin(incoming_, 20s);
  ASSERT_TRUE(ch) << "no channel from the page\n" << page_.Logs() << browser.Log();
  EXPECT_EQ((*ch)->label(), "browser-made");
  EXPECT_TRUE((*ch)->ordered());
  base::Event closed;
  Exchange(*ch, closed);
  auto pair = pc_->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.address, "127.0.0.1");

  // The page closes; we see it.
  ASSERT_FALSE((*ch)->SendText("close-please"));
  ASSERT_TRUE(closed.WaitFor(20s)) << page_.Logs();
  ExpectPageEvent("closed browser-made");
  EXPECT_EQ((*ch)->ready_state(), DataChannelState::kClosed);
}

// Two processes, descriptions through pipes, media over 127.0.0.1.
TEST(TwoProcessTest, PipeDriversConnectAndEcho) {
  // Each pipe is named after its reader: the offerer writes to `to_answer` and reads from
  // `to_offer`.
  int to_answer[2], to_offer[2];
  ASSERT_EQ(pipe(to_answer), 0);
  ASSERT_EQ(pipe(to_offer), 0);
  auto spawn = [](const char* role, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    std::string path = KESTRY_RTC_PIPE_PEER;
    char* argv[] = {path.data(), const_cast<char*>(role), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  pid_t offerer = spawn("offer", to_offer[0], to_answer[1]);
  pid_t answerer = spawn("answer", to_answer[0], to_offer[1]);
  // The children have their own copies by now. Closing comes before the assertions, so a failed
  // spawn does not leave the pipes open here.
  for (int fd : {to_answer[0], to_answer[1], to_offer[0], to_offer[1]}) close(fd);
  ASSERT_GT(offerer, 0);
  ASSERT_GT(answerer, 0);
  std::map<pid_t, int> status;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (status.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // Returns 0 while neither child has ended, which leads to the short sleep; both share the one
    // 60 s limit.
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p == offerer || p == answerer) {
      status[p] = st;
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  for (pid_t p : {offerer, answerer}) {
    if (!status.count(p)) {
      // A driver still running at the deadline is killed and reaped, so that it does not outlive
      // the test.
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      ADD_FAILURE() << "driver " << p << " did not finish";
      continue;
    }
    // Death by a signal fails too, as `WIFEXITED` is then false.
    EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0)
        << (p == offerer ? "offerer" : "answerer") << " status " << status[p];
  }
}

}  // namespace
}  // namespace kestry::rtc

// A refused namespace is not fatal: the browser tests skip, and the two-process test still runs,
// over the loopback of the namespace it was started in.
int main(int argc, char** argv) {
  // Before GoogleTest or anything else starts a thread.
  kestry::rtc::g_netns_error = kestry::rtc::EnterLoopbackNamespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
