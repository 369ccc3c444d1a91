// The dial of a name whose addresses span both families, on a network the
// test builds: two network namespaces joined by a veth pair. The dial runs in
// "near"; "far", at the other end, has no address and no route, so what
// reaches it is dropped without an answer. Addresses whose neighbour entry
// points at far are therefore dead (a black-holed IPv6 address, as on a
// broken IPv6 network); near's own addresses refuse or accept as the test's
// listeners decide. A hosts file of the test's own names them. Nothing
// leaves the two namespaces. Needs root and iproute2's `ip`.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/limits.h"
#include "net/tcp.h"
#include "support/loopback_peer.h"
#include "support/standin.h"
#include "support/tcp_states.h"
#include "ws/dial.h"

extern char** environ;

namespace tovane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kPort = 8022;
constexpr const char* kFarMac = "02:00:00:00:00:02";
/// The WebSocket handshake's deadline in the product; the connect limit is as long.
constexpr auto kHandshakeDeadline = seconds(30);

// glibc sorts a name's addresses (RFC 6724), so each name lists them in the
// order the resolver gives them back, which every case also checks. The
// dead fec0::2 is site-local: its smaller scope puts it before near's own
// fd00::1, where a dead fd00:: address would sort after it.
constexpr const char* kHosts = R"(127.0.0.1 localhost
fd00::2 v6-dead.test
127.0.0.1 v6-dead.test
fec0::2 v6-dead-then-v6.test
fd00::1 v6-dead-then-v6.test
fec0::1 v6-refused-then-v6.test
fd00::1 v6-refused-then-v6.test
::1 v6-refused-then-v4.test
127.0.0.1 v6-refused-then-v4.test
127.0.0.1 v4-refused-then-v4.test
192.0.2.1 v4-refused-then-v4.test
fec0::1 all-refused.test
fd00::1 all-refused.test
127.0.0.1 all-refused.test
192.0.2.1 all-refused.test
fd00::2 both-dead.test
192.0.2.2 both-dead.test
)";

/// The first of the usual places of iproute2's `ip`, or "".
std::string IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

/// The two namespaces, their link and the hosts file; removed again on
/// destruction, whatever part of the set-up was done.
class Network {
 public:
  Network() : ip_(IpProgram()) {
    const std::string prefix = "tovane-dual-" + std::to_string(::getpid());
    near_ = prefix + "-near";
    far_ = prefix + "-far";
    char dir[] = "/tmp/tovane-dual-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    dir_ = dir;
    std::ofstream(hosts_file()) << kHosts;
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", near_},
        {"netns", "add", far_},
        {"-n", near_, "link", "add", "near", "type", "veth", "peer", "name", "far", "netns", far_},
        {"-n", far_, "link", "set", "far", "address", kFarMac},
        {"-n", far_, "link", "set", "far", "up"},
        {"-n", near_, "link", "set", "lo", "up"},
        {"-n", near_, "link", "set", "near", "up"},
        // No duplicate address detection: a tentative address cannot be used.
        {"-n", near_, "address", "add", "fd00::1/64", "dev", "near", "nodad"},
        {"-n", near_, "address", "add", "fec0::1/64", "dev", "near", "nodad"},
        {"-n", near_, "address", "add", "192.0.2.1/24", "dev", "near"},
        // Known neighbours: the SYNs go to far at once, with no discovery to fail.
        {"-n", near_, "neigh", "add", "fd00::2", "lladdr", kFarMac, "dev", "near", "nud",
         "permanent"},
        {"-n", near_, "neigh", "add", "fec0::2", "lladdr", kFarMac, "dev", "near", "nud",
         "permanent"},
        {"-n", near_, "neigh", "add", "192.0.2.2", "lladdr", kFarMac, "dev", "near", "nud",
         "permanent"},
    };
    for (const auto& step : steps) {
      if (!Ip(step)) return;
    }
    ok_ = true;
  }
  ~Network() {
    if (!near_.empty()) (void)Ip({"netns", "delete", near_}, /*quiet=*/true);
    if (!far_.empty()) (void)Ip({"netns", "delete", far_}, /*quiet=*/true);
    if (!dir_.empty()) {
      std::error_code ignored;  // nothing to do about a leftover temporary file
      std::filesystem::remove_all(dir_, ignored);
    }
  }
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  /// Runs `body` on a thread that has entered near as `ip netns exec` enters
  /// a namespace: a mount namespace of its own, private to it, with the
  /// test's hosts file over /etc/hosts, then the network namespace. Threads
  /// and processes started from there are inside too.
  void RunInNear(const std::function<void()>& body) const {
    std::thread([&] {
      if (::unshare(CLONE_NEWNS) != 0) {
        ADD_FAILURE() << "unshare: " << std::strerror(errno);
        return;
      }
      if (::mount("", "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
        ADD_FAILURE() << "making / a slave mount: " << std::strerror(errno);
        return;
      }
      if (::mount(hosts_file().c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        ADD_FAILURE() << "binding the hosts file: " << std::strerror(errno);
        return;
      }
      const int ns = ::open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
      if (ns >= 0) ::close(ns);
      if (!entered) {
        ADD_FAILURE() << "entering " << near_ << ": " << std::strerror(errno);
        return;
      }
      body();
    }).join();
  }

 private:
  std::string hosts_file() const { return dir_ + "/hosts"; }

  /// Runs `ip` with `args`; a failure is recorded in error_ with ip's output.
  bool Ip(const std::vector<std::string>& args, bool quiet = false) {
    std::vector<std::string> argv = {ip_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    const std::string out = dir_.empty() ? "/dev/null" : dir_ + "/ip.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, ptrs[0], &actions, nullptr, ptrs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc == 0) ::waitpid(pid, &status, 0);
    if (rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (!quiet) {
      std::ostringstream text;
      for (const std::string& a : argv) text << a << ' ';
      text << "failed: " << std::ifstream(out).rdbuf();
      error_ = text.str();
    }
    return false;
  }

  std::string ip_;
  std::string near_, far_, dir_;
  bool ok_ = false;
  std::string error_;
};

/// A connection attempt of the test's own to `host`:`port`, to show that the
/// address stays silent: while no answer comes, it is still connecting.
class Probe {
 public:
  Probe(const std::string& host, int port) : target_(SocketAddress(host, port)) {
    fd_ = ::socket(target_.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const socklen_t len = target_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    const int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&target_), len);
    EXPECT_TRUE(rc != 0 && errno == EINPROGRESS) << host << ": " << std::strerror(errno);
  }
  ~Probe() { ::close(fd_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  /// Whether the attempt is still waiting for an answer.
  bool Unanswered() const {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0 && ConnectingTo(target_) >= 1;
  }
  const sockaddr_storage& target() const { return target_; }

 private:
  sockaddr_storage target_;
  int fd_ = -1;
};

/// The addresses the resolver gives for `host`, in its order.
std::vector<std::string> Resolved(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* at =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    ::inet_ntop(a->ai_family, at, text, sizeof text);
    out.push_back(text);
  }
  ::freeaddrinfo(res);
  return out;
}

class DualStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Failures, not skips: a skip counts as a pass, and this is the one test
    // of the address families' race.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to create network namespaces";
    ASSERT_FALSE(IpProgram().empty()) << "needs iproute2's ip (scripts/setup test)";
    network_ = std::make_unique<Network>();
    ASSERT_TRUE(network_->ok()) << network_->error();
  }
  void TearDown() override { network_.reset(); }

  std::unique_ptr<Network> network_;
};

TEST_F(DualStackTest, TheDialLandsOnTheFirstAddressThatAnswers) {
  struct Case {
    const char* host;
    std::vector<std::string> resolved;  // the order the case relies on
    std::vector<std::string> listening;
    std::vector<std::string> dead;      // silent addresses: probes show they stay so
    std::optional<milliseconds> limit;  // shortens the connect limit and the deadline
    std::string want;                   // where the connection lands, or the error
  };
  const Case cases[] = {
      // The broken IPv6 network: the dial does not wait out the dead address.
      {"v6-dead.test",
       {"fd00::2", "127.0.0.1"},
       {"127.0.0.1"},
       {"fd00::2"},
       std::nullopt,
       Where("127.0.0.1", kPort)},
      // The connect limit is spread over a family's addresses: half of it,
      // and at least 2 s, for the dead one, and the next one still has time.
      {"v6-dead-then-v6.test",
       {"fec0::2", "fd00::1"},
       {"fd00::1"},
       {"fec0::2"},
       milliseconds(4000),
       Where("fd00::1", kPort)},
      {"v6-refused-then-v6.test",
       {"fec0::1", "fd00::1"},
       {"fd00::1"},
       {},
       std::nullopt,
       Where("fd00::1", kPort)},
      {"v6-refused-then-v4.test",
       {"::1", "127.0.0.1"},
       {"127.0.0.1"},
       {},
       std::nullopt,
       Where("127.0.0.1", kPort)},
      {"v4-refused-then-v4.test",
       {"127.0.0.1", "192.0.2.1"},
       {"192.0.2.1"},
       {},
       std::nullopt,
       Where("192.0.2.1", kPort)},
      // When every address fails, the first family's first error is the one.
      {"all-refused.test",
       {"fec0::1", "fd00::1", "127.0.0.1", "192.0.2.1"},
       {},
       {},
       std::nullopt,
       "dial tcp " + Where("fec0::1", kPort) + ": connect: connection refused"},
  };
  network_->RunInNear([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.host);
      ASSERT_EQ(Resolved(c.host), c.resolved);
      std::vector<std::unique_ptr<LoopbackPeer>> listeners;
      for (const std::string& a : c.listening)
        listeners.push_back(std::make_unique<LoopbackPeer>(a, Peer::kAccepts, kPort));
      std::vector<std::unique_ptr<Probe>> probes;
      for (const std::string& a : c.dead) probes.push_back(std::make_unique<Probe>(a, kPort));

      TimeLimits limits;
      if (c.limit) limits.connect = *c.limit;
      ScopedTimeLimitsForTesting scoped(limits);
      ScopedContext ctx = WithTimeout(Background(), c.limit.value_or(kHandshakeDeadline));
      auto conn = net::DialTCP(ctx, c.host, kPort);
      if (conn.ok()) {
        EXPECT_EQ((*conn)->remote_address(), c.want);
      } else {
        EXPECT_EQ(conn.error().Text(), c.want);
      }
      for (const auto& p : probes) {
        // The probe alone: the dial's own attempt there has been closed.
        EXPECT_TRUE(p->Unanswered()) << "the dead address answered";
        EXPECT_EQ(ConnectingTo(p->target()), 1) << "the dial left its attempt open";
      }
    }
  });
}

// Cancelling while both families' attempts wait ends them all at once, with
// the context's error.
TEST_F(DualStackTest, CancellingTheRaceEndsEveryAttempt) {
  network_->RunInNear([&] {
    ASSERT_EQ(Resolved("both-dead.test"), (std::vector<std::string>{"fd00::2", "192.0.2.2"}));
    const sockaddr_storage v6 = SocketAddress("fd00::2", kPort);
    const sockaddr_storage v4 = SocketAddress("192.0.2.2", kPort);
    ASSERT_EQ(ConnectingTo(v6), 0);
    ASSERT_EQ(ConnectingTo(v4), 0);
    ScopedContext ctx = WithCancel(Background());
    std::atomic<bool> returned{false};
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
      // The canceller runs inside near too: it was started from there.
      while (!returned && (ConnectingTo(v6) == 0 || ConnectingTo(v4) == 0)) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      cancelled_at = Clock::now();
      ctx.Cancel();
    });
    auto conn = net::DialTCP(ctx, "both-dead.test", kPort);
    const auto returned_at = Clock::now();
    returned = true;
    canceller.join();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Text(), Canceled().Text());
    EXPECT_EQ(ConnectingTo(v6), 0) << "the IPv6 attempt was left open";
    EXPECT_EQ(ConnectingTo(v4), 0) << "the IPv4 attempt was left open";
    // Both attempts had the whole connect limit (30 s) before them: returning
    // well within it shows that the cancellation itself ended the wait.
    EXPECT_LT(returned_at - cancelled_at, seconds(10));
  });
}

// The tunnel's own dial through the WebSocket client, to the stand-in inside
// near, by a name whose IPv6 address is dead.
TEST_F(DualStackTest, TheWebSocketDialReachesItsServerPastADeadIPv6Address) {
  network_->RunInNear([&] {
    // No proxy, whatever the environment says.
    const net::DialSettings direct{.proxy_rule = [](const net::URL&) {
      return Result<std::optional<net::URL>>(std::optional<net::URL>());
    }};
    {
      auto standin = Standin::Start();
      ASSERT_NE(standin, nullptr);
      Probe probe("fd00::2", standin->plain_api_port());
      ScopedContext ctx = WithTimeout(Background(), kHandshakeDeadline);
      const std::string url =
          "ws://v6-dead.test:" + std::to_string(standin->plain_api_port()) + "/ssh";
      auto conn = ws::DialWebSocket(ctx, url, {{"Authorization", "Bearer ws-token"}}, direct);
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      EXPECT_TRUE(probe.Unanswered()) << "the dead address answered";

      const std::string hello = "SSH-2.0-dual\r\n";
      ws::WsSendBuffer buf(hello.size());
      std::memcpy(buf.payload().data(), hello.data(), hello.size());
      ASSERT_TRUE((*conn)->WriteBinary(ctx, buf, hello.size()).ok());
      std::string echoed;
      while (echoed.size() < hello.size()) {
        auto part = (*conn)->ReadSome(ctx);
        ASSERT_TRUE(part.ok()) << part.error().Text();
        echoed.append(part->data(), part->size());
      }
      EXPECT_EQ(echoed, hello);
      // The echo has been checked; how the close ends does not matter here.
      (void)(*conn)->Close(1000, "");
    }
  });
}

}  // namespace
}  // namespace tovane::testing
