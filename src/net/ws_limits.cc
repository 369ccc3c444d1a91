#include "net/ws_limits.h"

namespace tovane::net {
namespace {
WsLimits& Limits() {
  static WsLimits limits;
  return limits;
}
}  // namespace

const WsLimits& CurrentWsLimits() { return Limits(); }

ScopedWsLimitsForTesting::ScopedWsLimitsForTesting(const WsLimits& limits) : saved_(Limits()) {
  Limits() = limits;
}

ScopedWsLimitsForTesting::~ScopedWsLimitsForTesting() { Limits() = saved_; }

}  // namespace tovane::net
