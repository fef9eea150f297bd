#include "internal/sshterminal/libssh_glue.h"

#include <libssh/callbacks.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "internal/base/bytes.h"
#include "internal/base/encoding.h"

namespace kestry::sshterminal::glue {
namespace {

void DropLog(int, const char*, const char*, void*) {}

// A key libssh holds that has no public half to export.
const base::Error ErrKeyInvalid = base::Error::New("TERMINAL_KEY_INVALID");
// The session's event loop could not be set up.
const base::Error ErrEventSetup = base::Error::New("TERMINAL_SSH_FAILED: event");

}  // namespace

void PrepareThread() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  ssh_set_log_level(SSH_LOG_NOLOG);
  ssh_set_log_callback(DropLog);
}

base::Error SessionError(const base::Error& code, ssh_session session) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  if (text == nullptr || *text == '\0') return code;
  return base::WithDetail(code, text);
}

base::Result<std::string> PublicWire(ssh_key key) {
  char* b64 = nullptr;
  if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return ErrKeyInvalid;
  }
  auto wire = base::Base64StdDecode(b64);
  ssh_string_free_char(b64);
  if (!wire.ok()) return ErrKeyInvalid;
  return std::string(base::AsText(*wire));
}

SessionLoop::SessionLoop() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

SessionLoop::~SessionLoop() {
  Detach();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Error SessionLoop::Attach(ssh_session session) {
  if (wake_fd_ < 0) return base::Error::New("TERMINAL_SSH_FAILED: eventfd");
  event_ = ssh_event_new();
  if (event_ == nullptr) return ErrEventSetup;
  if (ssh_event_add_fd(event_, wake_fd_, POLLIN, &SessionLoop::OnWake, this) != SSH_OK ||
      ssh_event_add_session(event_, session) != SSH_OK) {
    ssh_event_free(event_);
    event_ = nullptr;
    return ErrEventSetup;
  }
  session_ = session;
  return base::Error();
}

void SessionLoop::Detach() {
  if (event_ == nullptr) return;
  if (session_ != nullptr) ssh_event_remove_session(event_, session_);
  ssh_event_remove_fd(event_, wake_fd_);
  ssh_event_free(event_);
  event_ = nullptr;
  session_ = nullptr;
}

void SessionLoop::Post(std::function<void()> task) {
  {
    base::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void SessionLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  (void)n;  // a full counter already wakes the loop
}

int SessionLoop::OnWake(socket_t fd, int, void*) {
  uint64_t count;
  ssize_t n = ::read(fd, &count, sizeof(count));
  (void)n;
  return 0;
}

int SessionLoop::Step(int timeout_ms) {
  int rc = SSH_OK;
  bool pending;
  {
    base::MutexLock lock(mu_);
    pending = !tasks_.empty();
  }
  if (event_ != nullptr) rc = ssh_event_dopoll(event_, pending ? 0 : timeout_ms);
  RunTasks();
  return rc;
}

void SessionLoop::RunTasks() {
  for (;;) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace kestry::sshterminal::glue
