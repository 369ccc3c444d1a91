#include "http/http_client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "http/curl_transfer.h"
#include "net/proxy_rules.h"
#include "net/redirect.h"
#include "net/tls_trust.h"
#include "net/url.h"

namespace tovane::http {
namespace {

/// Body bytes of a redirect answer read and dropped, so that a short body
/// leaves its connection fit for the next hop; longer ones close it.
constexpr std::size_t kRedirectDrainBytes = 2 * 1024;

bool SameName(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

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

std::mutex g_proxy_rule_mu;
testing::ProxyRule g_proxy_rule;  // empty: net::ProxyForURL

Result<std::optional<net::URL>> DecideProxy(const net::URL& target) {
  testing::ProxyRule rule;
  {
    std::lock_guard lock(g_proxy_rule_mu);
    rule = g_proxy_rule;
  }
  return rule ? rule(target) : net::ProxyForURL(target);
}

void Drain(HttpResponse& response) {
  std::string sink;
  while (sink.size() < kRedirectDrainBytes) {
    if (response.Read(sink, kRedirectDrainBytes - sink.size())) break;
  }
}

/// Sends one hop and waits for its answer's headers. When libcurl has
/// dropped an HTTP/2 answer's body (see Transfer::BodyDroppedByReset), the
/// hop is sent once more over HTTP/1.1, where the whole request goes out
/// before the answer is read: the server answered, and only the body is
/// missing, so the caller would otherwise see a complete answer as empty.
Result<std::unique_ptr<detail::Transfer>> SendHop(const Context& ctx, detail::HopRequest hop) {
  const bool may_resend = hop.body.has_value() && !hop.http1;
  detail::HopRequest again = may_resend ? hop : detail::HopRequest{};
  TRY(auto transfer, detail::Transfer::Start(std::move(hop)));
  RETURN_IF_ERROR(transfer->AwaitHeaders(ctx));
  if (!may_resend) return transfer;
  TRY(const bool dropped, transfer->BodyDroppedByReset(ctx));
  if (!dropped) return transfer;
  transfer.reset();
  again.http1 = true;
  TRY(transfer, detail::Transfer::Start(std::move(again)));
  RETURN_IF_ERROR(transfer->AwaitHeaders(ctx));
  return transfer;
}

}  // namespace

std::string TransportError::Text() const {
  return net::TransportErrorText(method_, url_, cause_.Text());
}

HttpResponse::HttpResponse(Context ctx, std::unique_ptr<detail::Transfer> transfer)
    : ctx_(std::move(ctx)), transfer_(std::move(transfer)) {
  status_ = transfer_->status();
  headers_ = transfer_->headers();
}

HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

Error HttpResponse::Read(std::string& out, std::size_t max) {
  if (!transfer_) return EndOfInput();
  return transfer_->Read(ctx_, out, max);
}

void HttpResponse::Close() { transfer_.reset(); }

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

void HttpClient::Prepare() {
  if (engine_started_.exchange(true)) return;
  std::thread(detail::StartEngine).detach();
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  engine_started_.store(true);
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
  // Read the trusted certificates now, while libcurl may still be loading on
  // the thread Prepare() started, rather than in the middle of the handshake.
  if (walk.url().scheme == "https") X509_STORE_free(net::SharedTrustStore(trust));
  for (;;) {
    const net::URL& url = walk.url();
    if (Error e = CheckTarget(url)) return fail(walk.url_text(), e);
    auto proxy = DecideProxy(url);
    if (!proxy.ok()) return fail(walk.url_text(), proxy.error());

    detail::HopRequest hop;
    hop.method = method;
    hop.url = walk.url_text();
    hop.tls = url.scheme == "https";
    for (const auto& h : request.headers) {
      if (walk.Sends(h.first)) hop.headers.push_back(h);
    }
    hop.body = body;
    hop.proxy = *proxy ? (*proxy)->String() : std::string();
    hop.trust = trust;
    auto transfer = SendHop(ctx, std::move(hop));
    if (!transfer.ok()) return fail(walk.url_text(), transfer.error());
    HttpResponse response(ctx, std::move(*transfer));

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

void HttpClient::CloseIdleConnections() {
  // Nothing to close before the first request has loaded libcurl.
  if (!engine_started_.load()) return;
  detail::DropIdleConnections();
}

namespace testing {

ScopedProxyRule::ScopedProxyRule(ProxyRule rule) {
  std::lock_guard lock(g_proxy_rule_mu);
  old_ = std::exchange(g_proxy_rule, std::move(rule));
}

ScopedProxyRule::~ScopedProxyRule() {
  std::lock_guard lock(g_proxy_rule_mu);
  g_proxy_rule = std::move(old_);
}

}  // namespace testing

}  // namespace tovane::http
