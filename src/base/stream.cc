#include "base/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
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

/// Bit `fd` set: standard descriptor `fd` was missing at start.
std::atomic<unsigned> g_missing_at_start{0};

}  // namespace

ReadResult FdInputStream::Read(std::span<char> buf) {
  if (placeholder_) return {0, SystemError("read", InputName(fd_), EBADF)};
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
  if (placeholder_) return SystemError("write", OutputName(fd_), EBADF);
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
  unsigned missing = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    missing |= 1u << fd;
    // The lowest free number: this one, as those below it are open by now.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  g_missing_at_start.store(missing, std::memory_order_release);
}

bool MissingAtStart(int fd) {
  if (fd < STDIN_FILENO || fd > STDERR_FILENO) return false;
  return (g_missing_at_start.load(std::memory_order_acquire) >> fd) & 1u;
}

}  // namespace tovane
