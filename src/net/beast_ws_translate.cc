// Failures of Asio, Beast and OpenSSL as this program's error values.
#include <openssl/x509.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/beast_ws_detail.h"
#include "net/beast_ws_errors.h"

namespace tovane::net::beastws::detail {
namespace {

std::string Text(const asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

// Either side stays empty when its query fails, for example on a socket that is closed or was
// never connected.
Endpoints EndpointsOf(const asio::ip::tcp::socket& socket) {
  Endpoints ends;
  error_code ec;
  if (auto local = socket.local_endpoint(ec); !ec) ends.local = Text(local);
  if (auto remote = socket.remote_endpoint(ec); !ec) ends.remote = Text(remote);
  return ends;
}

Error NetError(const error_code& ec, std::string_view op, const Endpoints& ends) {
  // End-of-stream cases return bare text with no operation or endpoints. All other errors become a
  // NetOpError for "tcp" that carries both endpoints.
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return NewError("EOF");
  if (ec == asio::ssl::error::stream_truncated) return NewError("unexpected EOF");
  std::string cause = ec.message();
  if (ec == beast::error::timeout) cause = "i/o timeout";
  if (ec.category() == asio::error::get_ssl_category()) cause = "tls: " + cause;
  return MakeError<NetOpError>(std::string(op), "tcp", ends.local, ends.remote,
                               NewError(std::move(cause)));
}

Error TlsHandshakeError(const error_code& ec, long verify_result) {
  // Timeout is checked first. Next, a failed certificate check is reported with OpenSSL's text for
  // its code, ahead of the handshake's own error.
  if (ec == beast::error::timeout) return NewError("TLS handshake timeout");
  if (verify_result != X509_V_OK) {
    return NewError(std::string("tls: failed to verify certificate: ") +
                    X509_verify_cert_error_string(verify_result));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return NewError("tls: connection closed during the handshake");
  }
  return NewError("tls: " + ec.message());
}

}  // namespace tovane::net::beastws::detail
