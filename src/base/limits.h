#pragma once

// The limits of the product, in one place: how long each step may take, and
// how much a server's answer can make the program hold.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovane {

/// The time limits of the product. Each bounds one step; no call has an
/// overall timeout of its own.
struct TimeLimits {
  // Every dial, of the REST calls and of the WebSocket alike.

  /// The TCP connection, from its first attempt: spread over the addresses
  /// of each family (the name lookup is bounded by the caller's context),
  /// and through a SOCKS5 proxy its exchange too.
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

/// Every bound a server's answer can reach, each named for what it bounds.
/// Whatever a server sends, the program holds at most these of it; past one,
/// the call ends at once with the failure that the limit's comment names.
/// Beyond them, a server can only make a call wait, and the time limits end
/// that.
struct ByteLimits {
  /// An answer's head: an HTTP/1.1 status line and fields ("response headers
  /// too large"), or an HTTP/2 header list (the same). It also bounds every
  /// other HTTP/1.1 input that is held before it can be parsed, chunk-size
  /// lines with their extensions and trailers ("malformed HTTP response:
  /// header limit exceeded"), so no unparsed input grows beyond it.
  std::size_t response_head = 64 * 1024;
  /// Informational (1xx) answers skipped before the final one, of the REST
  /// calls, a proxy's CONNECT and the WebSocket upgrade alike ("too many 1xx
  /// informational responses").
  int informational_responses = 5;
  /// The most one read of a body hands out, as it came or decoded from gzip:
  /// the decoder inflates no more than it is asked for, whatever the ratio.
  std::size_t body_step = 64 * 1024;
  /// The HTTP/2 receive window of each stream and of the connection: the
  /// most body bytes a server may send that the reader has not taken yet. It
  /// is given back only as the reader takes bytes, so a server that sends
  /// more breaks flow control ("connection error: FLOW_CONTROL_ERROR").
  std::int32_t h2_window = 1024 * 1024;
  /// The part of an unsuccessful answer's body quoted in its message; the
  /// rest is neither read nor shown ("… (response truncated after N bytes)").
  std::size_t error_body = 64 * 1024;
  /// The largest successful body read, decoded, as JSON: a longer one is not
  /// read further and counts as unusable ("Unexpected non-JSON response from
  /// …"). A value the reader keeps may take twice its size for a moment
  /// while it grows, so this is a quarter of the most a run may hold.
  std::size_t json_body = 16 * 1024 * 1024;
};

/// The byte limits of the product.
inline constexpr ByteLimits kByteLimits{};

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
