// Test-only helpers of the SSH terminal (linked into tests and benchmarks,
// never into the product): a shell back end on a pseudo-terminal, and an
// OpenSSH server run per connection in inetd mode with its own host key,
// configuration and test user.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_TESTING_H_
#define KESTRY_INTERNAL_SSHTERMINAL_TESTING_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/server.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal::testing {

// A process started in a new session on a pseudo-terminal of the given size:
// `/bin/sh -c command`, or an interactive `/bin/sh` for an empty command.
base::Result<std::shared_ptr<Process>> SpawnOnPty(const std::vector<std::string>& argv, Size size);

// Starts /bin/sh on a pseudo-terminal; counts its starts and keeps the sizes
// and commands it was asked for.
class PtyBackend final : public Backend, public DetailsSource {
 public:
  std::string Description() override { return "test shell on a pseudo-terminal"; }
  base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr& ctx, Size size,
                                               std::string_view command) override;
  Details GetDetails() override { return Details{"tester", "sh", "/"}; }

  int Starts() const { return starts_.load(); }
  Size LastSize() const;
  std::string LastCommand() const;

 private:
  std::atomic<int> starts_{0};
  mutable std::mutex mu_;
  Size last_size_;            // guarded by mu_
  std::string last_command_;  // guarded by mu_
};

// Writes `text` to a new file with `mode`.
base::Error WriteFile(const std::string& path, std::string_view text, int mode);

// A fresh directory under /tmp (mode 0755, so that a test user can read
// what it holds), removed with everything in it on destruction.
class TempDir {
 public:
  static base::Result<std::unique_ptr<TempDir>> Make();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv with the given descriptors as its standard streams (-1: the
// null device) and returns its pid.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int in, int out, int err,
                          const std::vector<std::string>& extra_env = {});
// Waits for pid and returns its exit status (128 + signal when killed).
int WaitExit(pid_t pid);

// An OpenSSH server for our client. Each Connect starts one `sshd -i` over
// a socket pair, so no port is used. The login user is "kestry" (our client's
// fixed user name), created once on this machine if it is missing, with no
// usable password and "/" as home; the server admits only `ClientKey` and
// presents `HostKey`. `log_level` is sshd's LogLevel; what it logs is in
// Log().
class Sshd {
 public:
  static base::Result<std::unique_ptr<Sshd>> Start(std::string_view log_level = "ERROR");
  ~Sshd();

  // The client end of a new connection to a new `sshd -i`.
  base::Result<Fd> Connect();
  const Signer& HostKey() const { return host_key_; }
  const Signer& ClientKey() const { return client_key_; }
  // What the servers wrote to stderr.
  std::string Log() const;

 private:
  std::unique_ptr<TempDir> dir_;
  Signer host_key_;
  Signer client_key_;
  std::mutex mu_;
  std::vector<pid_t> children_;  // guarded by mu_
};

// Makes sure the local account "kestry" exists (idempotent; safe when
// several test processes race).
base::Error EnsureTestUser();

}  // namespace kestry::sshterminal::testing

#endif  // KESTRY_INTERNAL_SSHTERMINAL_TESTING_H_
