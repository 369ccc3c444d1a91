// The WebSocket dial as the bridge makes it: handshake checks and their
// texts, redirects, deadlines, trust, and the HTTP proxy (Debian's tinyproxy).

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/limits.h"
#include "integration/bridge_doubles.h"
#include "proxy/bridge.h"
#include "support/env.h"
#include "support/ports.h"
#include "support/scripted_proxy.h"
#include "support/standin.h"
#include "support/standin_suite.h"
#include "support/tinyproxy.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;
using Step = ScriptedInput::Step;

/// Sends every hop through `proxy` (loopback targets are otherwise exempt).
net::DialSettings ThroughProxy(const std::string& proxy) {
  return {.proxy_rule = [proxy](const net::URL&) {
    return Result<std::optional<net::URL>>(std::optional<net::URL>(*net::ParseURL(proxy)));
  }};
}

class BridgeDialTest : public StandinSuite {
 protected:
  /// One bridge run with input that ends at once; its result.
  Error Dial(const std::string& url, const std::string& token = "ws-token",
             const Context& ctx = Background(), const net::DialSettings& dial = {}) {
    // The only scripted read returns no bytes and end of input, so the bridge dials, has nothing
    // to relay and returns, and the dial decides the run's result. Lasting keeps both streams
    // alive past any pump still running.
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"", EndOfInput()}});
    auto& out = Lasting<CollectingOutput>();
    // Only the dial settings differ from RunBridge's defaults, so the 30-second limit still bounds
    // every call.
    return RunBridge(ctx, url, token, in, out, {.dial = dial});
  }
  std::string WsPrefix() const {
    return "websocket dial " + standin_->ws_url() + ": failed to WebSocket dial: ";
  }
};

TEST_F(BridgeDialTest, UpgradeAnswersAreCheckedInOrder) {
  const struct {
    const char* name;
    json::object scenario;
    std::string cause;  // after the prefix; a trailing "…" makes it a prefix
  } cases[] = {
      {"status 403",
       {{"scenario", "handshake"}, {"status", 403}, {"body", "no"}},
       "expected handshake response status code 101 but got 403"},
      {"Connection without Upgrade",
       {{"scenario", "handshake"}, {"connection", "keep-alive"}},
       "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"no Upgrade header",
       {{"scenario", "handshake"}, {"upgrade", nullptr}},
       "WebSocket protocol violation: Upgrade header \"\" does not contain websocket"},
      {"wrong accept",
       {{"scenario", "handshake"}, {"bad_accept", true}},
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"…"},
      {"a subprotocol",
       {{"scenario", "handshake"}, {"protocol", "chat"}},
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"an extension",
       {{"scenario", "handshake"}, {"extensions", "permessage-deflate; client_max_window_bits"}},
       "WebSocket protcol violation: unsupported extensions from server: "
       "[permessage-deflate; client_max_window_bits]"},
      {"401 for a missing token",
       {{"scenario", "echo"}},
       "expected handshake response status code 101 but got 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    standin_->Configure({{"ws", c.scenario}});
    const Error err =
        Dial(standin_->ws_url(), std::string(c.name).starts_with("401") ? "" : "ws-token");
    const std::string want = WsPrefix() + c.cause;
    // For a cause that ends in "…", such as the accept case whose quoted value is left open, the
    // ellipsis is cut off by its byte length (it is multi-byte UTF-8), and only the remaining
    // prefix must match.
    if (want.ends_with("…")) {
      EXPECT_TRUE(err.Text().starts_with(want.substr(0, want.size() - std::string("…").size())))
          << err.Text();
    } else {
      EXPECT_EQ(err.Text(), want);
    }
  }
}

// Each malformed URL is refused with the URL as given echoed at the front of the message.
TEST_F(BridgeDialTest, BadURLs) {
  EXPECT_EQ(Dial("ftp://127.0.0.1/ssh").Text(),
            "websocket dial ftp://127.0.0.1/ssh: failed to WebSocket dial: "
            "unexpected url scheme: \"ftp\"");
  // The space leaves the host unparseable; only the start of the text is pinned because the
  // parser's own detail follows it.
  const Error bad = Dial("wss://bad host/ssh");
  EXPECT_TRUE(
      bad.Text().starts_with("websocket dial wss://bad host/ssh: failed to WebSocket "
                             "dial: failed to parse url: parse \"wss://bad host/ssh\": "))
      << bad.Text();
  // A line break in the token would split the request: refused before sending.
  const Error inject = Dial(standin_->ws_url(), "tok\r\nX-Evil: 1");
  // The refusal names Authorization, the header that carries the token, and quotes the URL in the
  // `Get "..."` form of a failed send.
  EXPECT_EQ(inject.Text(), WsPrefix() + "failed to send handshake request: Get \"" +
                               standin_->ws_url() +
                               "\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(standin_->Log().at("ws").as_array().empty());
}

// Ports above 65535 must be rejected as written, both on a direct dial and through a proxy, rather
// than being reduced to a valid port.
TEST_F(BridgeDialTest, PortsBeyondTheTCPRangeFailTheDial) {
  // Each would reach the stand-in's port if taken modulo 65536 (or 2^32).
  const std::int64_t wrapped = standin_->ws_port() + 65536;
  const struct {
    std::string port;
    // When set, the dial goes through tinyproxy, which checks that the port is refused before any
    // tunnel request.
    bool proxy;
  } cases[] = {
      {std::to_string(wrapped), false},
      {"000" + std::to_string(wrapped), false},
      {std::to_string(standin_->ws_port() + (std::int64_t{1} << 32)), false},
      {"99999999999999999999999", false},
      {std::to_string(wrapped), true},
  };
  auto tinyproxy = Tinyproxy::Start();
  ASSERT_NE(tinyproxy, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + (c.proxy ? " through the proxy" : ""));
    // A default DialSettings has no proxy rule.
    const net::DialSettings dial = c.proxy ? ThroughProxy(tinyproxy->url()) : net::DialSettings();
    const std::string url = "wss://127.0.0.1:" + c.port + "/ssh";
    EXPECT_EQ(Dial(url, "ws-token", Background(), dial).Text(),
              "websocket dial " + url +
                  ": failed to WebSocket dial: failed to send handshake "
                  "request: Get \"" +
                  url + "\": dial tcp: address " + c.port + ": invalid port");
  }
  EXPECT_TRUE(standin_->Log().at("ws").as_array().empty());
  EXPECT_EQ(tinyproxy->Log().find("Request ("), std::string::npos) << tinyproxy->Log();
}

TEST_F(BridgeDialTest, TransportFailures) {
  // The test relies on nothing listening on the port that FreePort returns, so the connection is
  // refused.
  const std::string refused_url = "wss://127.0.0.1:" + std::to_string(FreePort()) + "/ssh";
  const Error refused = Dial(refused_url);
  EXPECT_TRUE(refused.Text().starts_with("websocket dial " + refused_url +
                                         ": failed to WebSocket dial: failed to send handshake "
                                         "request: Get \"" +
                                         refused_url + "\": dial tcp "))
      << refused.Text();
  // The OS reason follows "dial tcp " and the address, so it is searched for rather than matched
  // at a fixed position.
  EXPECT_NE(refused.Text().find("connection refused"), std::string::npos) << refused.Text();

  ScopedEnv untrusted("SSL_CERT_FILE", standin_->other_ca_file());
  const Error tls = Dial(standin_->ws_url());
  EXPECT_TRUE(tls.Text().starts_with(WsPrefix() + "failed to send handshake request: Get \"" +
                                     standin_->ws_url() +
                                     "\": tls: failed to verify certificate: "))
      << tls.Text();
  EXPECT_TRUE(standin_->Log().at("ws").as_array().empty());
}

TEST_F(BridgeDialTest, DialDeadlineAndCancellation) {
  standin_->Configure({{"ws", "hang"}});
  {
    // The WebSocket dial limit drops to 300 ms inside this block only, so the hang ends quickly
    // with a deadline error.
    ScopedTimeLimitsForTesting limits({.ws_dial = std::chrono::milliseconds(300)});
    const Error err = Dial(standin_->ws_url());
    EXPECT_EQ(err.Text(), WsPrefix() + "failed to send handshake request: Get \"" +
                              standin_->ws_url() + "\": context deadline exceeded");
    // Is checks the kind of the error, not only its text.
    EXPECT_TRUE(Is(err, DeadlineExceeded()));
  }
  // The user interrupts once the upgrade request has reached the stand-in
  // (told apart from the one above by its token).
  auto caller = WithCancel(Background());
  // Written by the canceller thread and read only after join, which orders the two accesses.
  bool seen = false;
  std::thread canceller([&] {
    // Matching the token "interrupted" makes the cancel land while this request is in flight, and
    // never before the dial starts. The earlier hung request carries "ws-token" and does not
    // match.
    seen = standin_->WaitForEntry("ws", [](const json::object& e) {
      return HeaderValues(e, "Authorization") == std::vector<std::string>{"Bearer interrupted"};
    });
    // Cancels even when the wait fails, so the dial never stays hung until the run limit.
    caller.Cancel();
  });
  const Error err = Dial(standin_->ws_url(), "interrupted", caller);
  canceller.join();
  EXPECT_TRUE(seen) << "the upgrade request never reached the stand-in";
  EXPECT_TRUE(Is(err, Canceled())) << err.Text();
  // Only the final cause is pinned; the URL text before it is not.
  EXPECT_TRUE(err.Text().ends_with("\": context canceled")) << err.Text();
}

TEST_F(BridgeDialTest, RedirectsAreFollowedWithTheAuthorizationRule) {
  const std::string ws_port = std::to_string(standin_->ws_port());
  const std::string api_port = std::to_string(standin_->api_port());
  // The token survives a redirect to the same host, whatever the port and whether the scheme is
  // wss or https. It is dropped for another host name, even localhost on the same port, and when
  // the target leaves TLS. The second server then answers with 401.
  const struct {
    const char* name;
    std::string location;
    std::string result;                    // "" for a normal end
    std::vector<std::size_t> auth_counts;  // Authorization headers per request
  } cases[] = {
      {"same host, path", "/ssh", "", {1, 1}},
      {"same host, other port", "wss://127.0.0.1:" + api_port + "/ssh", "", {1, 1}},
      {"https location", "https://127.0.0.1:" + ws_port + "/ssh", "", {1, 1}},
      {"another host drops it",
       "wss://localhost:" + ws_port + "/ssh",
       "expected handshake response status code 101 but got 401",
       {1, 0}},
      {"leaving TLS on the same host drops it",
       "ws://127.0.0.1:" + std::to_string(standin_->plain_api_port()) + "/ssh",
       "expected handshake response status code 101 but got 401",
       {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    // A single override without "repeat" redirects only the first request, so the second request
    // reaches the normal handler.
    standin_->Configure(
        {{"overrides",
          {{"ssh", json::array{json::object{
                       {"redirect", {{"status", 307}, {"location", c.location}}}}}}}}});
    const Error err = Dial(standin_->ws_url());
    if (c.result.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), WsPrefix() + c.result);
    }
    // Waits until that many WebSocket requests have closed, so the log is complete before the
    // headers are counted.
    const auto log = standin_->WaitForWsClosed(c.auth_counts.size());
    const auto& entries = log.at("ws").as_array();
    ASSERT_EQ(entries.size(), c.auth_counts.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(HeaderValues(entries[i], "Authorization").size(), c.auth_counts[i]) << i;
    }
  }
  // The tenth redirect answer ends the dial.
  standin_->Reset();
  standin_->Configure(
      {{"overrides",
        {{"ssh", json::array{json::object{{"redirect", {{"status", 302}, {"location", "/ssh"}}},
                                          {"repeat", true}}}}}}});
  // The message quotes the relative location "/ssh", not the full URL.
  EXPECT_EQ(
      Dial(standin_->ws_url()).Text(),
      WsPrefix() + "failed to send handshake request: Get \"/ssh\": stopped after 10 redirects");
  // Exactly ten requests are logged: the client stops on the tenth redirect answer and makes no
  // eleventh request.
  EXPECT_EQ(standin_->Log().at("ws").as_array().size(), 10u);
}

TEST_F(BridgeDialTest, LoopbackTargetsIgnoreTheEnvironmentProxy) {
  ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(FreePort()));
  EXPECT_FALSE(Dial(standin_->ws_url()));
}

// Unlike Dial, this input carries bytes before it ends, so relaying is exercised through the
// tunnel as well.
TEST_F(BridgeDialTest, ThroughAnHTTPProxy) {
  auto tinyproxy = Tinyproxy::Start();
  ASSERT_NE(tinyproxy, nullptr);
  auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"through the proxy", EndOfInput()}});
  auto& out = Lasting<CollectingOutput>();
  EXPECT_FALSE(RunBridge(Background(), standin_->ws_url(), "ws-token", in, out,
                         {.dial = ThroughProxy(tinyproxy->url())}));
  // The bytes reached the output intact, and tinyproxy logged a CONNECT, so the traffic went
  // through its tunnel.
  EXPECT_EQ(out.data(), "through the proxy");
  EXPECT_NE(tinyproxy->Log().find("CONNECT"), std::string::npos) << tinyproxy->Log();
}

TEST_F(BridgeDialTest, ProxyRefusingTheTunnel) {
  // Started with {1}; the expected answer to the tunnel request below is a 403.
  auto tinyproxy = Tinyproxy::Start({1});
  ASSERT_NE(tinyproxy, nullptr);
  // The reason phrase is the proxy's text: control bytes in it are shown, not
  // obeyed (C1 controls, encoded or stray; the parser refuses C0 ones but tab).
  ScriptedProxy hostile({"HTTP/1.1 403 \xc2\x9b"
                         "31mno\x9b\ttab\r\nContent-Length: 0\r\n\r\n"},
                        "http");
  // Both proxies refuse the tunnel. Tinyproxy's reason phrase is not fixed, so only its status is
  // pinned, while the scripted phrase is checked byte for byte in escaped form.
  const struct {
    const char* name;
    std::string proxy;
    std::string cause;  // after "proxyconnect tcp: "; a trailing "…" makes it a prefix
  } cases[] = {
      {"tinyproxy", tinyproxy->url(), "proxy refused the tunnel: 403…"},
      {"a hostile reason phrase", hostile.url(),
       "proxy refused the tunnel: 403 \\u009b31mno\\x9b\ttab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = Dial(standin_->ws_url(), "ws-token", Background(), ThroughProxy(c.proxy));
    const std::string want = WsPrefix() + "failed to send handshake request: Get \"" +
                             standin_->ws_url() + "\": proxyconnect tcp: " + c.cause;
    if (want.ends_with("…")) {
      EXPECT_TRUE(err.Text().starts_with(want.substr(0, want.size() - std::string("…").size())))
          << err.Text();
    } else {
      EXPECT_EQ(err.Text(), want);
    }
  }
  EXPECT_TRUE(standin_->Log().at("ws").as_array().empty());
}

}  // namespace
}  // namespace tovane::testing
