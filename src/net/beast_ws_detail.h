#pragma once
// Beast and Asio types of the WebSocket client; included by its .cc files
// only, so that the rest of the program does not compile them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/beast_ws_conn.h"

namespace tovane::net::beastws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<TcpStream>;
// Compression is never offered, so its code is left out.
using PlainWs = websocket::stream<TcpStream, false>;
using TlsWs = websocket::stream<TlsStream, false>;
using UpgradeResponse = http::response<http::string_body>;

/// What a successful dial hands to the connection. The stream refers to the
/// io_context and the TLS context, so they travel with it.
template <class Ws>
struct Dialed {
  std::unique_ptr<asio::io_context> ioc;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<Ws> ws;
};

/// Starts the connection's I/O thread with a read pending.
std::shared_ptr<Conn> MakeConn(Dialed<PlainWs> dialed);
std::shared_ptr<Conn> MakeConn(Dialed<TlsWs> dialed);

/// "ip:port" of both ends of a connected socket, for error texts.
struct Endpoints {
  std::string local;
  std::string remote;
};
Endpoints EndpointsOf(const asio::ip::tcp::socket& socket);

/// The one translation of Asio, Beast and OpenSSL failures of an operation
/// on an established connection: "EOF" for an orderly end of stream,
/// "unexpected EOF" for a TLS stream cut short, otherwise a NetOpError.
Error NetError(const error_code& ec, std::string_view op, const Endpoints& ends);

/// The cause text of a failed TLS handshake, naming the certificate problem
/// when verification failed.
Error TlsHandshakeError(const error_code& ec, long verify_result);

/// Checks the upgrade answer in order (status, Connection, Upgrade,
/// Sec-WebSocket-Accept, subprotocol, extensions); the first failure's
/// cause, or no error.
Error CheckUpgradeResponse(const UpgradeResponse& res, std::string_view key);

/// base64(SHA-1(key + RFC 6455 GUID)).
std::string ExpectedAccept(std::string_view key);

}  // namespace tovane::net::beastws::detail
