#include "http/http_client.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/text.h"
#include "http/connection.h"
#include "http/gzip.h"
#include "net/http_head.h"
#include "net/redirect.h"
#include "net/tcp.h"
#include "net/tls_trust.h"
#include "net/url.h"
#include "net/user_agent.h"

namespace tovane::http {
namespace {

/// Body bytes of a redirect answer read and dropped, so that a short body
/// leaves its connection fit for the next hop; longer ones close it.
constexpr std::size_t kRedirectDrainBytes = 2 * 1024;

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

/// Names must be tokens and values free of control characters.
Error CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      return NewError("invalid header name " + Quote(name));
    }
    if (!net::ValidHeaderValue(value)) return NewError("invalid header value for " + Quote(name));
  }
  return {};
}

Error CheckTarget(const net::URL& u) {
  if (u.scheme != "http" && u.scheme != "https") {
    return NewError("unsupported protocol scheme " + Quote(u.scheme));
  }
  if (u.host.empty()) return NewError("no Host in request URL");
  return {};
}

void Drain(HttpResponse& response) {
  std::string sink;
  while (sink.size() < kRedirectDrainBytes) {
    if (response.Read(sink, kRedirectDrainBytes - sink.size())) break;
  }
}

/// The hop as it goes on the wire over `conn`: the headers that go along,
/// then the client's own.
detail::WireRequest WireRequestFor(const net::URL& url, const detail::Connection& conn,
                                   const std::optional<net::URL>& proxy,
                                   const net::RedirectWalker& walk, const std::string& method,
                                   const HttpRequest& request,
                                   const std::optional<std::string>& body) {
  detail::WireRequest wire;
  wire.method = method;
  wire.scheme = url.scheme;
  wire.authority = url.Authority();
  wire.target = url.WireTarget();
  if (conn.via_proxy()) {
    wire.target = url.scheme + "://" + wire.authority + wire.target;  // absolute form
    if (auto credentials = net::ProxyAuthorization(*proxy)) {
      wire.headers.emplace_back("Proxy-Authorization", *credentials);
    }
  }
  for (const auto& h : request.headers) {
    if (walk.Sends(h.first)) wire.headers.push_back(h);
  }
  wire.headers.emplace_back("User-Agent", net::UserAgent());
  wire.headers.emplace_back("Accept-Encoding", "gzip");
  wire.body = body;
  return wire;
}

/// Where a connection for `url` may come from: same origin, proxy and trust.
detail::PoolKey KeyFor(const net::URL& url, const std::optional<net::URL>& proxy,
                       const net::TrustPaths& trust) {
  return detail::PoolKey{url.scheme, url.host + ":" + std::to_string(url.EffectivePort()),
                         proxy ? proxy->String() : std::string(), trust};
}

}  // namespace

std::string TransportError::Text() const {
  return net::TransportErrorText(method_, url_, cause_.Text());
}

HttpResponse::HttpResponse(Context ctx, std::unique_ptr<detail::Exchange> exchange,
                           std::unique_ptr<detail::PoolKey> key)
    : ctx_(std::move(ctx)), exchange_(std::move(exchange)), key_(std::move(key)) {
  status_ = exchange_->status();
  headers_ = exchange_->headers();
  // Every request asks for gzip; a body coded so is decoded as it is read.
  if (net::SameName(Trim(Header("Content-Encoding"), net::kOptionalSpace), "gzip")) {
    gzip_ = std::make_unique<detail::GzipDecoder>();
  }
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this == &other) return *this;
  Close();
  ctx_ = std::move(other.ctx_);
  exchange_ = std::move(other.exchange_);
  key_ = std::move(other.key_);
  gzip_ = std::move(other.gzip_);
  status_ = other.status_;
  headers_ = std::move(other.headers_);
  return *this;
}
HttpResponse::~HttpResponse() { Close(); }

std::string HttpResponse::Header(std::string_view name) const {
  return net::FirstHeaderValue(headers_, name);
}

Error HttpResponse::ReadRaw(std::string& out, std::size_t max) {
  const Error err = exchange_->Read(ctx_, out, max);
  // The connection goes back to the pool as soon as the body's last byte is
  // read, even if the caller stops right there (a decoder that has its whole
  // value never asks for the end).
  if (!err && exchange_->AtEnd()) {
    if (auto conn = exchange_->Release()) detail::Pool::Shared().Put(*key_, std::move(conn));
  }
  return err;
}

Error HttpResponse::Read(std::string& out, std::size_t max) {
  if (!exchange_) return EndOfInput();
  const Error err =
      gzip_ ? gzip_->Read([this](std::string& raw, std::size_t n) { return ReadRaw(raw, n); },
                          out, max)
            : ReadRaw(out, max);
  if (err == EndOfInput()) Close();
  return err;
}

void HttpResponse::Close() {
  if (!exchange_) return;
  // A connection whose answer is whole, or an HTTP/2 one whose stream can
  // be reset, may still serve others.
  if (auto conn = exchange_->Abandon()) {
    detail::Pool::Shared().Put(*key_, std::move(conn));
  }
  gzip_.reset();
  exchange_.reset();
}

BodyBytes ReadBody(HttpResponse& response, std::size_t limit) {
  BodyBytes body;
  while (body.data.size() <= limit) {
    Error err = response.Read(body.data, limit + 1 - body.data.size());
    if (err == EndOfInput()) break;
    if (err) {
      body.error = err;
      break;
    }
  }
  if (body.data.size() > limit) {
    body.data.resize(limit);
    body.truncated = true;
  }
  return body;
}

HttpClient& HttpClient::Shared() {
  static HttpClient client;
  return client;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  TRY(net::URL first, net::ParseURL(request.url));
  net::RedirectWalker walk(std::move(first), request.url);
  // Failures name the first request's method and the URL of the hop.
  auto fail = [&](const std::string& url, Error cause) {
    return MakeError<TransportError>(request.method, url, std::move(cause));
  };
  if (Error e = CheckHeaders(request.headers)) return fail(walk.url_text(), e);

  std::string method = request.method;
  std::optional<std::string> body = request.body;
  const net::TrustPaths trust = net::TrustFromEnvironment();
  for (;;) {
    const net::URL& url = walk.url();
    if (Error e = CheckTarget(url)) return fail(walk.url_text(), e);
    if (Error e = net::ContextFailure(ctx)) return fail(walk.url_text(), e);
    auto proxy = settings_.proxy_rule(url);
    if (!proxy.ok()) return fail(walk.url_text(), proxy.error());

    const detail::PoolKey key = KeyFor(url, *proxy, trust);
    std::unique_ptr<detail::Connection> conn = detail::Pool::Shared().Take(key);
    if (!conn) {
      auto dialed = detail::Connection::Dial(ctx, url, *proxy);
      if (!dialed.ok()) return fail(walk.url_text(), dialed.error());
      conn = std::move(*dialed);
    }
    const detail::WireRequest wire = WireRequestFor(url, *conn, *proxy, walk, method, request, body);
    auto exchange = detail::Exchange::Start(std::move(conn), ctx, wire);
    if (!exchange.ok()) return fail(walk.url_text(), exchange.error());
    HttpResponse response(ctx, std::move(*exchange), std::make_unique<detail::PoolKey>(key));
    const int status = response.status();
    const net::RedirectWalker::Step step = walk.Next(status, response.Header("Location"));
    if (step.error) return fail(step.failed_url, step.error);
    if (!step.follow) return response;
    Drain(response);
    response.Close();
    // After 301, 302 and 303 the next hop is a GET without body.
    if (status <= 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
  }
}

void HttpClient::CloseIdleConnections() { detail::Pool::Shared().Clear(); }

}  // namespace tovane::http
