#pragma once

#include <chrono>

#include "base/scoped_override.h"

namespace tovane::net {

/// Keep-alive probes on every connection: idle time before the first, and
/// the interval between them.
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(30);

/// The limits of one dial, the same for the REST calls and the WebSocket.
struct DialSettings {
  /// The TCP connection, from its first attempt: spread over the addresses
  /// of each family (the name lookup is bounded by the caller's context).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  /// The TLS handshake (a proxy's CONNECT exchange before it is bounded by
  /// the caller's context alone).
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
