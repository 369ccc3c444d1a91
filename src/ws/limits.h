#pragma once

#include <chrono>

#include "net/dial_settings.h"

namespace tovane::ws {

/// Time limits of the WebSocket dial and session.
struct WsLimits {
  /// The whole opening handshake: connect, proxy, TLS, upgrade, redirects.
  std::chrono::milliseconds dial{std::chrono::seconds(30)};
  /// One TCP connection attempt (sets net::DialSettings in tests).
  std::chrono::milliseconds tcp_connect{std::chrono::seconds(30)};
  /// The TLS handshake (sets net::DialSettings in tests).
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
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
  ~ScopedWsLimitsForTesting();
  ScopedWsLimitsForTesting(const ScopedWsLimitsForTesting&) = delete;
  ScopedWsLimitsForTesting& operator=(const ScopedWsLimitsForTesting&) = delete;

 private:
  WsLimits saved_;
  net::ScopedDialSettingsForTesting dial_;
};

}  // namespace tovane::ws
