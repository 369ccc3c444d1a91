// A fast local WebSocket peer for the bridge benchmark, on Beast over TLS,
// plus a plain TCP echo for the round-trip baseline.
//
//   beast_bridge_peer CERT KEY   prints "<wss port> <tcp port>" and serves
//                                until its standard input ends.
// Targets: /echo, /sink, /source?bytes=N (32 KiB messages, then close 1000),
// /message?bytes=N (one message in one frame, then close 1000).
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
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
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Size of each message the /source target sends, 32 KiB.
constexpr std::size_t kSourceMessage = 32768;

// Parses the digits after the first "bytes=", so "/source?bytes=100000" gives 100000; without the
// parameter the result is 0.
std::size_t BytesParam(const std::string& target) {
  const auto at = target.find("bytes=");
  return at == std::string::npos ? 0 : std::stoull(target.substr(at + 6));
}

// Serves one connection on its own thread: the TLS handshake, then the HTTP upgrade request read
// directly so its target is known, then the WebSocket behaviour that target picks.
void Serve(tcp::socket socket, asio::ssl::context& tls) {
  beast::error_code ec;
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
  beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ec);
  ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  beast::http::request<beast::http::string_body> req;
  beast::flat_buffer buf;
  beast::http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  // 0 removes the limit on the size of an incoming message; with auto_fragment off each write goes
  // out as a single frame, so /message sends all its bytes in one frame.
  ws.read_message_max(0);
  ws.auto_fragment(false);
  ws.binary(true);
  ws.write_buffer_bytes(65536);
  ws.accept(req, ec);
  if (ec) return;
  const std::string target(req.target());
  if (target.starts_with("/source") || target.starts_with("/message")) {
    const std::size_t total = BytesParam(target);
    // Example: /source?bytes=100000 writes three 32768-byte messages and one of 1696 bytes;
    // /message?bytes=N writes one message of N bytes.
    const std::size_t piece = target.starts_with("/source") ? kSourceMessage : total;
    std::vector<char> data(std::min(piece, total), 'x');
    for (std::size_t sent = 0; sent < total && !ec; sent += data.size()) {
      ws.write(asio::buffer(data.data(), std::min(data.size(), total - sent)), ec);
    }
    // Close code 1000 ends the session from this side, which is how the downstream runs end.
    ws.close(websocket::close_code::normal, ec);
    return;
  }
  // Any other target reads until an error; only /echo writes each piece back, and the others drop
  // it.
  std::vector<char> data(1 << 20);
  const bool echo = target.starts_with("/echo");
  for (;;) {
    const std::size_t n = ws.read_some(asio::buffer(data), ec);
    if (ec) return;
    if (echo && n > 0) {
      ws.write(asio::buffer(data.data(), n), ec);
      if (ec) return;
    }
  }
}

void Echo(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  char buf[65536];
  for (;;) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec) return;
    asio::write(socket, asio::buffer(buf, n), ec);
    if (ec) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: beast_bridge_peer CERT KEY\n";
    return 2;
  }
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(argv[1]);
  tls.use_private_key_file(argv[2], asio::ssl::context::pem);
  tcp::acceptor wss(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor plain(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the kernel choose both ports; std::endl flushes, so the benchmark's read of this
  // line does not wait.
  std::cout << wss.local_endpoint().port() << " " << plain.local_endpoint().port() << std::endl;
  // Each accepted connection gets a detached thread of its own.
  std::thread([&] {
    for (;;) std::thread(Serve, wss.accept(), std::ref(tls)).detach();
  }).detach();
  std::thread([&] {
    for (;;) std::thread(Echo, plain.accept()).detach();
  }).detach();
  // Ends with the benchmark that started it.
  while (std::getchar() != EOF) {
  }
  return 0;
}
