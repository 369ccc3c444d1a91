/*
 * Holds one process-wide TimeLimits behind a mutex. CurrentTimeLimits copies it out under the
 * lock, and each test scope swaps a set in and puts its saved set back when destroyed, so nested
 * scopes must end innermost first.
 */
#include "base/limits.h"

#include <mutex>
#include <utility>

namespace tovane {
namespace {

struct InForce {
  std::mutex mu;
  TimeLimits limits;
};

InForce& Limits() {
  // A function-local static is built on first use, whatever order other statics start in.
  static InForce in_force;
  return in_force;
}

}  // namespace

TimeLimits CurrentTimeLimits() {
  InForce& l = Limits();
  std::lock_guard lock(l.mu);
  return l.limits;
}

ScopedTimeLimitsForTesting::ScopedTimeLimitsForTesting(const TimeLimits& limits) {
  InForce& l = Limits();
  std::lock_guard lock(l.mu);
  saved_ = std::exchange(l.limits, limits);
}

ScopedTimeLimitsForTesting::~ScopedTimeLimitsForTesting() {
  InForce& l = Limits();
  std::lock_guard lock(l.mu);
  l.limits = saved_;
}

}  // namespace tovane
