// Private to sshterminal: the server half's use of libssh (the client half
// runs on libssh2, see client.cpp).
#ifndef KESTRY_INTERNAL_SSHTERMINAL_LIBSSH_GLUE_H_
#define KESTRY_INTERNAL_SSHTERMINAL_LIBSSH_GLUE_H_

#include <libssh/libssh.h>

#include <deque>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"

namespace kestry::sshterminal::glue {

// The secure subset of what libssh 0.10 implements. libssh has no public
// call that lists its algorithms with their security class, so the lists are
// spelt out: every key exchange, cipher and MAC it supports minus the ones
// with SHA-1, CBC modes, 1024-bit groups or no integrity.
inline constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group14-sha256";
inline constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
    "aes192-ctr,aes128-ctr";
inline constexpr const char* kMACs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
inline constexpr const char* kKeyType = "ssh-ed25519";
// The name after "SSH-2.0-" in our version strings.
inline constexpr const char* kVersionName = "Kestry";

// Initialises libssh once per process and silences its logging on the
// calling thread (libssh keeps its log level and callback per thread), so
// nothing of it reaches stderr.
void PrepareThread();

// "<code>: <libssh's text>", matching `code`.
base::Error SessionError(const base::Error& code, ssh_session session);

// The wire encoding of a libssh key (public part).
base::Result<std::string> PublicWire(ssh_key key);

// One thread owns an ssh_session and runs Step in a loop; any other thread
// hands it work with Post, which wakes a pending Step.
class SessionLoop {
 public:
  SessionLoop();
  ~SessionLoop();
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // Polls `session` and the wake-up descriptor from now on.
  base::Error Attach(ssh_session session);
  // Stops polling the session (before it is freed).
  void Detach();
  // Queues `task` for the owner thread; tasks run in order inside Step.
  void Post(std::function<void()> task) EXCLUDES(mu_);
  void Wake();
  // Polls once for at most `timeout_ms` (-1: until something happens), then
  // runs the posted tasks. Returns libssh's poll result.
  int Step(int timeout_ms) EXCLUDES(mu_);
  // Runs the posted tasks without polling.
  void RunTasks() EXCLUDES(mu_);

 private:
  static int OnWake(socket_t fd, int revents, void* userdata);

  int wake_fd_ = -1;
  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
  base::Mutex mu_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
};

}  // namespace kestry::sshterminal::glue

#endif  // KESTRY_INTERNAL_SSHTERMINAL_LIBSSH_GLUE_H_
