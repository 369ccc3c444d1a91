#pragma once
// Steps of the dial that run on the dialling thread; private to the
// WebSocket client's .cc files.

#include <functional>
#include <optional>

#include "net/beast_ws_detail.h"
#include "net/beast_ws_dial.h"

namespace tovane::net::beastws::detail {

/// Aborts the step under way when the dial context ends. Used on the
/// dialling thread only (the context's callback posts to it).
class Canceller {
 public:
  void Set(std::function<void()> fn) { fn_ = std::move(fn); }
  void Fire() {
    if (!finished_ && fn_) fn_();
  }
  void Finish() {
    finished_ = true;
    fn_ = nullptr;
  }

 private:
  std::function<void()> fn_;
  bool finished_ = false;
};

/// The connect, proxy and TLS steps, each with its own limit, all bounded
/// by the dial context. Each returns the failure's cause, or no error.
class Steps {
 public:
  Steps(const Context& ctx, asio::io_context& ioc, const DialOptions& options)
      : ctx_(ctx), ioc_(ioc), options_(options) {}

  const std::shared_ptr<Canceller>& canceller() const { return canceller_; }

  /// Starts an operation with `start(done)` and runs the I/O context on this
  /// thread until it completes; `cancel` aborts it if the context ends.
  template <class Cancel, class Start>
  error_code Await(Cancel&& cancel, Start&& start) {
    canceller_->Set(std::forward<Cancel>(cancel));
    if (ctx_.Done()) {
      canceller_->Set(nullptr);
      return asio::error::operation_aborted;
    }
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    while (!result) ioc_.run_one();
    canceller_->Set(nullptr);
    return *result;
  }

  /// TCP to the target's host and port, with keep-alive and no delay.
  Error Connect(TcpStream& tcp, const URL& target);
  /// TCP to `proxy`, then a CONNECT tunnel to the target.
  Error ConnectVia(TcpStream& tcp, const URL& proxy, const URL& target);
  /// TLS as a client of `host`: SNI, chain and host name verified.
  Error TlsHandshake(TlsStream& tls, const std::string& host);

 private:
  const Context& ctx_;
  asio::io_context& ioc_;
  const DialOptions& options_;
  std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
};

/// A TLS client context: TLS 1.2 or later, peers verified against the
/// default trust store (SSL_CERT_FILE and SSL_CERT_DIR apply).
Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext();

/// The cause of an upgrade request that got no usable answer.
Error HandshakeTransportError(const error_code& ec, const Endpoints& ends);

}  // namespace tovane::net::beastws::detail
