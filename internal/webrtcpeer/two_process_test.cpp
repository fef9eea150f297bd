// Two processes of the pipe driver exchange sealed offer and answer through
// pipes and talk over the payload channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

// Runs the pipe driver program twice, once per role, with each child's standard output feeding the
// other's standard input. Both get the same random secret as an argument, so neither has to send
// it over the pipes. The parent carries no traffic itself: it only starts the children, polls for
// their exit under one shared deadline, and judges the run by their exit statuses.
extern char** environ;

namespace kestry::webrtcpeer {
namespace {

using namespace std::chrono_literals;

TEST(TwoProcess, SealedSignalsThroughPipesThenPayloadEcho) {
  auto secret = base::crypto::RandomBytes(32);
  ASSERT_TRUE(secret.ok());
  std::string hex = base::HexEncode(*secret);
  int to_joiner[2], to_initiator[2];
  ASSERT_EQ(pipe(to_joiner), 0);
  ASSERT_EQ(pipe(to_initiator), 0);
  auto spawn = [&](const char* role, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    std::string path = KESTRY_WEBRTCPEER_PIPE_PEER;
    char* argv[] = {path.data(), const_cast<char*>(role), hex.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  };
  // Crossed ends: what the initiator writes to descriptor 1 goes into to_joiner[1], and the joiner
  // reads it from to_joiner[0] as descriptor 0.
  pid_t initiator = spawn("initiator", to_initiator[0], to_joiner[1]);
  pid_t joiner = spawn("joiner", to_joiner[0], to_initiator[1]);
  for (int fd : {to_joiner[0], to_joiner[1], to_initiator[0], to_initiator[1]}) close(fd);
  ASSERT_GT(initiator, 0);
  ASSERT_GT(joiner, 0);
  std::map<pid_t, int> status;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (status.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // WNOHANG returns 0 while both still run, so the loop can check the deadline between polls.
    pid_t p = waitpid(-1, &st, WNOHANG);
    if (p == initiator || p == joiner) {
      status[p] = st;
    } else {
      std::this_thread::sleep_for(5ms);  // a child process has no waitable event here
    }
  }
  for (pid_t p : {initiator, joiner}) {
    // No recorded status means the child was not reaped, so its pid is still valid to kill and
    // wait for.
    if (!status.count(p)) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
      ADD_FAILURE() << "driver " << p << " did not finish";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status[p]) && WEXITSTATUS(status[p]) == 0)
        << (p == initiator ? "initiator" : "joiner") << " status " << status[p];
  }
}

}  // namespace
}  // namespace kestry::webrtcpeer
