#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/context.h"

namespace tovane::ws {

/// Who writes the next frame of a connection. One frame is on the wire at a
/// time, so frames never interleave; a control frame (pong, close) that waits
/// goes before any data frame that has not begun, so it waits at most for the
/// frame being written. Nothing is held across the socket waits themselves:
/// the lock inside guards only the turn's bookkeeping.
class WsWriteTurns {
 public:
  /// Waits for the turn to write a data frame: until no frame is being
  /// written and no control frame is waiting. The holders are bounded (a
  /// control frame by its deadline, a data frame by the socket), so this has
  /// no deadline of its own.
  void AcquireData();
  /// Waits until `deadline` for the turn to write a control frame; false
  /// when the deadline passed first.
  bool AcquireControl(Clock::time_point deadline);
  /// Ends the holder's turn.
  void Release();

  /// What a test sees from outside: the turn taken, and who waits for one.
  struct State {
    bool busy = false;
    std::size_t control_waiting = 0;
    std::size_t data_waiting = 0;
  };
  State StateForTesting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  std::size_t control_waiting_ = 0;
  std::size_t data_waiting_ = 0;
};

/// Holds a turn for one scope; empty when it was not given.
class WsWriteTurn {
 public:
  WsWriteTurn() = default;
  explicit WsWriteTurn(WsWriteTurns& turns) : turns_(&turns) {}
  ~WsWriteTurn() {
    if (turns_) turns_->Release();
  }
  WsWriteTurn(const WsWriteTurn&) = delete;
  WsWriteTurn& operator=(const WsWriteTurn&) = delete;

 private:
  WsWriteTurns* turns_ = nullptr;
};

}  // namespace tovane::ws
