/*
 * Tests the ssh-proxy command end to end through NewRootCmd with a recording connect function.
 * SSHProxyTest sets the three environment variables for each test. Run builds a fresh root whose
 * connect lambda stores its arguments in call_ and defers to connect_ when one is set. The cases
 * cover argument passing, port spellings, host text and error wrapping. They also cover failures
 * before any call, and the SIGINT window's install and restore. RootHelp pins the full help text.
 */
#include "cli/root.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "base/build_config.h"
#include "support/env.h"

namespace tovane::cli {
namespace {

using testing::ScopedEnv;

// Bounds the wait for cancellation, so a broken interrupt path fails the test instead of hanging
// it.
constexpr auto kWaitLimit = std::chrono::seconds(10);

// What the tunnel was asked to do.
struct Call {
  int count = 0;
  std::string host, apiKey, organizationID, endpoint;
  std::int64_t port = 0;
};

// A null new action makes sigaction only report the current SIGINT disposition without changing
// it.
bool InterruptIsDefault() {
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

class SSHProxyTest : public ::testing::Test {
 protected:
  Error Run(std::vector<std::string> args) {
    auto root =
        NewRootCmd([this](const Context& ctx, const std::string& host, const std::string& apiKey,
                          const std::string& org, std::int64_t port, const std::string& endpoint) {
          // count is bumped first and carried into the rebuilt record, because the aggregate
          // assignment below would otherwise reset it to zero.
          ++call_.count;
          // The initializers follow Call's member order: count, host, apiKey, organizationID,
          // endpoint, then port.
          call_ = {call_.count, host, apiKey, org, endpoint, port};
          // With no connect_ set, the tunnel call succeeds at once.
          return connect_ ? connect_(ctx) : Error();
        });
    // Out and Err share one stream, so any stray output on either shows up in out_.
    root->SetOut(&out_);
    root->SetErr(&out_);
    return root->ExecuteContext(Background(), args);
  }

  // These fixture members set the variables before each test body runs and restore them when the
  // fixture is destroyed.
  ScopedEnv key_{"TOVANE_API_KEY", "key-1"};
  ScopedEnv org_{"TOVANE_ORGANIZATION_ID", "org-1"};
  ScopedEnv endpoint_{"TOVANE_REMOTE_ENDPOINT", "http://127.0.0.1:1"};
  std::function<Error(const Context&)> connect_;
  Call call_;
  std::ostringstream out_;
};

TEST_F(SSHProxyTest, HandsHostSettingsAndPortToTheTunnel) {
  ASSERT_FALSE(Run({"ssh-proxy", "ws-1.example"}));
  EXPECT_EQ(call_.count, 1);
  EXPECT_EQ(call_.host, "ws-1.example");
  EXPECT_EQ(call_.apiKey, "key-1");
  EXPECT_EQ(call_.organizationID, "org-1");
  EXPECT_EQ(call_.endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(call_.port, 443);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SSHProxyTest, PortFormsReachTheTunnelUnchanged) {
  // Each spelling reaches the tunnel as parsed, with no range check. "0x1bb" is hex (256+176+11 =
  // 443) and "0443" is octal (256+32+3 = 291). "0b10" is binary 2, and "1_000" drops the
  // underscore. With two --port options the last one wins, and -1 and 0 pass through as they are.
  const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
      {{"ssh-proxy", "myhost", "--port", "2222"}, 2222},
      {{"ssh-proxy", "--port=2222", "myhost"}, 2222},
      {{"ssh-proxy", "--port", "2222", "myhost"}, 2222},
      {{"--port", "2222", "ssh-proxy", "myhost"}, 2222},
      {{"ssh-proxy", "--port", "0x1bb", "myhost"}, 443},
      {{"ssh-proxy", "--port", "0443", "myhost"}, 291},
      {{"ssh-proxy", "--port", "-1", "myhost"}, -1},
      {{"ssh-proxy", "--port", "1_000", "myhost"}, 1000},
      {{"ssh-proxy", "--port", "1", "--port", "0b10", "myhost"}, 2},
      {{"ssh-proxy", "--port", "0", "myhost"}, 0},
  };
  for (const auto& [args, port] : cases) {
    // args[2] labels which case failed.
    ASSERT_FALSE(Run(args)) << args[2];
    EXPECT_EQ(call_.port, port) << args[2];
    EXPECT_EQ(call_.host, "myhost");
  }
}

TEST_F(SSHProxyTest, HostIsTakenExactlyAsTyped) {
  // "--" ends options, so "-odd" becomes the host instead of an unknown flag.
  ASSERT_FALSE(Run({"ssh-proxy", "--", "-odd"}));
  EXPECT_EQ(call_.host, "-odd");
  // Leading, trailing and mixed-case characters are kept; the host is not trimmed or lowered.
  ASSERT_FALSE(Run({"ssh-proxy", " Spaced.Host\t"}));
  EXPECT_EQ(call_.host, " Spaced.Host\t");
}

TEST_F(SSHProxyTest, OnlyTheTunnelsErrorIsPrefixedAndItStaysTheCause) {
  const Error cause = NewError("Post \"x\": boom");
  connect_ = [&](const Context&) { return cause; };
  Error err = Run({"ssh-proxy", "h"});
  EXPECT_EQ(err.Text(), "ssh-proxy: Post \"x\": boom");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_EQ(err.Cause(), cause);

  // With the key unset, ReadCredentials fails before connect runs. So the error has no prefix and
  // count stays 0.
  ScopedEnv noKey("TOVANE_API_KEY", std::nullopt);
  // Cleared so that count reflects only the run below.
  call_ = {};
  err = Run({"ssh-proxy", "h"});
  EXPECT_EQ(err.Text(), "TOVANE_API_KEY environment variable is not set");
  EXPECT_EQ(call_.count, 0);
}

TEST_F(SSHProxyTest, NothingIsReadOrSentForHelpOrBadArguments) {
  ScopedEnv noKey("TOVANE_API_KEY", std::nullopt);
  // --help wins over ExactArgs(1), so three extra words are not an error.
  EXPECT_FALSE(Run({"ssh-proxy", "--help", "a", "b", "c"}));
  EXPECT_EQ(Run({"ssh-proxy"}).Text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(
      Run({"ssh-proxy", "--port", "abc"}).Text(),
      R"(invalid argument "abc" for "--port" flag: ParseInt64: parsing "abc": invalid syntax)");
  EXPECT_EQ(call_.count, 0);
}

TEST_F(SSHProxyTest, FirstInterruptCancelsTheRunAndLaterOnesAreIgnored) {
  bool caughtDuringRun = false;
  connect_ = [&](const Context& ctx) {
    // The window must already be installed when connect runs, so SIGINT is not at its default
    // here.
    caughtDuringRun = !InterruptIsDefault();
    ::raise(SIGINT);
    ::raise(SIGINT);  // would end the test binary if it were not caught
    // The watcher thread cancels asynchronously, so the test waits for the context instead of
    // checking it at once.
    if (!ctx.WaitFor(kWaitLimit)) return NewError("not cancelled");
    ::raise(SIGINT);
    return Wrap("Post \"http://127.0.0.1:1/x\": ", ctx.Err());
  };
  ASSERT_TRUE(InterruptIsDefault());
  Error err = Run({"ssh-proxy", "h"});
  EXPECT_TRUE(caughtDuringRun);
  EXPECT_EQ(err.Text(), "ssh-proxy: Post \"http://127.0.0.1:1/x\": context canceled");
  EXPECT_TRUE(Is(err, Canceled()));
  // The window's destructor has run, so SIGINT outside the run takes its default action again.
  EXPECT_TRUE(InterruptIsDefault());
}

TEST_F(SSHProxyTest, CatchingEndsOnEveryWayOut) {
  connect_ = [](const Context& ctx) {
    EXPECT_FALSE(ctx.Done());  // a normal run is not cancelled on the way in
    return Error();
  };
  ASSERT_FALSE(Run({"ssh-proxy", "h"}));
  EXPECT_TRUE(InterruptIsDefault());
  // The exception leaves RunSSHProxy through the window's destructor, which restores the
  // disposition before it reaches the test.
  connect_ = [](const Context&) -> Error { throw std::runtime_error("abort"); };
  EXPECT_THROW((void)Run({"ssh-proxy", "h"}), std::runtime_error);  // (void): it throws first
  EXPECT_TRUE(InterruptIsDefault());
}

// Pins the long text, then a blank line, the usage line with the root's path, and the flag table
// with the default 443.
TEST(RootHelp, ReadsExactly) {
  std::ostringstream out;
  auto root = NewRootCmd();
  root->SetOut(&out);
  ASSERT_FALSE(root->ExecuteContext(Background(), {"help", "ssh-proxy"}));
  EXPECT_EQ(out.str(),
            std::string("Acts as an SSH ProxyCommand bridge to a Tovane remote sandbox.\n"
                        "\n"
                        "Requires $TOVANE_API_KEY to be set (an API key or an SSO token).\n"
                        "Set $TOVANE_ORGANIZATION_ID to act in a specific SSO organization.\n"
                        "Override the API endpoint with $TOVANE_REMOTE_ENDPOINT.\n"
                        "\n"
                        "Example ~/.ssh/config entry:\n"
                        "\n"
                        "  Host *.") +
                build::kSandboxDomain +
                "\n"
                "    ProxyCommand tovane-ssh-proxy ssh-proxy %h\n"
                "\n"
                "Usage:\n"
                "  tovane-ssh-proxy ssh-proxy <sandbox-host> [flags]\n"
                "\n"
                "Flags:\n"
                "  -h, --help       help for ssh-proxy\n"
                "      --port int   WebSocket port to connect to on the sandbox host "
                "(default 443)\n");
}

}  // namespace
}  // namespace tovane::cli
