#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace tovane {

using Clock = std::chrono::steady_clock;

namespace detail {
class ContextState;
}
class Context;
class ScopedContext;
ScopedContext WithCancel(const Context& parent);
ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline);

/// "context canceled": the error of a context ended by its cancel operation.
const Error& Canceled();
/// "context deadline exceeded": the error of a context whose deadline passed.
const Error& DeadlineExceeded();

/// Keeps a callback registered with Context::OnDone; unregisters on
/// destruction, waiting for the callback if it is running on another thread,
/// so the callback may safely use what the registering scope owns.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::shared_ptr<detail::ContextState> state, std::uint64_t id);
  DoneCallback(DoneCallback&& other) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback();
  /// Unregisters now; same as destruction.
  void Reset();

 private:
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

/// A cancellation context: an optional deadline and a cancellation signal,
/// shared by value. Thread-safe. Ending a context ends all of its children.
class Context {
 public:
  /// The background context: never ends, no deadline.
  Context();

  bool Done() const;
  /// Empty while running; Canceled() or DeadlineExceeded() once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  /// Runs `fn` exactly once when the context ends, on the thread that ends it
  /// (or at once on this thread if it has already ended). `fn` must not
  /// block for long: it is meant to wake up or abort a blocking operation.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  /// Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  /// Whether `other` is this very context (a copy of it), not merely one
  /// that ends alike.
  bool SameAs(const Context& other) const { return state_ == other.state_; }

 private:
  friend class ScopedContext;
  friend ScopedContext WithCancel(const Context&);
  friend ScopedContext WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

Context Background();

/// A derived context together with its cancel operation. Destroying it
/// cancels (releases) the context, so a child never outlives its scope.
class ScopedContext {
 public:
  ScopedContext(ScopedContext&&) noexcept = default;
  ScopedContext& operator=(ScopedContext&&) noexcept;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext();

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: implicit by design
  /// Ends the context with Canceled() unless it has already ended.
  void Cancel();

 private:
  friend ScopedContext WithCancel(const Context&);
  friend ScopedContext WithDeadline(const Context&, Clock::time_point);
  explicit ScopedContext(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
};

/// A child that ends when its parent ends or when cancelled.
ScopedContext WithCancel(const Context& parent);
/// A child that also ends with DeadlineExceeded() at `deadline`.
ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline);
ScopedContext WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace tovane
