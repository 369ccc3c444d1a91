// The built program run as a subprocess: whole standard output, standard
// error and exit status for the command lines that matter, and the interrupt.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "support/loopback_peer.h"

extern char** environ;

namespace {

constexpr int kProcessTimeoutMs = 20000;
constexpr int kConnectWaitMs = 10000;
// Variables that would change what a run does; each case sets its own.
const char* const kScrubbed[] = {"TOVANE_API_KEY",
                                 "TOVANE_ORGANIZATION_ID",
                                 "TOVANE_REMOTE_ENDPOINT",
                                 "http_proxy",
                                 "HTTP_PROXY",
                                 "https_proxy",
                                 "HTTPS_PROXY",
                                 "all_proxy",
                                 "ALL_PROXY"};

using Env = std::map<std::string, std::string>;
using tovane::testing::LoopbackPeer;
using tovane::testing::Peer;

/// A resource limit the program starts under, as `ulimit` in its shell would
/// set it (soft and hard alike).
struct Limit {
  int resource;  // RLIMIT_*
  rlim_t value;
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when ended by a signal or killed
};

// TOVANE_BINARY, else the program built beside this test binary.
std::string BinaryPath() {
  if (const char* p = std::getenv("TOVANE_BINARY"); p != nullptr && *p != '\0') return p;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  const auto beside = self.parent_path() / "tovane-ssh-proxy";
  return std::filesystem::exists(beside, ec) ? beside.string() : "";
}

// One run of the program with standard input at /dev/null.
class Child {
 public:
  Child(const std::vector<std::string>& args, const Env& env,
        const std::vector<Limit>& limits = {}) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      bool drop = env.contains(name);
      for (const char* s : kScrubbed) drop = drop || name == s;
      if (!drop) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    const std::string bin = BinaryPath();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only descriptors 0 to 2 reach the program, so that a limit on
      // descriptors means what it means in a shell.
      const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(devnull, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::signal(SIGINT, SIG_DFL);
      for (const Limit& l : limits) {
        const rlimit r{l.value, l.value};
        if (::setrlimit(l.resource, &r) != 0) ::_exit(126);
      }
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  pid_t pid() const { return pid_; }

  /// Reads both streams to their end and waits for the exit; kills the
  /// program if that takes longer than the limit.
  Outcome Finish() {
    Outcome o;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessTimeoutMs);
    while (outFd_ >= 0 || errFd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
      Drain(fds[0], outFd_, o.out);
      Drain(fds[1], errFd_, o.err);
    }
    if (outFd_ >= 0 || errFd_ >= 0) ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
  }

 private:
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
};

Outcome RunProgram(const std::vector<std::string>& args, const Env& env = {},
                   const std::vector<Limit>& limits = {}) {
  Child c(args, env, limits);
  return c.Finish();
}

const std::string kRootUsage =
    "Usage:\n"
    "  tovane-ssh-proxy [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  ssh-proxy   SSH ProxyCommand bridge to a Tovane remote sandbox\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for tovane-ssh-proxy\n"
    "\n"
    "Use \"tovane-ssh-proxy [command] --help\" for more information about a command.\n";
const std::string kRootHelp = "Tovane SSH proxy helper\n\n" + kRootUsage;
const std::string kSSHProxyHelp =
    std::string(
        "Acts as an SSH ProxyCommand bridge to a Tovane remote sandbox.\n"
        "\n"
        "Requires $TOVANE_API_KEY to be set (an API key or an SSO token).\n"
        "Set $TOVANE_ORGANIZATION_ID to act in a specific SSO organization.\n"
        "Override the API endpoint with $TOVANE_REMOTE_ENDPOINT.\n"
        "\n"
        "Example ~/.ssh/config entry:\n"
        "\n"
        "  Host *.") +
    tovane::build::kSandboxDomain +
    "\n"
    "    ProxyCommand tovane-ssh-proxy ssh-proxy %h\n"
    "\n"
    "Usage:\n"
    "  tovane-ssh-proxy ssh-proxy <sandbox-host> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help       help for ssh-proxy\n"
    "      --port int   WebSocket port to connect to on the sandbox host (default 443)\n";
const std::string kSuggestSSHProxy = "\n\nDid you mean this?\n\tssh-proxy\n\n";
const std::string kInvalidPort = "Error: invalid argument \"";

struct Case {
  Case(std::vector<std::string> a, std::string o, std::string e, int s, Env en = {})
      : args(std::move(a)), out(std::move(o)), err(std::move(e)), status(s), env(std::move(en)) {}
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
  Env env;
};

class CliBinary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(BinaryPath().empty()) << "the program is not built"; }
};

std::string Describe(const std::vector<std::string>& args) {
  std::string s = "tovane-ssh-proxy";
  for (const auto& a : args) s += " [" + a + "]";
  return s;
}

TEST_F(CliBinary, CommandLinesGiveExactOutputsAndStatus) {
  const Env keyOnly{{"TOVANE_API_KEY", "k"}};
  const Case cases[] = {
      {{}, kRootHelp, "", 0},
      {{"-h"}, kRootHelp, "", 0},
      {{"--help"}, kRootHelp, "", 0},
      {{"help"}, kRootHelp, "", 0},
      {{"help", "ssh-proxy"}, kSSHProxyHelp, "", 0},
      {{"ssh-proxy", "--help"}, kSSHProxyHelp, "", 0},
      {{"ssh-proxy", "-h", "a", "b", "c"}, kSSHProxyHelp, "", 0},
      {{"ssh-proxy", "a", "--help", "--port", "22"}, kSSHProxyHelp, "", 0, keyOnly},
      // Options are parsed before help is looked at: a bad one still fails.
      {{"ssh-proxy", "a", "--help", "--port", "x"},
       "",
       kInvalidPort + "x\" for \"--port\" flag: ParseInt64: parsing \"x\": invalid syntax\n",
       1},
      {{"ssh-proxy"}, "", "Error: accepts 1 arg(s), received 0\n", 1, keyOnly},
      {{"ssh-proxy", "a", "b"}, "", "Error: accepts 1 arg(s), received 2\n", 1},
      {{"ssh-prox"},
       "",
       "Error: unknown command \"ssh-prox\" for \"tovane-ssh-proxy\"" + kSuggestSSHProxy,
       1},
      {{"SSH-PROXY", "host"},
       "",
       "Error: unknown command \"SSH-PROXY\" for \"tovane-ssh-proxy\"" + kSuggestSSHProxy,
       1},
      {{"help2"}, "", "Error: unknown command \"help2\" for \"tovane-ssh-proxy\"\n", 1},
      {{"--port", "1", "nosuch"},
       "",
       "Error: unknown command \"nosuch\" for \"tovane-ssh-proxy\"\n",
       1},
      {{"ssh-proxy", "--port", "abc", "myhost"},
       "",
       kInvalidPort + "abc\" for \"--port\" flag: ParseInt64: parsing \"abc\": invalid syntax\n",
       1},
      {{"ssh-proxy", "--port", "abc"},
       "",
       kInvalidPort + "abc\" for \"--port\" flag: ParseInt64: parsing \"abc\": invalid syntax\n",
       1},
      {{"ssh-proxy", "--port=", "myhost"},
       "",
       kInvalidPort + "\" for \"--port\" flag: ParseInt64: parsing \"\": invalid syntax\n",
       1},
      {{"ssh-proxy", "--port", "9223372036854775808", "myhost"},
       "",
       kInvalidPort + "9223372036854775808\" for \"--port\" flag: ParseInt64: parsing "
                      "\"9223372036854775808\": value out of range\n",
       1},
      {{"ssh-proxy", "myhost", "--port"}, "", "Error: flag needs an argument: --port\n", 1},
      {{"ssh-proxy", "--nope", "myhost"}, "", "Error: unknown flag: --nope\n", 1},
      {{"ssh-proxy", "-xyz", "myhost"}, "", "Error: unknown shorthand flag: 'x' in -xyz\n", 1},
      {{"ssh-proxy", "---port", "myhost"}, "", "Error: bad flag syntax: ---port\n", 1},
      {{"ssh-proxy", "--=1", "myhost"}, "", "Error: bad flag syntax: --=1\n", 1},
      {{"help", "nosuch"}, "", "Unknown help topic [`nosuch`]\n" + kRootUsage, 0},
      {{"completion", "bash", "extra"},
       "",
       "Error: unknown command \"extra\" for \"tovane-ssh-proxy completion bash\"\n",
       1},
      {{"ssh-proxy", "myhost"}, "", "Error: TOVANE_API_KEY environment variable is not set\n", 1},
      {{"ssh-proxy", "myhost"},
       "",
       "Error: TOVANE_API_KEY environment variable is not set\n",
       1,
       {{"TOVANE_API_KEY", ""}}},
  };
  for (const Case& c : cases) {
    const Outcome o = RunProgram(c.args, c.env);
    EXPECT_EQ(o.out, c.out) << Describe(c.args);
    EXPECT_EQ(o.err, c.err) << Describe(c.args);
    EXPECT_EQ(o.status, c.status) << Describe(c.args);
  }
}

TEST_F(CliBinary, ValidRunsReachTheTunnelAndOnlyItsErrorIsPrefixed) {
  const Env env{{"TOVANE_API_KEY", "k"}, {"TOVANE_REMOTE_ENDPOINT", "http://127.0.0.1:1"}};
  const std::string prefix = "Error: ssh-proxy: Post \"http://127.0.0.1:1/orvanta/";
  const std::vector<std::string> lines[] = {
      {"ssh-proxy", "myhost"},
      {"ssh-proxy", "myhost", "--port", "2222"},
      {"ssh-proxy", "--port=2222", "myhost"},
      {"ssh-proxy", "--", "-odd"},
      {"ssh-proxy", "--port", "0x1bb", "myhost"},
      {"ssh-proxy", "--port", "0443", "myhost"},
      {"ssh-proxy", "--port", "-1", "myhost"},
  };
  for (const auto& args : lines) {
    const Outcome o = RunProgram(args, env);
    EXPECT_EQ(o.out, "") << Describe(args);
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << Describe(args) << ": " << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_EQ(o.status, 1) << Describe(args);
  }
}

TEST_F(CliBinary, CompletionCommandsPrintTheirHelpAndScripts) {
  Outcome o = RunProgram({"completion"});
  EXPECT_EQ(o.out,
            "Generate the autocompletion script for tovane-ssh-proxy for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n"
            "\n"
            "Usage:\n"
            "  tovane-ssh-proxy completion [command]\n"
            "\n"
            "Available Commands:\n"
            "  bash        Generate the autocompletion script for bash\n"
            "  fish        Generate the autocompletion script for fish\n"
            "  powershell  Generate the autocompletion script for powershell\n"
            "  zsh         Generate the autocompletion script for zsh\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for completion\n"
            "\n"
            "Use \"tovane-ssh-proxy completion [command] --help\" for more information about a "
            "command.\n");
  EXPECT_EQ(o.status, 0);
  o = RunProgram({"completion", "zsh", "--help"});
  EXPECT_NE(o.out.find("Linux"), std::string::npos);
  EXPECT_NE(o.out.find("macOS"), std::string::npos);
  EXPECT_NE(o.out.find("Usage:\n  tovane-ssh-proxy completion zsh [flags]\n\nFlags:\n"
                       "  -h, --help              help for zsh\n"
                       "      --no-descriptions   disable completion descriptions\n"),
            std::string::npos)
      << o.out;
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    o = RunProgram({"completion", shell});
    EXPECT_NE(o.out.find(std::string("# ") + shell + " completion for tovane-ssh-proxy"),
              std::string::npos)
        << shell;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
  o = RunProgram({"__complete", "ssh-proxy", "--p"});
  EXPECT_EQ(o.out, "--port\tWebSocket port to connect to on the sandbox host\n:2\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(CliBinary, InterruptCancelsTheRunAndASecondOneDoesNotKill) {
  LoopbackPeer listener("127.0.0.1", Peer::kAccepts);  // accepts, never answers
  Child child({"ssh-proxy", "myhost"},
              {{"TOVANE_API_KEY", "k"},
               {"TOVANE_REMOTE_ENDPOINT", "http://127.0.0.1:" + std::to_string(listener.port())}});
  ASSERT_TRUE(listener.AwaitConnection(kConnectWaitMs)) << "the run never reached the API";
  // The second interrupt must arrive while the run handler still runs: after
  // it returns, an interrupt ends the program by its default action, as it
  // should. So nothing may run this thread off the processor between the two
  // signals: real-time priority for that moment, where the test may have it.
  const int policy = ::sched_getscheduler(0);
  sched_param old_param{};
  ::sched_getparam(0, &old_param);
  sched_param fifo{};
  fifo.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  const bool real_time = ::sched_setscheduler(0, SCHED_FIFO, &fifo) == 0;
  // The first goes to the process, as a terminal's does; the second to its
  // main thread. A signal still pending takes no second copy of itself, but
  // the process's and a thread's pending signals are apart: both arrive.
  const int first = ::kill(child.pid(), SIGINT);
  const int second = ::tgkill(child.pid(), child.pid(), SIGINT);
  if (real_time) ::sched_setscheduler(0, policy, &old_param);
  ASSERT_EQ(first, 0);
  ASSERT_EQ(second, 0);
  const Outcome o = child.Finish();
  EXPECT_EQ(o.status, 1) << "ended by a signal or still running: " << o.err;
  EXPECT_EQ(o.out, "");
  const std::string head = "Error: ssh-proxy: ";
  const std::string tail = "context canceled\n";
  ASSERT_GE(o.err.size(), head.size() + tail.size()) << o.err;
  EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - tail.size()), tail) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
}

// Under a tight limit on descriptors or on address space, a run that cannot
// reach the service still fails the program's way: status 1 and one
// "Error: " line, not the dynamic loader's report (status 127) or an abort.
TEST_F(CliBinary, TightResourceLimitsStillEndWithOneErrorLine) {
#if TOVANE_SANITIZED
  // The sanitizers reserve terabytes of address space at start, and their
  // runtime needs descriptors of its own (it probes memory through a pipe
  // before a type check), so under these limits they report on themselves.
  GTEST_SKIP() << "the limits are the sanitizer runtime's, not the program's";
#endif
  constexpr rlim_t kDescriptors = 5;  // standard input, output, error and two more
  constexpr rlim_t kAddressSpaceBytes = rlim_t{32} << 20;
  // Room to load the program, not to start its threads (8 MiB of stack each).
  constexpr rlim_t kNoThreadsBytes = rlim_t{16} << 20;
  // Bound but never listening: a connection is refused, whatever else runs.
  const LoopbackPeer refusing("127.0.0.1", Peer::kRefuses);
  const Env env{{"TOVANE_API_KEY", "k"},
                {"TOVANE_REMOTE_ENDPOINT", "https://127.0.0.1:" + std::to_string(refusing.port())}};
  const struct {
    const char* name;
    Limit limit;
  } cases[] = {
      {"ulimit -n 5", {RLIMIT_NOFILE, kDescriptors}},
      {"ulimit -v 32768", {RLIMIT_AS, kAddressSpaceBytes}},
      {"ulimit -v 16384", {RLIMIT_AS, kNoThreadsBytes}},
  };
  for (const auto& c : cases) {
    const Outcome o = RunProgram({"ssh-proxy", "myhost"}, env, {c.limit});
    EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << c.name << ": " << o.err;
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << c.name << ", one line: " << o.err;
  }
}

}  // namespace
