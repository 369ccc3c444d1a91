#pragma once

// Stream doubles and helpers for the bridge tests.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "proxy/bridge.h"

namespace tovane::testing {

/// Streams handed to the bridge must outlive its pumps, which may still be
/// running, or sit in a read, after it returns, as they do in the program.
/// Tests make their streams here; they live until the test binary ends.
template <class T, class... Args>
T& Lasting(Args&&... args) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<T>> kept;
  auto p = std::make_shared<T>(std::forward<Args>(args)...);
  std::lock_guard lock(mu);
  kept.push_back(p);
  return *p;
}

/// Reads that follow a script (bytes and an error per read), then block until
/// the double is destroyed, as a terminal with nothing typed does. A pump left
/// blocked in it after the bridge returns is released safely.
class ScriptedInput final : public InputStream {
 public:
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptedInput(std::vector<Step> steps) : state_(std::make_shared<State>()) {
    state_->steps = std::move(steps);
  }
  ~ScriptedInput() override {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }
  ReadResult Read(std::span<char> buf) override {
    auto st = state_;  // the object may be gone when a blocked read wakes
    std::unique_lock lock(st->mu);
    ++st->reads;
    if (st->next < st->steps.size()) {
      const Step& step = st->steps[st->next++];
      EXPECT_LE(step.data.size(), buf.size());
      std::copy(step.data.begin(), step.data.end(), buf.begin());
      return {step.data.size(), step.err};
    }
    st->cv.wait(lock, [&] { return st->released; });
    return {0, EndOfInput()};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Step> steps;
    std::size_t next = 0;
    std::size_t reads = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

/// Collects what is written; optionally fails every write with `fail_with`.
class CollectingOutput final : public OutputStream {
 public:
  explicit CollectingOutput(Error fail_with = {}) : state_(std::make_shared<State>()) {
    state_->fail_with = std::move(fail_with);
  }
  Error Write(std::span<const char> data) override {
    auto st = state_;
    std::lock_guard lock(st->mu);
    ++st->writes;
    if (st->fail_with) return st->fail_with;
    st->data.append(data.data(), data.size());
    st->cv.notify_all();
    return {};
  }
  std::string data() const {
    std::lock_guard lock(state_->mu);
    return state_->data;
  }
  std::size_t writes() const {
    std::lock_guard lock(state_->mu);
    return state_->writes;
  }
  /// Waits until at least `n` bytes have arrived.
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->data.size() >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string data;
    std::size_t writes = 0;
    Error fail_with;
  };
  std::shared_ptr<State> state_;
};

/// How RunBridge runs the bridge.
struct BridgeRun {
  /// How long the bridge may take before the test fails and aborts.
  std::chrono::seconds limit = std::chrono::seconds(30);
  /// Called once the bridge has overrun `limit`, before the abort.
  std::function<void()> on_hang{};
  /// What the bridge's WebSocket dial takes (a proxy rule).
  net::DialSettings dial{};
};

/// Runs the bridge on a thread and waits (bounded) for its result.
inline Error RunBridge(const Context& ctx, const std::string& url, const std::string& token,
                       InputStream& in, OutputStream& out, const BridgeRun& run = {}) {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  std::thread([=, &in, &out] {
    done->set_value(proxy::runBinaryBridgeIO(ctx, url, token, in, out, run.dial));
  }).detach();
  if (result.wait_for(run.limit) != std::future_status::ready) {
    ADD_FAILURE() << "the bridge did not return within " << run.limit.count() << " s";
    if (run.on_hang) run.on_hang();
    std::abort();  // its thread still uses this frame
  }
  return result.get();
}

/// The data frames and close frames the client sent, from a log entry.
struct ClientFrames {
  std::vector<std::int64_t> data_lengths;  // opcode 2 frames, in order
  std::int64_t close_frames = 0;
  std::int64_t other_frames = 0;
  bool all_masked_fin_binary = true;
};

inline ClientFrames FramesOf(const boost::json::object& entry) {
  ClientFrames f;
  for (const auto& v : entry.at("frames").as_array()) {
    const auto& fr = v.as_object();
    const auto op = fr.at("opcode").to_number<int>();
    if (op == 8) {
      ++f.close_frames;
    } else if (op == 2) {
      f.data_lengths.push_back(fr.at("length").to_number<std::int64_t>());
      if (!fr.at("fin").as_bool() || !fr.at("masked").as_bool()) f.all_masked_fin_binary = false;
    } else {
      ++f.other_frames;
      if (op != 10) f.all_masked_fin_binary = false;
    }
  }
  return f;
}

}  // namespace tovane::testing
