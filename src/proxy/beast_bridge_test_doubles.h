#pragma once
// Stream doubles and a pump tracker for tests of the bridge. Header-only and
// free of test frameworks.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "base/stream.h"
#include "proxy/beast_bridge_tuning.h"

namespace tovane::proxy::testing {

/// An input whose reads follow a script: each step gives its bytes and its
/// error together. When the script is used up, a read either reports end of
/// input or, with `hold`, blocks until Finish() (then end of input).
class ScriptedInput final : public InputStream {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptedInput(std::deque<Step> steps = {}, bool hold = true)
      : steps_(std::move(steps)), hold_(hold) {}

  ReadResult Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !steps_.empty() || !hold_; });
    if (steps_.empty()) return {0, EndOfInput()};
    Step step = std::move(steps_.front());
    steps_.pop_front();
    const std::size_t n = std::min(step.data.size(), buf.size());
    std::memcpy(buf.data(), step.data.data(), n);
    return {n, step.err};
  }
  /// Appends a step for a read that is waiting or yet to come.
  void Push(std::string data, Error err = {}) {
    {
      std::lock_guard lock(mu_);
      steps_.push_back({std::move(data), std::move(err)});
    }
    cv_.notify_all();
  }
  /// Lets a held read end with end of input.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool hold_;
};

/// An output that keeps what it is given, counts the writes, and can fail
/// every write with a set error or block until released.
class CaptureOutput final : public OutputStream {
 public:
  Error Write(std::span<const char> data) override {
    std::unique_lock lock(mu_);
    ++writes_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !blocked_; });
    if (fail_) return fail_;
    bytes_.append(data.data(), data.size());
    cv_.notify_all();
    return {};
  }
  void FailWith(Error err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  void Block(bool blocked) {
    {
      std::lock_guard lock(mu_);
      blocked_ = blocked;
    }
    cv_.notify_all();
  }
  std::string bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  /// Waits (bounded) until `n` bytes have arrived.
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
  }
  /// Waits (bounded) until `n` writes have been attempted.
  bool WaitForWrites(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return writes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string bytes_;
  Error fail_;
  bool blocked_ = false;
  int writes_ = 0;
};

/// Counts pump exits, so a test keeps its streams alive until both pumps
/// have let go of them.
class PumpTracker {
 public:
  /// Wires the tracker into `tuning`; the tracker must outlive the pumps.
  void Attach(BeastBridgeTuning& tuning) {
    tuning.on_pump_exit = [this] {
      std::lock_guard lock(mu_);
      ++exited_;
      cv_.notify_all();
    };
  }
  bool WaitAll(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return exited_ >= 2; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int exited_ = 0;
};

}  // namespace tovane::proxy::testing
