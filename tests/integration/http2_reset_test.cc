// The REST calls against a service on Go's standard library that offers
// HTTP/2 and answers before it reads the request body, then resets the
// stream (tests/peers/h2early). An answer that ended before the reset is
// whole: the client reads it and sends nothing again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "brellix/api.h"
#include "support/child.h"
#include "support/env.h"
#include "support/standin.h"

namespace tovane::brellix {
namespace {

using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

constexpr char kGo[] = "/usr/bin/go";
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr auto kPortPollInterval = std::chrono::milliseconds(20);

/// The Go peer, built on first use into a temporary directory.
class EarlyAnswerPeer {
 public:
  static std::unique_ptr<EarlyAnswerPeer> Start(const Standin& standin) {
    auto p = std::unique_ptr<EarlyAnswerPeer>(new EarlyAnswerPeer());
    char tmpl[] = "/tmp/tovane-h2early-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return nullptr;
    p->dir_ = tmpl;
    // A cache that outlives the test keeps later builds quick.
    const std::string build = "cd " + std::string(TOVANE_SOURCE_DIR) +
                              "/tests/peers/h2early && GOCACHE=/tmp/tovane-go-cache "
                              "GOFLAGS=-mod=mod GO111MODULE=off " +
                              kGo + " build -o " + p->dir_ + "/h2early main.go >" + p->dir_ +
                              "/build.log 2>&1";
    if (std::system(build.c_str()) != 0) {
      ADD_FAILURE() << "go build failed: " << p->Read("build.log");
      return nullptr;
    }
    p->pid_ = tovane::testing::SpawnWithOutput(
        {p->dir_ + "/h2early", "-cert", standin.state_dir() + "/server.pem", "-key",
         standin.state_dir() + "/server-key.pem", "-log", p->log_file()},
        p->dir_ + "/output");
    if (p->pid_ < 0) return nullptr;
    // The peer listens on a port of its choosing and prints it first.
    const auto until = std::chrono::steady_clock::now() + kStartTimeout;
    while ((p->port_ = std::atoi(p->Read("output").c_str())) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "h2early did not print its port: " << p->Read("output");
        return nullptr;
      }
      std::this_thread::sleep_for(kPortPollInterval);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (!tovane::testing::WaitAccepting(p->port_, p->pid_, left)) {
      ADD_FAILURE() << "h2early did not start: " << p->Read("output");
      return nullptr;
    }
    return p;
  }

  ~EarlyAnswerPeer() {
    tovane::testing::StopChild(pid_, kStopTimeout);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  /// Requests served, counted by "<protocol> <method> <path>".
  std::map<std::string, int> Requests() const {
    std::map<std::string, int> counts;
    std::istringstream in(Read("requests.log"));
    for (std::string line; std::getline(in, line);) ++counts[line];
    return counts;
  }

 private:
  EarlyAnswerPeer() = default;
  std::string log_file() const { return dir_ + "/requests.log"; }
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Http2EarlyAnswer, EveryAnswerIsReadWhole) {
  if (::access(kGo, X_OK) != 0) GTEST_SKIP() << "go is not installed";
  auto standin = Standin::Start();
  ASSERT_NE(standin, nullptr);
  auto peer = EarlyAnswerPeer::Start(*standin);
  ASSERT_NE(peer, nullptr);
  ScopedEnv ca("SSL_CERT_FILE", standin->ca_file());
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "SSL_CERT_DIR"}) {
    unset.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }

  constexpr int kRuns = 100;
  const auto until = Clock::now() + std::chrono::seconds(60);
  int failures = 0;
  int runs = 0;
  std::string first_failure;
  for (; runs < kRuns && Clock::now() < until; ++runs) {
    const Context ctx;
    Error err = VerifyCredentials(ctx, "k", "", peer->url()).error();
    if (!err) err = ResolveWorkspaceID(ctx, "org-1", "ws-1", peer->url(), "k", "").error();
    if (!err) err = ExchangeWorkspaceToken(ctx, "k", "", "ws-1", peer->url()).error();
    if (err && failures++ == 0) first_failure = err.Text();
  }
  EXPECT_EQ(runs, kRuns);
  EXPECT_EQ(failures, 0) << first_failure;

  // Each call reached the service exactly once, over HTTP/2.
  auto served = peer->Requests();
  const std::map<std::string, int> want = {
      {"HTTP/2.0 POST /orvanta/v1beta/workspace-tokens:verifyKey", runs},
      {"HTTP/2.0 GET /orvanta/v1beta/organizations/org-1/workspaces/ws-1", runs},
      {"HTTP/2.0 POST /orvanta/v1beta/workspace-tokens:exchange", runs},
  };
  EXPECT_EQ(served, want);
}

}  // namespace
}  // namespace tovane::brellix
