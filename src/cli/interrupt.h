#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace tovane::cli {

/// While alive, catches the interrupt signal (SIGINT): the first one calls
/// `onFirst` (on a watcher thread), later ones are ignored. Destruction
/// stops the watcher and restores the disposition SIGINT had before, so an
/// interrupt outside the window takes its default action again. One window
/// at a time per process.
class InterruptWindow {
 public:
  explicit InterruptWindow(std::function<void()> onFirst);
  ~InterruptWindow();
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;

 private:
  void Watch();

  std::function<void()> onFirst_;
  struct sigaction previous_ {};
  bool installed_ = false;
  std::thread watcher_;
};

}  // namespace tovane::cli
