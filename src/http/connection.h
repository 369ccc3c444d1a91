#pragma once

// Internal to the HTTP client: connections, the exchanges on them, and the
// pool of idle ones.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "http/wire.h"
#include "net/header_list.h"
#include "net/http_head.h"
#include "net/tls_socket.h"
#include "net/tls_trust.h"
#include "net/url.h"

namespace tovane::http::detail {

class Http2Session;

/// An open connection to one origin, or to the proxy that forwards plain
/// HTTP, speaking HTTP/2 where the TLS handshake chose it and HTTP/1.1
/// otherwise.
class Connection {
 public:
  /// Dials `url` (through `proxy` when set), offering HTTP/2 and HTTP/1.1.
  static Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const net::URL& url,
                                                  const std::optional<net::URL>& proxy);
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

 private:
  friend class Exchange;
  Connection() = default;

  std::unique_ptr<net::SocketConn> socket_;
  std::unique_ptr<Http2Session> h2_;  // null: HTTP/1.1
  bool via_proxy_ = false;
};

/// One request and its answer on a connection the exchange holds until the
/// answer's body has been read.
class Exchange {
 public:
  /// Sends `request` on `conn` and waits for the final answer's head
  /// (informational answers skipped). `ctx` ends it at once.
  static Result<std::unique_ptr<Exchange>> Start(std::unique_ptr<Connection> conn,
                                                 const Context& ctx, const WireRequest& request);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  int status() const { return status_; }
  const net::HeaderList& headers() const { return headers_; }
  /// Appends at least one and at most `max` bytes of the body as it came
  /// (any content coding kept); EndOfInput() after the last. `ctx` ends it.
  Error Read(const Context& ctx, std::string& out, std::size_t max);
  /// Whether the whole body has been handed out, as far as what has arrived
  /// tells, without waiting for more.
  bool AtEnd() const;
  /// The connection, once AtEnd() and fit for another request; null
  /// otherwise. Later reads return EndOfInput().
  std::unique_ptr<Connection> Release();
  /// Gives up on the rest of the body: Release() once AtEnd(); otherwise,
  /// under HTTP/2 the stream is reset and the connection, if still fit, is
  /// returned; under HTTP/1.1 it cannot carry another request (null).
  std::unique_ptr<Connection> Abandon();

 private:
  explicit Exchange(std::unique_ptr<Connection> conn);
  /// Runs `step` with the socket interrupted when `ctx` ends; a failure
  /// leaves the connection unfit for reuse.
  template <class Step>
  Error Guarded(const Context& ctx, Step step);

  std::unique_ptr<Connection> conn_;
  std::unique_ptr<net::ResponseReader> h1_;  // HTTP/1.1 only
  int status_ = 0;
  net::HeaderList headers_;
  bool at_end_ = false;
  Error broken_;  // what left the connection unfit, returned by later reads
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
