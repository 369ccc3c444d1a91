// The process-wide HTTP client against the loopback stand-in (real TLS).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/limits.h"
#include "brellix/escape.h"
#include "http/http_client.h"
#include "support/env.h"
#include "support/standin.h"
#include "support/standin_suite.h"

namespace tovane::http {
namespace {

using tovane::testing::ScopedEnv;
using tovane::testing::Standin;
using tovane::testing::StandinSuite;

/// Bound of every wait in these tests; a hang fails instead of blocking.
constexpr auto kQuick = std::chrono::seconds(5);

/// Waits (bounded by kQuick) until `event()` holds; whether it did.
template <class Event>
bool WaitUntil(Event event) {
  // The deadline is fixed once, before the first check, and the loop polls every 5 ms, so a wait
  // costs at most kQuick plus one poll.
  const auto until = Clock::now() + kQuick;
  while (!event()) {
    // Checked only after event() failed, so an event that holds on the last poll before the
    // deadline still counts as reached.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// A loopback TCP listener that accepts connections and, if told to,
/// answers every request with `reply` and then stays silent: a peer that
/// stalls in the TLS handshake or in the middle of a body.
class SilentPeer {
 public:
  explicit SilentPeer(std::string reply = {}) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero, so bind takes a free ephemeral port on loopback; getsockname below
    // reads back which one it got.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because Serve reads fd_ and reply_, which must already be set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentPeer() {
    stop_ = true;
    // The join comes before the connections are closed: conns_ is filled by the Serve thread
    // without a lock, and the join also ends that thread's accept loop.
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  /// Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A 50 ms poll timeout means stop_ is rechecked at least that often, so the destructor waits
      // at most about 50 ms for the join.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Accepted sockets are kept open until the destructor runs, so the client sees a silent peer
      // rather than a closed connection.
      conns_.push_back(c);
      ++accepted_;
      // With no reply the peer never reads or writes: a TLS client stays stuck waiting for the
      // server's side of the handshake.
      if (reply_.empty()) continue;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      // Waits up to 2 s for the first bytes of the request and reads them once, then sends the
      // reply once and stays silent. Accepting further connections waits behind this.
      if (::poll(&q, 1, 2000) > 0 && ::read(c, buf, sizeof buf) > 0) {
        [[maybe_unused]] auto n = ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

class HttpClientTest : public StandinSuite {
 protected:
  std::string api() const { return standin_->api_url(); }
  std::string port() const { return std::to_string(standin_->api_port()); }

  boost::json::array RestLog() { return standin_->Log().at("rest").as_array(); }

  static Result<HttpResponse> Send(const Context& ctx, const std::string& method,
                                   const std::string& url, std::optional<std::string> body = {},
                                   HeaderList headers = {{"Authorization", "Bearer test-key"},
                                                         {"X-Test", "kept"}}) {
    // The default headers are Authorization and X-Test, so the redirect tests can tell the dropped
    // credential from a header that must always be kept.
    return HttpClient::Shared().Do(ctx, HttpRequest{method, url, std::move(headers), body});
  }

  /// The request as the stand-in's /echo-request saw it.
  static boost::json::object Echo(HttpResponse& response) {
    // Reads up to 1 MiB. A read error fails the test, but parsing still runs on whatever data
    // arrived.
    const BodyBytes body = ReadBody(response, 1 << 20);
    EXPECT_FALSE(body.error) << body.error.Text();
    return boost::json::parse(body.data).as_object();
  }

  static std::optional<std::string> HeaderOf(const boost::json::value& entry,
                                             std::string_view name) {
    // Headers arrive as [name, value] pairs. Names are compared case-insensitively, because either
    // protocol version may change their case. The first match wins, and nullopt means the header
    // is absent.
    for (const auto& h : entry.at("headers").as_array()) {
      const auto& pair = h.as_array();
      std::string key(pair[0].as_string());
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return std::string(pair[1].as_string());
      }
    }
    return std::nullopt;
  }
};

TEST_F(HttpClientTest, RedirectMethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    std::string method;
    std::string want_method;
    bool body_kept;
  };
  // 301, 302 and 303 turn a POST into a bodiless GET, while 307 and 308 keep both the method and
  // the body.
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "GET", "GET", false},  {307, "POST", "POST", true}, {308, "POST", "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    const std::string url = api() + "/hop/1?status=" + std::to_string(c.status);
    auto r = Send(Context(), c.method, url,
                  c.method == "POST" ? std::optional<std::string>("{\"a\":1}") : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status(), 200);
    auto echo = Echo(*r);
    EXPECT_EQ(echo.at("method").as_string(), c.want_method);
    EXPECT_EQ(echo.at("body").as_string(), c.body_kept ? "{\"a\":1}" : "");
    EXPECT_EQ(HeaderOf(echo, "Authorization"), "Bearer test-key");
    EXPECT_EQ(HeaderOf(echo, "X-Test"), "kept");
    if (c.body_kept) {
      // 7 is the length of {"a":1}, which the 307 and 308 cases resend.
      EXPECT_EQ(HeaderOf(echo, "Content-Length"), "7");
    }
  }
}

TEST_F(HttpClientTest, AuthorizationStaysWithTheFirstHostAndItsSubdomains) {
  const std::string ws_port = std::to_string(standin().ws_port());
  const std::string plain = std::to_string(standin().plain_api_port());
  auto hop_to = [](const std::string& base, const std::string& to) {
    // `to` is escaped because it may be a hop URL with its own query. 307 keeps the method and the
    // body, so only the headers can differ between hops.
    return base + "/hop/0?status=307&to=" + brellix::QueryEscape(to);
  };
  struct Case {
    std::string name;
    std::string url;
    std::vector<bool> auth_per_hop;  // Authorization seen on each request, in order
  };
  // Authorization goes from the first host to that host (on any port) or its subdomains over the
  // same scheme. Once it has been dropped, it stays dropped even when a later hop returns to the
  // first host.
  const Case cases[] = {
      {"another host name, then back: dropped from there on",
       hop_to(api(), hop_to("https://localhost:" + port(),
                            "https://127.0.0.1:" + port() + "/echo-request")),
       {true, false, false}},
      {"a port change alone keeps it",
       hop_to(api(), "https://127.0.0.1:" + ws_port + "/echo-request"),
       {true, true}},
      {"a subdomain keeps it",
       hop_to("http://localhost:" + plain, "http://sub.localhost:" + plain + "/echo-request"),
       {true, true}},
      {"the parent of the first host does not",
       hop_to("http://sub.localhost:" + plain, "http://localhost:" + plain + "/echo-request"),
       {true, false}},
      {"leaving https for http on the same host does not",
       hop_to(api(), "http://127.0.0.1:" + plain + "/echo-request"),
       {true, false}},
      {"nor does coming back to https after that",
       hop_to(api(),
              hop_to("http://127.0.0.1:" + plain, "https://127.0.0.1:" + port() + "/echo-request")),
       {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the log entries are exactly this case's hops, in order.
    standin().ClearLog();
    auto r = Send(Context(), "POST", c.url, std::string("{}"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status(), 200);
    auto log = RestLog();
    ASSERT_EQ(log.size(), c.auth_per_hop.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(HeaderOf(log[i], "Authorization").has_value(), c.auth_per_hop[i]) << "hop " << i;
      // Only Authorization follows the host rule; X-Test reaches every hop.
      EXPECT_EQ(HeaderOf(log[i], "X-Test"), "kept") << "hop " << i;
    }
  }
}

TEST_F(HttpClientTest, TheTenthRedirectAnswerFails) {
  auto nine = Send(Context(), "GET", api() + "/hop/8?status=302");
  ASSERT_TRUE(nine.ok()) << nine.error().Text();
  EXPECT_EQ(nine->status(), 200);
  // Closed, so this answer's connection is released before the next call.
  nine->Close();

  // The tenth answer comes from /hop/0, whose Location is /echo-request:
  // the failure quotes it as it came.
  standin().ClearLog();
  auto ten = Send(Context(), "POST", api() + "/hop/9?status=308");
  ASSERT_FALSE(ten.ok());
  // /hop/9 leads through /hop/8 … /hop/0: nine redirects are followed, and the tenth fails. The
  // error quotes that Location unresolved, and the method stays POST because 308 keeps it.
  EXPECT_EQ(ten.error().Text(), "Post \"/echo-request\": stopped after 10 redirects");
  EXPECT_NE(As<TransportError>(ten.error()), nullptr);
  // Ten requests, /hop/9 down to /hop/0; the tenth Location is never requested.
  EXPECT_EQ(RestLog().size(), 10u);
}

TEST_F(HttpClientTest, ARedirectWithoutLocationIsTheResponse) {
  standin().Configure(
      {{"overrides", {{"other", {{{"redirect", {{"status", 302}, {"location", nullptr}}}}}}}}});
  auto r = Send(Context(), "GET", api() + "/echo-request");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status(), 302);
  EXPECT_EQ(RestLog().size(), 1u);
}

TEST_F(HttpClientTest, GzipIsAskedForAndDecoded) {
  standin().Configure({{"overrides", {{"other", {{{"gzip", true}}}}}}});
  auto r = Send(Context(), "GET", api() + "/echo-request");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto echo = Echo(*r);  // parses only if decoded
  EXPECT_EQ(HeaderOf(echo, "Accept-Encoding"), "gzip");
  // The body reaches the caller decoded, yet the Content-Encoding header is still reported as
  // received.
  EXPECT_EQ(r->Header("Content-Encoding"), "gzip");
}

TEST_F(HttpClientTest, AServerWithAnUntrustedCertificateIsRefused) {
  ScopedEnv other("SSL_CERT_FILE", standin().other_ca_file());
  auto r = Send(Context(), "GET", api() + "/echo-request");
  ASSERT_FALSE(r.ok());
  const std::string text = r.error().Text();
  // rfind(prefix, 0) == 0 is a prefix check: the error begins with the method and URL.
  EXPECT_EQ(text.rfind("Get \"" + api() + "/echo-request\": ", 0), 0u) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
  EXPECT_TRUE(RestLog().empty());
}

// Connections and TLS sessions verified under one trust store must not be
// reused once the trust in force is another.
TEST_F(HttpClientTest, ATrustChangeIsNotBypassedByReuse) {
  // Three ways the old trust could survive: an idle pooled connection, an emptied pool whose TLS
  // session could be resumed, and a connection still held by an unread response.
  enum class Before { kPooledConnection, kClosedPoolWithSession, kResponseStillOpen };
  for (Before before :
       {Before::kPooledConnection, Before::kClosedPoolWithSession, Before::kResponseStillOpen}) {
    SCOPED_TRACE(static_cast<int>(before));
    HttpClient::Shared().CloseIdleConnections();
    auto trusted = Send(Context(), "GET", api() + "/echo-request");
    ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
    std::optional<HttpResponse> open;
    if (before == Before::kResponseStillOpen) {
      // Moving the response out keeps its connection busy, so it is not returned to the pool.
      open.emplace(std::move(*trusted));
    } else {
      Echo(*trusted);
      trusted->Close();
    }
    if (before == Before::kClosedPoolWithSession) HttpClient::Shared().CloseIdleConnections();
    {
      ScopedEnv other("SSL_CERT_FILE", standin().other_ca_file());
      auto r = Send(Context(), "GET", api() + "/echo-request");
      ASSERT_FALSE(r.ok()) << "reused a connection verified under the old trust";
      EXPECT_NE(r.error().Text().find("certificate"), std::string::npos) << r.error().Text();
    }
    // The open response is read only after the old trust is back; its body still arrives.
    if (open) Echo(*open);
    open.reset();
    // With the original trust restored, a fresh request must succeed, so the refusal above came
    // from the trust change alone.
    auto again = Send(Context(), "GET", api() + "/echo-request");
    ASSERT_TRUE(again.ok()) << again.error().Text();
    Echo(*again);
  }
}

TEST_F(HttpClientTest, NoResponseGivesTheDialFailure) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound to a free port but never listening, then closed: a connection to that port is refused,
  // unless another process takes the port in between.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  ::close(fd);
  auto r = Send(Context(), "GET", url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().rfind("Get \"" + url + "\": ", 0), 0u) << r.error().Text();
  // "onnect" matches both "connect" and "Connect".
  EXPECT_NE(r.error().Text().find("onnect"), std::string::npos) << r.error().Text();
}

TEST_F(HttpClientTest, IdleConnectionsCanBeClosed) {
  auto get = [&] {
    auto r = Send(Context(), "GET", api() + "/echo-request");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    Echo(*r);
  };
  get();
  get();  // reuses the pooled connection
  HttpClient::Shared().CloseIdleConnections();
  get();  // needs a new one
  const auto log = RestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].at("conn"), log[1].at("conn"));
  EXPECT_NE(log[1].at("conn"), log[2].at("conn"));
}

TEST_F(HttpClientTest, OversizedResponseHeadersReadAsTooLarge) {
  // 200 KiB and 100 MiB of one header line (204800 and 104857600 bytes); both must give the same
  // error.
  for (const std::size_t size : {std::size_t{200} << 10, std::size_t{100} << 20}) {
    SCOPED_TRACE(size);
    SilentPeer peer("HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
    auto r = Send(Context(), "GET", url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": response headers too large");
  }
}

TEST_F(HttpClientTest, ContextEndsTheTransferAtEveryStage) {
  SilentPeer handshake_staller;
  // Declares 100 bytes, sends 10, then stalls.
  SilentPeer body_staller(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n0123456789");
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(handshake_staller.port());
  standin().Configure({{"overrides", {{"other", {{{"hang", true}, {"repeat", true}}}}}}});

  for (const bool cancel : {true, false}) {
    for (const std::string& url : {tls_url, api() + "/echo-request"}) {
      SCOPED_TRACE(url + (cancel ? " cancelled" : " deadline"));
      // The stage the request is stuck in: the handshake, or waiting for the answer.
      const bool in_handshake = url == tls_url;
      // Counted per round, so reached() sees only this round's connection.
      const int accepted_before = handshake_staller.accepted();
      standin().ClearLog();
      auto reached = [&] {
        return in_handshake ? handshake_staller.accepted() > accepted_before : !RestLog().empty();
      };
      const auto start = Clock::now();
      std::optional<ScopedContext> ctx;
      std::thread canceller;
      std::atomic<bool> reached_before_cancel{false};
      if (cancel) {
        ctx.emplace(WithCancel(Context()));
        canceller = std::thread([&] {
          // The cancel is issued only once the request has reached its stage (or kQuick ran out),
          // so it lands in the handshake or in the wait for the head.
          reached_before_cancel = WaitUntil(reached);
          ctx->Cancel();
        });
      } else {
        // A 200 ms deadline, which must also end either stage.
        ctx.emplace(WithTimeout(Context(), std::chrono::milliseconds(200)));
      }
      auto r = Send(*ctx, "GET", url);
      // Joined before reached_before_cancel is read, and before ctx goes out of scope.
      if (canceller.joinable()) canceller.join();
      if (cancel) {
        EXPECT_TRUE(reached_before_cancel) << "cancelled before the request got there";
      }
      EXPECT_TRUE(reached()) << "the request never got there";
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": " +
                                      (cancel ? "context canceled" : "context deadline exceeded"));
      EXPECT_TRUE(Is(r.error(), cancel ? Canceled() : DeadlineExceeded()));
      // Finishing well under kQuick shows that the context ended the call, not the bound of a
      // wait.
      EXPECT_LT(Clock::now() - start, kQuick);
    }
  }

  // Reading the body after the headers came.
  const std::string body_url = "http://127.0.0.1:" + std::to_string(body_staller.port()) + "/";
  // The 300 ms deadline covers both Do and the body read. The headers arrive at once; the read
  // then gets 10 bytes and the deadline error.
  auto ctx = WithTimeout(Context(), std::chrono::milliseconds(300));
  auto r = Send(ctx, "GET", body_url);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto start = Clock::now();
  // A limit of 1000 exceeds the declared 100 bytes, so truncation plays no part here.
  const BodyBytes body = ReadBody(*r, 1000);
  EXPECT_EQ(body.data, "0123456789");
  EXPECT_EQ(body.error, DeadlineExceeded());
  EXPECT_LT(Clock::now() - start, kQuick);
}

TEST_F(HttpClientTest, ATLSHandshakeThatStallsTimesOut) {
  SilentPeer staller;
  // Only the handshake limit is shortened and the context has no deadline, so the failure must
  // come from that limit.
  ScopedTimeLimitsForTesting limits({.tls_handshake = std::chrono::milliseconds(300)});
  const std::string url = "https://127.0.0.1:" + std::to_string(staller.port()) + "/";
  const auto start = Clock::now();
  auto r = Send(Context(), "POST", url);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": TLS handshake timeout");
  EXPECT_LT(Clock::now() - start, kQuick);
}

TEST_F(HttpClientTest, ABodyIsReadInPiecesAndCut) {
  // Larger than a socket's buffers: the server's writes wait for the reader.
  const std::string big(300 * 1024, 'x');
  standin().Configure({{"overrides", {{"other", {{{"status", 200}, {"body", big}}}}}}});
  auto r = Send(Context(), "GET", api() + "/echo-request");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // A limit equal to the body's size reads it whole without marking it truncated.
  BodyBytes all = ReadBody(*r, big.size());
  EXPECT_FALSE(all.truncated);
  EXPECT_FALSE(all.error);
  EXPECT_EQ(all.data, big);

  standin().Configure({{"overrides", {{"other", {{{"status", 200}, {"body", big}}}}}}});
  r = Send(Context(), "GET", api() + "/echo-request");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  BodyBytes cut = ReadBody(*r, 1000);
  // A limit of 1000 returns exactly the first 1000 bytes and marks the result truncated.
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.data, big.substr(0, 1000));
}

TEST_F(HttpClientTest, ThreadsShareTheClient) {
  constexpr int kThreads = 4;
  constexpr int kRequestsEach = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied into each thread; ok and the test fixture are shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // Each body is distinct, so an echo that matches shows that no thread got another's
        // answer.
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto r = Send(Context(), "POST", api() + "/echo-request", body);
        // Failures are not counted, so ok must reach 4 × 5 = 20 only if every call succeeded.
        if (!r.ok()) continue;
        const BodyBytes echoed = ReadBody(*r, 1 << 20);
        if (echoed.error) continue;
        if (boost::json::parse(echoed.data).at("body").as_string() == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kRequestsEach);
}

// Cancellation racing a call at every stage (dial, handshake, request,
// head, body, a pooled connection): each round ends with the whole answer or
// with "context canceled", and the client stays fit for the next call. Also
// run under ThreadSanitizer.
TEST_F(HttpClientTest, CancellationRacesACall) {
  constexpr int kRounds = 200;
  const std::string url = api() + "/echo-request";
  const std::string body(4096, 'b');  // the stand-in echoes it back
  // A fixed seed makes the sequence of delays the same on every run.
  std::mt19937 rng(20261214);
  int answered = 0;
  int cancelled = 0;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // Rounds 0, 3, 6 … start with an empty pool, so a cancel there can land in the dial or the
    // handshake.
    if (i % 3 == 0) HttpClient::Shared().CloseIdleConnections();  // some rounds dial afresh
    auto ctx = WithCancel(Context());
    // A busy wait of a random length, so that the cancel lands anywhere.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng));
    std::thread canceller([&ctx, delay] {
      const auto until = Clock::now() + delay;
      while (Clock::now() < until) {
      }
      ctx.Cancel();
    });
    auto r = Send(ctx, "POST", url, body);
    // An error may come from Do or, after the head, from the body read; both count the same below.
    Error err = r.ok() ? Error() : r.error();
    std::string echoed;
    if (r.ok()) {
      const BodyBytes read = ReadBody(*r, 1 << 20);
      err = read.error;
      echoed = read.data;
    }
    // Joined before ctx goes out of scope at the end of the round.
    canceller.join();
    if (!err) {
      ++answered;
      EXPECT_NE(echoed.find(body), std::string::npos);
      continue;
    }
    ++cancelled;
    EXPECT_TRUE(Is(err, Canceled())) << err.Text();
    if (!r.ok()) {
      // Only errors from Do carry the method and URL prefix; body-read errors are checked with Is
      // alone.
      EXPECT_EQ(err.Text(), "Post \"" + url + "\": context canceled");
    }
  }
  // Recorded in the test report, showing how the rounds split.
  RecordProperty("answered", answered);
  RecordProperty("cancelled", cancelled);
  // Some cancels must have landed (the shortest waits end before the dial),
  // or the rounds raced nothing.
  EXPECT_GT(cancelled, 0);
  // A call with no cancel after all the rounds must succeed, so no cancelled round left the pool
  // unusable.
  auto after = Send(Context(), "POST", url, body);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_FALSE(ReadBody(*after, 1 << 20).error);
}

}  // namespace
}  // namespace tovane::http
