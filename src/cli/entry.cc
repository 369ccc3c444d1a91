#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/root.h"

namespace tovane::cli {
namespace {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that the program was
/// started without, so that no descriptor of its own (a pipe, a socket) takes
/// one of their numbers and is then read or written as a standard stream.
void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  std::unique_ptr<cmdline::Command> root = NewRootCmd();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const Error err = root->ExecuteContext(Background(), args);
  std::cout.flush();
  if (err) {
    const std::string line = "Error: " + err.Text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::cerr.flush();
  std::fflush(nullptr);
  return err ? 1 : 0;
}

}  // namespace tovane::cli
