// The remote API client against the loopback stand-in (real TLS).

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/context.h"
#include "base/limits.h"
#include "brellix/api.h"
#include "brellix/errors.h"
#include "brellix/request.h"
#include "support/env.h"
#include "support/nginx.h"
#include "support/standin.h"
#include "support/standin_suite.h"

namespace tovane::brellix {
namespace {

using tovane::testing::Nginx;
using tovane::testing::ScopedEnv;
using tovane::testing::Standin;
using tovane::testing::StandinSuite;
namespace json = boost::json;

constexpr auto kQuick = std::chrono::seconds(5);
constexpr char kKey[] = "test-key";

/// Where the client meets the service: the stand-in itself (HTTP/1.1 only),
/// or a real TLS front end before it that offers HTTP/2.
enum class Front { kDirect, kNginx };

/// Every test runs against both fronts.
class BrellixApiTest : public StandinSuite, public ::testing::WithParamInterface<Front> {
 protected:
  static void TearDownTestSuite() {
    nginx_.reset();
    StandinSuite::TearDownTestSuite();
  }
  void SetUp() override {
    StandinSuite::SetUp();
    if (GetParam() != Front::kNginx) return;
    if (::access(tovane::testing::kNginxPath, X_OK) != 0) GTEST_SKIP() << "no nginx";
    if (!nginx_) nginx_ = Nginx::Start(standin());
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
    nginx_->ClearLog();
  }

  bool via_nginx() const { return GetParam() == Front::kNginx; }
  int port() const { return via_nginx() ? nginx_->port() : standin_->api_port(); }
  std::string api() const { return via_nginx() ? nginx_->url() : standin_->api_url(); }
  std::string verify_url() const { return api() + "/orvanta/v1beta/workspace-tokens:verifyKey"; }
  std::string exchange_url() const { return api() + "/orvanta/v1beta/workspace-tokens:exchange"; }
  std::string list_url() const { return api() + "/orvanta/v1beta/organizations/org-1/workspaces"; }
  std::string get_url() const { return list_url() + "/ws-1"; }

  void Override(const std::string& endpoint, json::array steps) {
    standin().Configure({{"overrides", {{endpoint, std::move(steps)}}}});
  }
  json::array RestLog() { return standin_->Log().at("rest").as_array(); }

  static std::optional<std::string> HeaderOf(const json::value& entry, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& h : entry.at("headers").as_array()) {
      const std::string key(h.as_array()[0].as_string());
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        EXPECT_FALSE(found) << "header " << name << " sent twice";
        found = std::string(h.as_array()[1].as_string());
      }
    }
    return found;
  }

  /// The client's connections, and the protocol of each request, as the
  /// server the client spoke to saw them.
  struct Seen {
    std::set<std::int64_t> connections;
    std::vector<std::string> protocols;
  };
  Seen ClientSide(std::size_t requests) {
    Seen seen;
    if (via_nginx()) {
      for (const auto& r : nginx_->WaitForRequests(requests)) {
        seen.connections.insert(r.connection);
        seen.protocols.push_back(r.protocol);
      }
      return seen;
    }
    for (const auto& e : RestLog()) {
      seen.connections.insert(e.at("conn").as_int64());
      seen.protocols.push_back(std::string(e.at("version").as_string()));
    }
    return seen;
  }

  static inline std::unique_ptr<Nginx> nginx_;
};

INSTANTIATE_TEST_SUITE_P(Fronts, BrellixApiTest, ::testing::Values(Front::kDirect, Front::kNginx),
                         [](const ::testing::TestParamInfo<Front>& front) {
                           return front.param == Front::kNginx ? "Nginx" : "Direct";
                         });

/// Runs one of the four calls, the way the tunnel setup does.
enum class Call { kVerify, kExchange, kGet, kList };

Error RunCall(Call call, const std::string& org, const std::string& endpoint,
              const Context& ctx = Context()) {
  switch (call) {
    case Call::kVerify:
      return VerifyCredentials(ctx, kKey, org, endpoint).error();
    case Call::kExchange:
      return ExchangeWorkspaceToken(ctx, kKey, org, "ws-1", endpoint).error();
    case Call::kGet:
      return ResolveWorkspaceID(ctx, "org-1", "ws-1", endpoint, kKey, org).error();
    case Call::kList:
      return ResolveWorkspaceID(ctx, "org-1", "a.b", endpoint, kKey, org).error();
  }
  return {};
}

const char* EndpointOf(Call call) {
  switch (call) {
    case Call::kVerify:
      return "verify";
    case Call::kExchange:
      return "exchange";
    case Call::kGet:
      return "get";
    case Call::kList:
      return "list";
  }
  return "";
}

TEST_P(BrellixApiTest, FailuresCarryTheirKindStatusAndMessage) {
  enum Kind { kAuth, kNetwork };
  struct Row {
    Call call;
    json::array steps;
    Kind kind;
    int status;  // RemoteAuthError only
    std::function<std::string()> message;
    std::string org = "";  // TOVANE_ORGANIZATION_ID
  };
  const std::string invalid =
      "Invalid credentials (API key or SSO token). Run `tovane` and sign in again: ";
  auto status_step = [](int status, const char* body) {
    return json::array{json::object{{"status", status}, {"body", body}}};
  };
  auto ok_step = [&](const char* body) { return status_step(200, body); };
  const std::string big(70000, 'e');
  const std::vector<Row> rows = {
      {Call::kVerify, status_step(401, "{\"error\":\"x\"}"), kAuth, 401,
       [&] { return invalid + verify_url(); }},
      {Call::kVerify, status_step(403, "no"), kAuth, 403,
       [&] {
         return "Forbidden: your credentials do not have permission to use remote workspaces. " +
                verify_url();
       }},
      {Call::kVerify, status_step(404, ""), kAuth, 404,
       [&] { return "Workspace not found or endpoint not available. " + verify_url(); }},
      {Call::kVerify, status_step(500, "oops"), kNetwork, 0,
       [&] { return "HTTP 500 from " + verify_url() + ": oops"; }},
      {Call::kVerify, status_step(502, ""), kNetwork, 0,
       [&] { return "HTTP 502 from " + verify_url(); }},
      {Call::kVerify, status_step(429, "slow\r\ndown\n"), kNetwork, 0,
       [&] { return "HTTP 429 from " + verify_url() + ": slow\r\ndown\n"; }},
      {Call::kVerify, status_step(500, "\x1b[2J\x1b]0;owned\x07\rok\tfine\r\n"), kNetwork, 0,
       [&] {
         return "HTTP 500 from " + verify_url() + ": \\x1b[2J\\x1b]0;owned\\x07\\x0dok\tfine\r\n";
       }},
      {Call::kVerify, status_step(300, ""), kNetwork, 0,
       [&] { return "HTTP 300 from " + verify_url(); }},
      {Call::kVerify,
       json::array{json::object{{"redirect", {{"status", 302}, {"location", nullptr}}}}}, kNetwork,
       0, [&] { return "HTTP 302 from " + verify_url(); }},
      {Call::kVerify, status_step(500, big.c_str()), kNetwork, 0,
       [&] {
         return "HTTP 500 from " + verify_url() + ": " + big.substr(0, 65536) +
                "… (response truncated after 65536 bytes)";
       }},
      {Call::kVerify, ok_step(""), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kVerify, status_step(204, ""), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kVerify, ok_step("<html>oops</html>"), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kVerify, ok_step("{\"organizationId\":5}"), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kVerify, json::array{json::object{{"body_then_drop", "{\"organizationId\":\"or"}}},
       kNetwork, 0, [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kVerify, ok_step("{}"), kNetwork, 0,
       [&] { return "Missing organizationId in verify response from " + api(); }},
      {Call::kVerify, ok_step("null"), kNetwork, 0,
       [&] { return "Missing organizationId in verify response from " + api(); }},
      {Call::kVerify, ok_step("{\"organizationId\":\"\"}"), kNetwork, 0,
       [&] { return "Missing organizationId in verify response from " + api(); }},
      // The organization the server names reaches the terminal as text only.
      {Call::kVerify, ok_step(R"({"organizationId":"\u001b]0;owned\u0007org-9\u009b31m\ttab"})"),
       kAuth, 403,
       [] {
         return std::string(
             "The server resolved organization \\x1b]0;owned\\x07org-9\\u009b31m\ttab, but you "
             "signed in to org-1. Run `tovane`, sign in again, and pick the organization.");
       },
       "org-1"},
      {Call::kExchange, status_step(500, "oops"), kNetwork, 0,
       [&] { return "HTTP 500 from " + exchange_url() + ": oops"; }},
      {Call::kExchange, ok_step(""), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + api(); }},
      {Call::kExchange, ok_step("{\"token\":\"\"}"), kNetwork, 0,
       [&] { return "Missing token in exchange response from " + api(); }},
      {Call::kExchange, ok_step("{}"), kNetwork, 0,
       [&] { return "Missing token in exchange response from " + api(); }},
      {Call::kExchange, ok_step("null"), kNetwork, 0,
       [&] { return "Missing token in exchange response from " + api(); }},
      {Call::kGet, status_step(401, ""), kAuth, 401, [&] { return invalid + get_url(); }},
      {Call::kGet, status_step(404, "gone"), kAuth, 404,
       [&] { return "Workspace not found or endpoint not available. " + get_url(); }},
      {Call::kGet, ok_step(""), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + get_url(); }},
      {Call::kGet, ok_step("{\"uri\":\"\"}"), kNetwork, 0,
       [&] { return "Missing uri in workspace response from " + get_url(); }},
      {Call::kGet, ok_step("null"), kNetwork, 0,
       [&] { return "Missing uri in workspace response from " + get_url(); }},
      {Call::kGet, ok_step("{\"id\":\"ws-1\"}"), kNetwork, 0,
       [&] { return "Missing uri in workspace response from " + get_url(); }},
      {Call::kList, status_step(401, "x"), kAuth, 401, [&] { return invalid + api(); }},
      {Call::kList, status_step(403, "x"), kAuth, 403,
       [&] {
         return "Forbidden: your credentials do not have permission to list workspaces. " + api();
       }},
      {Call::kList, status_step(404, "gone"), kNetwork, 0,
       [&] { return "HTTP 404 from " + list_url() + ": gone"; }},
      {Call::kList, status_step(418, "\x1b[31mred"), kNetwork, 0,
       [&] { return "HTTP 418 from " + list_url() + ": \\x1b[31mred"; }},
      {Call::kList, status_step(404, ""), kNetwork, 0,
       [&] { return "HTTP 404 from " + list_url(); }},
      {Call::kList, ok_step(""), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + list_url(); }},
      {Call::kList, ok_step("{\"items\":[]} {}"), kNetwork, 0,
       [&] { return "Unexpected non-JSON response from " + list_url(); }},
      {Call::kList, ok_step("{\"items\":[],\"nextPageCursor\":\"\"}"), kAuth, 404,
       [] { return std::string("No workspace found with URI 'a.b'."); }},
      {Call::kList, ok_step("null"), kAuth, 404,
       [] { return std::string("No workspace found with URI 'a.b'."); }},
      {Call::kList, ok_step("{}"), kAuth, 404,
       [] { return std::string("No workspace found with URI 'a.b'."); }},
      {Call::kList,
       json::array{json::object{{"status", 200},
                                {"body", "{\"items\":[],\"nextPageCursor\":\"a b\"}"},
                                {"repeat", true}}},
       kNetwork, 0,
       [&] {
         return "Workspace list from " + list_url() +
                "?page.cursor=a+b repeated page cursor \"a b\".";
       }},
  };
  for (const Row& row : rows) {
    const std::string want = row.message();
    SCOPED_TRACE(std::string(EndpointOf(row.call)) + " " + json::serialize(row.steps) + " -> " +
                 want.substr(0, 200));
    Override(EndpointOf(row.call), row.steps);
    const Error err = RunCall(row.call, row.org, api());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), want);
    if (row.kind == kAuth) {
      ASSERT_NE(As<RemoteAuthError>(err), nullptr);
      EXPECT_EQ(As<RemoteAuthError>(err)->Status, row.status);
      EXPECT_EQ(As<RemoteAuthError>(err)->Msg, want);
    } else {
      ASSERT_NE(As<RemoteNetworkError>(err), nullptr);
      EXPECT_EQ(As<RemoteNetworkError>(err)->Msg, want);
    }
  }
}

TEST_P(BrellixApiTest, VerifyInsistsOnTheChosenOrganization) {
  auto r = VerifyCredentials(Context(), kKey, "", api());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "org-1");
  r = VerifyCredentials(Context(), kKey, "org-1", api());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "org-1");
  for (const std::string chosen : {"ORG-1", "org-1 ", "org-2"}) {
    r = VerifyCredentials(Context(), kKey, chosen, api());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "The server resolved organization org-1, but you signed in to " +
                                    chosen +
                                    ". Run `tovane`, sign in again, and pick the organization.");
    ASSERT_NE(As<RemoteAuthError>(r.error()), nullptr);
    EXPECT_EQ(As<RemoteAuthError>(r.error())->Status, 403);
  }
  // Another spelling of the key, and text after the object.
  Override("verify",
           {json::object{{"status", 200}, {"body", "{\"ORGANIZATIONID\":\"org-9\"} <trailing>"}}});
  r = VerifyCredentials(Context(), kKey, "", api());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, "org-9");
}

TEST_P(BrellixApiTest, ExchangeAndGetIgnoreWhatTheyDoNotKnow) {
  Override("exchange",
           {json::object{{"status", 200}, {"body", "{\"expiresIn\":60,\"token\":\"tok\"}\n\n"}}});
  auto token = ExchangeWorkspaceToken(Context(), kKey, "", "ws-1", api());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "tok");

  Override("get", {json::object{{"gzip", true}}});
  auto ws = ResolveWorkspaceID(Context(), "org-1", "ws-1", api(), kKey, "");
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  EXPECT_EQ(ws->ID, "ws-1");
  EXPECT_EQ(ws->URI, "127.0.0.1");
}

TEST_P(BrellixApiTest, RequestsCarryExactlyTheirHeadersAndBody) {
  for (const std::string org : {"org-1", ""}) {
    SCOPED_TRACE("organization '" + org + "'");
    standin().ClearLog();
    ASSERT_TRUE(VerifyCredentials(Context(), kKey, org, api()).ok());
    ASSERT_TRUE(ResolveWorkspaceID(Context(), "org-1", "ws-1", api(), kKey, org).ok());
    ASSERT_TRUE(ResolveWorkspaceID(Context(), "org-1", "127.0.0.1", api(), kKey, org).ok());
    ASSERT_TRUE(ExchangeWorkspaceToken(Context(), kKey, org, "ws-1", api()).ok());
    const auto log = RestLog();
    ASSERT_EQ(log.size(), 4u);
    const std::string methods[] = {"POST", "GET", "GET", "POST"};
    const std::string targets[] = {"/orvanta/v1beta/workspace-tokens:verifyKey",
                                   "/orvanta/v1beta/organizations/org-1/workspaces/ws-1",
                                   "/orvanta/v1beta/organizations/org-1/workspaces",
                                   "/orvanta/v1beta/workspace-tokens:exchange"};
    for (std::size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(targets[i]);
      const auto& e = log[i];
      EXPECT_EQ(e.at("method").as_string(), methods[i]);
      EXPECT_EQ(e.at("target").as_string(), targets[i]);
      EXPECT_EQ(HeaderOf(e, "Authorization"), "Bearer test-key");
      EXPECT_EQ(HeaderOf(e, "X-Brellix-Organization-Id"),
                org.empty() ? std::nullopt : std::optional<std::string>(org));
      EXPECT_EQ(HeaderOf(e, "Accept-Encoding"), "gzip");
      EXPECT_EQ(HeaderOf(e, "Accept"), std::nullopt);
      EXPECT_EQ(HeaderOf(e, "User-Agent"), "tovane-ssh-proxy/" + std::string(build::kVersion));
      EXPECT_EQ(HeaderOf(e, "Expect"), std::nullopt);
      EXPECT_EQ(HeaderOf(e, "Host"), "127.0.0.1:" + std::to_string(port()));
    }
    EXPECT_EQ(HeaderOf(log[0], "Content-Length"), "0");
    EXPECT_EQ(HeaderOf(log[0], "Content-Type"), std::nullopt);
    EXPECT_EQ(HeaderOf(log[1], "Content-Type"), std::nullopt);
    EXPECT_EQ(HeaderOf(log[2], "Content-Type"), std::nullopt);
    EXPECT_EQ(log[3].at("body").as_string(), "{\"workspaceId\":\"ws-1\"}");
    EXPECT_EQ(HeaderOf(log[3], "Content-Length"), "22");
    EXPECT_EQ(HeaderOf(log[3], "Content-Type"), "application/json");
  }
}

TEST_P(BrellixApiTest, ExchangeBodyEscapesTheWorkspaceID) {
  Override("exchange", {json::object{{"status", 200}, {"body", "{\"token\":\"t\"}"}}});
  ASSERT_TRUE(ExchangeWorkspaceToken(Context(), kKey, "", "a<b&c\n\"", api()).ok());
  EXPECT_EQ(RestLog().at(0).at("body").as_string(), R"({"workspaceId":"a\u003cb\u0026c\n\""})");
}

TEST_P(BrellixApiTest, PathAndQueryAreEscaped) {
  // The ID path: both segments escaped; the stand-in answers 404 for this org.
  standin().ClearLog();
  auto r = ResolveWorkspaceID(Context(), "o/1 :@", "w s/1", api(), kKey, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(RestLog().at(0).at("target").as_string(),
            "/orvanta/v1beta/organizations/o%2F1%20:@/workspaces/w%20s%2F1");

  // An empty argument has no dot: the by-ID path with an empty last segment.
  standin().ClearLog();
  r = ResolveWorkspaceID(Context(), "org-1", "", api(), kKey, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(RestLog().at(0).at("target").as_string(),
            "/orvanta/v1beta/organizations/org-1/workspaces/");

  // The stand-in's cursors ("c+ &=/<offset>") need query escaping.
  standin().Configure({{"page_size", 1},
                       {"workspaces", json::array{{{"id", "a"}, {"uri", "x.one"}},
                                                  {{"id", "b"}, {"uri", "y.two"}}}}});
  standin().ClearLog();
  r = ResolveWorkspaceID(Context(), "org-1", "y.two", api(), kKey, "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto log = RestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("target").as_string(), "/orvanta/v1beta/organizations/org-1/workspaces");
  EXPECT_EQ(log[1].at("target").as_string(),
            "/orvanta/v1beta/organizations/org-1/workspaces?page.cursor=c%2B+%26%3D%2F1");
}

TEST_P(BrellixApiTest, TheRequestLineCarriesTheURLAsBuilt) {
  struct Case {
    const char* name;
    std::string base_path;     // appended to the base URL
    std::string organization;  // of the lookup path
    std::string target;        // the request target the server received
  };
  const Case cases[] = {
      {"dot segments stay", "", "..", "/orvanta/v1beta/organizations/../workspaces/ws-1"},
      {"dot segments in the base", "/x/../y", "org-1",
       "/x/../y/orvanta/v1beta/organizations/org-1/workspaces/ws-1"},
      {"a blank in the base path", "/a b", "org-1",
       "/a%20b/orvanta/v1beta/organizations/org-1/workspaces/ws-1"},
      {"non-ASCII in upper-case hex", "/caf\xC3\xA9", "org-1",
       "/caf%C3%A9/orvanta/v1beta/organizations/org-1/workspaces/ws-1"},
      {"escapes kept as written", "/a%2fb", "org-1",
       "/a%2fb/orvanta/v1beta/organizations/org-1/workspaces/ws-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin().ClearLog();
    if (via_nginx()) nginx_->ClearLog();
    const std::string endpoint = api() + c.base_path;
    auto r = ResolveWorkspaceID(Context(), c.organization, "ws-1", endpoint, kKey, "");
    // The stand-in knows none of these paths: the message names the URL as built.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Workspace not found or endpoint not available. " + endpoint +
                                    "/orvanta/v1beta/organizations/" + c.organization +
                                    "/workspaces/ws-1");
    const std::string target = via_nginx() ? nginx_->WaitForRequests(1).at(0).target
                                           : std::string(RestLog().at(0).at("target").as_string());
    EXPECT_EQ(target, c.target);
  }
}

TEST_P(BrellixApiTest, TheWalkStopsAtTheFirstMatch) {
  standin().Configure({{"page_size", 1},
                       {"workspaces", json::array{{{"id", "a"}, {"uri", "x.one"}},
                                                  {{"id", "b"}, {"uri", "y.two"}},
                                                  {{"id", "c"}, {"uri", "y.two"}},
                                                  {{"id", "d"}, {"uri", "last.page"}}}}});
  struct Case {
    std::string host;
    std::optional<std::string> id;  // nullopt: not found
    std::size_t pages;
  };
  const Case cases[] = {
      {"x.one", "a", 1},          {"y.two", "b", 2},           {"last.page", "d", 4},
      {"Y.TWO", std::nullopt, 4}, {"y.two.", std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    standin().ClearLog();
    auto r = ResolveWorkspaceID(Context(), "org-1", c.host, api(), kKey, "");
    if (c.id) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->ID, *c.id);
      EXPECT_EQ(r->URI, c.host);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "No workspace found with URI '" + c.host + "'.");
    }
    EXPECT_EQ(RestLog().size(), c.pages);
  }

  // An empty page with a cursor is followed.
  Override("list", {json::object{{"status", 200},
                                 {"body", "{\"items\":[],\"nextPageCursor\":\"c+ &=/3\"}"}}});
  standin().ClearLog();
  auto r = ResolveWorkspaceID(Context(), "org-1", "last.page", api(), kKey, "");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->ID, "d");
  EXPECT_EQ(RestLog().size(), 2u);
}

TEST_P(BrellixApiTest, ListPageReadFailureIsPassedUp) {
  // Also after a body that is already no JSON page: the read failure wins.
  for (const char* body : {"{\"items\":[", "{\"items\":[1,2", "<html>"}) {
    SCOPED_TRACE(body);
    Override("list", {json::object{{"body_then_drop", body}}});
    const Error err = RunCall(Call::kList, "", api());
    ASSERT_TRUE(err);
    EXPECT_EQ(As<RemoteNetworkError>(err), nullptr) << err.Text();
    EXPECT_EQ(As<RemoteAuthError>(err), nullptr) << err.Text();
    EXPECT_FALSE(err.Text().empty());
  }
}

TEST_P(BrellixApiTest, OneRunSharesOneConnection) {
  standin().ClearLog();
  auto org = VerifyCredentials(Context(), kKey, "org-1", api());
  ASSERT_TRUE(org.ok()) << org.error().Text();
  auto ws = ResolveWorkspaceID(Context(), *org, "ws-1", api(), kKey, "org-1");
  ASSERT_TRUE(ws.ok()) << ws.error().Text();
  auto token = ExchangeWorkspaceToken(Context(), kKey, "org-1", ws->ID, api());
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(*token, "ws-token");
  std::set<std::int64_t> conns;
  for (const auto& e : RestLog()) conns.insert(e.at("conn").as_int64());
  EXPECT_EQ(RestLog().size(), 3u);
  if (!via_nginx()) {
    EXPECT_EQ(conns.size(), 1u);
  }
  // The protocol is the one the server offers: HTTP/2 where it does.
  const Seen seen = ClientSide(3);
  EXPECT_EQ(seen.connections.size(), 1u);
  const std::string protocol = via_nginx() ? "HTTP/2.0" : "HTTP/1.1";
  EXPECT_EQ(seen.protocols, std::vector<std::string>(3, protocol));
}

TEST_P(BrellixApiTest, AHundredRunsInARow) {
  constexpr int kRuns = 100;
  const auto until = Clock::now() + std::chrono::seconds(60);
  int failures = 0;
  std::string first_failure;
  for (int i = 0; i < kRuns && Clock::now() < until; ++i) {
    Error err = RunCall(Call::kVerify, "org-1", api());
    if (!err) err = RunCall(Call::kGet, "org-1", api());
    if (!err) err = RunCall(Call::kExchange, "org-1", api());
    if (err && failures++ == 0) first_failure = err.Text();
  }
  EXPECT_EQ(failures, 0) << first_failure;
  EXPECT_EQ(RestLog().size(), 3u * kRuns);
}

TEST_P(BrellixApiTest, LargeAnswersArriveWhole) {
  // Pages of about 1 MB: the client pauses and resumes the transfer while
  // the reader catches up, plain and gzip-compressed.
  const std::string pad(400 * 1024, 'p');
  standin().Configure({{"page_size", 3},
                       {"workspaces", json::array{{{"id", "a"}, {"uri", "x.one"}, {"pad", pad}},
                                                  {{"id", "b"}, {"uri", "y.two"}, {"pad", pad}},
                                                  {{"id", "c"}, {"uri", "z.three"}, {"pad", pad}},
                                                  {{"id", "d"}, {"uri", "last.page"}}}}});
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    if (gzip) Override("list", {json::object{{"gzip", true}, {"repeat", true}}});
    auto r = ResolveWorkspaceID(Context(), "org-1", "last.page", api(), kKey, "");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->ID, "d");
  }
}

TEST_P(BrellixApiTest, TransportFailuresNameTheRequest) {
  // A trailing slash stays: two slashes before orvanta, in the URL and the message.
  Error err = RunCall(Call::kVerify, "", api() + "/");
  ASSERT_NE(As<RemoteAuthError>(err), nullptr) << err.Text();
  EXPECT_EQ(err.Text(), "Workspace not found or endpoint not available. " + api() +
                            "//orvanta/v1beta/workspace-tokens:verifyKey");

  err = RunCall(Call::kVerify, "", "127.0.0.1");
  ASSERT_NE(As<RemoteNetworkError>(err), nullptr) << err.Text();
  EXPECT_EQ(err.Text(),
            "Post \"127.0.0.1/orvanta/v1beta/workspace-tokens:verifyKey\": "
            "unsupported protocol scheme \"\"");

  err = RunCall(Call::kGet, "", "https://127.0.0.1 :1");
  ASSERT_TRUE(err);
  EXPECT_EQ(As<RemoteNetworkError>(err), nullptr);
  EXPECT_EQ(err.Text().rfind("parse \"https://127.0.0.1 :1/orvanta/", 0), 0u) << err.Text();

  // Credentials in the URL are not shown.
  const std::string with_user = "https://user:secret@127.0.0.1:" + std::to_string(port());
  Override("exchange", {json::object{{"hang", true}}});
  ScopedTimeLimitsForTesting shorter({.request = std::chrono::milliseconds(300)});
  err = RunCall(Call::kExchange, "", with_user);
  EXPECT_EQ(err.Text(),
            "Post \"https://user:***@127.0.0.1:" + std::to_string(port()) +
                "/orvanta/v1beta/workspace-tokens:exchange\": context deadline exceeded");
}

TEST_P(BrellixApiTest, DeadlineAndCancellationEndARequestQuickly) {
  ScopedTimeLimitsForTesting shorter({.request = std::chrono::milliseconds(300)});
  for (Call call : {Call::kVerify, Call::kGet, Call::kList, Call::kExchange}) {
    SCOPED_TRACE(EndpointOf(call));
    Override(EndpointOf(call), {json::object{{"hang", true}}});
    auto start = Clock::now();
    Error err = RunCall(call, "", api());
    ASSERT_NE(As<RemoteNetworkError>(err), nullptr) << err.Text();
    const std::string method = call == Call::kVerify || call == Call::kExchange ? "Post" : "Get";
    const std::string url = call == Call::kVerify     ? verify_url()
                            : call == Call::kExchange ? exchange_url()
                            : call == Call::kGet      ? get_url()
                                                      : list_url();
    EXPECT_EQ(err.Text(), method + " \"" + url + "\": context deadline exceeded");
    EXPECT_LT(Clock::now() - start, kQuick);
  }

  // The user interrupts while the service does not answer: once the request
  // has reached the stand-in (told apart from the one above by its
  // organization header).
  ScopedTimeLimitsForTesting longer({.request = std::chrono::seconds(30)});
  Override("get", {json::object{{"hang", true}}});
  auto run = WithCancel(Context());
  bool seen = false;
  std::thread interrupt([&] {
    seen = standin().WaitForEntry("rest", [](const json::object& e) {
      const json::value& endpoint = e.at("endpoint");
      return endpoint.is_string() && endpoint.as_string() == "get" &&
             HeaderOf(e, "X-Brellix-Organization-Id") == std::optional<std::string>("interrupted");
    });
    run.Cancel();
  });
  const auto start = Clock::now();
  const Error err = RunCall(Call::kGet, "interrupted", api(), run);
  interrupt.join();
  EXPECT_TRUE(seen) << "the request never reached the stand-in";
  EXPECT_EQ(err.Text(), "Get \"" + get_url() + "\": context canceled");
  EXPECT_LT(Clock::now() - start, kQuick);
}

TEST_P(BrellixApiTest, AnUntrustedServerIsRefused) {
  ScopedEnv other("SSL_CERT_FILE", standin().other_ca_file());
  standin().ClearLog();
  const Error err = RunCall(Call::kVerify, "", api());
  ASSERT_NE(As<RemoteNetworkError>(err), nullptr) << err.Text();
  EXPECT_EQ(err.Text().rfind("Post \"" + verify_url() + "\": ", 0), 0u) << err.Text();
  EXPECT_TRUE(RestLog().empty());
}

}  // namespace
}  // namespace tovane::brellix
