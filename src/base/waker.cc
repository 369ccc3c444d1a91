/*
 * Implements the self-pipe. The constructor opens a pipe and makes both ends non-blocking and
 * close-on-exec. Wake and WakeSurely write one byte to the write end, and Take and Clear drain the
 * read end. When pipe(2) fails, both descriptors stay -1, and every method checks for that first
 * and then does nothing.
 */
#include "base/waker.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace tovane {

Waker::Waker() {
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = NewError(ErrnoText(errno));
    return;
  }
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

Waker::~Waker() {
  if (read_fd_ < 0) return;
  ::close(read_fd_);
  ::close(write_fd_);
}

void Waker::Wake(char byte) const {
  if (write_fd_ < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
}

void Waker::WakeSurely(char byte) const {
  if (write_fd_ < 0) return;
  for (;;) {
    if (::write(write_fd_, &byte, 1) == 1) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Only a full pipe gets here. The wait for POLLOUT has no timeout, and then the write is tried
    // again; any other error drops the byte.
    pollfd p{write_fd_, POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
}

std::size_t Waker::Take(std::span<char> buf) const {
  if (read_fd_ < 0 || buf.empty()) return 0;
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void Waker::Clear() const {
  char buf[256];
  while (Take(buf) > 0) {
  }
}

}  // namespace tovane
