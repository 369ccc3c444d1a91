#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tovane::testing {

/// Starts `argv` (argv[0] is the program's path) with standard output and
/// error written to `output_file`. Returns its pid, or -1.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, const std::string& output_file);

/// Waits until something accepts on the loopback `port`. False when the
/// child `pid` exits first or `timeout` passes.
bool WaitAccepting(int port, pid_t pid, std::chrono::milliseconds timeout);
/// The same on `host`, an address literal ("::1").
bool WaitAccepting(const std::string& host, int port, pid_t pid, std::chrono::milliseconds timeout);

/// Ends the child `pid`: SIGTERM, then SIGKILL once `grace` has passed; reaps it.
void StopChild(pid_t pid, std::chrono::milliseconds grace);

}  // namespace tovane::testing
