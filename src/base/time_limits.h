#pragma once

#include <chrono>

namespace tovane {

/// The time limits of the product, in one place. Each bounds one step; no
/// call has an overall timeout of its own.
struct TimeLimits {
  // Every dial, of the REST calls and of the WebSocket alike.

  /// The TCP connection, from its first attempt: spread over the addresses
  /// of each family (the name lookup is bounded by the caller's context).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  /// The TLS handshake (a proxy's CONNECT exchange before it is bounded by
  /// the caller's context alone).
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};

  // The REST calls.

  /// One request, counted from just before it is sent and covering the
  /// reading of its body.
  std::chrono::milliseconds request{std::chrono::seconds(30)};

  // The WebSocket.

  /// The whole opening handshake: connect, proxy, TLS, upgrade, redirects
  /// (each connection attempt and handshake within it: `connect` and
  /// `tls_handshake`).
  std::chrono::milliseconds ws_dial{std::chrono::seconds(30)};
  /// Writing one control frame (pong, close), waiting for the writer included.
  std::chrono::milliseconds control_write{std::chrono::seconds(5)};
  /// Waiting for the peer's close frame after ours.
  std::chrono::milliseconds close_wait{std::chrono::seconds(5)};
  /// Waiting for a close already under way before giving up on it.
  std::chrono::milliseconds close_busy{std::chrono::seconds(15)};

  bool operator==(const TimeLimits&) const = default;
};

/// The limits in force: the product's (TimeLimits{}), unless a test has put
/// others in their place. Thread-safe.
TimeLimits CurrentTimeLimits();

/// Test-only: puts `limits` in force for the life of the object, then the
/// ones before it again. The one test seam of the limits; readers on other
/// threads (a pump left over from an earlier test, say) see the old or the
/// new limits whole.
class ScopedTimeLimitsForTesting {
 public:
  explicit ScopedTimeLimitsForTesting(const TimeLimits& limits);
  ~ScopedTimeLimitsForTesting();
  ScopedTimeLimitsForTesting(const ScopedTimeLimitsForTesting&) = delete;
  ScopedTimeLimitsForTesting& operator=(const ScopedTimeLimitsForTesting&) = delete;

 private:
  TimeLimits saved_;
};

}  // namespace tovane
