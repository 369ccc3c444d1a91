/*
 * Starts helper programs, waits for them to listen and stops them. SpawnWithOutput launches the
 * child with its output in a file, WaitAccepting polls the port while checking that the child
 * still runs, and StopChild ends and reaps it. WaitAccepting never reaps, so the pid stays the
 * child's until StopChild.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "support/ports.h"

extern char** environ;

namespace tovane::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& output_file) {
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  // posix_spawn takes non-const char*, so the pointers point into this copy, which must outlive
  // the spawn.
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT, 0644);
  // After fd 1 is opened on the file, standard error is made a copy of it, so both streams share
  // one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The path in argv[0] is used as given; PATH is not searched.
  const int rc = ::posix_spawn(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool WaitAccepting(int port, pid_t pid, std::chrono::milliseconds timeout) {
  return WaitAccepting("127.0.0.1", port, pid, timeout);
}

bool WaitAccepting(const std::string& host, int port, pid_t pid,
                   std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!Accepts(host, port)) {
    // WNOWAIT: an exited child stays unreaped for StopChild, so its pid
    // cannot have gone to another process by then.
    siginfo_t info{};
    // Gives up on timeout, on a waitid error, or when si_pid is set, which means the child has
    // exited.
    if (std::chrono::steady_clock::now() > until ||
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void StopChild(pid_t pid, std::chrono::milliseconds grace) {
  // A -1 from a failed spawn must not reach kill, where it would signal every process the caller
  // may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + grace;
  // 0 while the child runs; the loop ends once it is reaped.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tovane::testing
