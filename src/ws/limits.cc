/*
 * Holds one process-wide set of WebSocket time limits, which a test object can temporarily
 * replace.
 */
#include "ws/limits.h"

namespace tovane::ws {
namespace {
WsLimits& Limits() {
  static WsLimits limits;
  return limits;
}
}  // namespace

const WsLimits& CurrentWsLimits() { return Limits(); }

ScopedWsLimitsForTesting::ScopedWsLimitsForTesting(const WsLimits& limits)
    : override_(Limits(), limits) {}

}  // namespace tovane::ws
