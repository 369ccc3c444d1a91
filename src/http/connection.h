#pragma once

// Internal to the HTTP client: a connection with the protocol it speaks and
// the one exchange on it, and the pool of idle connections.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/protocol.h"
#include "net/http1.h"
#include "net/socket_conn.h"
#include "net/trust_paths.h"
#include "net/url.h"
#include "net/wire_request.h"

namespace tovane::http::detail {

/// An open connection to one origin, or to the proxy that forwards plain
/// HTTP, speaking HTTP/2 where the TLS handshake chose it and HTTP/1.1
/// otherwise, and carrying one exchange (a request and its answer) at a time.
class Connection {
 public:
  /// Dials `url` (through `proxy` when set), offering HTTP/2 and HTTP/1.1,
  /// verifying a secure one under `trust`.
  static Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const net::URL& url,
                                                  const std::optional<net::URL>& proxy,
                                                  const net::TrustPaths& trust);
  /// Takes `socket`, on which `protocol` was agreed ("h2"; anything else is
  /// HTTP/1.1); `via_proxy`: it leads to a proxy that forwards requests.
  static Result<std::unique_ptr<Connection>> Adopt(std::unique_ptr<net::SocketConn> socket,
                                                   const std::string& protocol, bool via_proxy);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool via_proxy() const { return via_proxy_; }
  /// Whether an idle connection may carry another request: the peer has not
  /// closed it, and nothing but HTTP/2's own frames has arrived meanwhile.
  /// Asked before a pooled connection is used, so that one the server
  /// closed while idle is replaced before anything of the request is sent.
  bool StillOpen();

  /// Sends `request` and waits for the final answer's head. From here until
  /// Finish(), `ctx` is bound to the socket: its end interrupts any wait of
  /// the exchange at once, which then fails with the context's error.
  Result<net::ResponseHead> Send(const Context& ctx, const net::WireRequest& request);
  /// After a failed Send: whether the request may go again, on a new
  /// connection, because the server provably never processed it (any
  /// method), or the reused connection it went on ended without a byte of
  /// answer (a GET alone).
  bool MaySendAgain(const std::string& method) const;
  /// Appends at least one and at most `max` bytes of the body as it came
  /// (any content coding kept); EndOfInput() after the last. A failure
  /// leaves the connection unfit and is returned by every later read.
  Error Read(std::string& out, std::size_t max);
  /// Whether the whole body has been handed out, as far as what has arrived
  /// tells, without waiting for more.
  bool AtEnd() const;
  /// Ends the exchange: unbinds its context and gives up on whatever of the
  /// answer is left. Returns whether the connection may carry another
  /// request: the answer was read to its end, or abandoned where the
  /// protocol allows it (HTTP/2 resets the stream), and nothing broke it.
  bool Finish();

 private:
  Connection() = default;

  std::unique_ptr<net::SocketConn> socket_;
  std::unique_ptr<Protocol> protocol_;
  bool via_proxy_ = false;
  // The exchange in progress.
  Context ctx_;
  DoneCallback bound_;  // ctx_ interrupts the socket while it is held
  Error broken_;        // what left the connection unfit, returned by later reads
  bool at_end_ = false;
};

/// Which idle connections a request may use: same origin, same proxy, and
/// verified under the same trust.
struct PoolKey {
  std::string scheme;
  std::string authority;  ///< host and port as dialled
  std::string proxy;      ///< the proxy's URL, or ""
  net::TrustPaths trust;
  bool operator==(const PoolKey&) const = default;
};

/// The idle connections of the process: up to kMaxIdleConnections, each for
/// at most kMaxIdleTime. Thread-safe.
class Pool {
 public:
  static Pool& Shared();
  /// An idle connection for `key` that is still open, or null.
  std::unique_ptr<Connection> Take(const PoolKey& key);
  /// Keeps `conn` for a later request under `key`.
  void Put(const PoolKey& key, std::unique_ptr<Connection> conn);
  /// Closes every idle connection.
  void Clear();

 private:
  struct Idle {
    PoolKey key;
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace tovane::http::detail
