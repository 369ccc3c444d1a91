#include "ws/write_turns.h"

namespace tovane::ws {

void WsWriteTurns::AcquireData() {
  std::unique_lock lock(mu_);
  if (!busy_ && control_waiting_ == 0) {
    busy_ = true;  // the usual case: nobody else writes
    return;
  }
  ++data_waiting_;
  cv_.wait(lock, [&] { return !busy_ && control_waiting_ == 0; });
  --data_waiting_;
  busy_ = true;
}

bool WsWriteTurns::AcquireControl(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++control_waiting_;
  const bool got = cv_.wait_until(lock, deadline, [&] { return !busy_; });
  --control_waiting_;
  // On failure the turn is still taken: its release wakes the data writer.
  if (got) busy_ = true;
  return got;
}

void WsWriteTurns::Release() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    wake = control_waiting_ > 0 || data_waiting_ > 0;
  }
  // All waiters re-check; a data writer yields to any control frame.
  if (wake) cv_.notify_all();
}

WsWriteTurns::State WsWriteTurns::StateForTesting() {
  std::lock_guard lock(mu_);
  return {busy_, control_waiting_, data_waiting_};
}

}  // namespace tovane::ws
