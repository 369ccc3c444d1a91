#include "proxy/tunnel.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "brellix/errors.h"
#include "support/env.h"
#include "support/standin.h"
#include "support/standin_suite.h"
#include "support/tcp_states.h"

namespace tovane::proxy {
namespace {

namespace json = boost::json;
using testing::HeaderValues;

// Scripted streams: the input gives `data` and then the end of input.
class StringInput final : public InputStream {
 public:
  explicit StringInput(std::string data) : data_(std::move(data)) {}
  // Copies at most buf.size() bytes from pos_ on, and reports the end of input in the same result
  // as the last bytes rather than on a later read: with "abc" and a 2-byte buffer, the first read
  // gives {2, no error} and the second {1, EndOfInput}; empty data gives {0, EndOfInput} at once.
  ReadResult Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == data_.size() ? EndOfInput() : Error()};
  }

 private:
  std::string data_;
  // Bytes already handed out; never passes data_.size(), so later reads give 0 bytes and
  // EndOfInput again.
  std::size_t pos_ = 0;
};

class StringOutput final : public OutputStream {
 public:
  // Keeps every byte in order and never fails, so `out` is exactly what the session wrote.
  Error Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    return {};
  }
  std::string out;
};

/// Input whose first read notes how many connections to `port` are open.
class CountingInput final : public InputStream {
 public:
  explicit CountingInput(int port) : port_(port) {}
  ReadResult Read(std::span<char>) override {
    // Each read overwrites the count, and every read ends the input with no bytes; -1 means no
    // read happened.
    open_at_first_read = testing::EstablishedToPort(port_);
    return {0, EndOfInput()};
  }
  int open_at_first_read = -1;

 private:
  int port_;
};

// The endpoint of each REST call in the order the log lists them; at() throws if "rest" is absent.
std::vector<std::string> Endpoints(const json::object& log) {
  std::vector<std::string> out;
  for (const auto& r : log.at("rest").as_array()) {
    out.emplace_back(r.as_object().at("endpoint").as_string());
  }
  return out;
}

class TunnelTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    // Configure is not reached after a fatal failure in the base set-up.
    if (HasFatalFailure()) return;
    standin_->Configure(json::object{
        {"workspaces", json::array{json::object{{"id", "ws-1"}, {"uri", "127.0.0.1"}},
                                   json::object{{"id", "ws-2"}, {"uri", "two.example"}}}}});
  }

  Result<tunnelCreds> Resolve(const std::string& host, const std::string& org,
                              std::int64_t port = 443) {
    return resolveTunnelCredentials(Background(), host, "test-key", org, port, standin_->api_url());
  }
};

TEST_F(TunnelTest, ChainsVerifyResolveExchangeInOrderForBothLookups) {
  const struct {
    std::string host;
    std::string want_url;
    std::string lookup;
  } cases[] = {
      {"ws-1", "wss://127.0.0.1:443/ssh", "get"},
      {"two.example", "wss://two.example:443/ssh", "list"},
  };
  for (const auto& c : cases) {
    standin_->ClearLog();
    auto creds = Resolve(c.host, "");
    ASSERT_TRUE(creds.ok()) << creds.error().Text();
    EXPECT_EQ(creds->wsURL, c.want_url);
    EXPECT_EQ(creds->token, "ws-token");
    EXPECT_EQ(Endpoints(standin_->Log()),
              (std::vector<std::string>{"verify", c.lookup, "exchange"}));
  }
}

TEST_F(TunnelTest, OrganizationHeaderFromEnvironmentAndPathFromVerify) {
  // Without an organization of its own, no call carries the header, and the
  // lookup still uses the organization the service resolved.
  ASSERT_TRUE(Resolve("ws-1", "").ok());
  auto log = standin_->Log();
  for (const auto& r : log.at("rest").as_array()) {
    EXPECT_TRUE(HeaderValues(r, "X-Brellix-Organization-Id").empty());
  }
  // Entry [1] is the lookup, after verify at [0]; its path carries org-1 although the caller
  // passed "".
  EXPECT_EQ(log.at("rest").as_array()[1].as_object().at("target").as_string(),
            "/orvanta/v1beta/organizations/org-1/workspaces/ws-1");

  standin_->ClearLog();
  ASSERT_TRUE(Resolve("ws-1", "org-1").ok());
  log = standin_->Log();
  for (const auto& r : log.at("rest").as_array()) {
    // With an organization given, every call carries exactly one header value, that organization.
    EXPECT_EQ(HeaderValues(r, "X-Brellix-Organization-Id"), std::vector<std::string>{"org-1"});
  }
}

TEST_F(TunnelTest, FailedStepSendsNothingFurtherAndKeepsItsKind) {
  const struct {
    const char* name;
    json::object overrides;
    std::string host;
    std::vector<std::string> want_requests;
    // "ws-9" and "nine.example" match neither configured workspace, so the get or list lookup
    // answers 404; a 500 from exchange is a network error, not an auth one.
    int want_status;  // RemoteAuthError status, or 0 for RemoteNetworkError
  } cases[] = {
      {"verify 401",
       {{"verify", json::array{json::object{{"status", 401}}}}},
       "ws-1",
       {"verify"},
       401},
      {"unknown workspace id", {}, "ws-9", {"verify", "get"}, 404},
      {"unknown workspace uri", {}, "nine.example", {"verify", "list"}, 404},
      {"exchange 500",
       {{"exchange", json::array{json::object{{"status", 500}, {"body", "oops"}}}}},
       "ws-1",
       {"verify", "get", "exchange"},
       0},
  };
  for (const auto& c : cases) {
    // Each case sets its overrides afresh, empty for the unknown-workspace cases, so an earlier
    // case's failing verify does not leak into them.
    standin_->Configure({{"overrides", c.overrides}});
    standin_->ClearLog();
    StringInput in("never read");
    StringOutput out;
    const Error err =
        proxyConnectIO(Background(), c.host, "test-key", "", 443, standin_->api_url(), in, out);
    ASSERT_TRUE(err) << c.name;
    if (c.want_status) {
      // As<> gives null when the error is not of that kind, which the ASSERT turns into a failure
      // naming the actual text.
      const auto* auth = As<brellix::RemoteAuthError>(err);
      ASSERT_NE(auth, nullptr) << c.name << ": " << err.Text();
      EXPECT_EQ(auth->Status, c.want_status) << c.name;
    } else {
      EXPECT_NE(As<brellix::RemoteNetworkError>(err), nullptr) << c.name << ": " << err.Text();
    }
    const auto log = standin_->Log();
    EXPECT_EQ(Endpoints(log), c.want_requests) << c.name;
    // A failure at any step opens no WebSocket session, so nothing reaches `out` either.
    EXPECT_TRUE(log.at("ws").as_array().empty()) << c.name << ": no tunnel after a failure";
    EXPECT_TRUE(out.out.empty());
  }
}

// The port is written as given, 0 and negatives included, and the host is kept unchanged, case and
// trailing dot alike.
TEST(BuildTunnelURLTest, WritesEveryPortInDecimal) {
  EXPECT_EQ(buildTunnelURL("ws.example", 443), "wss://ws.example:443/ssh");
  EXPECT_EQ(buildTunnelURL("ws.example", 0), "wss://ws.example:0/ssh");
  EXPECT_EQ(buildTunnelURL("ws.example", -1), "wss://ws.example:-1/ssh");
  EXPECT_EQ(buildTunnelURL("Odd.Host.", 2222), "wss://Odd.Host.:2222/ssh");
}

TEST_F(TunnelTest, ReplacedFormatterDecidesWhereTheTunnelGoes) {
  std::string seen_uri;
  std::int64_t seen_port = 0;
  const auto formatter = [&](const std::string& uri, std::int64_t port) {
    seen_uri = uri;
    seen_port = port;
    return standin_->ws_url();
  };
  StringInput in("ping through the tunnel");
  StringOutput out;
  const Error err = proxyConnectIO(Background(), "ws-1", "test-key", "", 7, standin_->api_url(), in,
                                   out, formatter);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(seen_uri, "127.0.0.1");
  EXPECT_EQ(seen_port, 7);
  // Waits until one session has closed before reading its headers, so the log entry is complete.
  const auto log = standin_->WaitForWsClosed(1);
  const auto& ws = log.at("ws").as_array();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(HeaderValues(ws[0], "Authorization"), std::vector<std::string>{"Bearer ws-token"});
}

TEST_F(TunnelTest, TheAPIConnectionIsClosedBeforeTheSession) {
  const auto formatter = [&](const std::string&, std::int64_t) { return standin_->ws_url(); };
  // Counts connections to the API port; 0 at the first read shows the verify, get and exchange
  // connection was closed before the session started reading.
  CountingInput in(standin_->api_port());
  StringOutput out;
  const Error err = proxyConnectIO(Background(), "ws-1", "test-key", "", 7, standin_->api_url(), in,
                                   out, formatter);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(Endpoints(standin_->Log()), (std::vector<std::string>{"verify", "get", "exchange"}));
  EXPECT_EQ(in.open_at_first_read, 0);
}

}  // namespace
}  // namespace tovane::proxy
