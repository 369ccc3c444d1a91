#include "base/stream.h"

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
    return {0, SystemError("read", fd_ == 0 ? "/dev/stdin" : "input", errno)};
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
    return SystemError("write", fd_ == 1 ? "/dev/stdout" : "output", errno);
  }
  return {};
}

}  // namespace tovane
