#pragma once

#include <utility>

namespace tovane {

/// Replaces `target` with `value` for the life of the object and puts the
/// old value back after. The seam through which tests shorten a process-wide
/// limit: set before the code that reads it starts, keep until it is done.
template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& target, T value) : target_(target), saved_(std::exchange(target, value)) {}
  ~ScopedOverride() { target_ = saved_; }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

}  // namespace tovane
