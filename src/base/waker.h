#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace tovane {

/// A self-pipe that wakes a poll(2): fd() becomes readable once Wake() has
/// been called. Wake() is one write(2), so it may be called from any thread
/// and from a signal handler. Both ends are non-blocking and closed on exec.
class Waker {
 public:
  /// A new pipe. When the system gives none (no descriptor left), error()
  /// says why, Wake() does nothing and fd() is -1, which poll(2) passes over.
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  const Error& error() const { return error_; }
  /// The end to watch for POLLIN.
  int fd() const { return read_fd_; }

  /// Makes fd() readable, with `byte` to read there. When the pipe is full
  /// the byte is dropped: fd() is readable already.
  void Wake(char byte = kWakeByte) const;
  /// Wake() for a byte that must arrive: waits for room when the pipe is
  /// full. Not for signal handlers.
  void WakeSurely(char byte) const;
  /// Reads bytes that have arrived into `buf`; how many (0 when none has).
  std::size_t Take(std::span<char> buf) const;
  /// Reads every byte that has arrived: the wakes so far are forgotten.
  void Clear() const;

 private:
  static constexpr char kWakeByte = 1;

  int read_fd_ = -1;
  int write_fd_ = -1;
  Error error_;
};

}  // namespace tovane
