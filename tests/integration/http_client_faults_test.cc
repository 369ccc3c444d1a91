// The REST client against scripted peers (tests/peers/scripted_http.py):
// the forms an answer may take, and the ways a server or a connection can
// fail it, over HTTP/1.1 and HTTP/2. Each request is counted at the peer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "http/http_client.h"
#include "support/scripted_peers.h"

namespace tovane::http {
namespace {

using tovane::testing::ScriptedPeersSuite;

/// The body every successful scenario answers with.
constexpr char kBody[] = R"({"token":"t"})";

class HttpClientFaultsTest : public ScriptedPeersSuite {
 protected:
  void SetUp() override {
    ScriptedPeersSuite::SetUp();
    HttpClient::Shared().CloseIdleConnections();
  }

  static Result<HttpResponse> Post(const std::string& url) {
    return HttpClient::Shared().Do(
        Context(), HttpRequest{"POST", url, {{"Authorization", "Bearer k"}}, std::string("{}")});
  }
  static Result<HttpResponse> Get(const std::string& url) {
    return HttpClient::Shared().Do(Context(),
                                   HttpRequest{"GET", url, {{"Authorization", "Bearer k"}}, {}});
  }
};

// Answers that are whole, whatever their framing; the connection is kept
// where the framing allows it.
TEST_F(HttpClientFaultsTest, EveryFormOfAnswerIsReadWhole) {
  struct Case {
    std::string scenario;
    int connections_for_two;  // connections the peer saw for two requests in a row
  };
  const Case cases[] = {
      {"h1-content-length", 1}, {"h1-chunked", 1},     {"h1-until-close", 2},
      {"h1-informational", 1},  {"h1-tls-no-alpn", 1}, {"h2-answer-then-reset", 1},
      {"h2-informational", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    for (int i = 0; i < 2; ++i) {
      auto r = Post(peers_->url(c.scenario));
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(r->status(), 200);
      const BodyBytes body = ReadBody(*r, 1 << 20);
      EXPECT_FALSE(body.error) << body.error.Text();
      EXPECT_EQ(body.data, kBody);
    }
    EXPECT_EQ(peers_->Count(c.scenario, "request"), 2);
    EXPECT_EQ(peers_->Count(c.scenario, "connection"), c.connections_for_two);
  }
}

// A connection the server closed (or said GOAWAY on) while idle is replaced
// before anything of the next request is sent: each request reaches the
// peer once.
TEST_F(HttpClientFaultsTest, AConnectionClosedWhileIdleIsReplaced) {
  for (const std::string scenario : {"h1-close-when-idle", "h2-goaway-when-idle"}) {
    SCOPED_TRACE(scenario);
    auto first = Post(peers_->url(scenario));
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(ReadBody(*first, 1 << 20).data, kBody);
    ASSERT_TRUE(peers_->WaitFor(scenario, "closed", 1));
    auto second = Post(peers_->url(scenario));
    ASSERT_TRUE(second.ok()) << second.error().Text();
    EXPECT_EQ(ReadBody(*second, 1 << 20).data, kBody);
    EXPECT_EQ(peers_->Count(scenario, "request"), 2);
    EXPECT_EQ(peers_->Count(scenario, "connection"), 2);
  }
}

// Failures before the answer's head: one transport failure naming the
// request, which reached the peer exactly once, unless the peer proved it
// never processed it: then it went once more, on a new connection.
TEST_F(HttpClientFaultsTest, FailuresBeforeTheAnswerAreOneError) {
  struct Case {
    std::string scenario;
    std::string cause;
    int requests = 1;  // seen by the peer
  };
  const Case cases[] = {
      {"h2-reset-before-answer", "stream error: stream ID 1; PROTOCOL_ERROR; received from peer"},
      {"h2-goaway-before-answer",
       R"(http2: server sent GOAWAY and closed the connection; LastStreamID=0, ErrCode=NO_ERROR, debug="bye")",
       2},
      {"h2-close-before-answer", "unexpected EOF"},
      {"h2-headers-too-large", "response headers too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string url = peers_->url(c.scenario);
    auto r = Post(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": " + c.cause);
    EXPECT_NE(As<TransportError>(r.error()), nullptr);
    EXPECT_EQ(peers_->Count(c.scenario, "request"), c.requests);
  }
}

// Failures while the body is read: the head came, the body read fails once
// with the reason, and nothing is sent again.
TEST_F(HttpClientFaultsTest, FailuresInTheBodyEndTheRead) {
  struct Case {
    std::string scenario;
    std::string cause;
    int status = 200;
  };
  const Case cases[] = {
      {"h1-truncated", "unexpected EOF"},
      {"h1-bad-chunk", "malformed HTTP response: bad chunk"},
      // Unparsed input past the head limit, wherever in the answer.
      {"h1-endless-chunk-line", "malformed HTTP response: header limit exceeded"},
      {"h1-endless-trailers", "malformed HTTP response: header limit exceeded", 500},
      {"h2-reset-after-head", "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
      {"h2-close-mid-body", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = Post(peers_->url(c.scenario));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status(), c.status);
    const BodyBytes body = ReadBody(*r, 1 << 20);
    EXPECT_EQ(body.error.Text(), c.cause);
    EXPECT_EQ(peers_->Count(c.scenario, "request"), 1);
  }
}

// A request the server provably never processed goes once more, on a new
// connection: a stream refused, or above the last one a GOAWAY that crossed
// it still serves, whatever the method; and, for a GET alone, a reused
// HTTP/1.1 connection that ended without a byte of answer. A POST whose
// bytes left is never sent twice.
TEST_F(HttpClientFaultsTest, ARequestTheServerNeverProcessedGoesOnceMore) {
  struct Case {
    std::string scenario;
    std::string method;
    std::string second_failure;  // of the second of two calls; "" when it succeeds
    int requests;                // the peer saw, for the two calls
    int connections;
  };
  const Case cases[] = {
      // The first stream ever is refused: the first call goes again.
      {"h2-refuse-first-request", "POST", "", 3, 2},
      // The second request on a connection meets a GOAWAY that spares only
      // the first stream.
      {"h2-goaway-on-second-request", "POST", "", 3, 2},
      // The second request on a connection is met by its close.
      {"h1-close-on-second-request", "GET", "", 3, 2},
      {"h1-close-on-second-request", "POST", "EOF", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario + " " + c.method);
    HttpClient::Shared().CloseIdleConnections();
    const int requests_before = peers_->Count(c.scenario, "request");
    const int connections_before = peers_->Count(c.scenario, "connection");
    const std::string url = peers_->url(c.scenario);
    for (int call = 0; call < 2; ++call) {
      auto r = c.method == "GET" ? Get(url) : Post(url);
      if (call == 1 && !c.second_failure.empty()) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": " + c.second_failure);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(ReadBody(*r, 1 << 20).data, kBody);
    }
    EXPECT_EQ(peers_->Count(c.scenario, "request") - requests_before, c.requests);
    EXPECT_EQ(peers_->Count(c.scenario, "connection") - connections_before, c.connections);
  }
}

}  // namespace
}  // namespace tovane::http
