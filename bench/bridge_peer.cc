// A fast TLS peer for the benchmarks (Beast, one thread per connection).
// Prints "<wss port> <tcp echo port> <ca file>" on its first line, then serves
// until killed. On the TLS port it answers WebSocket upgrades and, on the same
// kept-alive connections, the three REST calls of a tunnel's setup, so that a
// whole client run (verify, get the workspace, exchange, /ssh) meets one fast
// server.
//
// WebSocket behaviour, chosen by the path, or for /ssh by the bearer token
// (the workspace ID, which the exchange hands back as the token):
//   /echo            echo           every message back
//   /sink            sink           read and drop everything
//   /source?bytes=N  source-N       N bytes as 64 KiB binary messages, then close 1000
//   /big?bytes=N     big-N          one message of N bytes in one frame, then close 1000
// REST (bearer credential "bench-key", organization "org-1"):
//   POST /orvanta/v1beta/workspace-tokens:verifyKey      {"organizationId":"org-1",...}
//   GET  /orvanta/v1beta/organizations/org-1/workspaces/ID {"id":ID,"uri":"127.0.0.1"}
//   POST /orvanta/v1beta/workspace-tokens:exchange       {"token":ID}
// Each WebSocket session ends with one line on standard error:
//   "ws <behaviour> in <bytes> out <bytes> <TLS version> <cipher>"
// The plain TCP port echoes bytes, for the round-trip baseline.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/impl/src.hpp>  // Asio's SSL layer, which only this peer uses
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

/// What a WebSocket session does, and how many bytes for source and big.
struct Behaviour {
  std::string kind;
  std::size_t bytes = 0;
};

/// A decimal byte count; anything else counts as 0.
std::size_t ParseBytes(std::string_view s) {
  std::size_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

/// From a path ("/source?bytes=N") or, for /ssh, from the bearer token
/// ("source-N").
Behaviour BehaviourFor(std::string_view target, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (target.starts_with("/ssh")) {
    std::string_view token = authorization.starts_with(kBearer)
                                 ? authorization.substr(kBearer.size())
                                 : std::string_view();
    const auto dash = token.find('-');
    Behaviour b{std::string(token.substr(0, dash)), 0};
    if (dash != std::string_view::npos) b.bytes = ParseBytes(token.substr(dash + 1));
    return b;
  }
  const auto query = target.find('?');
  Behaviour b{std::string(target.substr(1, query == std::string_view::npos ? query : query - 1)),
              0};
  const auto pos = target.find("bytes=");
  if (pos != std::string_view::npos) b.bytes = ParseBytes(target.substr(pos + 6));
  return b;
}

using TlsStream = ssl::stream<tcp::socket>;

void ServeWebSocket(TlsStream tls, const http::request<http::string_body>& req) {
  beast::error_code ec;
  websocket::stream<TlsStream> ws(std::move(tls));
  ws.auto_fragment(false);
  ws.binary(true);
  ws.read_message_max(0);
  ws.accept(req, ec);
  if (ec) return;
  const Behaviour b = BehaviourFor(req.target(), req[http::field::authorization]);
  std::size_t in = 0, out = 0;
  if (b.kind == "echo") {
    beast::flat_buffer msg;
    while (!ec) {
      ws.read(msg, ec);
      if (ec) break;
      in += msg.size();
      ws.write(msg.data(), ec);
      if (!ec) out += msg.size();
      msg.consume(msg.size());
    }
  } else if (b.kind == "sink") {
    std::vector<char> sink(kSinkBufferBytes);
    while (!ec) in += ws.read_some(asio::buffer(sink), ec);
  } else if (b.kind == "source" || b.kind == "big") {
    std::vector<char> data(b.kind == "big" ? b.bytes : kSourceMessageBytes, 'z');
    while (out < b.bytes && !ec) {
      const std::size_t n = std::min(data.size(), b.bytes - out);
      ws.write(asio::buffer(data.data(), n), ec);
      if (!ec) out += n;
    }
    ws.close(websocket::close_code::normal, ec);
    std::vector<char> sink(kSinkBufferBytes);
    while (!ec) in += ws.read_some(asio::buffer(sink), ec);
  } else {
    ws.close(websocket::close_code::policy_error, ec);
  }
  SSL* native = ws.next_layer().native_handle();
  std::fprintf(stderr, "ws %s in %zu out %zu %s %s\n", b.kind.c_str(), in, out,
               SSL_get_version(native), SSL_get_cipher_name(native));
  std::fflush(stderr);
}

constexpr std::string_view kApiKey = "bench-key";
constexpr std::string_view kOrganization = "org-1";
constexpr std::string_view kVerifyPath = "/orvanta/v1beta/workspace-tokens:verifyKey";
constexpr std::string_view kExchangePath = "/orvanta/v1beta/workspace-tokens:exchange";
constexpr std::string_view kWorkspacesPrefix = "/orvanta/v1beta/organizations/org-1/workspaces/";

/// The REST answer as status and JSON body.
std::pair<http::status, std::string> AnswerRest(const http::request<http::string_body>& req) {
  namespace json = boost::json;
  if (req[http::field::authorization] != "Bearer " + std::string(kApiKey)) {
    return {http::status::unauthorized, R"({"error":"invalid credentials"})"};
  }
  const std::string_view target = req.target();
  if (req.method() == http::verb::post && target == kVerifyPath) {
    return {http::status::ok,
            json::serialize(json::object{{"organizationId", kOrganization}, {"userID", "user-1"}})};
  }
  if (req.method() == http::verb::get && target.starts_with(kWorkspacesPrefix)) {
    const std::string_view id = target.substr(kWorkspacesPrefix.size());
    return {http::status::ok, json::serialize(json::object{{"id", id}, {"uri", "127.0.0.1"}})};
  }
  if (req.method() == http::verb::post && target == kExchangePath) {
    json::error_code ec;
    const json::value body = json::parse(req.body(), ec);
    const json::string* id = nullptr;
    if (!ec && body.is_object()) {
      if (const json::value* v = body.as_object().if_contains("workspaceId")) id = v->if_string();
    }
    if (id == nullptr) return {http::status::bad_request, R"({"error":"bad request"})"};
    return {http::status::ok, json::serialize(json::object{{"token", *id}})};
  }
  return {http::status::not_found, R"({"error":"not found"})"};
}

void Serve(tcp::socket sock, ssl::context& ctx) {
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true));
  TlsStream tls(std::move(sock), ctx);
  tls.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    http::read(tls, buf, req, ec);
    if (ec) return;
    if (websocket::is_upgrade(req)) return ServeWebSocket(std::move(tls), req);
    auto [status, body] = AnswerRest(req);
    http::response<http::string_body> res(status, req.version(), std::move(body));
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(tls, res, ec);
    if (ec || !req.keep_alive()) return;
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
