#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace tovane::cli {
namespace {

constexpr char kInterruptByte = 'I';
constexpr char kStopByte = 'S';

// One pipe for the life of the process, never closed: a handler still running
// on another thread while a window closes can never write into a reused
// descriptor.
struct SignalPipe {
  int readFd = -1;
  int writeFd = -1;
};

std::atomic<int> gWriteFd{-1};

const SignalPipe& ThePipe() {
  static const SignalPipe pipe = [] {
    SignalPipe p;
    int fds[2];
    if (::pipe(fds) != 0) return p;
    for (int fd : fds) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    p.readFd = fds[0];
    p.writeFd = fds[1];
    return p;
  }();
  return pipe;
}

extern "C" void OnInterrupt(int) {
  const int savedErrno = errno;
  const int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &kInterruptByte, 1);
  }
  errno = savedErrno;
}

void Drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Writes one byte even when the pipe is momentarily full.
void WriteByte(int fd, char b) {
  for (;;) {
    if (::write(fd, &b, 1) == 1) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, -1);
  }
}

}  // namespace

InterruptWindow::InterruptWindow(std::function<void()> onFirst) : onFirst_(std::move(onFirst)) {
  const SignalPipe& p = ThePipe();
  if (p.readFd < 0) return;  // no pipe: interrupts keep their default action
  Drain(p.readFd);           // leftovers of an earlier window
  gWriteFd.store(p.writeFd);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, &previous_) != 0) return;
  try {
    watcher_ = std::thread([this] { Watch(); });
  } catch (const std::system_error&) {
    // No thread to be had (a memory or process limit): interrupts keep
    // their default action, which ends the program at once.
    ::sigaction(SIGINT, &previous_, nullptr);
    return;
  }
  installed_ = true;
}

InterruptWindow::~InterruptWindow() {
  if (!installed_) return;
  ::sigaction(SIGINT, &previous_, nullptr);
  WriteByte(ThePipe().writeFd, kStopByte);
  watcher_.join();
}

void InterruptWindow::Watch() {
  const int fd = ThePipe().readFd;
  bool fired = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      if (buf[i] == kInterruptByte && !fired) {
        fired = true;
        onFirst_();
      }
    }
  }
}

}  // namespace tovane::cli
