#include "http/connection.h"

#include <chrono>
#include <vector>

#include "http/http1.h"
#include "http/http2.h"
#include "net/dial.h"

namespace tovane::http::detail {
namespace {

/// Idle connections kept for reuse at most, and how long each.
constexpr std::size_t kMaxIdleConnections = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(90);

/// Whether `status` is an informational answer that a final one follows
/// (101 ends the exchange: the connection would change protocols).
bool Informational(int status) { return status >= 100 && status < 200 && status != 101; }

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const net::URL& url,
                                                     const std::optional<net::URL>& proxy) {
  net::DialOptions options;
  options.alpn = {"h2", "http/1.1"};
  options.tunnel_plain = false;
  TRY(net::DialedConn dialed, net::DialURL(ctx, url, proxy, options));
  return Adopt(std::move(dialed.conn), dialed.protocol, dialed.via_proxy);
}

Result<std::unique_ptr<Connection>> Connection::Adopt(std::unique_ptr<net::SocketConn> socket,
                                                      const std::string& protocol,
                                                      bool via_proxy) {
  auto conn = std::unique_ptr<Connection>(new Connection());
  conn->socket_ = std::move(socket);
  conn->via_proxy_ = via_proxy;
  if (protocol == "h2") {
    TRY(conn->h2_, Http2Session::Start(*conn->socket_));
  }
  return conn;
}

Connection::~Connection() = default;

bool Connection::StillOpen() {
  if (h2_) return h2_->StillOpen();
  // An HTTP/1.1 server sends nothing unasked: any byte, or the end, means
  // the connection is done. A read that would wait says it is still open.
  char byte;
  return socket_->ReadSome({&byte, 1}, Clock::now()).status == net::IoStatus::kTimeout;
}

Exchange::Exchange(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
Exchange::~Exchange() = default;

template <class Step>
Error Exchange::Guarded(const Context& ctx, Step step) {
  net::SocketConn& socket = *conn_->socket_;
  DoneCallback on_done = ctx.OnDone([&socket] { socket.Interrupt(); });
  Error err = step();
  on_done.Reset();
  if ((err && err != EndOfInput()) || ctx.Done()) broken_ = true;
  return err;
}

Result<std::unique_ptr<Exchange>> Exchange::Start(std::unique_ptr<Connection> conn,
                                                  const Context& ctx,
                                                  const WireRequest& request) {
  auto ex = std::unique_ptr<Exchange>(new Exchange(std::move(conn)));
  Exchange& x = *ex;
  Connection& c = *x.conn_;
  RETURN_IF_ERROR(x.Guarded(ctx, [&]() -> Error {
    if (c.h2_) {
      if (Error err = c.h2_->Send(ctx, request)) return err;
      x.status_ = c.h2_->status();
      x.headers_ = c.h2_->headers();
      return {};
    }
    const net::IoResult w = c.socket_->WriteAll(SerializeRequest(request), ctx.Deadline());
    if (w.status != net::IoStatus::kOk) return net::IoFailure(ctx, w);
    x.h1_ = std::make_unique<net::ResponseReader>(*c.socket_);
    for (;;) {
      TRY(net::ResponseHead head, x.h1_->ReadHead(ctx, request.method == "HEAD"));
      if (Informational(head.status)) continue;
      x.status_ = head.status;
      x.headers_ = std::move(head.headers);
      return {};
    }
  }));
  return ex;
}

Error Exchange::Read(const Context& ctx, std::string& out, std::size_t max) {
  if (at_end_ || !conn_) return EndOfInput();
  if (broken_) return NewError("use of closed network connection");
  const Error err = Guarded(ctx, [&] {
    return conn_->h2_ ? conn_->h2_->ReadBody(ctx, out, max) : h1_->ReadBody(ctx, out, max);
  });
  if (err == EndOfInput()) at_end_ = true;
  return err;
}

bool Exchange::AtEnd() const {
  if (at_end_ || !conn_) return true;
  if (broken_) return false;
  return conn_->h2_ ? conn_->h2_->BodyDone() : h1_->Done();
}

std::unique_ptr<Connection> Exchange::Release() {
  if (!AtEnd() || broken_ || !conn_) return nullptr;
  at_end_ = true;
  const bool reusable = conn_->h2_ ? conn_->h2_->Reusable() : h1_->Reusable();
  if (!reusable) return nullptr;
  h1_.reset();
  return std::move(conn_);
}

std::unique_ptr<Connection> Exchange::Abandon() {
  if (AtEnd()) return Release();
  if (broken_ || !conn_ || !conn_->h2_) return nullptr;
  conn_->h2_->Cancel();
  if (!conn_->h2_->Reusable()) return nullptr;
  at_end_ = true;
  return std::move(conn_);
}

Pool& Pool::Shared() {
  // Never destroyed: a detached thread may still hold a response at exit.
  static Pool* const pool = new Pool();
  return *pool;
}

std::unique_ptr<Connection> Pool::Take(const PoolKey& key) {
  for (;;) {
    std::unique_ptr<Connection> conn;
    std::vector<Idle> expired;  // closed outside the lock
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      while (!idle_.empty() && now - idle_.front().since > kMaxIdleTime) {
        expired.push_back(std::move(idle_.front()));
        idle_.pop_front();
      }
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key == key) {
          conn = std::move(it->conn);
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
  std::optional<Idle> oldest;
  std::lock_guard lock(mu_);
  idle_.push_back(Idle{key, std::move(conn), Clock::now()});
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
