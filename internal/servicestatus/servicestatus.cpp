/*
 * Takes one reading of the service by forking systemctl, capturing its output under a time and
 * size limit, and parsing that output strictly into protocol values. CollectAndSeal calls the
 * collect function, which locates the executable, runs it through Run and hands the captured text
 * to ParseManagerOutput. Most failures travel up as errors and are turned into an "unavailable"
 * snapshot just before sealing; cancellation yields no frame. Standard output and standard error
 * share one byte budget, and both buffers are wiped once the result is known.
 */
#include "internal/servicestatus/servicestatus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/encoding.h"

namespace kestry::servicestatus {

namespace {

using base::Bytes;
using base::Error;
using base::Result;
using SteadyClock = std::chrono::steady_clock;
namespace proto = protocol::servicestatus;

// Keeps cancellation apart from timeout, because CollectAndSeal drops the reading on the first and
// seals a snapshot with a reason on the second.
Error ContextSourceError(const Error& err) {
  if (base::Is(err, base::ErrCanceled)) return ErrSourceCanceled;
  if (base::Is(err, base::ErrDeadlineExceeded)) return ErrSourceTimeout;
  return ErrSourceInvalid;
}

// Accepts a closed list of words and returns false for others without writing *out, so a state not
// listed here makes the whole reading invalid. "reloading" is accepted but reported as unknown.
bool ParseLifecycle(std::string_view s, uint32_t* out) {
  if (s == "active")
    *out = proto::LifecycleRunning;
  else if (s == "inactive")
    *out = proto::LifecycleStopped;
  else if (s == "activating")
    *out = proto::LifecycleStarting;
  else if (s == "deactivating")
    *out = proto::LifecycleStopping;
  else if (s == "failed")
    *out = proto::LifecycleFailed;
  else if (s == "reloading" || s == "unknown")
    *out = proto::LifecycleUnknown;
  else
    return false;
  return true;
}

// An empty value is accepted as unknown, whereas an unlisted word fails the reading.
bool ParseStartupMode(std::string_view s, uint32_t* out) {
  if (s.empty() || s == "unknown")
    *out = proto::StartupUnknown;
  else if (s == "disabled" || s == "masked")
    *out = proto::StartupDisabled;
  else if (s == "enabled" || s == "enabled-runtime")
    *out = proto::StartupAutomatic;
  else if (s == "static" || s == "indirect" || s == "generated" || s == "transient" ||
           s == "linked" || s == "linked-runtime")
    *out = proto::StartupManual;
  else
    return false;
  return true;
}

// Health is derived from the lifecycle alone, so a stopped or changing service counts as degraded
// and only a failed one as unhealthy.
uint32_t HealthForLifecycle(uint32_t lifecycle) {
  switch (lifecycle) {
    case proto::LifecycleRunning:
      return proto::HealthHealthy;
    case proto::LifecycleStopped:
    case proto::LifecycleStarting:
    case proto::LifecycleStopping:
      return proto::HealthDegraded;
    case proto::LifecycleFailed:
      return proto::HealthUnhealthy;
    default:
      return proto::HealthUnknown;
  }
}

// Digits only, with no sign or spaces; the result saturates at 255.
bool ParseBoundedRestartCount(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Capping at each digit keeps v * 10 + 9 at or below 2559, so no length of input overflows.
    // For "300", v goes 3, 30, 255.
    v = std::min<uint32_t>(v * 10 + uint32_t(c - '0'), 255);
  }
  *out = v;
  return true;
}

bool IsNotInstalled(const Values& v) {
  return v.Status == proto::StatusUnavailable && v.ReasonCode == proto::ReasonNotInstalled;
}

// One stream of the child, captured against the shared budget. Both streams
// are drained by the one poll loop below, so the budget needs no lock.
struct OutputBudget {
  size_t used = 0;
  bool exceeded = false;
};

// Owns its descriptor once Run assigns it. The budget is borrowed and must outlive this object.
struct BoundedCommandOutput {
  int fd = -1;
  Bytes data;
  OutputBudget* budget = nullptr;

  // Keeps what fits in the budget; a cut input marks the budget exceeded
  // and ends the capture of this stream.
  void Write(const uint8_t* p, size_t n) {
    // With 4000 bytes used and 200 arriving, room is 96: 96 bytes are kept and the budget is
    // marked exceeded. Filling it to exactly 4096 is still allowed; the next byte on either stream
    // is not.
    const size_t room = MaxSourceOutputBytes - std::min(budget->used, MaxSourceOutputBytes);
    const size_t take = std::min(n, room);
    data.insert(data.end(), p, p + take);
    budget->used += take;
    if (take < n) {
      budget->exceeded = true;
      CloseStream();
    }
  }
  void CloseStream() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Wipes the captured bytes as well as closing the descriptor.
  void Clear() {
    CloseStream();
    base::Wipe(data);
  }
};

// start_errno has meaning only when start_failed is set. A child killed by a signal leaves
// exited_zero false.
struct RunOutcome {
  bool start_failed = false;
  int start_errno = 0;
  bool exited_zero = false;
  bool deadline_hit = false;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Child side of the fork: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(int null_fd, int out_fd, int err_fd, int report_fd, const char* path,
                            char* const* argv, char* const* envp, int max_fd) {
  // Move the report pipe out of the way of 0 to 2 first.
  int report = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  // Exits before exec without a report, which the parent reads as end of file; it then sees a
  // normal start followed by exit status 127.
  if (report < 0) ::_exit(127);
  // dup2 clears close-on-exec on the new descriptor, but does nothing when both numbers are equal.
  // That case clears the flag by hand, or the stream would vanish at exec.
  auto place = [](int from, int to) {
    if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
  };
  if (!place(null_fd, 0) || !place(out_fd, 1) || !place(err_fd, 2)) ::_exit(127);
  // Every other inherited descriptor is closed; the report pipe closes on exec.
  bool closed = report == 3 || ::syscall(SYS_close_range, 3u, unsigned(report - 1), 0u) == 0;
  // Together the two calls spare only the report pipe: with report at 7 they close 3 to 6, then 8
  // upwards. At 3 the lower range would be empty, so it is skipped.
  closed = closed && ::syscall(SYS_close_range, unsigned(report + 1), ~0u, 0u) == 0;
  // Falls back to closing one by one when close_range fails, for example on a kernel without it.
  if (!closed) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  ::execve(path, argv, envp);
  // execve returns only on failure. errno is saved first because write may change it.
  const int e = errno;
  ssize_t ignored = ::write(report, &e, sizeof(e));
  (void)ignored;
  ::_exit(127);
}

// Runs the executable and collects its standard output into `out`.
Result<RunOutcome> Run(const base::Context* ctx, const std::string& path,
                       SteadyClock::time_point deadline, BoundedCommandOutput& out,
                       BoundedCommandOutput& err) {
  // The argument and environment arrays are built before the fork, since allocating in the child
  // is not async-signal-safe. The char pointers refer into args and env, so neither vector may
  // change after they are taken.
  std::vector<std::string> args = {path};
  for (const std::string& a : FixedSystemctlArgs()) args.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = SanitizedSystemctlEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Starting at -1 lets cleanup close whichever descriptors were opened when a later step fails.
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report_pipe[0],
                    &report_pipe[1], &null_fd}) {
      CloseFd(*fd);
    }
  };
  if (null_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    cleanup();
    return ErrManagerUnavailable;
  }
  struct rlimit lim {};
  int max_fd = 4096;
  // Bounds the child's fallback close loop: 4096 when the limit is unknown or infinite, at most 1
  // << 20 otherwise.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = int(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    return ErrManagerUnavailable;
  }
  if (pid == 0) {
    ExecChild(null_fd, out_pipe[1], err_pipe[1], report_pipe[1], path.c_str(), argv.data(),
              envp.data(), max_fd);
  }
  // The parent must drop its write ends, or its reads would never see end of file after the child
  // exits.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(report_pipe[1]);
  CloseFd(null_fd);
  RunOutcome outcome;
  {
    int child_errno = 0;
    ssize_t n;
    do {
      n = ::read(report_pipe[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    CloseFd(report_pipe[0]);
    // A successful exec closes the report pipe and the read gives 0; a failed one delivers a whole
    // errno. The child is then reaped here, as the loop below is not reached.
    if (n == ssize_t(sizeof(child_errno))) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      CloseFd(out_pipe[0]);
      CloseFd(err_pipe[0]);
      outcome.start_failed = true;
      outcome.start_errno = child_errno;
      return outcome;
    }
  }
  // From here the two streams own the read ends and close them.
  out.fd = out_pipe[0];
  err.fd = err_pipe[0];

  // The caller's cancellation wakes the loop through an eventfd.
  int cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  uint64_t cancel_id = 0;
  if (cancel_fd >= 0) {
    // The callback captures the descriptor by value, so it must be removed before cancel_fd is
    // closed.
    cancel_id = const_cast<base::Context*>(ctx)->OnCancel([cancel_fd] {
      const uint64_t one = 1;
      ssize_t ignored = ::write(cancel_fd, &one, sizeof(one));
      (void)ignored;
    });
  }
  // A pidfd becomes readable when the child exits, which lets one poll wait for output, exit and
  // cancellation. Where it is not available the loop polls waitpid instead.
  int pid_fd = int(::syscall(SYS_pidfd_open, pid, 0));
  bool reaped = false;
  int status = 0;
  bool draining = false;
  SteadyClock::time_point drain_deadline{};
  // status is meaningful only once reaped is true; further calls then do nothing, so the pid is
  // not waited for twice.
  auto reap = [&](bool block) {
    if (reaped) return;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) reaped = true;
  };
  // Sets the drain deadline once, so repeated calls cannot extend it.
  auto start_drain = [&] {
    if (draining) return;
    draining = true;
    drain_deadline = SteadyClock::now() + OutputDrainTimeout;
  };
  uint8_t buf[4096];
  // Runs in two phases. Until the child exits, the deadline passes or the caller cancels, the
  // query deadline applies; after that the drain deadline does. The normal way out is a reaped
  // child with both streams closed.
  while (true) {
    if (!reaped && pid_fd < 0) reap(false);  // no pidfd: look now and then
    // Exit alone does not end the capture: data may remain in the pipes, and a descendant may
    // still hold them open, so the drain deadline takes over.
    if (reaped) start_drain();
    if (reaped && out.fd < 0 && err.fd < 0) break;
    const auto now = SteadyClock::now();
    const auto until = draining ? drain_deadline : deadline;
    // The first expiry or cancellation kills the child and loops again to collect what is left; a
    // second expiry gives up.
    if (now >= until || (!draining && ctx->IsDone())) {
      if (!draining) {
        // A plain cancellation leaves deadline_hit false, so the caller can tell it from a
        // timeout.
        outcome.deadline_hit = now >= deadline || base::Is(ctx->Err(), base::ErrDeadlineExceeded);
        ::kill(pid, SIGKILL);
        start_drain();
        continue;
      }
      break;  // output not collected in time
    }
    pollfd fds[4];
    int nfds = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out.fd >= 0) {
      out_i = nfds;
      fds[nfds++] = {out.fd, POLLIN, 0};
    }
    if (err.fd >= 0) {
      err_i = nfds;
      fds[nfds++] = {err.fd, POLLIN, 0};
    }
    if (pid_fd >= 0 && !reaped) {
      pid_i = nfds;
      fds[nfds++] = {pid_fd, POLLIN, 0};
    }
    // Nothing reads the eventfd, so it stays readable once signalled. Leaving it in the set while
    // draining would make poll return at once each time.
    if (cancel_fd >= 0 && !draining) fds[nfds++] = {cancel_fd, POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become 0 and spin; adding 1 makes poll sleep past
    // the deadline instead.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd an exit does not wake poll, so waitpid is retried at least about every 10
    // ms.
    if (pid_fd < 0 && !reaped) wait_ms = std::min<int64_t>(wait_ms, 10);
    const int ready = ::poll(fds, nfds_t(nfds), int(std::min<int64_t>(wait_ms, 60000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (auto [index, stream] : {std::pair{out_i, &out}, std::pair{err_i, &err}}) {
      // Any event leads to a read, including a hang-up: remaining data comes first, then 0 closes
      // the stream.
      if (index < 0 || fds[index].revents == 0) continue;
      const ssize_t n = ::read(stream->fd, buf, sizeof(buf));
      if (n > 0) {
        stream->Write(buf, size_t(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        stream->CloseStream();
      }
    }
    // The pidfd is readable, so the child has exited and the blocking wait returns promptly.
    if (pid_i >= 0 && fds[pid_i].revents != 0) reap(true);
  }
  // Unregistered before closing, so that a later cancellation does not write to a descriptor
  // number that may have been reused.
  if (cancel_fd >= 0) {
    const_cast<base::Context*>(ctx)->RemoveOnCancel(cancel_id);
    ::close(cancel_fd);
  }
  out.CloseStream();
  err.CloseStream();
  // Reached when draining timed out or poll failed. The kill makes the blocking wait end and
  // leaves no zombie behind.
  if (!reaped) {
    ::kill(pid, SIGKILL);
    reap(true);
  }
  if (pid_fd >= 0) ::close(pid_fd);
  base::Wipe(base::MutableByteView(buf, sizeof(buf)));
  outcome.exited_zero = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace

// ParseManagerOutput accepts exactly these four property names and expects four lines, so a change
// to the list must be made in both places.
const std::vector<std::string>& FixedSystemctlArgs() {
  static const std::vector<std::string> args = {
      "show", "--no-pager", "--plain", "--property=LoadState,ActiveState,UnitFileState,NRestarts",
      "kestry.service"};
  return args;
}

// This is the child's entire environment; nothing such as PATH is inherited. The C locale and the
// colour and pager settings keep the output plain for the parser.
const std::vector<std::string>& SanitizedSystemctlEnvironment() {
  static const std::vector<std::string> env = {"LANG=C", "LC_ALL=C", "SYSTEMD_COLORS=0",
                                               "SYSTEMD_PAGER=cat", "SYSTEMD_LESS="};
  return env;
}

Error Validate(const Values& v) {
  if (protocol::servicestatus::ValidateValues(v)) return ErrSourceInvalid;
  return {};
}

// Only the "not installed" reason gets its own lifecycle; the others report it as unknown.
Values UnavailableValues(uint32_t reason) {
  return {
      proto::StatusUnavailable,
      reason,
      reason == proto::ReasonNotInstalled ? proto::LifecycleNotInstalled : proto::LifecycleUnknown,
      proto::StartupUnknown,
      proto::HealthUnknown,
      0};
}

// The last line catches everything not matched above, including errors added later.
uint32_t MapErrorToReason(const Error& err) {
  if (base::Is(err, ErrNotInstalled)) return proto::ReasonNotInstalled;
  if (base::Is(err, ErrPermissionDenied)) return proto::ReasonPermissionDenied;
  if (base::Is(err, ErrSourceTimeout)) return proto::ReasonSourceTimeout;
  if (base::Is(err, ErrSourceInvalid) || base::Is(err, ErrSourceOutputTooLarge)) {
    return proto::ReasonSourceInvalid;
  }
  return proto::ReasonManagerUnavailable;
}

// Accepts the properties in any order but tolerates no unknown key, duplicate, blank line or
// carriage return, so partial or foreign output becomes an error and not a guessed state.
Result<Values> ParseManagerOutput(std::string_view out) {
  if (out.empty() || out.size() > MaxSourceOutputBytes || !base::ValidUTF8(out) ||
      out.find('\0') != std::string_view::npos) {
    return ErrSourceInvalid;
  }
  // Removes a single final newline. A second one would leave an empty line, which fails below for
  // lack of "=".
  if (out.back() == '\n') out.remove_suffix(1);
  if (out.empty() || out.find('\r') != std::string_view::npos) return ErrSourceInvalid;
  std::string_view load, active, unit_file;
  uint32_t restarts = 0;
  bool have_load = false, have_active = false, have_unit_file = false, have_restarts = false;
  size_t lines = 0;
  size_t start = 0;
  // Using <= also visits an empty last line. After the final line, start is size + 1 and the loop
  // ends.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    start = end + 1;
    ++lines;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return ErrSourceInvalid;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (value.find('=') != std::string_view::npos) return ErrSourceInvalid;
    // Refuses a key seen before, even with the same value; the flag is needed because an empty
    // value is legal.
    auto take = [&](bool& have, std::string_view& slot) {
      if (have) return false;
      have = true;
      slot = value;
      return true;
    };
    if (key == "LoadState") {
      if (!take(have_load, load)) return ErrSourceInvalid;
    } else if (key == "ActiveState") {
      if (!take(have_active, active)) return ErrSourceInvalid;
    } else if (key == "UnitFileState") {
      if (!take(have_unit_file, unit_file)) return ErrSourceInvalid;
    } else if (key == "NRestarts") {
      if (have_restarts || !ParseBoundedRestartCount(value, &restarts)) return ErrSourceInvalid;
      have_restarts = true;
    } else {
      return ErrSourceInvalid;
    }
  }
  // A lone LoadState=not-found is enough to report the service as not installed.
  if (lines == 1 && have_load && load == "not-found") {
    return UnavailableValues(proto::ReasonNotInstalled);
  }
  // Each line held a known key not seen before, so four lines mean that all four properties are
  // present.
  if (lines != 4) return ErrSourceInvalid;
  if (load == "not-found") {
    // The remaining properties must fit a missing unit; "not-found" next to "active", say, is
    // contradictory and rejected.
    if (active == "inactive" && restarts == 0 &&
        (unit_file.empty() || unit_file == "unknown" || unit_file == "disabled")) {
      return UnavailableValues(proto::ReasonNotInstalled);
    }
    return ErrSourceInvalid;
  }
  if (load != "loaded" && load != "masked") return ErrSourceInvalid;
  Values v;
  v.Status = proto::StatusComplete;
  if (!ParseLifecycle(active, &v.Lifecycle) || !ParseStartupMode(unit_file, &v.StartupMode)) {
    return ErrSourceInvalid;
  }
  v.Health = HealthForLifecycle(v.Lifecycle);
  v.RestartCount = restarts;
  // Masking overrides what was parsed: a masked unit that is still "active" is reported as
  // stopped, disabled and degraded. Its other values must still have parsed.
  if (load == "masked") {
    v.Lifecycle = proto::LifecycleStopped;
    v.StartupMode = proto::StartupDisabled;
    v.Health = proto::HealthDegraded;
  }
  if (Validate(v)) return ErrSourceInvalid;
  return v;
}

Result<std::string> LocateExecutable(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Any one execute bit is enough, so exec may still be refused for this user; Run reports that
    // as a failed start.
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return path;
  }
  return ErrManagerUnavailable;
}

Result<Values> CollectWithExecutable(const base::Context* ctx, const std::string& path) {
  if (ctx == nullptr) return ErrSourceInvalid;
  auto deadline = SteadyClock::now() + SourceTimeout;
  // The earlier of the two deadlines wins: a caller with 500 ms left shortens the 2 s limit.
  if (std::optional<base::TimePoint> d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  if (ctx->IsDone()) return ContextSourceError(ctx->Err());
  if (SteadyClock::now() >= deadline) return ErrSourceTimeout;
  OutputBudget budget;
  BoundedCommandOutput out{-1, {}, &budget}, err{-1, {}, &budget};
  Result<RunOutcome> run = Run(ctx, path, deadline, out, err);
  // The checks sit in a lambda so that each outcome reaches the Clear calls below. The budget
  // comes first, so cut output is not parsed as if it were complete.
  Result<Values> result = [&]() -> Result<Values> {
    if (!run.ok()) return run.error();
    if (budget.exceeded) return ErrSourceOutputTooLarge;
    if (run->deadline_hit) return ErrSourceTimeout;
    if (ctx->IsDone()) return ContextSourceError(ctx->Err());
    Result<Values> parsed = ParseManagerOutput(
        std::string_view(reinterpret_cast<const char*>(out.data.data()), out.data.size()));
    // A failing exit status is overlooked only when the output itself says the unit is not
    // installed. Other output from a failed run is discarded, even if it parses.
    if (run->start_failed || !run->exited_zero) {
      if (parsed.ok() && IsNotInstalled(*parsed)) return parsed;
      if (run->start_failed && (run->start_errno == EACCES || run->start_errno == EPERM)) {
        return ErrPermissionDenied;
      }
      return ErrManagerUnavailable;
    }
    return parsed;
  }();
  out.Clear();
  err.Clear();
  return result;
}

Result<Values> CollectWithContext(const base::Context* ctx) {
  if (ctx == nullptr) return ErrSourceInvalid;
  if (ctx->IsDone()) return ContextSourceError(ctx->Err());
  // The candidates are tried in order, and the search is repeated on each reading.
  Result<std::string> path = LocateExecutable({kSystemctlCandidates[0], kSystemctlCandidates[1]});
  if (!path.ok()) return path.error();
  KESTRY_ASSIGN_OR_RETURN(Values v, CollectWithExecutable(ctx, *path));
  if (Validate(v)) return ErrSourceInvalid;
  return v;
}

// Returns an error without sealing for cancellation, a missing collector or sealer, and
// ErrCleanupFailed. Other collection failures still produce a frame, so the receiver learns the
// reason.
Result<Bytes> Adapter::CollectAndSeal(const base::Context* ctx, proto::ValuesSealer* sealer) {
  if (ctx == nullptr || ctx->IsDone()) return ErrCollectionCanceled;
  if (!collect_) return ErrClosed;
  if (sealer == nullptr) return ErrSealerInvalid;
  Result<Values> got = collect_(ctx);
  Values v;
  if (got.ok()) {
    v = *got;
  } else {
    const Error& err = got.error();
    if (base::Is(err, ErrCleanupFailed)) return err;
    if (base::Is(err, ErrSourceCanceled) || base::Is(err, ErrClosed)) return ErrCollectionCanceled;
    v = UnavailableValues(MapErrorToReason(err));
  }
  // Collecting can take seconds, so the context is checked again before a frame is sealed.
  if (ctx->IsDone()) return ErrCollectionCanceled;
  // The collect function is supplied by the caller and may return values that break the rules;
  // those are replaced, not sealed.
  if (Validate(v)) v = UnavailableValues(proto::ReasonSourceInvalid);
  return sealer->SealValues(v);
}

Adapter NewAdapter() { return Adapter(CollectWithContext); }

}  // namespace kestry::servicestatus
