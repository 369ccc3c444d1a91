#include "base/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.h"

namespace tovane {
namespace {

// Descriptors shared with other processes may have been left non-blocking;
// wait for readiness instead of failing with EAGAIN.
void WaitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// A failed system call: "<op> <name>: <errno text>", worded like the
// network code's failures ("read /dev/stdin: input/output error").
Error SystemError(const char* op, const char* name, int err) {
  return NewError(std::string(op) + " " + name + ": " + ErrnoText(err));
}

const char* InputName(int fd) { return fd == STDIN_FILENO ? "/dev/stdin" : "input"; }
const char* OutputName(int fd) { return fd == STDOUT_FILENO ? "/dev/stdout" : "output"; }

}  // namespace

ReadResult FdInputStream::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), {}};
    if (n == 0) return {0, EndOfInput()};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_, POLLIN);
      continue;
    }
    return {0, SystemError("read", InputName(fd_), errno)};
  }
}

Error FdOutputStream::Write(std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd_, POLLOUT);
      continue;
    }
    return SystemError("write", OutputName(fd_), errno);
  }
  return {};
}

void OpenMissingStandardDescriptors() {
  // Each placeholder is open for the other direction only (standard error's
  // for both): the kernel then refuses a read of a missing input and a write
  // to a missing output with EBADF, as it would have refused them on the
  // closed descriptor, and nothing is ever read from or written to it.
  constexpr int kPlaceholderMode[] = {O_WRONLY, O_RDONLY, O_RDWR};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, as those below it are open by now.
    const int null_fd = ::open("/dev/null", kPlaceholderMode[fd]);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace tovane
