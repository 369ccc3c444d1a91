#pragma once

#include <chrono>

#include "base/scoped_override.h"

namespace tovane::ws {

/// Time limits of the WebSocket dial and session.
struct WsLimits {
  /// The whole opening handshake: connect, proxy, TLS, upgrade, redirects
  /// (each connection attempt and handshake within it: net::DialSettings).
  std::chrono::milliseconds dial{std::chrono::seconds(30)};
  /// Writing one control frame (pong, close), waiting for the writer included.
  std::chrono::milliseconds control_write{std::chrono::seconds(5)};
  /// Waiting for the peer's close frame after ours.
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
  /// Waiting for a close already under way before giving up on it.
  std::chrono::milliseconds close_busy{std::chrono::seconds(15)};
};

/// The limits in force.
const WsLimits& CurrentWsLimits();

/// Test-only: replaces the limits for the life of the object. Set before any
/// connection starts and keep until all are gone.
class ScopedWsLimitsForTesting {
 public:
  explicit ScopedWsLimitsForTesting(const WsLimits& limits);

 private:
  ScopedOverride<WsLimits> override_;
};

}  // namespace tovane::ws
