#include "ws/limits.h"

#include "net/dial_settings.h"

namespace tovane::ws {
namespace {
WsLimits& Limits() {
  static WsLimits limits;
  return limits;
}
}  // namespace

const WsLimits& CurrentWsLimits() { return Limits(); }

ScopedWsLimitsForTesting::ScopedWsLimitsForTesting(const WsLimits& limits)
    : saved_(Limits()), dial_({limits.tcp_connect, limits.tls_handshake}) {
  Limits() = limits;
}

ScopedWsLimitsForTesting::~ScopedWsLimitsForTesting() { Limits() = saved_; }

}  // namespace tovane::ws
