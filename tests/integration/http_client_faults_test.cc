// The REST client against scripted peers (tests/peers/scripted_http.py):
// the forms an answer may take, and the ways a server or a connection can
// fail it, over HTTP/1.1 and HTTP/2. Each request is counted at the peer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_client.h"
#include "support/child.h"
#include "support/standin_suite.h"

namespace tovane::http {
namespace {

using tovane::testing::StandinSuite;

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
/// The body every successful scenario answers with.
constexpr char kBody[] = R"({"token":"t"})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// The scripted peers, started once for the suite with the stand-in's
/// certificate.
class ScriptedPeers {
 public:
  static std::unique_ptr<ScriptedPeers> Start(const tovane::testing::Standin& standin) {
    auto p = std::unique_ptr<ScriptedPeers>(new ScriptedPeers());
    char tmpl[] = "/tmp/tovane-scripted-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    p->dir_ = tmpl;
    p->pid_ = tovane::testing::SpawnWithOutput(
        {TOVANE_PYTHON, std::string(TOVANE_SOURCE_DIR) + "/tests/peers/scripted_http.py", "--cert",
         standin.state_dir() + "/server.pem", "--key", standin.state_dir() + "/server-key.pem",
         "--log", p->dir_ + "/events.log"},
        p->dir_ + "/output");
    if (p->pid_ < 0) return nullptr;
    const auto until = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      const std::string out = ReadFile(p->dir_ + "/output");
      if (out.find('\n') != std::string::npos) {
        const boost::json::value ports = boost::json::parse(out);
        for (const auto& [name, port] : ports.as_object()) {
          p->ports_[std::string(name)] = static_cast<int>(port.as_int64());
        }
        return p;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "scripted_http.py did not start: " << out;
        return nullptr;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }
  ~ScriptedPeers() {
    tovane::testing::StopChild(pid_, kStopTimeout);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  /// The URL of a scenario's peer.
  std::string url(const std::string& scenario) const {
    const bool tls = scenario.starts_with("h2-") || scenario == "h1-tls-no-alpn";
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(ports_.at(scenario)) + "/x";
  }
  /// How often `event` ("connection", "request", "closed") happened for `scenario`.
  int Count(const std::string& scenario, const std::string& event) const {
    std::istringstream in(ReadFile(dir_ + "/events.log"));
    int n = 0;
    for (std::string name, what, conn; in >> name >> what >> conn;) {
      n += name == scenario && what == event;
    }
    return n;
  }
  /// Waits until `event` happened `n` times for `scenario`; false on timeout.
  bool WaitFor(const std::string& scenario, const std::string& event, int n) const {
    const auto until = std::chrono::steady_clock::now() + kStartTimeout;
    while (Count(scenario, event) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

 private:
  ScriptedPeers() = default;
  std::string dir_;
  pid_t pid_ = -1;
  std::map<std::string, int> ports_;
};

class HttpClientFaultsTest : public StandinSuite {
 protected:
  static void SetUpTestSuite() {
    StandinSuite::SetUpTestSuite();
    if (standin_) peers_ = ScriptedPeers::Start(*standin_).release();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    StandinSuite::TearDownTestSuite();
  }
  void SetUp() override {
    StandinSuite::SetUp();
    ASSERT_NE(peers_, nullptr);
    HttpClient::Shared().CloseIdleConnections();
  }

  static Result<HttpResponse> Post(const std::string& url) {
    return HttpClient::Shared().Do(
        Context(), HttpRequest{"POST", url, {{"Authorization", "Bearer k"}}, std::string("{}")});
  }

  static inline ScriptedPeers* peers_ = nullptr;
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
  };
  const Case cases[] = {
      {"h1-truncated", "unexpected EOF"},
      {"h1-bad-chunk", "malformed HTTP response: bad chunk"},
      {"h2-reset-after-head", "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
      {"h2-close-mid-body", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = Post(peers_->url(c.scenario));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status(), 200);
    const BodyBytes body = ReadBody(*r, 1 << 20);
    EXPECT_EQ(body.error.Text(), c.cause);
    EXPECT_EQ(peers_->Count(c.scenario, "request"), 1);
  }
}

}  // namespace
}  // namespace tovane::http
