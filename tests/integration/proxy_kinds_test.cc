// The REST client and the WebSocket dial through every kind of proxy a
// user's environment may name, each a real server the test starts on
// loopback: tinyproxy (http://), microsocks (socks5:// and socks5h://, with
// and without a user name and password, on IPv4 and IPv6) and stunnel before
// tinyproxy (https://). Each proxy's connections to targets come from
// 127.0.0.2, and the stand-in logs the address each connection came from, so
// a request or session that went direct (from 127.0.0.1) cannot pass. The
// failures are made by the real proxies where they can be, and by scripted
// peers where a real proxy does not misbehave so.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/limits.h"
#include "http/http_client.h"
#include "integration/bridge_doubles.h"
#include "net/dial.h"
#include "net/proxy_rules.h"
#include "support/env.h"
#include "support/loopback_peer.h"
#include "support/microsocks.h"
#include "support/ports.h"
#include "support/scripted_proxy.h"
#include "support/standin_suite.h"
#include "support/stunnel.h"
#include "support/tinyproxy.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;
using Step = ScriptedInput::Step;

/// Where the proxies' connections to targets come from.
constexpr char kProxySide[] = "127.0.0.2";
/// The password of the proxies that want one; never in a report.
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret:p@ss";
constexpr char kPasswordInURL[] = "s3cret%3Ap%40ss";

/// Sends every hop through `proxy` (loopback targets are otherwise direct).
net::DialSettings Through(const std::string& proxy) {
  return {.proxy_rule = [proxy](const net::URL&) -> Result<std::optional<net::URL>> {
    TRY(net::URL url, net::ParseURL(proxy));
    return std::optional<net::URL>(std::move(url));
  }};
}

/// The environment's rule, asked about a name instead of the loopback host
/// (which it always sends direct).
net::DialSettings EnvironmentRuleWithAName() {
  return {.proxy_rule = [](const net::URL& target) {
    net::URL named = target;
    named.host = "service.test";
    return net::ProxyForURL(named);
  }};
}

class ProxyKindsTest : public StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    for (const char* p : {kTinyproxyPath, kMicrosocksPath, kStunnelPath}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
  }

  static Result<http::HttpResponse> Get(const net::DialSettings& settings, const std::string& url,
                                        const Context& ctx = Background()) {
    http::HttpClient client(settings);
    return client.Do(ctx, http::HttpRequest{"GET", url, {{"Authorization", "Bearer k"}}, {}});
  }

  /// One bridge run that sends `text` and ends its input; its result, and
  /// what came back in `echoed`.
  static Error Bridge(const net::DialSettings& settings, const std::string& text = "",
                      std::string* echoed = nullptr) {
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{{text, EndOfInput()}});
    auto& out = Lasting<CollectingOutput>();
    Error e = RunBridge(Background(), standin_->ws_url(), "ws-token", in, out, {.dial = settings});
    if (echoed) *echoed = out.data();
    return e;
  }

  static std::string RestPrefix(const std::string& url) { return "Get \"" + url + "\": "; }
  static std::string WsPrefix() {
    return "websocket dial " + standin_->ws_url() +
           ": failed to WebSocket dial: failed to send handshake request: Get \"" +
           standin_->ws_url() + "\": ";
  }
};

TEST_F(ProxyKindsTest, EveryKindCarriesTheRestCallsAndTheTunnel) {
  auto tinyproxy = Tinyproxy::Start({}, kProxySide);
  ASSERT_NE(tinyproxy, nullptr);
  auto socks = Microsocks::Start({.bind = kProxySide});
  ASSERT_NE(socks, nullptr);
  auto socks_login = Microsocks::Start({.user = kUser, .password = kPassword, .bind = kProxySide});
  ASSERT_NE(socks_login, nullptr);
  auto socks_v6 = Microsocks::Start({.listen = "::1", .bind = kProxySide});
  ASSERT_NE(socks_v6, nullptr) << "microsocks cannot listen on ::1";
  const std::string state = standin_->state_dir();
  auto tls_front =
      Stunnel::Start(state + "/server.pem", state + "/server-key.pem",
                     std::stoi(tinyproxy->url().substr(tinyproxy->url().rfind(':') + 1)));
  ASSERT_NE(tls_front, nullptr);
  const std::string login_url = "socks5://" + std::string(kUser) + ":" + kPasswordInURL +
                                "@127.0.0.1:" + std::to_string(socks_login->port());
  const struct {
    const char* name;
    std::string proxy;
  } cases[] = {
      {"http://", tinyproxy->url()},
      {"socks5://", socks->url()},
      {"socks5h://", socks->url("socks5h")},
      {"socks5:// with a user name and password", login_url},
      {"socks5:// at an IPv6 address", socks_v6->url()},
      {"https:// verified by name", tls_front->url("localhost")},
      {"https:// verified by address", tls_front->url("127.0.0.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    const net::DialSettings settings = Through(c.proxy);
    for (const std::string& url :
         {standin_->api_url() + "/echo-request", standin_->plain_api_url() + "/echo-request"}) {
      auto r = Get(settings, url);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->status(), 200) << url;
    }
    std::string echoed;
    EXPECT_FALSE(Bridge(settings, "through " + std::string(c.name), &echoed));
    EXPECT_EQ(echoed, "through " + std::string(c.name));
    const json::object log = standin_->WaitForWsClosed(1);
    const json::array& rest = log.at("rest").as_array();
    const json::array& ws = log.at("ws").as_array();
    ASSERT_EQ(rest.size(), 2u);
    ASSERT_EQ(ws.size(), 1u);
    for (const json::array* entries : {&rest, &ws}) {
      for (const json::value& e : *entries) {
        EXPECT_EQ(e.at("peer"), json::value(kProxySide)) << json::serialize(e.at("target"));
      }
    }
  }
  EXPECT_NE(tls_front->Log().find("accepted connection"), std::string::npos) << tls_front->Log();
}

// Both pumps at once on the target's TLS inside the proxy's: the reader and
// the writer share the two sessions under one lock; then the caller's cancel
// ends a session blocked inside them.
TEST_F(ProxyKindsTest, TheTlsProxyCarriesBothWaysAtOnceAndEndsOnCancel) {
  auto tinyproxy = Tinyproxy::Start({}, kProxySide);
  ASSERT_NE(tinyproxy, nullptr);
  const std::string state = standin_->state_dir();
  auto tls_front =
      Stunnel::Start(state + "/server.pem", state + "/server-key.pem",
                     std::stoi(tinyproxy->url().substr(tinyproxy->url().rfind(':') + 1)));
  ASSERT_NE(tls_front, nullptr);
  const net::DialSettings settings = Through(tls_front->url("localhost"));
  constexpr std::size_t kChunks = 256;
  constexpr std::size_t kChunkBytes = 16 * 1024;
  std::vector<Step> steps;
  std::string sent;
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kChunkBytes, static_cast<char>('a' + i % 26));
    chunk.replace(0, std::to_string(i).size(), std::to_string(i));
    sent += chunk;
    steps.push_back({std::move(chunk), {}});
  }
  auto& in = Lasting<ScriptedInput>(std::move(steps));  // then blocks, as a quiet terminal
  auto& out = Lasting<CollectingOutput>();
  auto ctx = WithCancel(Background());
  std::promise<Error> done;
  auto result = done.get_future();
  std::thread run([&] {
    done.set_value(
        proxy::runBinaryBridgeIO(ctx, standin_->ws_url(), "ws-token", in, out, settings));
  });
  const bool all_back = out.WaitForBytes(sent.size(), std::chrono::seconds(60));
  ctx.Cancel();
  run.join();
  EXPECT_TRUE(all_back) << out.data().size() << " of " << sent.size() << " bytes came back";
  EXPECT_TRUE(out.data() == sent);
  EXPECT_EQ(result.get().Text(), "failed to get reader: context canceled");
  const auto log = standin_->WaitForWsClosed(1);
  EXPECT_EQ(log.at("ws").as_array().back().at("peer"), json::value(kProxySide));
  EXPECT_EQ(log.at("ws").as_array().back().at("bytes_received"), json::value(sent.size()));
}

TEST_F(ProxyKindsTest, AnIPv6TargetGoesToSocksAsAnAddress) {
  auto socks = Microsocks::Start({});
  ASSERT_NE(socks, nullptr);
  LoopbackPeer target("::1", Peer::kAccepts);
  net::DialOptions options;
  auto dialed =
      net::DialURL(Background(), *net::ParseURL("http://[::1]:" + std::to_string(target.port())),
                   net::ParseURL(socks->url()).value(), options);
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  // Our socket leads to the proxy, and the target got a connection: the
  // proxy's, to the address it was sent.
  EXPECT_EQ(dialed->conn->remote_address(), "127.0.0.1:" + std::to_string(socks->port()));
  EXPECT_FALSE(dialed->via_proxy);
  EXPECT_TRUE(target.AwaitConnection(5000));
}

TEST_F(ProxyKindsTest, FailuresOnTheWayToTheProxy) {
  auto socks_login = Microsocks::Start({.user = kUser, .password = kPassword});
  ASSERT_NE(socks_login, nullptr);
  auto socks = Microsocks::Start({});
  ASSERT_NE(socks, nullptr);
  auto tinyproxy = Tinyproxy::Start();
  ASSERT_NE(tinyproxy, nullptr);
  const std::string state = standin_->state_dir();
  auto tls_front =
      Stunnel::Start(state + "/server.pem", state + "/server-key.pem",
                     std::stoi(tinyproxy->url().substr(tinyproxy->url().rfind(':') + 1)));
  ASSERT_NE(tls_front, nullptr);
  ScriptedProxy closes_mid_greeting({});
  ScriptedProxy half_an_answer({"\x05"});
  ScriptedProxy closes_after_the_choice({std::string("\x05\x00", 2)});
  ScriptedProxy an_http_proxy({"HTTP/1.1 400 Bad Request\r\n\r\n"});
  ScriptedProxy unknown_method({std::string("\x05\x01", 2)});
  ScriptedProxy refusing_after_login(
      {std::string("\x05\x02", 2), std::string("\x01\x00", 2), std::string("\x05\x02\x00\x01", 4)});
  const std::string login = "127.0.0.1:" + std::to_string(socks_login->port());
  const std::string refused_target = "https://127.0.0.1:" + std::to_string(FreePort()) + "/x";
  const std::string target = standin_->api_url() + "/echo-request";
  const struct {
    const char* name;
    std::string proxy;
    std::string url;  // "" for `target`
    std::string cause;
  } cases[] = {
      {"a wrong password", "socks5://alice:wrong%3Aone@" + login, "",
       "proxyconnect tcp: SOCKS5 proxy refused the user name and password of user \"alice\""},
      {"an unknown user", "socks5://bob:" + std::string(kPasswordInURL) + "@" + login, "",
       "proxyconnect tcp: SOCKS5 proxy refused the user name and password of user \"bob\""},
      {"no credentials for a proxy that wants them", "socks5://" + login, "",
       "proxyconnect tcp: SOCKS5 proxy requires a user name and password"},
      {"the target refused by the proxy", socks->url(), refused_target,
       "proxyconnect tcp: proxy refused the tunnel: SOCKS5 reply 5 (connection refused)"},
      {"a proxy that closes mid-greeting", closes_mid_greeting.url(), "",
       "proxyconnect tcp: SOCKS5 greeting: EOF"},
      {"half an answer", half_an_answer.url(), "",
       "proxyconnect tcp: SOCKS5 greeting: unexpected EOF"},
      {"a proxy that closes before its reply", closes_after_the_choice.url(), "",
       "proxyconnect tcp: SOCKS5 connect: EOF"},
      {"an HTTP proxy named socks5://", an_http_proxy.url(), "",
       "proxyconnect tcp: not a SOCKS5 proxy: its answer begins with byte 0x48"},
      {"a method not offered", unknown_method.url(), "",
       "proxyconnect tcp: SOCKS5 proxy chose authentication method 0x01, which was not offered"},
      {"not allowed after a login",
       "socks5://u:" + std::string(kPasswordInURL) + "@" + refusing_after_login.url().substr(9), "",
       "proxyconnect tcp: proxy refused the tunnel: SOCKS5 reply 2 (connection not allowed by "
       "ruleset)"},
      {"a TLS proxy with a certificate for another name", tls_front->url("proxy.localhost"), "",
       "proxyconnect tcp: tls: failed to verify certificate: hostname mismatch"},
      {"socks4", "socks4://u:" + std::string(kPasswordInURL) + "@127.0.0.1:1080", "",
       "proxyconnect tcp: unsupported proxy scheme \"socks4\""},
      {"ftp", "ftp://127.0.0.1", "", "proxyconnect tcp: unsupported proxy scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.url.empty() ? target : c.url;
    auto r = Get(Through(c.proxy), url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), RestPrefix(url) + c.cause);
    for (const char* secret : {kPassword, kPasswordInURL, "wrong"}) {
      EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
    }
  }
  EXPECT_TRUE(standin_->Log().at("rest").as_array().empty());
}

TEST_F(ProxyKindsTest, TheTunnelReportsTheProxysFailuresAlike) {
  auto socks_login = Microsocks::Start({.user = kUser, .password = kPassword});
  ASSERT_NE(socks_login, nullptr);
  const struct {
    const char* name;
    std::string proxy;
    std::string cause;
  } cases[] = {
      {"a wrong password", "socks5://alice:wrong@127.0.0.1:" + std::to_string(socks_login->port()),
       "proxyconnect tcp: SOCKS5 proxy refused the user name and password of user \"alice\""},
      {"socks4", "socks4://127.0.0.1:1080",
       "proxyconnect tcp: unsupported proxy scheme \"socks4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Bridge(Through(c.proxy)).Text(), WsPrefix() + c.cause);
  }
  EXPECT_TRUE(standin_->Log().at("ws").as_array().empty());
}

TEST_F(ProxyKindsTest, AnUnsupportedSchemeReadsAlikeFromEitherVariable) {
  const std::string rest_url = standin_->api_url() + "/echo-request";
  const std::string plain_url = standin_->plain_api_url() + "/echo-request";
  const std::string cause = "proxyconnect tcp: unsupported proxy scheme \"socks4\"";
  {
    ScopedEnv https("HTTPS_PROXY", "socks4://u:" + std::string(kPasswordInURL) + "@proxy.test");
    EXPECT_EQ(Get(EnvironmentRuleWithAName(), rest_url).error().Text(),
              RestPrefix(rest_url) + cause);
    EXPECT_EQ(Bridge(EnvironmentRuleWithAName()).Text(), WsPrefix() + cause);
  }
  ScopedEnv http("http_proxy", "socks4://proxy.test");
  EXPECT_EQ(Get(EnvironmentRuleWithAName(), plain_url).error().Text(),
            RestPrefix(plain_url) + cause);
}

TEST_F(ProxyKindsTest, WhatSocks5CannotCarryFailsBeforeAnythingIsSent) {
  LoopbackPeer proxy("127.0.0.1", Peer::kAccepts);
  const std::string proxy_url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
  const std::string long_name = "https://" + std::string(251, 'a') + ".test/x";
  const std::string long_user =
      "socks5://" + std::string(256, 'u') + ":pw@127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(Get(Through(proxy_url), long_name).error().Text(),
            RestPrefix(long_name) +
                "proxyconnect tcp: host name is 256 bytes long, longer than the 255 that SOCKS5 "
                "carries");
  EXPECT_EQ(Get(Through(long_user), standin_->api_url()).error().Text(),
            RestPrefix(standin_->api_url()) +
                "proxyconnect tcp: SOCKS5 user name is 256 bytes long, longer than the 255 that "
                "SOCKS5 carries");
  // Each call returned after its TCP dial would have been accepted.
  EXPECT_FALSE(proxy.AwaitConnection(0));
}

TEST_F(ProxyKindsTest, AProxyThatNeverAnswers) {
  LoopbackPeer silent("127.0.0.1", Peer::kAccepts);
  const net::DialSettings settings = Through("socks5://127.0.0.1:" + std::to_string(silent.port()));
  const std::string url = standin_->api_url() + "/echo-request";
  {
    // The SOCKS5 exchange counts against the connect limit.
    ScopedTimeLimitsForTesting limits({.connect = std::chrono::milliseconds(300)});
    EXPECT_EQ(Get(settings, url).error().Text(),
              RestPrefix(url) + "proxyconnect tcp: SOCKS5 greeting: i/o timeout");
  }
  {
    auto ctx = WithTimeout(Background(), std::chrono::milliseconds(300));
    const auto r = Get(settings, url, ctx);
    EXPECT_EQ(r.error().Text(), RestPrefix(url) + "context deadline exceeded");
    EXPECT_TRUE(Is(r.error(), DeadlineExceeded()));
  }
  {
    ScopedTimeLimitsForTesting limits({.ws_dial = std::chrono::milliseconds(300)});
    const Error e = Bridge(settings);
    EXPECT_EQ(e.Text(), WsPrefix() + "context deadline exceeded");
    EXPECT_TRUE(Is(e, DeadlineExceeded()));
  }
}

}  // namespace
}  // namespace tovane::testing
