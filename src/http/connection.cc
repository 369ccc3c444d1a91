/*
 * A Connection pairs a socket with the Protocol that ALPN chose and carries one exchange at a
 * time. The caller Sends, Reads until EndOfInput, then calls Finish, whose result tells whether
 * the connection may be Put back. Send binds the context to the socket until Finish and clears the
 * previous exchange's state. Pool keeps idle connections in a mutex-guarded deque, oldest first.
 * It drops expired ones on Take and the oldest past the cap on Put, destroying them only after the
 * lock is released.
 */
#include "http/connection.h"

#include <chrono>
#include <vector>

#include "net/dial.h"
#include "net/errors.h"

namespace tovane::http::detail {
namespace {

/// Idle connections kept for reuse at most, and how long each.
constexpr std::size_t kMaxIdleConnections = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(90);

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const net::URL& url,
                                                     const std::optional<net::URL>& proxy,
                                                     const net::TrustPaths& trust) {
  net::DialOptions options;
  // Listed first, HTTP/2 is preferred when the server offers both.
  options.alpn = {"h2", "http/1.1"};
  options.trust = trust;
  options.tunnel_plain = false;
  TRY(net::DialedConn dialed, net::DialURL(ctx, url, proxy, options));
  return Adopt(std::move(dialed.conn), dialed.protocol, dialed.via_proxy);
}

Result<std::unique_ptr<Connection>> Connection::Adopt(std::unique_ptr<net::SocketConn> socket,
                                                      const std::string& protocol, bool via_proxy) {
  auto conn = std::unique_ptr<Connection>(new Connection());
  conn->socket_ = std::move(socket);
  conn->via_proxy_ = via_proxy;
  if (protocol == "h2") {
    // Only HTTP/2 setup can fail here.
    TRY(conn->protocol_, NewHttp2(*conn->socket_));
  } else {
    conn->protocol_ = NewHttp1(*conn->socket_);
  }
  return conn;
}

Connection::~Connection() = default;

bool Connection::StillOpen() { return protocol_->StillOpen(); }

Result<net::ResponseHead> Connection::Send(const Context& ctx, const net::WireRequest& request) {
  ctx_ = ctx;
  broken_ = {};
  at_end_ = false;
  bound_ = net::InterruptWhenDone(ctx, *socket_);
  auto head = protocol_->Send(ctx, request);
  if (!head.ok()) broken_ = head.error();
  return head;
}

bool Connection::MaySendAgain(const std::string& method) const {
  switch (protocol_->delivery()) {
    case Delivery::kNotProcessed:
      return true;
    case Delivery::kNoAnswer:
      return method == "GET";
    default:
      return false;
  }
}

Error Connection::Read(std::string& out, std::size_t max) {
  // Checked first, so every read after the end returns EndOfInput again.
  if (at_end_) return EndOfInput();
  if (broken_) return broken_;
  // An ended context ends the reading too, also of bytes that have arrived.
  if (Error e = net::ContextFailure(ctx_)) return broken_ = e;
  Error err = protocol_->ReadBody(ctx_, out, max);
  // The end of the body is not a failure and leaves broken_ unset.
  if (err == EndOfInput()) {
    at_end_ = true;
  } else if (err) {
    broken_ = err;
  }
  return err;
}

bool Connection::AtEnd() const { return at_end_ || (!broken_ && protocol_->BodyDone()); }

bool Connection::Finish() {
  bound_.Reset();
  // Unbound now: a context that ended before may have interrupted the socket.
  const bool interrupted = ctx_.Done();
  ctx_ = Context();
  // Abandon runs only when part of the body is still unread.
  if (!AtEnd()) protocol_->Abandon();
  at_end_ = true;
  return !broken_ && !interrupted && protocol_->Reusable();
}

Pool& Pool::Shared() {
  // Never destroyed: a detached thread may still hold a response at exit.
  static Pool* const pool = new Pool();
  return *pool;
}

// A taken connection that is no longer open is destroyed at the end of the iteration, outside the
// lock, and the search repeats. Once no entry for key is left, the result is null.
std::unique_ptr<Connection> Pool::Take(const PoolKey& key) {
  for (;;) {
    std::unique_ptr<Connection> conn;
    std::vector<Idle> expired;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      // Entries are oldest first, so the expiry scan stops at the first fresh one.
      while (!idle_.empty() && now - idle_.front().since > kMaxIdleTime) {
        expired.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      // The search runs newest first, so the most recently returned connection is reused.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          conn = std::move(it->conn);
          // A reverse iterator's base is one past its element; std::next makes it point at that
          // element.
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!conn) return nullptr;
    if (conn->StillOpen()) return conn;
  }
}

void Pool::Put(const PoolKey& key, std::unique_ptr<Connection> conn) {
  // Declared before the lock, so an evicted connection is destroyed after the lock is released.
  std::optional<Idle> oldest;
  std::lock_guard lock(mu_);
  idle_.push_back(Idle{key, std::move(conn), Clock::now()});
  // The cap counts entries of every key, so the evicted one may belong to any origin.
  if (idle_.size() > kMaxIdleConnections) {
    oldest.emplace(std::move(idle_.front()));
    idle_.pop_front();
  }
}

void Pool::Clear() {
  std::deque<Idle> closing;
  std::lock_guard lock(mu_);
  closing.swap(idle_);
}

}  // namespace tovane::http::detail
