/*
 * Opens a WebSocket connection by checking the URL and the extra headers, then looping over
 * redirect hops. Each hop dials a fresh connection through the proxy chosen for that URL, sends
 * the upgrade request and reads the response head. The redirect walker decides whether a Location
 * is followed and which extra headers still go out, and the same handshake key is reused on every
 * hop. A hop that is not followed must pass the upgrade checks; its connection, with any bytes
 * read past the head, becomes the WsConn.
 */
#include "ws/dial.h"

#include "base/quote.h"
#include "net/dial.h"
#include "net/errors.h"
#include "net/http1.h"
#include "net/redirect.h"
#include "net/trust_paths.h"

namespace tovane::ws {
namespace {

// Checked both for the caller's URL and for every redirect target.
bool KnownScheme(const std::string& s) {
  return s == "ws" || s == "wss" || s == "http" || s == "https";
}

struct Hop {
  net::HeadAndRest answer;
  std::unique_ptr<net::SocketConn> conn;
};

// One request and its answer's head, on a new connection.
Result<Hop> RoundTrip(const Context& ctx, const net::URL& url, const net::WireRequest& request,
                      const net::DialSettings& settings, const net::TrustPaths& trust) {
  TRY(std::optional<net::URL> proxy, settings.proxy_rule(url));
  net::DialOptions options;
  options.trust = trust;
  TRY(net::DialedConn dialed, net::DialURL(ctx, url, proxy, options));
  Hop hop;
  hop.conn = std::move(dialed.conn);
  // Interrupts the connection if ctx ends during the round trip; the callback is dropped on
  // return, so ctx no longer reaches the connection once the hop is handed back.
  const DoneCallback on_done = net::InterruptWhenDone(ctx, *hop.conn);
  TRY(hop.answer, net::RoundTrip(ctx, *hop.conn, request));
  return hop;
}

}  // namespace

Result<std::shared_ptr<WsConn>> DialWebSocket(const Context& ctx, const std::string& url,
                                              const net::HeaderList& headers,
                                              const net::DialSettings& settings) {
  auto fail = [](Error cause) { return Wrap("failed to WebSocket dial: ", std::move(cause)); };
  auto key = ws::NewHandshakeKey();
  if (!key.ok()) return fail(Wrap("failed to generate Sec-WebSocket-Key: ", key.error()));
  auto parsed = net::ParseURL(url);
  if (!parsed.ok()) return fail(Wrap("failed to parse url: ", parsed.error()));
  if (!KnownScheme(parsed->scheme)) {
    return fail(NewError("unexpected url scheme: " + Quote(parsed->scheme)));
  }
  net::RedirectWalker walk(std::move(*parsed), url);
  const net::TrustPaths trust = net::TrustFromEnvironment();
  auto send_failure = [&](const std::string& where, Error cause) {
    return fail(
        Wrap("failed to send handshake request: " + net::TransportErrorText("GET", where, ""),
             std::move(cause)));
  };
  // Header names and values are checked once, before any connection is opened.
  for (const auto& [name, value] : headers) {
    if (!net::ValidHeaderName(name)) {
      return send_failure(url, NewError("invalid header field name " + Quote(name)));
    }
    if (!net::ValidHeaderValue(value)) {
      return send_failure(url, NewError("invalid header field value for " + Quote(name)));
    }
  }
  for (;;) {
    const net::URL& current = walk.url();
    if (!KnownScheme(current.scheme)) {
      return send_failure(walk.url_text(),
                          NewError("unsupported protocol scheme " + Quote(current.scheme)));
    }
    if (current.host.empty()) {
      return send_failure(walk.url_text(), NewError("no Host in request URL"));
    }
    net::HeaderList extra;
    for (const auto& h : headers) {
      // Only the headers the walker still sends for the current URL go out, decided again on each
      // hop.
      if (walk.Sends(h.first)) extra.push_back(h);
    }
    auto hop = RoundTrip(ctx, current, ws::UpgradeRequest(current, *key, extra), settings, trust);
    if (!hop.ok()) return send_failure(walk.url_text(), hop.error());
    const net::ResponseHead& head = hop->answer.head;
    const net::RedirectWalker::Step step =
        walk.Next(head.status, net::FirstHeaderValue(head.headers, "Location"));
    if (step.error) return send_failure(step.failed_url, step.error);
    // The previous hop's connection is released when hop goes out of scope here.
    if (step.follow) continue;
    if (Error e = ws::CheckUpgradeResponse(head.status, head.headers, *key)) return fail(e);
    return std::make_shared<WsConn>(std::move(hop->conn), hop->answer.leftover);
  }
}

}  // namespace tovane::ws
