// The opening handshake against the stand-in: headers sent, answers refused
// with their exact texts, redirects, trust, limits and a proxy tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/context.h"
#include "proxy/beast_bridge.h"
#include "proxy/beast_bridge_test_doubles.h"
#include "support/env.h"
#include "support/standin.h"

namespace tovane::proxy {
namespace {

namespace json = boost::json;
using testing::CaptureOutput;
using testing::PumpTracker;
using testing::ScriptedInput;
using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

/// A loopback port nobody listens on (bound, read, released).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays zero from the value-initialisation, so bind lets the kernel choose an unused
  // ephemeral loopback port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when a TCP connect to the loopback port succeeds; the connection is closed at once, so this
// only probes whether something listens there.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

/// Debian's tinyproxy on loopback, allowing CONNECT to one port only.
class Tinyproxy {
 public:
  // Picks a free port, writes a config into a fresh directory, starts the proxy as a child process
  // and polls until it accepts connections.
  explicit Tinyproxy(int connect_port) : port_(FreePort()) {
    // The process id and the port in the name keep the directories of concurrent test processes
    // and proxies apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("beast-bridge-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    // Listens and allows clients on loopback only, and permits CONNECT only to connect_port;
    // ProxyRefusingTheTunnel passes 1 so the tunnel to the Standin's port is refused.
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                        << "ConnectPort " << connect_port << "\nTimeout 30\nLogLevel Error\n";
    pid_ = ::fork();
    // In the child, stdout is truncated into the log file and stderr appended to it, then the
    // proxy runs in the foreground with -d so pid_ names the process that SIGTERM reaches later;
    // _exit(127) ends a child whose exec failed without running the parent's exit handlers.
    if (pid_ == 0) {
      const std::string log = (dir_ / "tinyproxy.out").string();
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      ::execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    // Up to 200 tries 10 ms apart, about two seconds; a proxy that never comes up is not an error
    // here, which is why the tests assert running() afterwards.
    for (int i = 0; i < 200 && !Accepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Stops the child with SIGTERM and reaps it with waitpid; pid_ stays -1 when fork failed, so
  // nothing is signalled then. The error_code overload keeps a failed directory removal from
  // throwing out of the destructor.
  ~Tinyproxy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return Accepts(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

// One Standin serves every test in the suite and is Reset before each one; a failed start shows as
// a null pointer, which SetUp asserts against.
class BeastDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = Standin::Start().release(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    // For the test's lifetime SSL_CERT_FILE names the Standin's CA, so its certificate verifies;
    // UntrustedCertificateFailsTheDial overrides it with a second ScopedEnv.
    ca_.emplace("SSL_CERT_FILE", standin_->ca_file());
    // The tracker counts pump exits reported through tuning_, and TearDown fails the test if they
    // do not all arrive.
    tracker_.Attach(tuning_);
    input_.Finish();  // a session, if one opens, ends at once with a normal close
  }
  void TearDown() override { EXPECT_TRUE(tracker_.WaitAll()) << "a pump did not end"; }

  // Dials url with the fixture's streams and tuning; the defaults give a non-empty bearer token
  // and a context that is never cancelled.
  Error Run(const std::string& url, const std::string& token = "ws-token",
            const Context& ctx = Background()) {
    return runBeastBridgeIOTuned(ctx, url, token, input_, output_, tuning_);
  }
  /// The dial failed, so no pump ran.
  void NoSession() { tuning_.on_pump_exit(), tuning_.on_pump_exit(); }

  // Every dial error starts with this text, which names the URL exactly as it was given.
  std::string Prefix(const std::string& url) {
    return "websocket dial " + url + ": failed to WebSocket dial: ";
  }
  // Dial errors quote the request as a Get of an https URL, as ConnectionRefused shows for a wss
  // target; this builds that form for the Standin's ws port and the /ssh path.
  std::string HttpsUrl() {
    return "https://127.0.0.1:" + std::to_string(standin_->ws_port()) + "/ssh";
  }

  // Waits until n WebSocket connections have closed at the Standin and returns their log entries
  // in the order they were recorded.
  json::array WsEntries(std::size_t n) { return standin_->WaitForWsClosed(n).at("ws").as_array(); }
  // Header names are lowered before comparing, so name must be given in lower case; every matching
  // value is returned in order, and none when the header is absent.
  static std::vector<std::string> Header(const json::value& entry, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& h : entry.at("headers").as_array()) {
      const auto& pair = h.as_array();
      std::string n(pair[0].as_string());
      std::transform(n.begin(), n.end(), n.begin(), ::tolower);
      if (n == name) out.emplace_back(pair[1].as_string());
    }
    return out;
  }

  static inline Standin* standin_ = nullptr;
  std::optional<ScopedEnv> ca_;
  BeastBridgeTuning tuning_;
  PumpTracker tracker_;
  ScriptedInput input_;
  CaptureOutput output_;
};

TEST_F(BeastDial, SendsTheBearerTokenOnlyWhenThereIsOne) {
  // require_auth is off so the connection without a token is accepted too; each Run returns no
  // error once its echo session ends.
  standin_->Configure({{"ws", {{"scenario", "echo"}, {"require_auth", false}}}});
  EXPECT_FALSE(Run(standin_->ws_url(), ""));
  EXPECT_FALSE(Run(standin_->ws_url(), "tok-2"));
  const auto entries = WsEntries(2);
  ASSERT_EQ(entries.size(), 2u);
  // The entries follow the order of the two Runs: the empty token sends no Authorization header at
  // all, not an empty one.
  EXPECT_TRUE(Header(entries[0], "authorization").empty());
  EXPECT_EQ(Header(entries[1], "authorization"), std::vector<std::string>{"Bearer tok-2"});
  for (const auto& e : entries) {
    EXPECT_EQ(e.at("target"), "/ssh");
    EXPECT_EQ(Header(e, "host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(standin_->ws_port())});
    // No subprotocol or extension is offered, the version is 13, and the key is 24 characters, the
    // base64 length of a 16-byte nonce.
    EXPECT_TRUE(Header(e, "sec-websocket-protocol").empty());
    EXPECT_TRUE(Header(e, "sec-websocket-extensions").empty());
    EXPECT_EQ(Header(e, "sec-websocket-version"), std::vector<std::string>{"13"});
    EXPECT_EQ(Header(e, "sec-websocket-key").at(0).size(), 24u);
  }
}

TEST_F(BeastDial, RefusedUpgradeGivesTheFullText) {
  // The Standin answers 403 with a body; the text reports only the status, and no session starts.
  standin_->Configure({{"ws", {{"scenario", "handshake"}, {"status", 403}, {"body", "no"}}}});
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  EXPECT_EQ(err.Text(), Prefix(url) + "expected handshake response status code 101 but got 403");
  NoSession();
}

struct AnswerCase {
  std::string name;
  json::object handshake;
  std::string cause;  // after the common prefix; "KEY" stands for the key sent
};

// Each AnswerCase row runs with the BeastDial fixture, so the suite-wide Standin and the per-test
// tracker apply.
class BeastDialAnswer : public BeastDial, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BeastDialAnswer, IsRefusedWithItsText) {
  json::object scenario = GetParam().handshake;
  scenario["scenario"] = "handshake";
  standin_->Configure({{"ws", scenario}});
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  std::string cause = GetParam().cause;
  // WsEntries(1) waits for the single handshake connection to close before its Sec-WebSocket-Key
  // is read to fill in KEY.
  if (auto at = cause.find("KEY"); at != std::string::npos) {
    cause.replace(at, 3, Header(WsEntries(1).at(0), "sec-websocket-key").at(0));
  }
  // A trailing * marks a prefix match for causes whose remainder varies, such as the accept value
  // and key in BadAccept.
  if (cause.ends_with("*")) {
    cause.pop_back();
    EXPECT_TRUE(err.Text().starts_with(Prefix(url) + cause)) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), Prefix(url) + cause);
  }
  NoSession();
}

// Row names become the test-name suffixes; each handshake object gains scenario "handshake" before
// it is sent to the Standin.
INSTANTIATE_TEST_SUITE_P(
    Table, BeastDialAnswer,
    ::testing::Values(
        AnswerCase{"Subprotocol",
                   {{"protocol", "chat"}},
                   "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: "
                   "\"chat\""},
        AnswerCase{"Extension",
                   {{"extensions", "permessage-deflate; client_max_window_bits"}},
                   "WebSocket protcol violation: unsupported extensions from server: "
                   "[permessage-deflate; client_max_window_bits]"},
        AnswerCase{"BadAccept",
                   {{"bad_accept", true}},
                   "WebSocket protocol violation: invalid Sec-WebSocket-Accept *"},
        AnswerCase{"NoConnectionHeader",
                   {{"connection", nullptr}},
                   "WebSocket protocol violation: Connection header \"\" does not contain "
                   "Upgrade"},
        AnswerCase{"WrongUpgradeHeader",
                   {{"upgrade", "h2c"}},
                   "WebSocket protocol violation: Upgrade header \"h2c\" does not contain "
                   "websocket"},
        // The status comes first, whatever else is wrong.
        AnswerCase{"StatusBeforeHeaders",
                   {{"status", 200}, {"headers", {{"Sec-WebSocket-Protocol", "chat"}}}},
                   "expected handshake response status code 101 but got 200"}),
    [](const auto& row) { return row.param.name; });

// The BadAccept row checks only the start of the text; this checks that it ends with the key that
// was sent, read back from the Standin's log.
TEST_F(BeastDial, BadAcceptNamesTheValueAndTheKeySent) {
  standin_->Configure({{"ws", {{"scenario", "handshake"}, {"bad_accept", true}}}});
  const std::string url = standin_->ws_url();
  const std::string text = Run(url).Text();
  const std::string key = Header(WsEntries(1).at(0), "sec-websocket-key").at(0);
  EXPECT_TRUE(text.ends_with(", key \"" + key + "\"")) << text;
  NoSession();
}

// Each cause is a URL error: the scheme-relative form parses but has an empty scheme, while the
// bare host:port form and the unclosed IPv6 bracket fail to parse.
TEST_F(BeastDial, UnusableUrls) {
  struct Row {
    std::string url, cause;
  };
  for (const Row& row : std::vector<Row>{
           {"ftp://127.0.0.1/ssh", "unexpected url scheme: \"ftp\""},
           {"//127.0.0.1:443/ssh", "unexpected url scheme: \"\""},
           {"127.0.0.1:443/ssh", "failed to parse url: parse \"127.0.0.1:443/ssh\": *"},
           {"wss://[::1/ssh", "failed to parse url: parse \"wss://[::1/ssh\": *"},
       }) {
    const Error err = Run(row.url);
    std::string cause = row.cause;
    if (cause.ends_with("*")) {
      cause.pop_back();
      EXPECT_TRUE(err.Text().starts_with(Prefix(row.url) + cause)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), Prefix(row.url) + cause);
    }
  }
  NoSession();
}

TEST_F(BeastDial, UntrustedCertificateFailsTheDial) {
  // Points SSL_CERT_FILE at a CA that did not sign the Standin's certificate, for this scope only,
  // so verification fails in the handshake request.
  ScopedEnv other("SSL_CERT_FILE", standin_->other_ca_file());
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  EXPECT_TRUE(err.Text().starts_with(Prefix(url) + "failed to send handshake request: Get \"" +
                                     HttpsUrl() + "\": tls: failed to verify certificate: "))
      << err.Text();
  NoSession();
}

TEST_F(BeastDial, ConnectionRefused) {
  // FreePort returns a port nothing listens on, so the TCP connect is refused; only fragments are
  // checked since the text carries the port.
  const std::string url = "wss://127.0.0.1:" + std::to_string(FreePort()) + "/ssh";
  const Error err = Run(url);
  EXPECT_NE(err.Text().find(": failed to send handshake request: Get \"https://127.0.0.1:"),
            std::string::npos)
      << err.Text();
  EXPECT_NE(err.Text().find("connect: Connection refused"), std::string::npos) << err.Text();
  NoSession();
}

TEST_F(BeastDial, NoAnswerWithinTheDialLimit) {
  // The hang scenario never answers the handshake, so only the 300 ms dial_timeout ends it,
  // reported as DeadlineExceeded.
  standin_->Configure({{"ws", "hang"}});
  tuning_.dial_timeout = std::chrono::milliseconds(300);
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Text();
  EXPECT_EQ(err.Text(), Prefix(url) + "failed to send handshake request: Get \"" + HttpsUrl() +
                            "\": context deadline exceeded");
  NoSession();
}

TEST_F(BeastDial, CallerCancelledDuringTheHandshake) {
  standin_->Configure({{"ws", "hang"}});
  // The caller's context is cancelled from another thread 200 ms into a handshake that never gets
  // an answer; the result is Canceled rather than a deadline.
  ScopedContext caller = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    caller.Cancel();
  });
  const Error err = Run(standin_->ws_url(), "ws-token", caller);
  canceller.join();
  EXPECT_TRUE(Is(err, Canceled())) << err.Text();
  EXPECT_TRUE(err.Text().ends_with("\": context canceled")) << err.Text();
  NoSession();
}

TEST_F(BeastDial, TheDialLimitDoesNotBoundTheSession) {
  // Runs with its own input, tracker and tuning copy: the fixture's input_ was finished in SetUp,
  // and this input must stay open past the 200 ms dial limit.
  tuning_.dial_timeout = std::chrono::milliseconds(200);
  ScriptedInput input;  // held open past the dial limit
  PumpTracker tracker;
  BeastBridgeTuning tuning = tuning_;
  tracker.Attach(tuning);
  auto running = std::async(std::launch::async, [&] {
    return runBeastBridgeIOTuned(Background(), standin_->ws_url(), "ws-token", input, output_,
                                 tuning);
  });
  input.Push("early");
  ASSERT_TRUE(output_.WaitForBytes(5));
  // The 400 ms sleep outlasts the dial limit, yet the late chunk is still echoed: the 5 bytes of
  // early plus the 4 of late make 9.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  input.Push("late");
  EXPECT_TRUE(output_.WaitForBytes(9));
  input.Finish();
  EXPECT_FALSE(running.get());
  EXPECT_EQ(output_.bytes(), "earlylate");
  EXPECT_TRUE(tracker.WaitAll());
  // The fixture's tracker saw no pump of this session, which ran on the copy, so NoSession
  // supplies its two exits.
  NoSession();
}

TEST_F(BeastDial, PlainWebSocketUrl) {
  EXPECT_FALSE(Run(standin_->plain_ws_url()));
  EXPECT_EQ(WsEntries(1).at(0).at("listener"), "plain_api");
}

TEST_F(BeastDial, FollowsRedirectsAndDropsCredentialsOffSite) {
  const std::string ws_port = std::to_string(standin_->ws_port());
  const std::string api_port = std::to_string(standin_->api_port());
  // Each override answers one /ssh request in turn, across both ports: five requests in all, the
  // last one upgraded.
  standin_->Configure(
      {{"ws", {{"scenario", "echo"}, {"require_auth", false}}},
       {"overrides",
        {{"ssh",
          {{{"redirect", {{"status", 307}, {"location", "/ssh"}}}},
           // another port of the same host keeps the credential
           {{"redirect", {{"status", 301}, {"location", "wss://127.0.0.1:" + api_port + "/ssh"}}}},
           // another host loses it, and it stays lost on the way back
           {{"redirect", {{"status", 302}, {"location", "wss://localhost:" + ws_port + "/ssh"}}}},
           {{"redirect",
             {{"status", 308}, {"location", "https://127.0.0.1:" + ws_port + "/ssh"}}}}}}}}});
  EXPECT_FALSE(Run(standin_->ws_url()));
  const auto entries = WsEntries(5);
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<std::size_t> auth_counts = {1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(Header(entries[i], "authorization").size(), auth_counts[i]) << i;
  }
  EXPECT_EQ(Header(entries[3], "host"), std::vector<std::string>{"localhost:" + ws_port});
  EXPECT_EQ(entries[4].at("handshake_status"), 101);
}

TEST_F(BeastDial, StopsAtTheTenthRedirect) {
  // repeat keeps redirecting every request back to /ssh.
  standin_->Configure(
      {{"overrides",
        {{"ssh", {{{"redirect", {{"status", 302}, {"location", "/ssh"}}}, {"repeat", true}}}}}}});
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  EXPECT_EQ(err.Text(), Prefix(url) + "failed to send handshake request: Get \"" + HttpsUrl() +
                            "\": stopped after 10 redirects");
  // Ten requests reach the Standin; the tenth redirect answer ends the dial instead of being
  // followed.
  EXPECT_EQ(standin_->Log().at("ws").as_array().size(), 10u);
  NoSession();
}

TEST_F(BeastDial, ThroughAnHttpProxy) {
  Tinyproxy proxy(standin_->ws_port());
  ASSERT_TRUE(proxy.running());
  // Loopback targets never use a proxy by rule; the seam makes the decision.
  tuning_.dial.proxy_for = [&](const net::URL&) -> Result<std::optional<net::URL>> {
    // Every target, whatever its URL, is sent through the proxy.
    return std::optional<net::URL>(*net::ParseURL(proxy.url()));
  };
  input_.Push("through the tunnel");
  EXPECT_FALSE(Run(standin_->ws_url()));
  const auto entry = WsEntries(1).at(0);
  // 18 is the length of the pushed text, so all of it came through the CONNECT tunnel, and the
  // session closed normally.
  EXPECT_EQ(entry.at("bytes_received"), 18);
  EXPECT_EQ(entry.at("close_code"), 1000);
}

TEST_F(BeastDial, ProxyRefusingTheTunnel) {
  Tinyproxy proxy(1);  // CONNECT allowed to port 1 only
  ASSERT_TRUE(proxy.running());
  tuning_.dial.proxy_for = [&](const net::URL&) -> Result<std::optional<net::URL>> {
    return std::optional<net::URL>(*net::ParseURL(proxy.url()));
  };
  const std::string url = standin_->ws_url();
  const Error err = Run(url);
  // The proxy permits CONNECT to port 1 only, so the dial fails with the proxy's 403 answer to the
  // tunnel request.
  EXPECT_TRUE(err.Text().starts_with(Prefix(url) + "failed to send handshake request: Get \"" +
                                     HttpsUrl() +
                                     "\": proxyconnect tcp: the proxy answered "
                                     "CONNECT with 403"))
      << err.Text();
  NoSession();
}

}  // namespace
}  // namespace tovane::proxy
