// The SSH client: one libssh session owned by the thread that called
// Connect; the input pump and the size watchers post their work to it.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>

#include "internal/sshterminal/libssh_glue.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal {
namespace {

constexpr size_t kInputBuffer = 4096;
constexpr auto kInputPoll = std::chrono::milliseconds(100);
constexpr auto kSizePoll = std::chrono::milliseconds(250);
constexpr uint8_t kCtrlBracket = 0x1D;

// Signal numbers of the names RFC 4254 lists; an exit by signal becomes
// status 128 + its number (128 alone for a name not listed).
uint32_t SignalStatus(const char* name) {
  static const struct {
    const char* name;
    uint32_t number;
  } kSignals[] = {{"HUP", 1},   {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},
                  {"FPE", 8},   {"KILL", 9},  {"USR1", 10}, {"SEGV", 11}, {"USR2", 12},
                  {"PIPE", 13}, {"ALRM", 14}, {"TERM", 15}};
  for (const auto& s : kSignals) {
    if (name != nullptr && std::strcmp(name, s.name) == 0) return 128 + s.number;
  }
  return 128;
}

// Both remote streams write through one lock, so that their writes never
// interleave, even when both name the same writer.
class SynchronizedWriters {
 public:
  SynchronizedWriters(Writer* out, Writer* err) : out_(out), err_(err) {}
  base::Error Write(bool is_stderr, base::ByteView data) {
    std::lock_guard<std::mutex> lock(mu_);
    return (is_stderr ? err_ : out_)->Write(data);
  }

 private:
  std::mutex mu_;
  Writer* out_;
  Writer* err_;
};

// One piece of input on its way to the remote side, owned by the loop.
struct InputChunk {
  base::Bytes data;
  size_t offset = 0;
  bool end_session = false;  // Ctrl-]: end once everything before is sent
  bool eof = false;          // the pump stopped: close the remote input
  std::shared_ptr<base::Event> taken;
};

// State of one client session. Every member below `loop` is touched only on
// the owner thread (callbacks run inside libssh calls made there), except
// where marked.
struct ClientSession {
  ClientSession(Writer* out, Writer* err) : writers(out, err) {}

  glue::SessionLoop loop;
  SynchronizedWriters writers;
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  std::deque<InputChunk> input;
  bool interactive = false;
  bool remote_closed = false;
  bool eof_sent = false;
  std::optional<uint32_t> exit_status;
  base::ContextPtr run;
  base::CancelFunc cancel_run;
  std::atomic<bool> input_failed{false};   // read by the pump
  std::atomic<bool> resize_failed{false};  // read by the size watchers

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user) {
    auto* self = static_cast<ClientSession*>(user);
    // An output that fails loses the remote output; the session goes on
    // until the remote side ends.
    self->writers.Write(is_stderr != 0, base::ByteView(static_cast<uint8_t*>(data), len))
        .IgnoreError();
    return static_cast<int>(len);
  }
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ClientSession*>(user)->exit_status = static_cast<uint32_t>(status);
  }
  static void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* user) {
    static_cast<ClientSession*>(user)->exit_status = SignalStatus(signal);
  }
  static void OnClose(ssh_session, ssh_channel, void* user) {
    static_cast<ClientSession*>(user)->remote_closed = true;
  }

  // Sends as much pending input as the remote window takes.
  void FlushInput() {
    while (!input.empty()) {
      InputChunk& c = input.front();
      if (c.end_session) {
        ssh_blocking_flush(session, 500);
        Release();
        cancel_run();
        return;
      }
      if (c.eof) {
        if (!eof_sent && !input_failed) ssh_channel_send_eof(channel);
        eof_sent = true;
        input.pop_front();
        continue;
      }
      if (input_failed) {
        input.front().taken->Set();
        input.pop_front();
        continue;
      }
      size_t left = c.data.size() - c.offset;
      int n = ssh_channel_write(channel, c.data.data() + c.offset, static_cast<uint32_t>(left));
      if (n < 0) {
        input_failed = true;
        continue;
      }
      c.offset += static_cast<size_t>(n);
      if (c.offset < c.data.size()) return;  // the window is full; wait for it to grow
      base::Wipe(c.data);
      c.taken->Set();
      input.pop_front();
    }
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

// Runs `fn` at scope exit.
template <typename F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

std::optional<Size> TerminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::nullopt;
  Size s{ws.ws_col, ws.ws_row};
  if (!s.valid()) return std::nullopt;
  return s;
}

// The host name given to the handshake: the address without its port.
std::string HandshakeHost(const std::string& address) {
  if (address.empty()) return "kestry-terminal";
  if (address.front() == '[') {
    size_t end = address.find(']');
    if (end != std::string::npos) return address.substr(1, end - 1);
  }
  size_t colon = address.rfind(':');
  if (colon != std::string::npos && address.find(':') == colon) return address.substr(0, colon);
  return address;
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

base::Error Connect(const base::ContextPtr& ctx, const ClientConfig& config) {
  if (ctx == nullptr || config.Identity.empty() || config.HostKey.empty() ||
      config.Input == nullptr || config.Output == nullptr || config.ErrorOutput == nullptr) {
    return ErrArguments;
  }
  if (ctx->IsDone()) return ctx->Err();
  glue::PrepareThread();

  auto state = std::make_unique<ClientSession>(config.Output, config.ErrorOutput);
  ClientSession& cs = *state;
  std::tie(cs.run, cs.cancel_run) = base::WithCancel(ctx);
  Defer cancel_at_end([&] { cs.cancel_run(); });

  // 3. The connection; from now on the run context's end shuts it, which
  // unblocks every pending read and write of libssh.
  Fd conn;
  if (config.Dial) {
    auto dialled = config.Dial(cs.run);
    if (!dialled.ok()) return dialled.error();
    conn = std::move(dialled).value();
  } else {
    auto dialled = DialTCP(*cs.run, config.Address, std::chrono::seconds(10));
    if (!dialled.ok()) return dialled.error();
    conn = std::move(dialled).value();
  }
  if (!conn.valid()) return ErrArguments;
  const int fd = conn.get();
  glue::SessionLoop* loop = &cs.loop;
  uint64_t shut_reg = cs.run->OnCancel([fd, loop] {
    ::shutdown(fd, SHUT_RDWR);
    loop->Wake();
  });
  Defer unregister([&] { cs.run->RemoveOnCancel(shut_reg); });

  // 4. The handshake, under a deadline on the connection.
  ssh_session s = ssh_new();
  if (s == nullptr) return ErrSSH;
  cs.session = s;
  Defer free_session([&] {
    cs.loop.Detach();
    if (cs.channel != nullptr) {
      ssh_channel_close(cs.channel);
      ssh_channel_free(cs.channel);
      cs.channel = nullptr;
    }
    ssh_disconnect(s);
    ssh_free(s);
  });
  int zero = 0, one = 1;
  bool no = false;
  // libssh closes the descriptor it is given; it gets a duplicate, so that
  // ours stays valid for the shutdown above until we close it ourselves.
  socket_t sock = ::dup(fd);
  if (sock < 0) return ErrnoError("dup", errno);
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    ::close(sock);
    return glue::SessionError(ErrSSH, s);
  }
  std::string host = HandshakeHost(config.Address);
  // No configuration file and no known-hosts file is ever read: the host key
  // is pinned below.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &zero) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, kUserName) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, config.HostKey.Type().c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, glue::kKeyType) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, glue::kKeyExchanges) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, glue::kCiphers) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, glue::kCiphers) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, glue::kMACs) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, glue::kMACs) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "no") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PASSWORD_AUTH, &zero) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &zero) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &zero) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &one) != SSH_OK) {
    return glue::SessionError(ErrSSH, s);
  }
  ssh_set_blocking(s, 1);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  uint64_t deadline_timer =
      base::Timer::Schedule(base::Clock::now() + config.HandshakeTimeout, [fd, timed_out] {
        timed_out->store(true);
        ::shutdown(fd, SHUT_RDWR);
      });
  bool timer_live = true;
  Defer stop_timer([&] {
    if (timer_live) base::Timer::Cancel(deadline_timer);
  });
  auto handshake_failure = [&](const base::Error& code) -> base::Error {
    if (ctx->IsDone()) return ctx->Err();
    if (timed_out->load()) return ErrHandshakeTimeout;
    return glue::SessionError(code, s);
  };
  if (ssh_connect(s) != SSH_OK) return handshake_failure(ErrSSH);
  {
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(s, &offered) != SSH_OK) return handshake_failure(ErrHostKey);
    auto wire = glue::PublicWire(offered);
    ssh_key_free(offered);
    // The fixed host key: byte for byte, before anything of ours is sent.
    if (!wire.ok() || base::AsBytes(*wire).size() != config.HostKey.Wire().size() ||
        !std::equal(config.HostKey.Wire().begin(), config.HostKey.Wire().end(),
                    reinterpret_cast<const uint8_t*>(wire->data()))) {
      if (ctx->IsDone()) return ctx->Err();
      return ErrHostKey;
    }
  }
  int auth = ssh_userauth_publickey(s, nullptr, config.Identity.raw());
  if (auth != SSH_AUTH_SUCCESS) {
    if (ctx->IsDone()) return ctx->Err();
    if (timed_out->load()) return ErrHandshakeTimeout;
    return auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL ? ErrAuthDenied
                                                               : glue::SessionError(ErrSSH, s);
  }
  base::Timer::Cancel(deadline_timer);
  timer_live = false;
  if (timed_out->load()) return ErrHandshakeTimeout;

  // 5. The session channel with its two streams through the locked writers.
  cs.channel = ssh_channel_new(s);
  if (cs.channel == nullptr || ssh_channel_open_session(cs.channel) != SSH_OK) {
    return handshake_failure(ErrSSH);
  }
  cs.callbacks.userdata = &cs;
  cs.callbacks.channel_data_function = &ClientSession::OnData;
  cs.callbacks.channel_exit_status_function = &ClientSession::OnExitStatus;
  cs.callbacks.channel_exit_signal_function = &ClientSession::OnExitSignal;
  cs.callbacks.channel_close_function = &ClientSession::OnClose;
  ssh_callbacks_init(&cs.callbacks);
  ssh_set_channel_callbacks(cs.channel, &cs.callbacks);

  // 6 and 7. The view and the terminal switch to interactive use.
  auto* view = dynamic_cast<TerminalView*>(config.Input);
  auto* file = dynamic_cast<TerminalFile*>(config.Input);
  cs.interactive = config.Command.empty();
  bool view_interactive = false;
  Defer view_back([&] {
    if (view_interactive) view->Interactive(false).IgnoreError();
  });
  if (view != nullptr) {
    KESTRY_RETURN_IF_ERROR(view->Interactive(true));
    view_interactive = true;
  }
  std::optional<termios> saved_mode;
  Defer mode_back([&] {
    if (saved_mode) ::tcsetattr(file->fd(), TCSANOW, &*saved_mode);
  });
  if (file != nullptr && file->IsTerminal() && cs.interactive) {
    termios mode{};
    if (::tcgetattr(file->fd(), &mode) != 0) return ErrnoError("tcgetattr", errno);
    termios raw = mode;
    ::cfmakeraw(&raw);
    if (::tcsetattr(file->fd(), TCSANOW, &raw) != 0) return ErrnoError("tcsetattr", errno);
    saved_mode = mode;
  }

  // 8. The remote side. libssh 0.10 encodes the pseudo-terminal modes itself
  // (from the local standard input's settings, or none) and offers no call
  // to send a chosen list, so the ECHO and speed modes are left to it.
  if (!cs.interactive) {
    if (ssh_channel_request_exec(cs.channel, config.Command.c_str()) != SSH_OK) {
      return handshake_failure(ErrRequestRefused);
    }
  } else {
    Size size{80, 24};
    if (view != nullptr) {
      Size v = view->Size();
      if (v.valid()) size = v;
    }
    if (file != nullptr) {
      if (auto t = TerminalSize(file->fd())) size = *t;
    }
    if (ssh_channel_request_pty_size(cs.channel, "xterm-256color", int(size.Columns),
                                     int(size.Rows)) != SSH_OK) {
      return handshake_failure(ErrRequestRefused);
    }
    if (ssh_channel_request_shell(cs.channel) != SSH_OK) {
      return handshake_failure(ErrRequestRefused);
    }
  }

  // From here on the loop owns the session and nothing blocks in libssh.
  ssh_set_blocking(s, 0);
  KESTRY_RETURN_IF_ERROR(cs.loop.Attach(s));

  std::vector<std::thread> threads;
  Defer join([&] {
    cs.cancel_run();
    cs.Release();
    for (auto& t : threads) t.join();
    cs.loop.RunTasks();
    cs.Release();
  });
  auto post_resize = [&cs](Size size) {
    cs.loop.Post([&cs, size] {
      if (cs.remote_closed) return;
      if (ssh_channel_change_pty_size(cs.channel, int(size.Columns), int(size.Rows)) != SSH_OK) {
        cs.resize_failed = true;
      }
    });
  };

  // 9. Size watchers.
  if (cs.interactive && view != nullptr) {
    threads.emplace_back([&cs, view, post_resize] {
      auto& events = view->ResizeEvents();
      while (!cs.resize_failed) {
        auto next = events.Pop(*cs.run);
        if (!next.ok()) return;
        if (next->valid()) post_resize(*next);
      }
    });
  }
  if (cs.interactive && file != nullptr && file->IsTerminal()) {
    threads.emplace_back([&cs, file, post_resize] {
      std::optional<Size> last;
      while (!cs.resize_failed) {
        auto now = TerminalSize(file->fd());
        if (now && (!last || !(*now == *last))) {
          post_resize(*now);
          last = now;
        }
        if (base::SleepFor(*cs.run, kSizePoll)) return;
      }
    });
  }

  // 10. The input kinds.
  auto* closer = dynamic_cast<Closer*>(config.Input);
  auto* measured = dynamic_cast<LengthReader*>(config.Input);
  base::Error result;
  if (file == nullptr && closer == nullptr && measured == nullptr) {
    result = ErrArguments;
  } else {
    // 11. The input pump.
    threads.emplace_back([&cs, &config, file] {
      base::Bytes buf(kInputBuffer);
      while (!cs.run->IsDone() && !cs.input_failed) {
        size_t n = 0;
        if (file != nullptr) {
          auto got = file->ReadWithin(buf, kInputPoll);
          if (!got.ok()) break;
          if (!*got) continue;
          n = **got;
        } else {
          auto got = config.Input->Read(buf);
          if (!got.ok()) break;
          n = *got;
        }
        if (n == 0) continue;
        size_t cut = n;
        if (cs.interactive) {
          auto at = std::find(buf.begin(), buf.begin() + n, kCtrlBracket);
          cut = static_cast<size_t>(at - buf.begin());
        }
        auto taken = std::make_shared<base::Event>();
        InputChunk chunk;
        chunk.data.assign(buf.begin(), buf.begin() + cut);
        chunk.taken = taken;
        bool end = cut < n;
        cs.loop.Post([&cs, c = std::move(chunk), end]() mutable {
          if (!c.data.empty()) {
            cs.input.push_back(std::move(c));
          } else {
            c.taken->Set();
          }
          if (end) {
            InputChunk marker;
            marker.end_session = true;
            cs.input.push_back(std::move(marker));
          }
          cs.FlushInput();
        });
        if (end) {
          base::Wipe(buf);
          return;
        }
        if (cut > 0)
          base::WaitAny({taken.get(), &cs.run->Done()});
        else
          taken->Set();
      }
      base::Wipe(buf);
      cs.loop.Post([&cs] {
        InputChunk marker;
        marker.eof = true;
        cs.input.push_back(std::move(marker));
        cs.FlushInput();
      });
    });

    // 12. Wait for the session to end.
    while (!cs.run->IsDone()) {
      cs.FlushInput();
      if (cs.remote_closed || ssh_is_connected(s) == 0 || ssh_channel_is_closed(cs.channel)) {
        break;
      }
      int rc = cs.loop.Step(-1);
      if (rc == SSH_ERROR && ssh_is_connected(s) == 0) break;
    }
  }

  // Whether the given context ended before the session did. Read before
  // the run context is cancelled: that shuts the connection, and a caller
  // whose own context hangs on that connection (a relay) may end it at once,
  // which must not turn a finished session into a cancelled one.
  base::Error ended_by_context = ctx->Err();

  // Stop the input: a closable input is closed once; a terminal file stops
  // within one poll; an in-memory buffer runs out by itself.
  cs.cancel_run();
  if (closer != nullptr) closer->Close().IgnoreError();

  // 13. The result.
  if (ended_by_context) return ended_by_context;
  if (result) return result;
  if (cs.exit_status) {
    if (*cs.exit_status == 0) return base::Error();
    return NewExitError(*cs.exit_status);
  }
  return ErrExitMissing;
}

}  // namespace kestry::sshterminal
