// Proxy use of the HTTP client, through a real HTTP proxy (tinyproxy) on
// loopback in front of the stand-in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brellix/escape.h"
#include "http/http_client.h"
#include "net/proxy_rules.h"
#include "support/env.h"
#include "support/ports.h"
#include "support/standin.h"
#include "support/tinyproxy.h"

extern char** environ;

namespace tovane::http {
namespace {

using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

using tovane::testing::FreePort;
using tovane::testing::Tinyproxy;

/// The real proxy rule, asked about a stand-in name instead of the loopback
/// host (which the rule always sends direct): 127.0.0.1 is "service.test",
/// localhost is "other.test".
net::ProxyRule RuleWithNames() {
  return [](const net::URL& target) {
    net::URL named = target;
    named.host = target.host == "localhost" ? "other.test" : "service.test";
    return net::ProxyForURL(named);
  };
}

class HttpClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole suite is skipped where tinyproxy is absent.
    if (::access(tovane::testing::kTinyproxyPath, X_OK) != 0)
      GTEST_SKIP() << "tinyproxy is not installed";
    standin_ = Standin::Start();
    ASSERT_NE(standin_, nullptr);
    proxy_ = Tinyproxy::Start({standin_->api_port()});
    ASSERT_NE(proxy_, nullptr) << "tinyproxy did not start";
    // Both spellings of each proxy variable and SSL_CERT_DIR are cleared for the test's duration,
    // so the host environment cannot route or trust anything.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                          "no_proxy", "SSL_CERT_DIR"}) {
      env_.emplace_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
    env_.emplace_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", standin_->ca_file()));
  }

  void SetEnv(const char* name, const std::string& value) {
    env_.emplace_back(std::make_unique<ScopedEnv>(name, value));
  }

  std::size_t RestRequests() { return standin_->Log().at("rest").as_array().size(); }

  Result<HttpResponse> Get(const std::string& url) {
    return client_.Do(Context(), HttpRequest{"GET", url, {{"Authorization", "Bearer k"}}, {}});
  }

  // This client has its own proxy rule; HttpClient::Shared() plays no part in these tests.
  HttpClient client_{{.proxy_rule = RuleWithNames()}};
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<Tinyproxy> proxy_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(HttpClientProxyTest, HttpsGoesThroughTheProxyUnlessNoProxyNamesTheHost) {
  const std::string target = standin_->api_url() + "/echo-request";
  const std::string tunnel = "127.0.0.1:" + std::to_string(standin_->api_port());

  SetEnv("HTTPS_PROXY", proxy_->url());
  auto r = Get(target);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(RestRequests(), 1u);
  EXPECT_NE(proxy_->Log().find(tunnel), std::string::npos) << proxy_->Log();

  // A proxy that is not there proves the request goes to the proxy...
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  SetEnv("HTTPS_PROXY", dead);
  r = Get(target);
  // Only the prefix is checked: the failure is reaching the dead proxy, and its cause is not
  // compared.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("Get \"" + target + "\": ", 0), 0u) << r.error().Text();

  // ...and NO_PROXY sends it direct; so does the lower-case spelling.
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(name);
    ScopedEnv no_proxy(name, "example.test,service.test");
    r = Get(target);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status(), 200);
  }
}

TEST_F(HttpClientProxyTest, PlainHttpIsForwardedByTheProxy) {
  SetEnv("HTTP_PROXY", proxy_->url());
  const std::string target = standin_->plain_api_url() + "/echo-request";
  auto r = Get(target);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status(), 200);
  const auto log = standin_->Log().at("rest").as_array();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("target").as_string(), "/echo-request");
  EXPECT_NE(proxy_->Log().find(target), std::string::npos) << proxy_->Log();
}

TEST_F(HttpClientProxyTest, EachRedirectHopIsDecidedAfresh) {
  SetEnv("HTTPS_PROXY", proxy_->url());
  SetEnv("NO_PROXY", "service.test");  // 127.0.0.1 direct, localhost through the proxy
  const std::string port = std::to_string(standin_->api_port());
  const std::string url = standin_->api_url() + "/hop/0?status=302&to=" +
                          brellix::QueryEscape("https://localhost:" + port + "/echo-request");
  auto r = Get(url);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(RestRequests(), 2u);
  const std::string log = proxy_->Log();
  EXPECT_NE(log.find("localhost:" + port), std::string::npos) << log;
  // The proxy saw only the localhost hop.
  EXPECT_EQ(log.find("127.0.0.1:" + port), std::string::npos) << log;
}

}  // namespace
}  // namespace tovane::http
