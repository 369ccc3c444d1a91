#include "http/http_client.h"

#include <algorithm>
#include <cctype>

#include "base/quote.h"
#include "base/text.h"
#include "http/connection.h"
#include "http/gzip.h"
#include "net/dial.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/redirect.h"
#include "net/trust_paths.h"
#include "net/url.h"
#include "net/user_agent.h"

namespace tovane::http {
namespace {

/// Body bytes of a redirect answer read and dropped, so that a short body
/// leaves its connection fit for the next hop; longer ones close it.
constexpr std::size_t kRedirectDrainBytes = 2 * 1024;

/// Names must be tokens and values free of control characters.
Error CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!net::ValidHeaderName(name)) return NewError("invalid header name " + Quote(name));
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
net::WireRequest WireRequestFor(const net::URL& url, const detail::Connection& conn,
                                const std::optional<net::URL>& proxy,
                                const net::RedirectWalker& walk, const std::string& method,
                                const HttpRequest& request,
                                const std::optional<std::string>& body) {
  net::WireRequest wire;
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

HttpResponse::HttpResponse(std::unique_ptr<detail::Connection> conn, int status, HeaderList headers,
                           std::unique_ptr<detail::PoolKey> key)
    : conn_(std::move(conn)), key_(std::move(key)), status_(status), headers_(std::move(headers)) {
  // Every request asks for gzip; a body coded so is decoded as it is read.
  if (net::SameName(Trim(Header("Content-Encoding"), net::kOptionalSpace), "gzip")) {
    gzip_ = std::make_unique<detail::GzipDecoder>();
  }
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this == &other) return *this;
  Close();
  conn_ = std::move(other.conn_);
  key_ = std::move(other.key_);
  gzip_ = std::move(other.gzip_);
  closed_ = other.closed_;
  status_ = other.status_;
  headers_ = std::move(other.headers_);
  return *this;
}
HttpResponse::~HttpResponse() { Close(); }

std::string HttpResponse::Header(std::string_view name) const {
  return net::FirstHeaderValue(headers_, name);
}

Error HttpResponse::ReadRaw(std::string& out, std::size_t max) {
  if (!conn_) return EndOfInput();
  const Error err = conn_->Read(out, max);
  // The connection goes back to the pool as soon as the body's last byte is
  // read, even if the caller stops right there (a decoder that has its whole
  // value never asks for the end).
  if (!err && conn_->AtEnd()) ReleaseConnection();
  return err;
}

Error HttpResponse::Read(std::string& out, std::size_t max) {
  if (closed_) return EndOfInput();
  const Error err =
      gzip_ ? gzip_->Read([this](std::string& raw, std::size_t n) { return ReadRaw(raw, n); }, out,
                          max)
            : ReadRaw(out, max);
  if (err == EndOfInput()) Close();
  return err;
}

void HttpResponse::ReleaseConnection() {
  if (!conn_) return;
  // A connection whose answer is whole, or an HTTP/2 one whose stream can
  // be reset, may still serve others.
  if (conn_->Finish()) detail::Pool::Shared().Put(*key_, std::move(conn_));
  conn_.reset();
}

void HttpResponse::Close() {
  closed_ = true;
  ReleaseConnection();
  gzip_.reset();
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
  bool sent_again = false;  // a call sends a request again at most once
  for (;;) {
    const net::URL& url = walk.url();
    if (Error e = CheckTarget(url)) return fail(walk.url_text(), e);
    if (Error e = net::ContextFailure(ctx)) return fail(walk.url_text(), e);
    auto proxy = settings_.proxy_rule(url);
    if (!proxy.ok()) return fail(walk.url_text(), proxy.error());

    const detail::PoolKey key = KeyFor(url, *proxy, trust);
    std::unique_ptr<detail::Connection> conn = detail::Pool::Shared().Take(key);
    Result<net::ResponseHead> head = NewError("no attempt");
    for (;;) {
      if (!conn) {
        auto dialed = detail::Connection::Dial(ctx, url, *proxy, trust);
        if (!dialed.ok()) return fail(walk.url_text(), dialed.error());
        conn = std::move(*dialed);
      }
      head = conn->Send(ctx, WireRequestFor(url, *conn, *proxy, walk, method, request, body));
      if (head.ok()) break;
      // A request the server provably never processed goes once more, on a
      // new connection, within the same deadline.
      if (sent_again || !conn->MaySendAgain(method) || !net::ContextFailure(ctx).ok()) {
        return fail(walk.url_text(), head.error());
      }
      sent_again = true;
      (void)conn->Finish();  // unfit: it failed
      conn.reset();
    }
    HttpResponse response(std::move(conn), head->status, std::move(head->headers),
                          std::make_unique<detail::PoolKey>(key));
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
