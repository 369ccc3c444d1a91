#pragma once

#include <chrono>

#include "base/scoped_override.h"

namespace tovane::net {

/// Keep-alive probes on every connection: idle time before the first, and
/// the interval between them.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);

/// The limits of one dial, the same for the REST calls and the WebSocket.
struct DialSettings {
  /// One TCP connection attempt (name lookup included).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  /// The TLS handshake (with a proxy: the CONNECT exchange and the handshake).
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
};

/// The settings in force.
const DialSettings& CurrentDialSettings();

/// Test-only: replaces the dial settings for the life of the object. Set
/// before any connection starts and keep until all are gone.
class ScopedDialSettingsForTesting {
 public:
  explicit ScopedDialSettingsForTesting(const DialSettings& settings);

 private:
  ScopedOverride<DialSettings> override_;
};

}  // namespace tovane::net
