// The SSH client: one libssh2 session in non-blocking mode, owned by the
// thread that called Connect; the input pump and the size watchers post
// their work to it, and it waits on the connection and a wake-up descriptor.
#include <libssh2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal {
namespace {

constexpr size_t kInputBuffer = 4096;
constexpr size_t kOutputBuffer = 32768;
// The remote output in flight: libssh2's default of 2 MiB costs a window
// round trip for every 512 KiB of bulk output, which a busy machine feels.
constexpr unsigned int kWindow = 16u << 20;
constexpr auto kInputPoll = std::chrono::milliseconds(100);
constexpr auto kSizePoll = std::chrono::milliseconds(250);
// How long Ctrl-] waits for the input before it to go out.
constexpr auto kEndFlush = std::chrono::milliseconds(500);
constexpr uint8_t kCtrlBracket = 0x1D;

constexpr const char kVersion[] = "SSH-2.0-Kestry";
constexpr const char kTerminalType[] = "xterm-256color";
// ECHO (53) = 1, TTY_OP_ISPEED (128) = 38400, TTY_OP_OSPEED (129) = 38400,
// each an opcode and a 32-bit big-endian value, then TTY_OP_END.
constexpr char kModes[] = {53,         0, 0,         0, 1, char(128),  0, 0,
                           char(0x96), 0, char(129), 0, 0, char(0x96), 0, 0};

// Signal numbers of the names RFC 4254 lists; an exit by signal becomes
// status 128 + its number (128 alone for a name not listed).
uint32_t SignalStatus(std::string_view name) {
  static const struct {
    const char* name;
    uint32_t number;
  } kSignals[] = {{"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},
                  {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
                  {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}};
  for (const auto& s : kSignals) {
    if (name == s.name) return 128 + s.number;
  }
  return 128;
}

// libssh2 does not class its algorithms, so its full list is taken and what
// is insecure left out: SHA-1, MD5 and RIPEMD-160, CBC modes, RC4, Blowfish,
// CAST, 3DES, truncated MACs, 1024-bit groups and no protection at all.
bool Insecure(std::string_view name) {
  static constexpr std::string_view kMarks[] = {"sha1",    "md5",      "ripemd", "cbc",
                                                "arcfour", "blowfish", "cast",   "3des",
                                                "-96",     "group1-",  "none"};
  for (std::string_view m : kMarks) {
    if (name.find(m) != std::string_view::npos) return true;
  }
  return false;
}

std::string SecureAlgorithms(LIBSSH2_SESSION* s, int method) {
  const char** algs = nullptr;
  int n = libssh2_session_supported_algs(s, method, &algs);
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (Insecure(algs[i])) continue;
    if (!list.empty()) list += ',';
    list += algs[i];
  }
  if (algs != nullptr) libssh2_free(s, algs);
  return list;
}

// Both remote streams write through one lock, so that their writes never
// interleave, even when both name the same writer.
class SynchronizedWriters {
 public:
  SynchronizedWriters(Writer* out, Writer* err) : out_(out), err_(err) {}
  base::Error Write(bool is_stderr, base::ByteView data) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return (is_stderr ? err_ : out_)->Write(data);
  }

 private:
  base::Mutex mu_;  // held across a write, so that two never interleave
  Writer* const out_;
  Writer* const err_;
};

// One piece of input on its way to the remote side, owned by the loop.
struct InputChunk {
  base::Bytes data;
  size_t offset = 0;
  bool end_session = false;  // Ctrl-]: end once everything before is sent
  bool eof = false;          // the pump stopped: close the remote input
  std::shared_ptr<base::Event> taken;
};

// What libssh2 holds for one session, counted by its allocation hooks. It
// keeps every packet of a type nobody asks for until the session ends, so a
// server could grow it without end: past the budget an allocation fails,
// which fails the libssh2 call that asked for it, and the session ends.
// Each block carries its size, so that it is wiped when freed (decrypted
// packets, key exchange secrets and typed input all pass through them), and
// is listed until freed: what libssh2 loses (it does not free a replaced
// exit signal, for one) is freed with the session.
struct MemoryAccount {
  struct Header {
    size_t size;
    MemoryAccount* owner;  // null for a block of no session
    Header* prev;
    Header* next;
  };
  static constexpr size_t kHeader =
      (sizeof(Header) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

  size_t budget = 0;
  size_t live = 0;
  size_t peak = 0;
  bool refused = false;      // an allocation was refused: the session is over
  Header* blocks = nullptr;  // every block not yet freed

  MemoryAccount() = default;
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;
  ~MemoryAccount() { ReleaseAll(); }

  // A block of n bytes, counted here when `account` is given.
  static void* Allocate(MemoryAccount* account, size_t n) {
    if (n > SIZE_MAX - kHeader) return nullptr;
    if (account != nullptr && !account->Charge(n + kHeader)) return nullptr;
    auto* h = static_cast<Header*>(std::malloc(n + kHeader));
    if (h == nullptr) {
      if (account != nullptr) account->live -= n + kHeader;
      return nullptr;
    }
    *h = Header{n, account, nullptr, nullptr};
    if (account != nullptr) {
      h->next = account->blocks;
      if (h->next != nullptr) h->next->prev = h;
      account->blocks = h;
    }
    return reinterpret_cast<uint8_t*>(h) + kHeader;
  }
  static Header* HeaderOf(void* ptr) {
    return reinterpret_cast<Header*>(static_cast<uint8_t*>(ptr) - kHeader);
  }
  static size_t SizeOf(void* ptr) { return HeaderOf(ptr)->size; }
  static void Release(void* ptr) {
    Header* h = HeaderOf(ptr);
    if (MemoryAccount* account = h->owner) {
      (h->prev != nullptr ? h->prev->next : account->blocks) = h->next;
      if (h->next != nullptr) h->next->prev = h->prev;
      account->live -= std::min(account->live, h->size + kHeader);
    }
    base::Wipe(base::MutableByteView(static_cast<uint8_t*>(ptr), h->size));
    std::free(h);
  }
  // Frees every block still listed; only once libssh2 let go of them all.
  void ReleaseAll() {
    while (blocks != nullptr) Release(reinterpret_cast<uint8_t*>(blocks) + kHeader);
  }

 private:
  bool Charge(size_t n) {
    if (n > budget - std::min(live, budget)) {
      refused = true;
      return false;
    }
    live += n;
    peak = std::max(peak, live);
    return true;
  }
};

// State of one client session. Everything is touched only on the owner
// thread (libssh2 and its allocation hooks run there), except where marked.
struct ClientSession {
  ClientSession(Writer* out, Writer* err) : writers(out, err) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~ClientSession() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  SynchronizedWriters writers;
  int fd = -1;
  int wake_fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  LIBSSH2_CHANNEL* channel = nullptr;
  std::deque<InputChunk> input;
  std::deque<Size> resizes;
  bool interactive = false;
  bool eof_sent = false;
  std::optional<base::Clock::time_point> end_by;  // Ctrl-] was typed
  std::optional<uint32_t> exit_status;
  // The session channel's own number, read from its open request; set
  // while the channel is being opened.
  std::optional<uint32_t> channel_id;
  bool opening = false;
  MemoryAccount memory;
  base::ContextPtr run;
  base::CancelFunc cancel_run;
  std::atomic<bool> input_failed{false};   // read by the pump
  std::atomic<bool> resize_failed{false};  // read by the size watchers
  base::Mutex mu;
  std::deque<std::function<void()>> tasks GUARDED_BY(mu);  // from any thread

  void Post(std::function<void()> task) EXCLUDES(mu) {
    {
      base::MutexLock lock(mu);
      tasks.push_back(std::move(task));
    }
    Wake();
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof(one));
    (void)n;  // a full counter already wakes the loop
  }
  void RunTasks() EXCLUDES(mu) {
    for (;;) {
      std::function<void()> task;
      {
        base::MutexLock lock(mu);
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
  bool TasksPending() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return !tasks.empty();
  }

  // Waits until the connection can be read (or, with `outbound`, written),
  // a task is posted, or `until` passes; false when it passed.
  bool Await(bool outbound, std::optional<base::Clock::time_point> until) {
    if (TasksPending()) return true;
    pollfd p[2] = {{fd, short(outbound ? POLLOUT : POLLIN), 0}, {wake_fd, POLLIN, 0}};
    int timeout = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - base::Clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    int rc = ::poll(p, 2, timeout);
    if (p[1].revents != 0) {
      uint64_t count;
      ssize_t n = ::read(wake_fd, &count, sizeof(count));
      (void)n;
    }
    return !(rc == 0 && until && base::Clock::now() >= *until);
  }
  bool BlockedOutbound() {
    return (libssh2_session_block_directions(session) & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
  }

  // Repeats a libssh2 call while it would block; LIBSSH2_ERROR_TIMEOUT when
  // `until` passed, LIBSSH2_ERROR_SOCKET_DISCONNECT once the run context
  // ended (which has shut the connection).
  template <typename F>
  int Drive(F&& call, std::optional<base::Clock::time_point> until) {
    for (;;) {
      int rc = call();
      if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
      if (run->IsDone()) return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      if (!Await(BlockedOutbound(), until)) return LIBSSH2_ERROR_TIMEOUT;
    }
  }

  // The error of a session that ran out of its memory budget.
  base::Error OverBudget() const {
    return base::WithDetail(ErrLimit, "the SSH server's packets exceeded the client's " +
                                          std::to_string(memory.budget) + "-byte memory budget");
  }

  base::Error Failure(const base::Error& code) {
    if (memory.refused) return OverBudget();
    char* text = nullptr;
    int len = 0;
    if (session == nullptr) return code;
    libssh2_session_last_error(session, &text, &len, 0);
    if (text == nullptr || len <= 0) return code;
    return base::WithDetail(code, std::string(text, size_t(len)));
  }

  // libssh2 1.10 reports no exit status as 0, so the requests that carry
  // one are read here, from the decrypted packet as it is freed: byte 98
  // (channel request), the recipient channel, the request name, want-reply,
  // then the status or the signal name. Only those addressed to the session
  // channel count. Its number is read from its open request as that is
  // freed: byte 90, the channel type, then the sender channel.
  void NoteFreed(const uint8_t* p, size_t n) {
    constexpr std::string_view kSession = "session";
    if (opening && !channel_id && n >= 16 && p[0] == 90 &&
        base::GetUint32(p + 1) == kSession.size() &&
        std::memcmp(p + 5, kSession.data(), kSession.size()) == 0) {
      channel_id = base::GetUint32(p + 12);
      return;
    }
    constexpr size_t kName = 11;  // "exit-status" and "exit-signal"
    if (n < 25 || p[0] != 98 || base::GetUint32(p + 5) != kName) return;
    if (!channel_id || base::GetUint32(p + 1) != *channel_id) return;
    std::string_view name(reinterpret_cast<const char*>(p + 9), kName);
    if (name == "exit-status") {
      exit_status = base::GetUint32(p + 21);
    } else if (name == "exit-signal") {
      uint32_t len = base::GetUint32(p + 21);
      if (len > n - 25) return;
      exit_status = SignalStatus(std::string_view(reinterpret_cast<const char*>(p + 25), len));
    }
  }

  // Sends as much pending input as the remote window takes; true when a
  // packet is left half sent (nothing else may be sent before it).
  bool FlushInput() {
    while (!input.empty()) {
      InputChunk& c = input.front();
      if (c.end_session) {
        Release();
        cancel_run();
        return false;
      }
      if (c.eof) {
        if (!eof_sent && !input_failed) {
          int rc = libssh2_channel_send_eof(channel);
          if (rc == LIBSSH2_ERROR_EAGAIN) return BlockedOutbound();
        }
        eof_sent = true;
        input.pop_front();
        continue;
      }
      if (input_failed) {
        base::Wipe(c.data);
        c.taken->Set();
        input.pop_front();
        continue;
      }
      ssize_t n = libssh2_channel_write_ex(channel, 0,
                                           reinterpret_cast<const char*>(c.data.data()) + c.offset,
                                           c.data.size() - c.offset);
      if (n == LIBSSH2_ERROR_EAGAIN) return BlockedOutbound();
      if (n < 0) {
        input_failed = true;
        continue;
      }
      c.offset += static_cast<size_t>(n);
      if (c.offset < c.data.size()) continue;
      base::Wipe(c.data);
      c.taken->Set();
      input.pop_front();
    }
    return false;
  }

  // Sends the queued window changes; true when one is left half sent.
  bool FlushResizes() {
    while (!resizes.empty()) {
      Size size = resizes.front();
      int rc =
          libssh2_channel_request_pty_size_ex(channel, int(size.Columns), int(size.Rows), 0, 0);
      if (rc == LIBSSH2_ERROR_EAGAIN) return BlockedOutbound();
      resizes.pop_front();
      if (rc < 0) {
        resize_failed = true;
        resizes.clear();
      }
    }
    return false;
  }

  // Frees every pump waiting for its chunk to be taken.
  void Release() {
    for (auto& c : input) {
      base::Wipe(c.data);
      if (c.taken) c.taken->Set();
    }
    input.clear();
  }
};

// libssh2's allocation hooks: the session's blocks are counted in its
// account.
ClientSession* SessionOf(void** abstract) {
  return abstract != nullptr ? static_cast<ClientSession*>(*abstract) : nullptr;
}

void* BlockAlloc(size_t n, void** abstract) {
  ClientSession* cs = SessionOf(abstract);
  return MemoryAccount::Allocate(cs != nullptr ? &cs->memory : nullptr, n);
}

void BlockFree(void* ptr, void** abstract) {
  if (ptr == nullptr) return;
  // Read before the release: the last block freed is the libssh2 session,
  // which holds `abstract` itself.
  ClientSession* cs = SessionOf(abstract);
  if (cs != nullptr) cs->NoteFreed(static_cast<const uint8_t*>(ptr), MemoryAccount::SizeOf(ptr));
  MemoryAccount::Release(ptr);
}

void* BlockRealloc(void* ptr, size_t n, void** abstract) {
  if (ptr == nullptr) return BlockAlloc(n, abstract);
  void* grown = BlockAlloc(n, abstract);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, ptr, std::min(n, MemoryAccount::SizeOf(ptr)));
  MemoryAccount::Release(ptr);
  return grown;
}

// Signs for public-key authentication: libssh2 hands over the data to sign
// and frames the raw signature itself.
int SignWithIdentity(LIBSSH2_SESSION* session, unsigned char** sig, size_t* sig_len,
                     const unsigned char* data, size_t data_len, void** abstract) {
  const auto* identity = static_cast<const Signer*>(*abstract);
  auto signature = identity->Sign(base::ByteView(data, data_len));
  if (!signature.ok()) return -1;
  // libssh2 frees the signature with the session's hooks: it is counted
  // as the session's.
  auto* out =
      static_cast<unsigned char*>(BlockAlloc(signature->size(), libssh2_session_abstract(session)));
  if (out == nullptr) return -1;
  std::memcpy(out, signature->data(), signature->size());
  *sig = out;
  *sig_len = signature->size();
  return 0;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

std::optional<Size> TerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  Size s{ws.ws_col, ws.ws_row};
  if (!s.valid()) return std::nullopt;
  return s;
}

}  // namespace

bool TerminalFile::IsTerminal() const { return ::isatty(fd_) == 1; }

base::Result<std::optional<size_t>> TerminalFile::ReadWithin(base::MutableByteView buf,
                                                             std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (rc < 0) {
    if (errno == EINTR) return std::optional<size_t>();
    return ErrnoError("poll", errno);
  }
  if (rc == 0) return std::optional<size_t>();
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
  if (n == 0) return ErrEndOfStream;
  if (errno == EINTR || errno == EAGAIN) return std::optional<size_t>();
  // A pseudo-terminal whose other side went away reads EIO: its end.
  if (errno == EIO) return ErrEndOfStream;
  return ErrnoError("read", errno);
}

base::Result<size_t> TerminalFile::Read(base::MutableByteView buf) {
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(auto n, ReadWithin(buf, kInputPoll));
    if (n) return *n;
  }
}

namespace {

// One run of Connect, step by step, on the caller's thread. Each step
// leaves what it set up to the destructor, which undoes it in the reverse
// order: the threads, the terminal's mode, the view, the libssh2 session,
// the peak report, the shutdown on cancel, the connection, the run context.
class ClientRun {
 public:
  ClientRun(const base::ContextPtr& ctx, const ClientConfig& config)
      : ctx_(ctx),
        config_(config),
        state_(std::make_unique<ClientSession>(config.Output, config.ErrorOutput)),
        cs_(*state_) {}
  ClientRun(const ClientRun&) = delete;
  ClientRun& operator=(const ClientRun&) = delete;

  ~ClientRun() {
    if (threads_started_) StopThreads();
    if (saved_mode_) ::tcsetattr(file_->fd(), TCSANOW, &*saved_mode_);
    if (view_interactive_) view_->Interactive(false).IgnoreError();
    if (cs_.session != nullptr) FreeSession();
    if (report_peak_ && config_.MemoryPeak != nullptr) *config_.MemoryPeak = cs_.memory.peak;
    if (shut_reg_) cs_.run->RemoveOnCancel(*shut_reg_);
    conn_.Reset();
    if (cs_.cancel_run) cs_.cancel_run();
  }

  base::Error Run() {
    KESTRY_RETURN_IF_ERROR(Begin());
    KESTRY_RETURN_IF_ERROR(Dial());
    KESTRY_RETURN_IF_ERROR(NewSession());
    KESTRY_RETURN_IF_ERROR(Handshake());
    KESTRY_RETURN_IF_ERROR(CheckHostKey());
    KESTRY_RETURN_IF_ERROR(Authenticate());
    KESTRY_RETURN_IF_ERROR(OpenChannel());
    KESTRY_RETURN_IF_ERROR(EnterInteractive());
    KESTRY_RETURN_IF_ERROR(StartRemote());
    return Serve();
  }

 private:
  enum Stage { kRead, kResize, kInput, kClose };

  // The wake-up descriptor and the run context.
  base::Error Begin() {
    if (cs_.wake_fd < 0) return ErrnoError("eventfd", errno);
    std::tie(cs_.run, cs_.cancel_run) = base::WithCancel(ctx_);
    return base::Error();
  }

  // 3. The connection; from now on the run context's end shuts it, which
  // fails every pending libssh2 call, and wakes the loop.
  base::Error Dial() {
    if (config_.Dial) {
      auto dialled = config_.Dial(cs_.run);
      if (!dialled.ok()) return dialled.error();
      conn_ = std::move(dialled).value();
    } else {
      auto dialled = DialTCP(*cs_.run, config_.Address, std::chrono::seconds(10));
      if (!dialled.ok()) return dialled.error();
      conn_ = std::move(dialled).value();
    }
    if (!conn_.valid()) return ErrArguments;
    cs_.fd = conn_.get();
    ClientSession& cs = cs_;
    shut_reg_ = cs_.run->OnCancel([&cs] {
      ::shutdown(cs.fd, SHUT_RDWR);
      cs.Wake();
    });
    return base::Error();
  }

  // 4. The libssh2 session, counted against the memory budget, and the
  // algorithms it offers.
  base::Error NewSession() {
    cs_.memory.budget = config_.MemoryBudget;
    report_peak_ = true;
    LIBSSH2_SESSION* s = libssh2_session_init_ex(BlockAlloc, BlockFree, BlockRealloc, &cs_);
    if (s == nullptr) return cs_.memory.refused ? cs_.OverBudget() : ErrSSH;
    cs_.session = s;
    libssh2_session_set_blocking(s, 0);
    // The fixed host key's type is the only host-key algorithm offered;
    // compression stays off, as libssh2 leaves it unless asked.
    const std::string kex = SecureAlgorithms(s, LIBSSH2_METHOD_KEX);
    const std::string ciphers = SecureAlgorithms(s, LIBSSH2_METHOD_CRYPT_CS);
    const std::string macs = SecureAlgorithms(s, LIBSSH2_METHOD_MAC_CS);
    if (libssh2_session_banner_set(s, kVersion) != 0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, config_.HostKey.Type().c_str()) !=
            0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_KEX, kex.c_str()) != 0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_CS, ciphers.c_str()) != 0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_CRYPT_SC, ciphers.c_str()) != 0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_CS, macs.c_str()) != 0 ||
        libssh2_session_method_pref(s, LIBSSH2_METHOD_MAC_SC, macs.c_str()) != 0) {
      return cs_.Failure(ErrSSH);
    }
    return base::Error();
  }

  // The connection is shut first (on the way out of a running session it
  // already is), so that no call here waits on the peer: a non-blocking
  // libssh2 that would wait keeps what it was to free.
  void FreeSession() {
    cs_.cancel_run();
    if (cs_.channel != nullptr) {
      libssh2_channel_close(cs_.channel);
      libssh2_channel_free(cs_.channel);
      cs_.channel = nullptr;
    }
    libssh2_session_disconnect(cs_.session, "");
    libssh2_session_free(cs_.session);
    cs_.session = nullptr;
    cs_.memory.ReleaseAll();
  }

  // The error of a step of the set-up: the context's end, the deadline's,
  // or libssh2's own account of `code`.
  base::Error SetupFailure(int rc, const base::Error& code) {
    if (ctx_->IsDone()) return ctx_->Err();
    if (rc == LIBSSH2_ERROR_TIMEOUT) return ErrHandshakeTimeout;
    return cs_.Failure(code);
  }

  // The handshake, under a deadline that authentication shares.
  base::Error Handshake() {
    deadline_ = base::Clock::now() + config_.HandshakeTimeout;
    int rc = cs_.Drive([&] { return libssh2_session_handshake(cs_.session, cs_.fd); }, deadline_);
    if (rc != 0) return SetupFailure(rc, ErrSSH);
    return base::Error();
  }

  // The fixed host key: byte for byte, before anything of ours is sent.
  base::Error CheckHostKey() {
    size_t len = 0;
    int type = 0;
    const char* offered = libssh2_session_hostkey(cs_.session, &len, &type);
    const base::Bytes& want = config_.HostKey.Wire();
    if (offered == nullptr || len != want.size() ||
        std::memcmp(offered, want.data(), want.size()) != 0) {
      if (ctx_->IsDone()) return ctx_->Err();
      return ErrHostKey;
    }
    return base::Error();
  }

  base::Error Authenticate() {
    const base::Bytes& identity_wire = config_.Identity.Public().Wire();
    void* signer = const_cast<Signer*>(&config_.Identity);
    int rc = cs_.Drive(
        [&] {
          return libssh2_userauth_publickey(cs_.session, kUserName, identity_wire.data(),
                                            identity_wire.size(), SignWithIdentity, &signer);
        },
        deadline_);
    if (rc == 0) return base::Error();
    if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED) {
      if (ctx_->IsDone()) return ctx_->Err();
      return ErrAuthDenied;
    }
    return SetupFailure(rc, ErrSSH);
  }

  // 5. The session channel; both of its streams go to the locked writers.
  base::Error OpenChannel() {
    cs_.opening = true;
    int rc = cs_.Drive(
        [&] {
          cs_.channel =
              libssh2_channel_open_ex(cs_.session, "session", sizeof("session") - 1, kWindow,
                                      LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0);
          return cs_.channel != nullptr ? 0 : libssh2_session_last_errno(cs_.session);
        },
        std::nullopt);
    cs_.opening = false;
    if (rc != 0) return SetupFailure(rc, ErrSSH);
    return base::Error();
  }

  // 6 and 7. The view and the terminal switch to interactive use.
  base::Error EnterInteractive() {
    view_ = dynamic_cast<TerminalView*>(config_.Input);
    file_ = dynamic_cast<TerminalFile*>(config_.Input);
    cs_.interactive = config_.Command.empty();
    if (view_ != nullptr) {
      KESTRY_RETURN_IF_ERROR(view_->Interactive(true));
      view_interactive_ = true;
    }
    if (file_ != nullptr && file_->IsTerminal() && cs_.interactive) {
      termios mode{};
      if (::tcgetattr(file_->fd(), &mode) != 0) return ErrnoError("tcgetattr", errno);
      termios raw = mode;
      ::cfmakeraw(&raw);
      if (::tcsetattr(file_->fd(), TCSANOW, &raw) != 0) return ErrnoError("tcsetattr", errno);
      saved_mode_ = mode;
    }
    return base::Error();
  }

  // 8. The remote side: one command, or a shell in a pseudo-terminal with
  // the fixed modes.
  base::Error StartRemote() {
    if (!cs_.interactive) {
      int rc = cs_.Drive(
          [&] {
            return libssh2_channel_process_startup(
                cs_.channel, "exec", 4, config_.Command.data(),
                static_cast<unsigned int>(config_.Command.size()));
          },
          std::nullopt);
      if (rc != 0) return SetupFailure(rc, ErrRequestRefused);
      return base::Error();
    }
    const Size size = InitialSize();
    int rc = cs_.Drive(
        [&] {
          return libssh2_channel_request_pty_ex(cs_.channel, kTerminalType,
                                                sizeof(kTerminalType) - 1, kModes, sizeof(kModes),
                                                int(size.Columns), int(size.Rows), 0, 0);
        },
        std::nullopt);
    if (rc != 0) return SetupFailure(rc, ErrRequestRefused);
    rc = cs_.Drive([&] { return libssh2_channel_shell(cs_.channel); }, std::nullopt);
    if (rc != 0) return SetupFailure(rc, ErrRequestRefused);
    return base::Error();
  }

  // The pseudo-terminal's size: the terminal's, else the view's, else 80x24.
  Size InitialSize() const {
    Size size{80, 24};
    if (view_ != nullptr) {
      Size v = view_->Size();
      if (v.valid()) size = v;
    }
    if (file_ != nullptr) {
      if (auto t = TerminalSize(file_->fd())) size = *t;
    }
    return size;
  }

  // From the running session to the result: the size watchers, the input
  // pump and the loop, then the input stopped.
  base::Error Serve() {
    threads_started_ = true;
    StartSizeWatchers();
    // 10. The input kinds.
    auto* closer = dynamic_cast<Closer*>(config_.Input);
    auto* measured = dynamic_cast<LengthReader*>(config_.Input);
    base::Error result;
    if (file_ == nullptr && closer == nullptr && measured == nullptr) {
      result = ErrArguments;
    } else {
      // 11. The input pump.
      threads_.emplace_back([this] { PumpInput(); });
      result = Loop();
    }

    // Whether the given context ended before the session did. Read before
    // the run context is cancelled: that shuts the connection, and a caller
    // whose own context hangs on that connection (a relay) may end it at
    // once, which must not turn a finished session into a cancelled one.
    base::Error ended_by_context = ctx_->Err();

    // Stop the input: a closable input is closed once; a terminal file stops
    // within one poll; an in-memory buffer runs out by itself.
    cs_.cancel_run();
    if (closer != nullptr) closer->Close().IgnoreError();

    // 13. The result.
    if (ended_by_context) return ended_by_context;
    if (result) return result;
    return ExitResult();
  }

  base::Error ExitResult() const {
    if (cs_.exit_status) {
      if (*cs_.exit_status == 0) return base::Error();
      return NewExitError(*cs_.exit_status);
    }
    return ErrExitMissing;
  }

  // Ends the run context, frees the waiting pumps and joins every thread;
  // what they posted last still runs here.
  void StopThreads() {
    cs_.cancel_run();
    cs_.Release();
    for (auto& t : threads_) t.join();
    cs_.RunTasks();
    cs_.Release();
  }

  void PostResize(Size size) {
    ClientSession& cs = cs_;
    cs.Post([&cs, size] { cs.resizes.push_back(size); });
  }

  // 9. Size watchers.
  void StartSizeWatchers() {
    if (cs_.interactive && view_ != nullptr) threads_.emplace_back([this] { WatchView(); });
    if (cs_.interactive && file_ != nullptr && file_->IsTerminal()) {
      threads_.emplace_back([this] { WatchTerminal(); });
    }
  }

  void WatchView() {
    auto& events = view_->ResizeEvents();
    while (!cs_.resize_failed) {
      auto next = events.Pop(*cs_.run);
      if (!next.ok()) return;
      if (next->valid()) PostResize(*next);
    }
  }

  void WatchTerminal() {
    std::optional<Size> last;
    while (!cs_.resize_failed) {
      auto now = TerminalSize(file_->fd());
      if (now && (!last || !(*now == *last))) {
        PostResize(*now);
        last = now;
      }
      if (base::SleepFor(*cs_.run, kSizePoll)) return;
    }
  }

  // The input pump: reads the input and hands it to the loop a piece at a
  // time, until the input ends or fails, the session ends, or Ctrl-].
  void PumpInput() {
    base::Bytes buf(kInputBuffer);
    while (!cs_.run->IsDone() && !cs_.input_failed) {
      std::optional<size_t> n = ReadInput(buf);
      if (!n) break;
      if (*n == 0) continue;
      if (HandOver(buf, *n)) {
        base::Wipe(buf);
        return;
      }
    }
    base::Wipe(buf);
    ClientSession& cs = cs_;
    cs.Post([&cs] {
      InputChunk marker;
      marker.eof = true;
      cs.input.push_back(std::move(marker));
    });
  }

  // The bytes read into `buf`: 0 when nothing came yet, none at the input's
  // end or failure.
  std::optional<size_t> ReadInput(base::Bytes& buf) {
    if (file_ != nullptr) {
      auto got = file_->ReadWithin(buf, kInputPoll);
      if (!got.ok()) return std::nullopt;
      return got->value_or(0);
    }
    auto got = config_.Input->Read(buf);
    if (!got.ok()) return std::nullopt;
    return *got;
  }

  // Posts the first `n` bytes of `buf` to the loop (in interactive use up
  // to a Ctrl-], which ends the session once they are sent) and waits until
  // the loop has taken them; true after a Ctrl-].
  bool HandOver(const base::Bytes& buf, size_t n) {
    size_t cut = n;
    if (cs_.interactive) {
      auto at = std::find(buf.begin(), buf.begin() + n, kCtrlBracket);
      cut = static_cast<size_t>(at - buf.begin());
    }
    auto taken = std::make_shared<base::Event>();
    InputChunk chunk;
    chunk.data.assign(buf.begin(), buf.begin() + cut);
    chunk.taken = taken;
    bool end = cut < n;
    ClientSession& cs = cs_;
    cs.Post([&cs, c = std::move(chunk), end]() mutable {
      if (!c.data.empty()) {
        cs.input.push_back(std::move(c));
      } else {
        c.taken->Set();
      }
      if (end) {
        InputChunk marker;
        marker.end_session = true;
        cs.input.push_back(std::move(marker));
        cs.end_by = base::Clock::now() + kEndFlush;
      }
    });
    if (end) return true;
    if (cut > 0)
      base::WaitAny({taken.get(), &cs.run->Done()});
    else
      taken->Set();
    return false;
  }

  // 12. The loop, until the channel closes or the connection is lost. A
  // libssh2 call that leaves a packet half sent must be repeated before any
  // other call sends, so each pass stops at such a call and waits for the
  // connection to take more. The budget's error when an allocation was
  // refused.
  base::Error Loop() {
    std::optional<Stage> stuck;
    base::Bytes out(kOutputBuffer);
    bool ended = false;
    while (!ended && !cs_.run->IsDone()) {
      cs_.RunTasks();
      const bool outbound = Pass(stuck, out, ended);
      // A refused allocation leaves libssh2 halfway through some call: the
      // session cannot go on.
      if (ended || cs_.run->IsDone() || cs_.memory.refused) break;
      if (!cs_.Await(outbound, cs_.end_by)) cs_.cancel_run();  // Ctrl-] ran out of time
    }
    base::Wipe(out);
    if (cs_.memory.refused) return cs_.OverBudget();
    return base::Error();
  }

  // One pass over the stages, from the one left half sent if any; true when
  // a stage is left half sent again, to be waited for as outbound.
  bool Pass(std::optional<Stage>& stuck, base::Bytes& out, bool& ended) {
    for (Stage stage : {kRead, kResize, kInput, kClose}) {
      if (stuck && stage != *stuck) continue;
      stuck.reset();
      if (RunStage(stage, out, ended)) {
        stuck = stage;
        return true;
      }
      if (ended || cs_.run->IsDone()) break;
    }
    return false;
  }

  // True when the stage left a packet half sent.
  bool RunStage(Stage stage, base::Bytes& out, bool& ended) {
    switch (stage) {
      case kRead:
        return ReadOutput(out, ended);
      case kResize:
        return cs_.FlushResizes();
      case kInput:
        return cs_.FlushInput();
      case kClose:
        return AwaitClose(ended);
    }
    return false;
  }

  // Copies the remote output and error output to the writers.
  bool ReadOutput(base::Bytes& out, bool& ended) {
    bool blocked = false;
    for (int stream : {0, SSH_EXTENDED_DATA_STDERR}) {
      for (;;) {
        ssize_t n = libssh2_channel_read_ex(cs_.channel, stream,
                                            reinterpret_cast<char*>(out.data()), out.size());
        if (n > 0) {
          // A failing output loses the remote output; the session goes on
          // until the remote side ends.
          cs_.writers.Write(stream != 0, base::ByteView(out.data(), size_t(n))).IgnoreError();
          continue;
        }
        if (n == LIBSSH2_ERROR_EAGAIN) blocked = blocked || cs_.BlockedOutbound();
        if (n < 0 && n != LIBSSH2_ERROR_EAGAIN) ended = true;  // the connection is lost
        break;
      }
      if (blocked || ended) break;
    }
    return blocked;
  }

  // After the remote end of output, waits for the channel to close.
  bool AwaitClose(bool& ended) {
    if (libssh2_channel_eof(cs_.channel) != 1) return false;
    int closed = libssh2_channel_wait_closed(cs_.channel);
    if (closed == LIBSSH2_ERROR_EAGAIN) return cs_.BlockedOutbound();
    ended = true;
    return false;
  }

  const base::ContextPtr& ctx_;
  const ClientConfig& config_;
  std::unique_ptr<ClientSession> state_;
  ClientSession& cs_;
  Fd conn_;
  std::optional<uint64_t> shut_reg_;
  bool report_peak_ = false;
  std::optional<base::Clock::time_point> deadline_;
  TerminalView* view_ = nullptr;
  TerminalFile* file_ = nullptr;
  bool view_interactive_ = false;
  std::optional<termios> saved_mode_;
  bool threads_started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

base::Error Connect(const base::ContextPtr& ctx, const ClientConfig& config) {
  if (ctx == nullptr || config.Identity.empty() || config.HostKey.empty() ||
      config.Input == nullptr || config.Output == nullptr || config.ErrorOutput == nullptr) {
    return ErrArguments;
  }
  if (ctx->IsDone()) return ctx->Err();
  InitLibrary();
  ClientRun run(ctx, config);
  return run.Run();
}

}  // namespace kestry::sshterminal
