/*
 * Gives the SSH terminal tests real processes to talk to: shells on pseudo-terminals and one
 * OpenSSH server per connection. PtyBackend::Start goes through SpawnOnPty, which forks the child
 * and hands its terminal to a PtyProcess that carries the traffic and reaps the child. Sshd::Start
 * only prepares the account, keys and configuration files; Sshd::Connect then spawns a server on
 * one end of a socket pair and returns the other. The destructors kill and wait for the children
 * they own.
 */
#include "internal/sshterminal/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kestry::sshterminal::testing {
namespace {

// The master is non-blocking, so reads and writes wait in WaitFor instead of in the system call,
// and Close can wake them there through stop_.
class PtyProcess final : public Process {
 public:
  PtyProcess(int master, pid_t pid) : master_(master), pid_(pid) {
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  // Close comes first because Wait blocks until the child is dead; the descriptors go last, since
  // Close still writes to stop_.
  ~PtyProcess() override {
    Close().IgnoreError();
    Exit e = Wait();  // reaps the child if nobody did
    (void)e;
    ::close(master_);
    ::close(stop_);
  }

  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error();
    closed_ = true;
    uint64_t one = 1;
    // Nobody reads the counter back, so stop_ stays readable and later WaitFor calls fail too, not
    // just one waiting now.
    ssize_t n = ::write(stop_, &one, sizeof(one));
    (void)n;
    // The child becomes a session leader through setsid, so the negative pid addresses its whole
    // process group. Once it is reaped the number may be given to another process, so no signal is
    // sent.
    if (!reaped_) ::kill(-pid_, SIGKILL);
    return base::Error();
  }

  base::Result<size_t> Read(base::MutableByteView buf) override {
    for (;;) {
      KESTRY_RETURN_IF_ERROR(WaitFor(POLLIN));
      ssize_t n = ::read(master_, buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      // Linux reports EIO on the master once the last slave descriptor is closed, so it means the
      // end of output here, not a failure.
      if (n == 0 || errno == EIO) return ErrEndOfStream;
      if (errno != EAGAIN && errno != EINTR) return ErrnoError("read", errno);
    }
  }

  base::Error Write(base::ByteView data) override {
    size_t done = 0;
    while (done < data.size()) {
      KESTRY_RETURN_IF_ERROR(WaitFor(POLLOUT));
      ssize_t n = ::write(master_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return ErrnoError("write", errno);
      }
    }
    return base::Error();
  }

  base::Error Resize(Size size) override {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(size.Columns);
    ws.ws_row = static_cast<unsigned short>(size.Rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return ErrnoError("resize", errno);
    return base::Error();
  }

  Exit Wait() override {
    // wait_mu_ is held across waitpid, so one caller reaps and later ones find the stored exit.
    // mu_ is not held meanwhile, or Close could not get in to kill the child that Wait is waiting
    // for.
    std::lock_guard<std::mutex> wait_lock(wait_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reaped_) return exit_;
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    Exit e;
    if (r < 0) {
      e.code = 255;
      e.err = ErrnoError("wait", errno);
    } else if (WIFEXITED(status)) {
      e.code = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      // A shell killed by Close gives 128 + 9 = 137.
      e.code = 128 + static_cast<uint32_t>(WTERMSIG(status));
    }
    std::lock_guard<std::mutex> lock(mu_);
    reaped_ = true;
    exit_ = e;
    return e;
  }

 private:
  base::Error WaitFor(short events) {
    pollfd p[2] = {{master_, events, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return ErrnoError("poll", errno);
      if (p[1].revents != 0) return base::Error::New("process closed");
      // A hang-up with POLLIN still set means unread output is left, so Read goes on until it is
      // drained. For a Write only POLLOUT is asked for, so a hang-up fails at once.
      if (p[0].revents & POLLHUP && !(p[0].revents & POLLIN)) {
        if (events == POLLIN) return ErrEndOfStream;
        return base::Error::New("process ended");
      }
      if (p[0].revents != 0) return base::Error();
    }
  }

  const int master_;
  const pid_t pid_;
  int stop_ = -1;
  std::mutex wait_mu_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  bool reaped_ = false;  // guarded by mu_
  Exit exit_;            // guarded by mu_
};

}  // namespace

base::Result<std::shared_ptr<Process>> SpawnOnPty(const std::vector<std::string>& argv, Size size) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.Columns);
  ws.ws_row = static_cast<unsigned short>(size.Rows);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return ErrnoError("openpty", errno);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // Built before the fork, because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from `argv`.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return ErrnoError("fork", e);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // A slave numbered 0, 1 or 2 is itself one of the standard streams and must stay open.
    if (slave > 2) ::close(slave);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(slave);
  // The parent has closed its slave descriptor by now; while it held one, the master would see no
  // hang-up after the child's exit. A failed exec is no error here but shows up as status 127 from
  // Wait.
  return std::shared_ptr<Process>(std::make_shared<PtyProcess>(master, pid));
}

base::Result<std::shared_ptr<Process>> PtyBackend::Start(const base::ContextPtr&, Size size,
                                                         std::string_view command) {
  ++starts_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_size_ = size;
    last_command_ = std::string(command);
  }
  if (command.empty()) return SpawnOnPty({"/bin/sh"}, size);
  return SpawnOnPty({"/bin/sh", "-c", std::string(command)}, size);
}

Size PtyBackend::LastSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_size_;
}

std::string PtyBackend::LastCommand() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_command_;
}

base::Error WriteFile(const std::string& path, std::string_view text, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError(("open " + path).c_str(), errno);
  // The mode given to open is cut down by the umask and ignored for an existing file, so fchmod
  // sets it in full: 0644 under umask 077 would otherwise become 0600.
  Fd owned(fd);
  ::fchmod(fd, static_cast<mode_t>(mode));
  return owned.Write(base::AsBytes(text));
}

base::Result<std::unique_ptr<TempDir>> TempDir::Make() {
  // A writable array, because mkdtemp puts the final name over the X's. It creates the directory
  // with mode 0700, hence the chmod.
  char tmpl[] = "/tmp/kestry-ssh-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return ErrnoError("mkdtemp", errno);
  ::chmod(tmpl, 0755);
  auto dir = std::unique_ptr<TempDir>(new TempDir());
  dir->path_ = tmpl;
  return dir;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

base::Result<pid_t> Spawn(const std::vector<std::string>& argv, int in, int out, int err,
                          const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[3] = {in, out, err};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    } else {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // All strings go in before any pointer is taken: growth of the vector moves them, and pointers
  // into short strings would then dangle.
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) return ErrnoError(("spawn " + argv[0]).c_str(), rc);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

base::Error EnsureTestUser() {
  if (::getpwnam(kUserName) != nullptr) return base::Error();
  // Several test processes may get here at once; one creates the account.
  int lock = ::open("/tmp/kestry-test-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return ErrnoError("lock", errno);
  Fd owned(lock);
  ::flock(lock, LOCK_EX);
  // Looked up again under the lock, as another process may have created the account while this one
  // waited.
  if (::getpwnam(kUserName) != nullptr) return base::Error();
  // No usable password ("*" is not a locked account to sshd), "/" as home.
  auto pid = Spawn({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/",
                    "--shell", "/bin/sh", "--password", "*", kUserName},
                   -1, -1, -1);
  if (!pid.ok()) return pid.error();
  int code = WaitExit(*pid);
  // The account's existence decides, not useradd's status, which is only quoted in the message.
  if (::getpwnam(kUserName) == nullptr) {
    return base::Error::New("useradd kestry failed with status " + std::to_string(code));
  }
  return base::Error();
}

base::Result<std::unique_ptr<Sshd>> Sshd::Start(std::string_view log_level) {
  KESTRY_RETURN_IF_ERROR(EnsureTestUser());
  // sshd's privilege separation directory; /run is emptied on every boot.
  ::mkdir("/run/sshd", 0755);
  auto sshd = std::unique_ptr<Sshd>(new Sshd());
  KESTRY_ASSIGN_OR_RETURN(sshd->dir_, TempDir::Make());
  KESTRY_ASSIGN_OR_RETURN(sshd->host_key_, GenerateKey());
  KESTRY_ASSIGN_OR_RETURN(sshd->client_key_, GenerateKey());
  const std::string& d = sshd->dir_->path();
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes host_pem, sshd->host_key_.ExportOpenSSH());
  // sshd refuses a private host key that others can read, hence 0600. authorized_keys is 0644
  // because sshd reads it with the rights of the login user.
  KESTRY_RETURN_IF_ERROR(WriteFile(d + "/host_key", base::AsText(host_pem.view()), 0600));
  KESTRY_RETURN_IF_ERROR(
      WriteFile(d + "/authorized_keys", sshd->client_key_.Public().AuthorizedLine() + "\n", 0644));
  // StrictModes is off because the key file lies below the world-writable /tmp, which that check
  // would reject.
  std::string config = "HostKey " + d +
                       "/host_key\n"
                       "AuthorizedKeysFile " +
                       d +
                       "/authorized_keys\n"
                       "StrictModes no\n"
                       "UsePAM no\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n"
                       "PermitRootLogin no\n"
                       "AllowUsers kestry\n"
                       "MaxAuthTries 3\n"
                       "PidFile none\n"
                       "PrintMotd no\n"
                       "PrintLastLog no\n"
                       "UseDNS no\n"
                       "LogLevel " +
                       std::string(log_level) + "\n";
  KESTRY_RETURN_IF_ERROR(WriteFile(d + "/sshd_config", config, 0644));
  return sshd;
}

Sshd::~Sshd() {
  std::lock_guard<std::mutex> lock(mu_);
  // This runs before the members are destroyed, so the servers are reaped before dir_ removes
  // their files.
  for (pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    WaitExit(pid);
  }
}

base::Result<Fd> Sshd::Connect() {
  KESTRY_ASSIGN_OR_RETURN(auto pair, NewSocketPair());
  const std::string& d = dir_->path();
  int log = ::open((d + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return ErrnoError("open log", errno);
  Fd log_fd(log);
  // One socket serves as both stdin and stdout, as -i expects, and -e sends the log to stderr,
  // here the log file. O_APPEND lets servers running at once add to it without overwriting each
  // other.
  KESTRY_ASSIGN_OR_RETURN(pid_t pid, Spawn({"/usr/sbin/sshd", "-i", "-e", "-f", d + "/sshd_config"},
                                           pair.second.get(), pair.second.get(), log));
  std::lock_guard<std::mutex> lock(mu_);
  children_.push_back(pid);
  return std::move(pair.first);
}

std::string Sshd::Log() const {
  // Before the first Connect there is no file, and the result is an empty string.
  std::ifstream in(dir_->path() + "/sshd.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestry::sshterminal::testing
