/*
 * Runs the blocking steps of a dial: name resolution and TCP connect under a timeout, an optional
 * HTTP CONNECT tunnel through a proxy, and a TLS client handshake with host verification. Each
 * asynchronous operation goes through Steps::Await, which drives the io_context on the calling
 * thread until the handler fires; its cancel action closes or cancels the operation when the dial
 * context ends. After each wait the context is checked first, so a cancelled dial reports the
 * context's error rather than the abort it caused. The file also builds the TLS client context and
 * maps a failed upgrade read to an error.
 */
#include "net/beast_ws_steps.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tovane::net::beastws::detail {
namespace {

// Brackets any host that contains a colon, so ("::1", 443) gives "[::1]:443" and ("example.com",
// 80) gives "example.com:80".
std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// True only when make_address parses the host as an IPv4 or IPv6 address; a name such as
// "localhost" sets ec.
bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Keep-alive probes find a peer that vanished; no delay keeps each
// message's frame from waiting for the previous one's acknowledgement.
void TuneSocket(asio::ip::tcp::socket& socket) {
  // Option failures are ignored, because an untuned socket still carries the connection.
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // On Linux one interval serves both as the idle time before the first probe and as the gap
  // between probes; on Apple only the idle time is set.
  const int secs = static_cast<int>(kKeepAliveInterval.count());
#if defined(__APPLE__)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
  // Makes a write to a closed peer fail with an error instead of raising SIGPIPE.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decodes %XY only when two hex digits follow; anything else is copied as is. For example,
    // "a%3Ab" becomes "a:b", while "100%" and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view s) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a NUL, and its return value
  // excludes the NUL. For 5 input bytes the buffer is 4*((5+2)/3)+1 = 9 and n is 8.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Error Steps::Connect(TcpStream& tcp, const URL& target) {
  const int port = target.EffectivePort();
  asio::ip::tcp::resolver resolver(ioc_);
  asio::ip::tcp::resolver::results_type endpoints;
  error_code ec = Await([&] { resolver.cancel(); },
                        [&](auto done) {
                          resolver.async_resolve(target.host, std::to_string(port),
                                                 [&endpoints, done](error_code e, auto results) {
                                                   endpoints = std::move(results);
                                                   done(e);
                                                 });
                        });
  // The context is tested before ec, so a lookup aborted by resolver.cancel() reports the
  // context's error.
  if (ctx_.Done()) return ctx_.Err();
  if (ec) return NewError("dial tcp: lookup " + target.host + ": " + ec.message());

  // When the stream's timer expires, the connect completes with beast::error::timeout.
  // expires_never then disarms the timer so that later reads aren't bounded by the connect limit.
  tcp.expires_after(options_.connect_timeout);
  ec = Await([&] { tcp.close(); }, [&](auto done) { tcp.async_connect(endpoints, done); });
  tcp.expires_never();
  if (ctx_.Done()) return ctx_.Err();
  if (ec == beast::error::timeout) {
    return NewError("dial tcp " + HostPort(target.host, port) + ": i/o timeout");
  }
  if (ec) return NewError("dial tcp " + HostPort(target.host, port) + ": connect: " + ec.message());
  TuneSocket(tcp.socket());
  return {};
}

Error Steps::ConnectVia(TcpStream& tcp, const URL& proxy, const URL& target) {
  if (proxy.scheme != "http") {
    return NewError("proxyconnect tcp: proxy scheme " + proxy.scheme + " is not supported");
  }
  // A dial whose context ended returns the context's error unprefixed; any other failure is
  // wrapped.
  if (Error e = Connect(tcp, proxy)) return ctx_.Done() ? e : Wrap("proxyconnect tcp: ", e);

  const std::string authority = HostPort(target.host, target.EffectivePort());
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  // Credentials go out when a username or an explicit password (even an empty one) is present.
  // Both parts are percent-decoded first, so user "a%40b" with password "p" encodes "a@b:p".
  if (!proxy.username.empty() || proxy.has_password) {
    req.set(http::field::proxy_authorization,
            "Basic " + Base64(PercentDecode(proxy.username) + ":" + PercentDecode(proxy.password)));
  }
  error_code ec =
      Await([&] { tcp.close(); }, [&](auto done) { http::async_write(tcp, req, done); });
  // A CONNECT answer has no body, whatever its headers say.
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  beast::flat_buffer buffer;
  // The read is skipped when the write failed, and ec keeps the write's error.
  if (!ec) {
    ec = Await([&] { tcp.close(); },
               [&](auto done) { http::async_read(tcp, buffer, parser, done); });
  }
  if (ctx_.Done()) return ctx_.Err();
  if (ec) return Wrap("proxyconnect tcp: ", NetError(ec, "read", EndpointsOf(tcp.socket())));
  const auto& res = parser.get();
  // Any 2xx opens the tunnel; a 407, for example, ends the dial with its status and reason.
  if (res.result_int() / 100 != 2) {
    return NewError("proxyconnect tcp: the proxy answered CONNECT with " +
                    std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  // Anything beyond the answer would be read as the origin's TLS bytes.
  if (buffer.size() != 0) {
    return NewError("proxyconnect tcp: unexpected bytes after the proxy's answer");
  }
  return {};
}

Error Steps::TlsHandshake(TlsStream& tls, const std::string& host) {
  SSL* ssl = tls.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // Addresses are verified against the certificate's IP entries. Names are sent as SNI and checked
  // as DNS names.
  if (IsIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());  // SNI never names an address
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  // The timer sits on the TCP layer under the TLS stream, and closing that layer aborts the
  // handshake.
  TcpStream& tcp = beast::get_lowest_layer(tls);
  tcp.expires_after(options_.tls_handshake_timeout);
  const error_code ec =
      Await([&] { tcp.close(); },
            [&](auto done) { tls.async_handshake(asio::ssl::stream_base::client, done); });
  tcp.expires_never();
  if (ctx_.Done()) return ctx_.Err();
  // The verify result is passed along so that a rejected certificate can be reported instead of
  // the bare handshake error.
  if (ec) return TlsHandshakeError(ec, SSL_get_verify_result(ssl));
  return {};
}

Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext() {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // The ciphersuite list below applies to TLS 1.3 only; TLS 1.2 keeps the library's defaults.
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  // AES-128 first: as safe for this use and cheaper per byte than AES-256.
  SSL_CTX_set_ciphersuites(tls->native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  tls->set_verify_mode(asio::ssl::verify_peer);
  error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return NewError("tls: loading the trusted certificates: " + ec.message());
  return tls;
}

Error HandshakeTransportError(const error_code& ec, const Endpoints& ends) {
  // Beast HTTP-category errors (bad_version serves only to name that category) are parse failures.
  // end_of_stream is the exception: the peer closed before answering, so it goes to NetError and
  // is reported as EOF.
  if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
      ec != http::error::end_of_stream) {
    return NewError("malformed HTTP response: " + ec.message());
  }
  return NetError(ec, "read", ends);
}

}  // namespace tovane::net::beastws::detail
