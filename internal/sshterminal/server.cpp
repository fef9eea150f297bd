// The loopback SSH server. One thread accepts; each connection is served by
// a thread of its own that owns its libssh session and runs the terminal
// session's state machine; the process pumps post their work to it.
//
// Where libssh 0.10 has no way to do what this server should, it does the
// closest sound thing:
// - A refused channel always goes out as "administratively prohibited" with
//   an empty description: libssh offers no call that sets the reason code or
//   text of a channel-open failure. A second terminal is therefore refused
//   with that reason too, not as a resource shortage.
// - libssh decodes requests before we see them: extra bytes after a
//   request's or a channel-open's fields are invisible, the payload size is
//   judged from the decoded fields, the pseudo-terminal's mode list is
//   neither shown nor checked, and an exec command is seen up to its first
//   NUL byte (libssh hands it over as a C string), so a command with a NUL
//   runs as its part before the NUL instead of being refused.
// - Connection-wide requests are counted as libssh reports them; it answers
//   some of its own accord.
#include "internal/sshterminal/server.h"

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "internal/base/defer.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/sshterminal/libssh_glue.h"

namespace kestry::sshterminal {
namespace {

constexpr int kSlots = 4;
constexpr int kMaxChannelOpens = 64;
constexpr size_t kMaxPayload = 8192;
constexpr size_t kMaxCommand = 4096;
constexpr size_t kMaxTerm = 64;
constexpr size_t kCopyBuffer = 16384;
constexpr int kMaxAuthAttempts = 3;

// A request budget: at most maxRequests requests in a window of at least one
// second.
struct RequestWindow {
  base::TimePoint since{};
  bool started = false;
  int count = 0;
  bool Allow() {
    base::TimePoint now = base::Clock::now();
    if (!started || now - since >= std::chrono::seconds(1)) {
      since = now;
      started = true;
      count = 0;
    }
    ++count;
    return count <= maxRequests;
  }
};

bool ValidDimension(int v) { return v >= 1 && v <= 1000; }

}  // namespace

Details BackendDetails(::kestry::sshterminal::Backend* backend) {
  if (auto* source = dynamic_cast<DetailsSource*>(backend)) return source->GetDetails();
  return Details();
}

struct Server::Impl {
  ServerConfig config;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  Fd listener;
  ssh_bind bind = nullptr;
  base::Mutex bind_mu;  // libssh's bind is not meant for concurrent accepts
  std::atomic<int64_t> remaining{0};
  std::atomic<bool> active{false};
  std::atomic<int> slots{0};
  base::Mutex errMu;
  base::Error err GUARDED_BY(errMu);

  ~Impl() {
    if (bind != nullptr) ssh_bind_free(bind);
  }

  // Keeps the first error that is not a context's end.
  void RecordError(const base::Error& e) EXCLUDES(errMu) {
    if (!e || base::IsContextError(e)) return;
    base::MutexLock lock(errMu);
    if (!err) err = e;
  }
  base::Error FirstError() EXCLUDES(errMu) {
    base::MutexLock lock(errMu);
    return err;
  }

  // Takes n bytes from the shared budget; ErrLimit (recorded, and the whole
  // server stopped) once it is used up.
  base::Error Charge(size_t n) {
    if (config.UnlimitedBytes) return base::Error();
    int64_t left = remaining.fetch_sub(static_cast<int64_t>(n)) - static_cast<int64_t>(n);
    if (left < 0) {
      RecordError(ErrLimit);
      cancel();
      return ErrLimit;
    }
    return base::Error();
  }

  void Serve();
  void ServeConnection(Fd fd);
};

namespace {

class Connection;

// One terminal session on one session channel. Owned by its connection's
// thread; the pump, the waiter and the output copy hold it through a
// shared_ptr and reach the owner only by posting to its loop.
struct TermSession : std::enable_shared_from_this<TermSession> {
  Connection* conn = nullptr;  // valid while the connection runs
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  uint64_t cancel_reg = 0;
  Size size{80, 24};
  bool pty = false;
  bool started = false;
  bool ended = false;            // owner thread
  bool eof_from_client = false;  // owner thread
  bool input_closed = false;     // owner thread
  uint64_t start_timer = 0;
  bool start_timer_live = false;
  RequestWindow window;
  std::shared_ptr<Process> proc;
  base::Queue<base::Bytes> input{64};
  std::thread pump;
  std::thread waiter;

  // Output of the process waiting for the channel's window (owner thread).
  struct OutChunk {
    base::Bytes data;
    size_t offset = 0;
    std::shared_ptr<base::Event> written;
    std::shared_ptr<std::atomic<bool>> failed;
  };
  std::deque<OutChunk> output;
};

class Connection {
 public:
  Connection(Server::Impl* server, Fd fd) : server_(server), fd_(std::move(fd)) {}
  void Run();

  glue::SessionLoop& loop() { return loop_; }
  Server::Impl* server() { return server_; }

 private:
  // libssh callbacks (all on this connection's thread).
  static int OnAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                          void* self);
  static ssh_channel OnOpenSession(ssh_session, void* self);
  static int OnMessage(ssh_session, ssh_message msg, void* self);
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* user);
  static void OnEof(ssh_session, ssh_channel, void* user);
  static void OnClose(ssh_session, ssh_channel, void* user);
  static int OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                   void* user);
  static int OnShell(ssh_session, ssh_channel, void* user);
  static int OnExec(ssh_session, ssh_channel, const char* command, void* user);
  static int OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int, void* user);

  static TermSession* Current(void* user);
  bool CountRequest(TermSession* t);
  int StartProcess(TermSession* t, const std::string& command);
  void PullInput(TermSession* t);
  void FlushOutput(TermSession* t);
  void Complete(const std::shared_ptr<TermSession>& t, uint32_t code, const base::Error& err);
  void EndSession(const std::shared_ptr<TermSession>& t);
  static void RunPump(std::shared_ptr<TermSession> t);
  static void RunWaiter(std::shared_ptr<TermSession> t);
  static base::Error CopyOutput(const std::shared_ptr<TermSession>& t);

  Server::Impl* server_;
  Fd fd_;
  ssh_session session_ = nullptr;
  glue::SessionLoop loop_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  ssh_server_callbacks_struct server_callbacks_{};
  bool authenticated_ = false;
  bool closing_ = false;
  int auth_failures_ = 0;
  int channel_opens_ = 0;
  RequestWindow global_window_;
  uint64_t deadline_timer_ = 0;
  bool deadline_live_ = false;
  std::shared_ptr<TermSession> current_;
  std::vector<std::shared_ptr<TermSession>> finished_;
};

TermSession* Connection::Current(void* user) {
  auto* t = static_cast<TermSession*>(user);
  if (t == nullptr || t->ended) return nullptr;
  return t;
}

bool Connection::CountRequest(TermSession* t) {
  if (t->window.Allow()) return true;
  t->cancel();
  return false;
}

int Connection::OnAuthPubkey(ssh_session, const char* user, ssh_key_struct* key, char state,
                             void* self) {
  auto* c = static_cast<Connection*>(self);
  bool ok = !c->server_->ctx->IsDone() && user != nullptr && std::strcmp(user, kUserName) == 0 &&
            key != nullptr && ssh_key_type(key) == SSH_KEYTYPE_ED25519;
  if (ok) {
    auto wire = glue::PublicWire(key);
    const base::Bytes& want = c->server_->config.AuthorizedKey.Wire();
    ok = wire.ok() && wire->size() == want.size() &&
         std::memcmp(wire->data(), want.data(), want.size()) == 0;
  }
  if (ok && state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;  // "this key would do"
  if (ok && state == SSH_PUBLICKEY_STATE_VALID) {
    c->authenticated_ = true;
    if (c->deadline_live_) {
      base::Timer::Cancel(c->deadline_timer_);
      c->deadline_live_ = false;
    }
    return SSH_AUTH_SUCCESS;
  }
  if (++c->auth_failures_ >= kMaxAuthAttempts) c->closing_ = true;
  return SSH_AUTH_DENIED;
}

ssh_channel Connection::OnOpenSession(ssh_session session, void* self) {
  auto* c = static_cast<Connection*>(self);
  if (!c->authenticated_) return nullptr;
  if (++c->channel_opens_ > kMaxChannelOpens) {
    c->closing_ = true;
    return nullptr;
  }
  bool expected = false;
  if (!c->server_->active.compare_exchange_strong(expected, true)) {
    return nullptr;  // one active terminal permitted
  }
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) {
    c->server_->active = false;
    return nullptr;
  }
  auto t = std::make_shared<TermSession>();
  t->conn = c;
  t->channel = channel;
  std::tie(t->ctx, t->cancel) = base::WithCancel(c->ctx_);
  glue::SessionLoop* loop = &c->loop_;
  t->cancel_reg = t->ctx->OnCancel([loop] { loop->Wake(); });
  t->callbacks.userdata = t.get();
  t->callbacks.channel_data_function = &Connection::OnData;
  t->callbacks.channel_eof_function = &Connection::OnEof;
  t->callbacks.channel_close_function = &Connection::OnClose;
  t->callbacks.channel_pty_request_function = &Connection::OnPty;
  t->callbacks.channel_shell_request_function = &Connection::OnShell;
  t->callbacks.channel_exec_request_function = &Connection::OnExec;
  t->callbacks.channel_pty_window_change_function = &Connection::OnWindowChange;
  ssh_callbacks_init(&t->callbacks);
  ssh_set_channel_callbacks(channel, &t->callbacks);
  // The start window: a shell or command within StartTimeout, or the end.
  std::weak_ptr<TermSession> weak = t;
  t->start_timer =
      base::Timer::Schedule(base::Clock::now() + c->server_->config.StartTimeout, [loop, weak] {
        loop->Post([weak] {
          if (auto s = weak.lock(); s && !s->started) s->cancel();
        });
      });
  t->start_timer_live = true;
  c->current_ = t;
  return channel;
}

int Connection::OnMessage(ssh_session, ssh_message msg, void* self) {
  auto* c = static_cast<Connection*>(self);
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_CHANNEL_OPEN:
      // Any channel type but "session" (that one has its own callback).
      if (++c->channel_opens_ > kMaxChannelOpens) c->closing_ = true;
      return 1;  // libssh's default: refused as administratively prohibited
    case SSH_REQUEST_GLOBAL:
      if (!c->global_window_.Allow()) c->closing_ = true;
      return 1;  // answered with failure
    case SSH_REQUEST_CHANNEL: {
      ssh_channel ch = ssh_message_channel_request_channel(msg);
      if (c->current_ && !c->current_->ended && c->current_->channel == ch) {
        c->CountRequest(c->current_.get());
      }
      return 1;  // every other channel request is refused
    }
    case SSH_REQUEST_AUTH:
      // Methods other than public key (which has its own callback); a
      // "none" probe is not an attempt.
      if (ssh_message_subtype(msg) != SSH_AUTH_METHOD_NONE &&
          ++c->auth_failures_ >= kMaxAuthAttempts) {
        c->closing_ = true;
      }
      return 1;
    default:
      return 1;
  }
}

int Connection::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                       void* user) {
  auto* t = static_cast<TermSession*>(user);
  if (t->ended || is_stderr != 0) return static_cast<int>(len);
  // Before the process runs, input waits in libssh's channel buffer (which
  // also holds back the client's window); afterwards it goes to the pump in
  // pieces of at most kCopyBuffer bytes, as far as its queue has room.
  if (!t->started || t->input_closed) return 0;
  size_t taken = 0;
  auto* bytes = static_cast<uint8_t*>(data);
  while (taken < len) {
    size_t n = std::min<size_t>(kCopyBuffer, len - taken);
    base::Bytes piece(bytes + taken, bytes + taken + n);
    if (t->input.TryPush(std::move(piece))) break;
    taken += n;
  }
  return static_cast<int>(taken);
}

void Connection::OnEof(ssh_session, ssh_channel, void* user) {
  auto* t = static_cast<TermSession*>(user);
  t->eof_from_client = true;
  if (!t->ended) t->conn->PullInput(t);
}

void Connection::OnClose(ssh_session, ssh_channel, void* user) {
  auto* t = static_cast<TermSession*>(user);
  if (!t->ended) t->cancel();
}

int Connection::OnPty(ssh_session, ssh_channel, const char* term, int width, int height, int, int,
                      void* user) {
  TermSession* t = Current(user);
  if (t == nullptr || !t->conn->CountRequest(t)) return -1;
  size_t term_len = term != nullptr ? std::strlen(term) : 0;
  if (term_len + 20 > kMaxPayload) {
    t->cancel();
    return -1;
  }
  if (t->started || t->pty) return -1;
  if (term_len < 1 || term_len > kMaxTerm || !ValidDimension(width) || !ValidDimension(height)) {
    return -1;
  }
  t->pty = true;
  t->size = Size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  return 0;
}

int Connection::OnShell(ssh_session, ssh_channel, void* user) {
  TermSession* t = Current(user);
  if (t == nullptr || !t->conn->CountRequest(t)) return -1;
  return t->conn->StartProcess(t, std::string());
}

int Connection::OnExec(ssh_session, ssh_channel, const char* command, void* user) {
  TermSession* t = Current(user);
  if (t == nullptr || !t->conn->CountRequest(t)) return -1;
  size_t n = command != nullptr ? std::strlen(command) : 0;
  if (n + 4 > kMaxPayload) {
    t->cancel();
    return -1;
  }
  if (n < 1 || n > kMaxCommand) return -1;
  return t->conn->StartProcess(t, std::string(command, n));
}

int Connection::OnWindowChange(ssh_session, ssh_channel, int width, int height, int, int,
                               void* user) {
  TermSession* t = Current(user);
  if (t == nullptr || !t->conn->CountRequest(t)) return -1;
  if (!t->pty || !ValidDimension(width) || !ValidDimension(height)) return -1;
  Size size{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  t->size = size;
  if (t->proc) return t->proc->Resize(size) ? -1 : 0;
  return 0;
}

int Connection::StartProcess(TermSession* t, const std::string& command) {
  if (t->started) return -1;
  auto proc = server_->config.Backend->Start(t->ctx, t->size, command);
  if (!proc.ok() || *proc == nullptr) return -1;  // another attempt may follow
  t->proc = std::move(proc).value();
  t->started = true;
  if (t->start_timer_live) {
    base::Timer::Cancel(t->start_timer);
    t->start_timer_live = false;
  }
  std::shared_ptr<TermSession> self = t->shared_from_this();
  t->pump = std::thread(&Connection::RunPump, self);
  t->waiter = std::thread(&Connection::RunWaiter, self);
  // Input that arrived before the start waits in libssh's buffer.
  loop_.Post([this, self] {
    if (!self->ended) PullInput(self.get());
  });
  return 0;
}

// Moves client input that libssh still buffers to the pump, as far as the
// pump's queue has room; closes the pump's queue after the client's end of
// input.
void Connection::PullInput(TermSession* t) {
  if (!t->started || t->input_closed) return;
  base::Bytes buf(kCopyBuffer);
  while (t->input.Size() < t->input.Capacity() && ssh_channel_is_open(t->channel)) {
    int n = ssh_channel_read_nonblocking(t->channel, buf.data(), kCopyBuffer, 0);
    if (n <= 0) break;
    base::Bytes piece(buf.begin(), buf.begin() + n);
    if (t->input.TryPush(std::move(piece))) break;
  }
  base::Wipe(buf);
  if (t->eof_from_client && ssh_channel_poll(t->channel, 0) <= 0) {
    t->input_closed = true;
    t->input.Close();
  }
}

void Connection::FlushOutput(TermSession* t) {
  while (!t->output.empty()) {
    auto& c = t->output.front();
    int n = 0;
    if (!t->ended && ssh_channel_is_open(t->channel)) {
      n = ssh_channel_write(t->channel, c.data.data() + c.offset,
                            static_cast<uint32_t>(c.data.size() - c.offset));
    } else {
      n = -1;
    }
    if (n < 0) {
      c.failed->store(true);
    } else {
      c.offset += static_cast<size_t>(n);
      if (c.offset < c.data.size()) return;  // wait for the window
    }
    base::Wipe(c.data);
    c.written->Set();
    t->output.pop_front();
  }
}

void Connection::RunPump(std::shared_ptr<TermSession> t) {
  Connection* c = t->conn;
  glue::SessionLoop* loop = &c->loop();
  Server::Impl* server = c->server();
  for (;;) {
    auto chunk = t->input.Pop(*t->ctx);
    if (!chunk.ok()) break;  // the client's end of input, or the session's end
    loop->Post([c, t] {
      if (!t->ended) c->PullInput(t.get());
    });
    base::Error err = server->Charge(chunk->size());
    if (!err) err = t->proc->Write(*chunk);
    base::Wipe(*chunk);
    if (err) {
      t->cancel();
      break;
    }
  }
}

base::Error Connection::CopyOutput(const std::shared_ptr<TermSession>& t) {
  Connection* c = t->conn;
  glue::SessionLoop* loop = &c->loop();
  Server::Impl* server = c->server();
  Writer* observer = server->config.OutputObserver;
  base::Bytes buf(kCopyBuffer);
  base::Error result;
  for (;;) {
    auto got = t->proc->Read(buf);
    if (!got.ok()) {
      if (!base::Is(got.error(), ErrEndOfStream)) result = got.error();
      break;
    }
    size_t n = *got;
    if (n == 0) continue;
    if (base::Error err = server->Charge(n)) {
      result = err;
      break;
    }
    auto written = std::make_shared<base::Event>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    TermSession::OutChunk chunk;
    chunk.data.assign(buf.begin(), buf.begin() + n);
    chunk.written = written;
    chunk.failed = failed;
    loop->Post([c, t, ch = std::move(chunk)]() mutable {
      t->output.push_back(std::move(ch));
      c->FlushOutput(t.get());
    });
    base::WaitAny({written.get(), &t->ctx->Done()});
    if (!written->IsSet() || failed->load()) {
      result = base::Error::New("TERMINAL_CHANNEL_CLOSED");
      break;
    }
    if (observer != nullptr) observer->Write(base::ByteView(buf.data(), n)).IgnoreError();
  }
  base::Wipe(buf);
  return result;
}

void Connection::RunWaiter(std::shared_ptr<TermSession> t) {
  Connection* c = t->conn;
  glue::SessionLoop* loop = &c->loop();
  Server::Impl* server = c->server();
  base::Event copied;
  base::Error copy_err;
  std::thread copy([&] {
    copy_err = CopyOutput(t);
    copied.Set();
  });
  Process::Exit exit = t->proc->Wait();
  server->RecordError(exit.err);
  base::Error completion;
  auto close_both = [&] {
    loop->Post([t] {
      if (t->channel != nullptr && !t->ended) ssh_channel_close(t->channel);
    });
    server->RecordError(t->proc->Close());
  };
  base::Event drain_passed;
  uint64_t drain = base::Timer::Schedule(base::Clock::now() + server->config.DrainTimeout,
                                         [&drain_passed] { drain_passed.Set(); });
  int first = base::WaitAny({&copied, &t->ctx->Done(), &drain_passed});
  base::Timer::Cancel(drain);
  if (first == 0) {
    copy.join();
    completion = base::Join(exit.err, copy_err);
  } else if (first == 1) {
    close_both();
    copy.join();
    completion = exit.err;
  } else {
    t->cancel();
    close_both();
    copy.join();
    completion = base::Join(exit.err, ErrDrainTimeout);
  }
  loop->Post([c, t, code = exit.code, completion] { c->Complete(t, code, completion); });
}

void Connection::Complete(const std::shared_ptr<TermSession>& t, uint32_t code,
                          const base::Error& err) {
  if (t->ended) return;
  // A session whose context ended (its end, or the drain limit) closed its
  // channel: the client sees the end without an exit status.
  if (t->ctx->IsDone()) {
    EndSession(t);
    return;
  }
  if (err && code == 0) code = 255;
  FlushOutput(t.get());
  // On a channel already closed the report fails; that is ignored.
  ssh_channel_request_send_exit_status(t->channel, static_cast<int>(code));
  ssh_channel_send_eof(t->channel);
  EndSession(t);
}

void Connection::EndSession(const std::shared_ptr<TermSession>& t) {
  if (t->ended) return;
  t->ended = true;
  if (t->start_timer_live) {
    base::Timer::Cancel(t->start_timer);
    t->start_timer_live = false;
  }
  t->cancel();
  t->input.Close();
  ssh_channel_close(t->channel);
  if (t->proc) server_->RecordError(t->proc->Close());
  // The pumps wait only for the context or the process, both ended now.
  for (auto& c : t->output) {
    base::Wipe(c.data);
    c.failed->store(true);
    c.written->Set();
  }
  t->output.clear();
  if (t->pump.joinable()) t->pump.join();
  if (t->waiter.joinable()) t->waiter.join();
  t->ctx->RemoveOnCancel(t->cancel_reg);
  server_->active = false;
  finished_.push_back(t);
  if (current_ == t) current_.reset();
}

void Connection::Run() {
  glue::PrepareThread();
  std::tie(ctx_, cancel_) = base::WithCancel(server_->ctx);
  const int fd = fd_.get();
  glue::SessionLoop* loop = &loop_;
  uint64_t reg = ctx_->OnCancel([fd, loop] {
    ::shutdown(fd, SHUT_RDWR);
    loop->Wake();
  });
  session_ = ssh_new();
  base::Defer cleanup([&] {
    if (current_) EndSession(current_);
    cancel_();
    if (deadline_live_) base::Timer::Cancel(deadline_timer_);
    ctx_->RemoveOnCancel(reg);
    loop_.Detach();
    if (session_ != nullptr) {
      for (auto& t : finished_) {
        ssh_remove_channel_callbacks(t->channel, &t->callbacks);
        ssh_channel_free(t->channel);
        t->channel = nullptr;
      }
      ssh_disconnect(session_);
      ssh_free(session_);
    }
    fd_.Reset();
  });
  if (session_ == nullptr) return;
  {
    base::MutexLock lock(server_->bind_mu);
    // libssh closes the descriptor it serves; it gets a duplicate, so that
    // ours stays valid for the shutdowns above until we close it ourselves.
    int dup_fd = ::dup(fd);
    if (dup_fd < 0 || ssh_bind_accept_fd(server_->bind, session_, dup_fd) != SSH_OK) return;
  }
  int zero = 0;
  ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &zero);
  server_callbacks_.userdata = this;
  server_callbacks_.auth_pubkey_function = &Connection::OnAuthPubkey;
  server_callbacks_.channel_open_request_session_function = &Connection::OnOpenSession;
  ssh_callbacks_init(&server_callbacks_);
  ssh_set_server_callbacks(session_, &server_callbacks_);
  ssh_set_message_callback(session_, &Connection::OnMessage, this);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);

  // The handshake deadline covers key exchange and authentication.
  deadline_timer_ = base::Timer::Schedule(base::Clock::now() + server_->config.HandshakeTimeout,
                                          [fd] { ::shutdown(fd, SHUT_RDWR); });
  deadline_live_ = true;
  if (ctx_->IsDone() || ssh_handle_key_exchange(session_) != SSH_OK) return;
  ssh_set_blocking(session_, 0);
  if (loop_.Attach(session_)) return;
  while (!ctx_->IsDone() && !closing_ && ssh_is_connected(session_) != 0) {
    if (current_) {
      if (current_->ctx->IsDone()) {
        EndSession(current_);
        continue;
      }
      FlushOutput(current_.get());
    }
    int rc = loop_.Step(-1);
    if (rc == SSH_ERROR && ssh_is_connected(session_) == 0) break;
  }
  if (closing_) ssh_blocking_flush(session_, 200);
}

}  // namespace

void Server::Impl::ServeConnection(Fd fd) {
  Connection conn(this, std::move(fd));
  conn.Run();
}

void Server::Impl::Serve() {
  // One task a connection; Spawn and Reap join those that have ended.
  base::TaskGroup workers;
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    Fd conn(fd);
    if (ctx->IsDone()) break;
    workers.Reap();
    // A slot without waiting, or the connection is closed before a byte.
    if (slots.fetch_add(1) >= kSlots) {
      slots.fetch_sub(1);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Shared, so that the task stays copyable and a task dropped unrun
    // still closes its connection.
    auto owned = std::make_shared<Fd>(std::move(conn));
    bool spawned = workers.Spawn("ssh-connection", [this, owned] {
      ServeConnection(std::move(*owned));
      slots.fetch_sub(1);
    });
    if (!spawned) slots.fetch_sub(1);
  }
  cancel();
  workers.Close();
}

Server::~Server() { Close().IgnoreError(); }

base::Error Server::Close() {
  std::call_once(close_once_, [this] {
    impl_->cancel();
    if (serve_.joinable()) serve_.join();
  });
  done_.Wait();
  return impl_->FirstError();
}

base::Result<std::unique_ptr<Server>> StartServer(const base::ContextPtr& ctx,
                                                  const ServerConfig& config) {
  // 1. Arguments.
  if (ctx == nullptr || config.Port < 0 || config.Port > 65535 || config.HostKey.empty() ||
      config.AuthorizedKey.empty() || config.Backend == nullptr) {
    return ErrArguments;
  }
  if (!config.UnlimitedBytes && (config.MaxBytes < 1 || config.MaxBytes > 67108864)) {
    return ErrArguments;
  }
  auto deadline = ctx->Deadline();
  if (deadline) {
    auto now = base::Clock::now();
    if (*deadline <= now || *deadline - now > std::chrono::hours(72)) return ErrArguments;
  } else if (!config.Unbounded || ctx.get() == base::Background().get()) {
    return ErrArguments;
  }
  if (!config.HostKey.Public().IsEd25519() || !config.AuthorizedKey.IsEd25519()) {
    return ErrArguments;
  }
  // 2. The context.
  if (ctx->IsDone()) return ctx->Err();
  glue::PrepareThread();

  auto impl = std::make_shared<Server::Impl>();
  impl->config = config;
  // The bind takes its own copy of the host key.
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes pem, config.HostKey.ExportOpenSSH());
  std::string pem_text(base::AsText(pem.view()));
  ssh_key host = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem_text.c_str(), nullptr, nullptr, nullptr, &host);
  base::Wipe(pem_text);
  if (rc != SSH_OK || host == nullptr) return ErrArguments;
  impl->bind = ssh_bind_new();
  if (impl->bind == nullptr) {
    ssh_key_free(host);
    return base::Error::New("TERMINAL_SSH_FAILED: bind");
  }
  int zero = 0;
  bool no = false;
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, host) != SSH_OK) {
    ssh_key_free(host);
    return base::Error::New("TERMINAL_SSH_FAILED: host key");
  }
  if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &zero) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_BANNER, glue::kVersionName) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, glue::kKeyType) !=
          SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES,
                           glue::kKeyType) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_KEY_EXCHANGE, glue::kKeyExchanges) !=
          SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_CIPHERS_C_S, glue::kCiphers) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_CIPHERS_S_C, glue::kCiphers) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HMAC_C_S, glue::kMACs) != SSH_OK ||
      ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_HMAC_S_C, glue::kMACs) != SSH_OK) {
    return base::Error::New("TERMINAL_SSH_FAILED: bind options");
  }

  // 3. Listen on the IPv4 loopback address.
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::Wrap(ErrPortUnavailable, ErrnoError("socket", errno));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(config.Port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return base::Wrap(ErrPortUnavailable, ErrnoError("listen", errno));
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);

  // 4. The server's own context, the budget and the serving thread.
  std::tie(impl->ctx, impl->cancel) = base::WithCancel(ctx);
  impl->remaining = config.MaxBytes;
  impl->listener = std::move(listener);
  auto server = std::unique_ptr<Server>(new Server());
  server->addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  server->impl_ = impl;
  const int lfd = impl->listener.get();
  uint64_t reg = impl->ctx->OnCancel([lfd] { ::shutdown(lfd, SHUT_RDWR); });
  base::Event* done = &server->done_;
  server->serve_ = std::thread([impl, done, reg] {
    impl->Serve();
    impl->ctx->RemoveOnCancel(reg);
    done->Set();
  });
  return server;
}

}  // namespace kestry::sshterminal
