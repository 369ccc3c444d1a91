// The opening handshake: connection, optional proxy tunnel, TLS, the
// upgrade request and its answer, redirects; all under the dial context.
#include "net/beast_ws_dial.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>

#include "base/quote.h"
#include "net/beast_ws_detail.h"
#include "net/beast_ws_steps.h"
#include "net/proxy_rules.h"

namespace tovane::net::beastws {
namespace {

using namespace detail;

bool IsSupportedScheme(std::string_view s) {
  return s == "ws" || s == "wss" || s == "http" || s == "https";
}

bool IsTlsScheme(std::string_view s) { return s == "wss" || s == "https"; }

// The request as the HTTP layer sees it: ws counts as http, wss as https.
URL AsHttp(URL u) {
  if (u.scheme == "ws") u.scheme = "http";
  if (u.scheme == "wss") u.scheme = "https";
  return u;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether `host` is `first` or a subdomain of it: credentials may go there.
bool SameSite(const std::string& host, const std::string& first) {
  const std::string h = Lower(host), f = Lower(first);
  // For host x.b and first b, the host is longer, ends with b, and the byte before the suffix is
  // '.', so this is true; xb fails the dot test, so a look-alike suffix gets no credentials.
  return h == f || (h.size() > f.size() && h.ends_with(f) && h[h.size() - f.size() - 1] == '.');
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Error DialFailure(Error cause) { return Wrap("failed to WebSocket dial: ", std::move(cause)); }

// A failure before any answer arrived, named after the request it ended.
Error Transport(const URL& u, Error cause) {
  return Wrap(
      "failed to send handshake request: " + TransportErrorText("GET", AsHttp(u).String(), ""),
      std::move(cause));
}

// The outcome of one request of the handshake.
struct Hop {
  // A hop fills exactly one of transport, answer, redirect or a stream, and Follow tests them in
  // that order.
  Error transport;  // no answer: the request's own failure cause
  Error answer;     // an answer that refused the upgrade
  std::optional<URL> redirect;
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;

  static Hop Failed(Error cause) {
    Hop h;
    h.transport = std::move(cause);
    return h;
  }
  static Hop Refused(Error cause) {
    Hop h;
    h.answer = std::move(cause);
    return h;
  }
  static Hop Redirect(URL to) {
    Hop h;
    h.redirect = std::move(to);
    return h;
  }
};

class Dialer {
 public:
  Dialer(const Context& ctx, const DialOptions& options)
      : ctx_(ctx), options_(options), steps_(ctx, *ioc_, options) {}

  Result<std::shared_ptr<Conn>> Run(const URL& first) {
    // Keeps ioc_ holding work for the whole dial; it is released below, before the final poll.
    auto work = asio::make_work_guard(*ioc_);
    // The context's end aborts whatever step is under way on this thread.
    DoneCallback on_done = ctx_.OnDone([ioc = ioc_.get(), cancel = steps_.canceller()] {
      // The cancel is posted rather than fired directly, so it runs on the dial thread inside the
      // io_context, not on whichever thread ends the context.
      asio::post(*ioc, [cancel] { cancel->Fire(); });
    });
    Result<std::shared_ptr<Conn>> result = Follow(first);
    // Nothing of the dial may reach the connection: stop the cancellation
    // and let any cancel already queued run here, harmlessly.
    steps_.canceller()->Finish();
    on_done.Reset();
    work.reset();
    // restart is needed because the dial may have left ioc_ stopped; poll runs only handlers that
    // are already ready and never blocks.
    ioc_->restart();
    ioc_->poll();
    if (!result.ok()) return result;
    // Success leaves exactly one stream set, the one Upgrade made for the URL's scheme; the
    // io_context and the TLS context move with it into the connection.
    if (hop_plain_) return MakeConn(Dialed<PlainWs>{std::move(ioc_), tls_, std::move(hop_plain_)});
    return MakeConn(Dialed<TlsWs>{std::move(ioc_), tls_, std::move(hop_tls_)});
  }

 private:
  Result<std::shared_ptr<Conn>> Follow(URL url) {
    // Once a redirect leaves the first host's site, send_auth stays false, even if a later hop
    // returns to that site.
    bool send_auth = true;
    const std::string first_host = url.host;
    for (int redirects = 0;;) {
      if (!SameSite(url.host, first_host)) send_auth = false;
      Hop hop = Once(url, send_auth);
      if (hop.transport)
        return DialFailure(Transport(url, ctx_.Done() ? ctx_.Err() : hop.transport));
      if (hop.answer) return DialFailure(hop.answer);
      if (!hop.redirect) {
        hop_plain_ = std::move(hop.plain);
        hop_tls_ = std::move(hop.tls);
        // The empty pointer only signals success; Run builds the connection from the stored
        // stream.
        return std::shared_ptr<Conn>();
      }
      // The counter rises before the check, so the tenth redirect answer ends the dial, with the
      // error naming the URL it pointed to.
      if (++redirects >= kMaxRedirects) {
        return DialFailure(Transport(*hop.redirect, NewError("stopped after 10 redirects")));
      }
      url = std::move(*hop.redirect);
      // Dial already checked the first URL's scheme; redirect targets are checked here, before the
      // next hop.
      if (!IsSupportedScheme(url.scheme)) {
        return DialFailure(
            Transport(url, NewError("unsupported protocol scheme " + Quote(url.scheme))));
      }
    }
  }

  Hop Once(const URL& url, bool send_auth) {
    if (url.host.empty()) return Hop::Failed(NewError("http: no Host in request URL"));
    // The proxy is chosen per hop, since a redirect can change the host and the scheme.
    auto proxy = options_.proxy_for ? options_.proxy_for(url) : ProxyForURL(url);
    if (!proxy.ok()) return Hop::Failed(proxy.error());
    if (IsTlsScheme(url.scheme)) {
      // Made once, on the first TLS hop, and reused by later hops and by the connection.
      if (!tls_) {
        auto made = MakeTlsContext();
        if (!made.ok()) return Hop::Failed(made.error());
        tls_ = std::move(*made);
      }
      return Upgrade(std::make_unique<TlsWs>(*ioc_, *tls_), url, *proxy, send_auth);
    }
    return Upgrade(std::make_unique<PlainWs>(*ioc_), url, *proxy, send_auth);
  }

  template <class Ws>
  Hop Upgrade(std::unique_ptr<Ws> ws, const URL& url, const std::optional<URL>& proxy,
              bool send_auth) {
    TcpStream& tcp = beast::get_lowest_layer(*ws);
    // With a proxy, the TCP connection goes through ConnectVia to that proxy; otherwise it goes
    // straight to the URL's host.
    if (Error e = proxy ? steps_.ConnectVia(tcp, *proxy, url) : steps_.Connect(tcp, url)) {
      return Hop::Failed(e);
    }
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      if (Error e = steps_.TlsHandshake(ws->next_layer(), url.host)) return Hop::Failed(e);
    }
    // Shared with the decorator, which records the Sec-WebSocket-Key as the request is built;
    // CheckUpgradeResponse reads it once the answer arrives.
    auto key = std::make_shared<std::string>();
    ConfigureStream(*ws, key, send_auth);
    UpgradeResponse res;
    // Await is given a way to abort the step, which closes the TCP socket, and the operation to
    // start.
    const error_code ec = steps_.Await(
        [&] { tcp.close(); },
        [&](auto done) { ws->async_handshake(res, url.Authority(), url.RequestTarget(), done); });
    if (ctx_.Done()) return Hop::Failed(ctx_.Err());
    // A handshake_failed error means an answer was read, so it goes on to the redirect and refusal
    // checks instead of failing as a transport error.
    if (ec && ec != websocket::condition::handshake_failed) {
      return Hop::Failed(HandshakeTransportError(ec, EndpointsOf(tcp.socket())));
    }
    // A redirect status without a Location header falls through, and CheckUpgradeResponse refuses
    // it because the status is not 101.
    if (IsRedirect(res.result_int())) {
      if (auto loc = res.base().find(http::field::location); loc != res.base().end()) {
        auto next = ResolveReference(url, std::string(loc->value()));
        if (!next.ok()) return Hop::Failed(next.error());
        return Hop::Redirect(std::move(*next));
      }
    }
    Error refused = CheckUpgradeResponse(res, *key);
    // If the headers pass but Beast still rejected the handshake, that rejection becomes the
    // refusal.
    if (!refused && ec) refused = NewError("WebSocket protocol violation: " + ec.message());
    if (refused) return Hop::Refused(refused);
    // The close limit applies from now on; the session has no idle limit.
    ws->set_option(websocket::stream_base::timeout{options_.close_timeout,
                                                   websocket::stream_base::none(), false});
    Hop ok;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      ok.tls = std::move(ws);
    } else {
      ok.plain = std::move(ws);
    }
    return ok;
  }

  template <class Ws>
  void ConfigureStream(Ws& ws, std::shared_ptr<std::string> key, bool send_auth) {
    auto headers = options_.headers;
    if (!send_auth) {
      // Authorization is dropped, matched case-insensitively, on hops outside the first host's
      // site; the other headers are still sent.
      std::erase_if(headers, [](const auto& h) { return Lower(h.first) == "authorization"; });
    }
    ws.set_option(websocket::stream_base::decorator(
        [key, headers = std::move(headers)](websocket::request_type& req) {
          *key = std::string(req[http::field::sec_websocket_key]);
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    // No Beast timers run during the handshake; the dial context bounds it instead.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.auto_fragment(false);  // each message leaves as exactly one frame
    ws.binary(true);
    // Zero lifts Beast's limit on incoming message size; ReadSome streams the data through a fixed
    // ring instead.
    ws.read_message_max(0);
    ws.write_buffer_bytes(kMaxOutgoingFrame);
  }

  const Context& ctx_;
  const DialOptions& options_;
  std::unique_ptr<asio::io_context> ioc_ = std::make_unique<asio::io_context>(1);
  std::shared_ptr<asio::ssl::context> tls_;  // made on the first TLS request only
  Steps steps_;
  std::unique_ptr<PlainWs> hop_plain_;
  std::unique_ptr<TlsWs> hop_tls_;
};

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const DialOptions& options) {
  auto parsed = ParseURL(url);
  // Parse and scheme failures happen before any request is sent, so they lack the
  // handshake-request prefix.
  if (!parsed.ok()) return DialFailure(Wrap("failed to parse url: ", parsed.error()));
  if (!IsSupportedScheme(parsed->scheme)) {
    return DialFailure(NewError("unexpected url scheme: " + Quote(parsed->scheme)));
  }
  Dialer dialer(ctx, options);
  return dialer.Run(*parsed);
}

}  // namespace tovane::net::beastws
