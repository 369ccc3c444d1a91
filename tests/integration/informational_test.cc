// Informational answers (1xx) before the final one, sent by the loopback
// stand-in over HTTP/1.1 (its step key "informational"): the REST calls, the
// WebSocket upgrade and the whole tunnel pass over up to
// ByteLimits::informational_responses of them (a 103 Early Hints with its
// Link header, an unasked 100 Continue, a 102) and fail on one more, with
// the call's or the dial's own wording. Over HTTP/2, the same answers come
// from haproxy in tests/e2e/test_sessions.py.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/limits.h"
#include "brellix/api.h"
#include "brellix/errors.h"
#include "http/http_client.h"
#include "integration/bridge_doubles.h"
#include "proxy/bridge.h"
#include "proxy/tunnel.h"
#include "support/standin.h"
#include "support/standin_suite.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;
using Step = ScriptedInput::Step;

constexpr char kKey[] = "test-key";
constexpr char kTooMany[] = "too many 1xx informational responses";

/// `n` early hints in a row.
json::array EarlyHints(int n) { return json::array(static_cast<std::size_t>(n), json::value(103)); }

/// The most the client passes over, and one more.
const int kMost = kByteLimits.informational_responses;

/// One row of informational answers and what comes after them.
struct Row {
  const char* name;
  json::array informational;
  json::object answer;  // the rest of the step: {} for the normal answer
  bool passes;          // false: the call fails with the row's cause
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"an early hint", json::array{103}, {}, true},
      {"an unasked 100 Continue, then an early hint", json::array{100, 103}, {}, true},
      {"five, of three kinds", json::array{100, 102, 103, 103, 103}, {}, true},
      {"as many early hints as are passed over", EarlyHints(kMost), {}, true},
      {"one early hint more", EarlyHints(kMost + 1), {}, false},
  };
  return rows;
}

json::object StepOf(const Row& row) {
  json::object step = row.answer;
  step["informational"] = row.informational;
  return step;
}

std::vector<std::string> Endpoints(const json::object& log) {
  std::vector<std::string> out;
  for (const auto& e : log.at("rest").as_array()) {
    out.emplace_back(e.at("endpoint").as_string());
  }
  return out;
}

std::set<std::int64_t> Connections(const json::object& log) {
  std::set<std::int64_t> out;
  for (const auto& e : log.at("rest").as_array()) out.insert(e.at("conn").as_int64());
  return out;
}

class InformationalTest : public StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    // Each row begins on a connection of its own.
    http::HttpClient::Shared().CloseIdleConnections();
  }
  std::string api() const { return standin_->api_url(); }

  void Steps(const std::string& endpoint, json::array steps) {
    standin_->Configure({{"overrides", {{endpoint, std::move(steps)}}}});
    standin_->ClearLog();
    http::HttpClient::Shared().CloseIdleConnections();
  }

  /// One bridge run to the stand-in's /ssh with input that ends at once.
  Error Bridge() {
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"", EndOfInput()}});
    auto& out = Lasting<CollectingOutput>();
    return RunBridge(Background(), standin_->ws_url(), "ws-token", in, out);
  }
};

/// One of the REST calls of the tunnel's setup.
struct Call {
  const char* endpoint;
  const char* method;  // as the failure names it
  const char* path;
  /// Runs the call; its error, or "" and the value it read.
  std::function<Result<std::string>(const std::string& api)> run;
};

const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"verify", "Post", "/orvanta/v1beta/workspace-tokens:verifyKey",
       [](const std::string& api) { return brellix::VerifyCredentials(Context(), kKey, "", api); }},
      {"get", "Get", "/orvanta/v1beta/organizations/org-1/workspaces/ws-1",
       [](const std::string& api) -> Result<std::string> {
         TRY(auto ws, brellix::ResolveWorkspaceID(Context(), "org-1", "ws-1", api, kKey, ""));
         return ws.URI;
       }},
      {"exchange", "Post", "/orvanta/v1beta/workspace-tokens:exchange",
       [](const std::string& api) {
         return brellix::ExchangeWorkspaceToken(Context(), kKey, "", "ws-1", api);
       }},
  };
  return calls;
}

// Each call reads the answer after the informational ones, and its
// connection carries the next call; one more fails the call, which reached
// the service once and is not sent again (an answer had begun).
TEST_F(InformationalTest, RESTCallsPassOverInformationalAnswers) {
  const std::map<std::string, std::string> values = {
      {"verify", "org-1"}, {"get", "127.0.0.1"}, {"exchange", "ws-token"}};
  for (const Call& call : Calls()) {
    for (const Row& row : Rows()) {
      SCOPED_TRACE(std::string(call.endpoint) + ": " + row.name);
      Steps(call.endpoint, {StepOf(row)});
      auto got = call.run(api());
      if (!row.passes) {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().Text(),
                  std::string(call.method) + " \"" + api() + call.path + "\": " + kTooMany);
        EXPECT_NE(As<brellix::RemoteNetworkError>(got.error()), nullptr);
        EXPECT_EQ(Endpoints(standin_->Log()), std::vector<std::string>{call.endpoint});
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, values.at(call.endpoint));
      auto again = call.run(api());
      ASSERT_TRUE(again.ok()) << again.error().Text();
      const json::object log = standin_->Log();
      EXPECT_EQ(Endpoints(log), std::vector<std::string>(2, call.endpoint));
      EXPECT_EQ(Connections(log).size(), 1u) << "the informational answers left the connection";
    }
  }
}

// The answer after an early hint is the one reported: its status and its
// body, not the hint's.
TEST_F(InformationalTest, AnErrorAnswerAfterAnEarlyHintIsTheOneReported) {
  Steps("verify",
        {json::object{{"informational", json::array{103}}, {"status", 500}, {"body", "oops"}}});
  auto got = brellix::VerifyCredentials(Context(), kKey, "", api());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "HTTP 500 from " + api() + "/orvanta/v1beta/workspace-tokens:verifyKey: oops");
}

// The upgrade's 101 after informational answers opens the session; one
// more fails the dial. An early hint before another answer, or before a
// redirect, leaves that answer to be judged.
TEST_F(InformationalTest, TheUpgradePassesOverInformationalAnswers) {
  const std::string prefix =
      "websocket dial " + standin_->ws_url() + ": failed to WebSocket dial: ";
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Steps("ssh", {StepOf(row)});
    const Error err = Bridge();
    if (!row.passes) {
      EXPECT_EQ(err.Text(), prefix + "failed to send handshake request: Get \"" +
                                standin_->ws_url() + "\": " + kTooMany);
      continue;
    }
    EXPECT_FALSE(err) << err.Text();
    const json::object log = standin_->WaitForWsClosed(1);
    const auto& ws = log.at("ws").as_array();
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].at("handshake_status"), json::value(101));
  }

  Steps("ssh", {json::object{{"informational", json::array{103}}, {"status", 503}}});
  EXPECT_EQ(Bridge().Text(), prefix + "expected handshake response status code 101 but got 503");

  Steps("ssh", {json::object{{"informational", json::array{103}},
                             {"redirect", {{"status", 307}, {"location", "/ssh"}}}},
                json::object{{"informational", json::array{103}}}});
  const Error err = Bridge();
  EXPECT_FALSE(err) << err.Text();
  const json::object log = standin_->WaitForWsClosed(2);
  const auto& ws = log.at("ws").as_array();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].at("handshake_status"), json::value(307));
  EXPECT_EQ(ws[1].at("handshake_status"), json::value(101));
}

// The whole tunnel, with an early hint before every answer: the three REST
// calls on one connection, then the upgrade.
TEST_F(InformationalTest, TheTunnelPassesOverAnEarlyHintBeforeEveryAnswer) {
  const json::array every = {json::object{{"informational", json::array{103}}, {"repeat", true}}};
  standin_->Configure(
      {{"overrides", {{"verify", every}, {"get", every}, {"exchange", every}, {"ssh", every}}}});
  auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"", EndOfInput()}});
  auto& out = Lasting<CollectingOutput>();
  const Error err =
      proxy::proxyConnectIO(Background(), "ws-1", kKey, "", 443, api(), in, out,
                            [&](const std::string&, std::int64_t) { return standin_->ws_url(); });
  EXPECT_FALSE(err) << err.Text();
  const json::object log = standin_->WaitForWsClosed(1);
  EXPECT_EQ(Endpoints(log), (std::vector<std::string>{"verify", "get", "exchange"}));
  EXPECT_EQ(Connections(log).size(), 1u);
  for (const auto& e : log.at("rest").as_array()) EXPECT_EQ(e.at("step"), json::value(0));
  const auto& ws = log.at("ws").as_array();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].at("step"), json::value(0));
  EXPECT_EQ(ws[0].at("handshake_status"), json::value(101));
}

}  // namespace
}  // namespace tovane::testing
