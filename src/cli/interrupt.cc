#include "cli/interrupt.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/waker.h"

namespace tovane::cli {
namespace {

constexpr char kInterruptByte = 'I';
constexpr char kStopByte = 'S';

// One pipe for the life of the process, never closed: a handler still running
// on another thread while a window closes can never write into a reused
// descriptor.
const Waker& ThePipe() {
  static const Waker* const waker = new Waker();
  return *waker;
}

std::atomic<const Waker*> gHandlerPipe{nullptr};

extern "C" void OnInterrupt(int) {
  const int savedErrno = errno;
  if (const Waker* w = gHandlerPipe.load(std::memory_order_relaxed)) w->Wake(kInterruptByte);
  errno = savedErrno;
}

}  // namespace

InterruptWindow::InterruptWindow(std::function<void()> onFirst) : onFirst_(std::move(onFirst)) {
  const Waker& pipe = ThePipe();
  if (pipe.error()) return;  // no pipe: interrupts keep their default action
  pipe.Clear();              // leftovers of an earlier window
  gHandlerPipe.store(&pipe);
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
  ThePipe().WakeSurely(kStopByte);
  watcher_.join();
}

void InterruptWindow::Watch() {
  const Waker& pipe = ThePipe();
  bool fired = false;
  for (;;) {
    pollfd p{pipe.fd(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
    char buf[64];
    const std::size_t n = pipe.Take(buf);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] == kStopByte) return;
      if (buf[i] == kInterruptByte && !fired) {
        fired = true;
        onFirst_();
      }
    }
  }
}

}  // namespace tovane::cli
