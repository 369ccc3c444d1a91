// A fast TLS WebSocket peer for the bridge benchmark (Beast, one thread per
// connection). Prints "<wss port> <tcp echo port> <ca file>" on its first
// line, then serves until killed. Paths choose the behaviour:
//   /echo            every message back
//   /sink            read and drop everything
//   /source?bytes=N  N bytes as 64 KiB binary messages, then close 1000
//   /big?bytes=N     one message of N bytes in one frame, then close 1000
// The plain TCP port echoes bytes, for the round-trip baseline.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kSourceMessageBytes = 64 * 1024;
constexpr std::size_t kSinkBufferBytes = 1 << 20;

struct Credentials {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// A self-signed certificate for 127.0.0.1 that is its own CA.
Credentials MakeCredentials() {
  Credentials c;
  c.key = EVP_EC_gen("P-256");
  c.cert = X509_new();
  X509_set_version(c.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.cert), 24 * 3600);
  X509_set_pubkey(c.cert, c.key);
  X509_NAME* name = X509_get_subject_name(c.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bridge bench peer"), -1, -1,
                             0);
  X509_set_issuer_name(c.cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, c.cert, c.cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(c.cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c.cert, c.key, EVP_sha256());
  return c;
}

std::size_t QueryBytes(const std::string& target) {
  const auto pos = target.find("bytes=");
  return pos == std::string::npos ? 0 : std::stoull(target.substr(pos + 6));
}

void Serve(tcp::socket sock, ssl::context& ctx) {
  beast::error_code ec;
  websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), ctx);
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
  ws.next_layer().handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  http::request<http::empty_body> req;
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  ws.auto_fragment(false);
  ws.binary(true);
  ws.read_message_max(0);
  ws.accept(req, ec);
  if (ec) return;
  const std::string target(req.target());
  if (target.starts_with("/echo")) {
    beast::flat_buffer msg;
    while (!ec) {
      ws.read(msg, ec);
      if (ec) break;
      ws.write(msg.data(), ec);
      msg.consume(msg.size());
    }
  } else if (target.starts_with("/sink")) {
    std::vector<char> sink(kSinkBufferBytes);
    while (!ec) ws.read_some(asio::buffer(sink), ec);
  } else if (target.starts_with("/source") || target.starts_with("/big")) {
    const std::size_t total = QueryBytes(target);
    const bool one = target.starts_with("/big");
    std::vector<char> data(one ? total : kSourceMessageBytes, 'z');
    for (std::size_t sent = 0; sent < total && !ec;) {
      const std::size_t n = std::min(data.size(), total - sent);
      ws.write(asio::buffer(data.data(), n), ec);
      sent += n;
    }
    ws.close(websocket::close_code::normal, ec);
    std::vector<char> sink(kSinkBufferBytes);
    while (!ec) ws.read_some(asio::buffer(sink), ec);
  }
}

void TcpEcho(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  char b[4096];
  beast::error_code ec;
  for (;;) {
    const std::size_t n = sock.read_some(asio::buffer(b), ec);
    if (ec) return;
    asio::write(sock, asio::buffer(b, n), ec);
    if (ec) return;
  }
}

}  // namespace

int main() {
  Credentials cred = MakeCredentials();
  char ca_path[] = "/tmp/bridge-bench-ca-XXXXXX";
  const int fd = ::mkstemp(ca_path);
  FILE* f = ::fdopen(fd, "w");
  PEM_write_X509(f, cred.cert);
  std::fclose(f);

  ssl::context ctx(ssl::context::tls_server);
  SSL_CTX_use_certificate(ctx.native_handle(), cred.cert);
  SSL_CTX_use_PrivateKey(ctx.native_handle(), cred.key);

  asio::io_context ioc;
  tcp::acceptor wss(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor plain(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << wss.local_endpoint().port() << " " << plain.local_endpoint().port() << " " << ca_path
            << std::endl;
  std::thread([&plain] {
    for (;;) std::thread(TcpEcho, plain.accept()).detach();
  }).detach();
  for (;;) std::thread(Serve, wss.accept(), std::ref(ctx)).detach();
}
