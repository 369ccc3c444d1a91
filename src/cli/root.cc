/*
 * Builds the command tree: a root named tovane-ssh-proxy with one ssh-proxy child. Its action
 * reads --port and the credentials, then opens a cancellable context that an interrupt window
 * guards. It then hands host, API key, organization, port and endpoint to the connect function.
 * The connect function is injected, so tests can record the call. The no-argument builders pass
 * proxy::proxyConnect.
 */
#include "cli/root.h"

#include "base/build_config.h"
#include "brellix/settings.h"
#include "cli/interrupt.h"
#include "proxy/tunnel.h"

namespace tovane::cli {
namespace {

using cmdline::Command;
using cmdline::ExactArgs;

constexpr const char* kRootName = "tovane-ssh-proxy";
constexpr const char* kPortFlag = "port";
/// The port `ssh-proxy` connects to unless --port says otherwise.
constexpr std::int64_t kDefaultPort = 443;

Error RunSSHProxy(const ConnectFunc& connect, const Context& ctx,
                  const std::vector<std::string>& args, const Command& cmd) {
  TRY(const std::int64_t port, cmd.Flags().GetInt(kPortFlag));
  // Credentials are read only after Command::Execute has parsed options, ruled out help and run
  // the argument check. So --help or a bad argument never touches the environment.
  TRY(const brellix::Credentials creds, brellix::ReadCredentials());

  ScopedContext runCtx = WithCancel(ctx);
  // Declared after runCtx so that it closes first: the watcher never
  // cancels a context that is already gone.
  InterruptWindow interrupts([&runCtx] { runCtx.Cancel(); });

  const std::string endpoint = brellix::ResolveEndpoint();
  // ExactArgs(1) has already passed, so args holds exactly one word and at() cannot throw here.
  const std::string& host = args.at(0);
  Error err = connect(runCtx, host, creds.apiKey, creds.organizationID, port, endpoint);
  // Only the tunnel's error gets the "ssh-proxy: " prefix. Errors from reading the port or
  // credentials are returned unchanged.
  if (err) return Wrap("ssh-proxy: ", err);
  return Error();
}

// Ten lines, the last two an entry for ~/.ssh/config.
std::string SSHProxyLongDescription() {
  const std::string lines[] = {
      "Acts as an SSH ProxyCommand bridge to a Tovane remote sandbox.",
      "",
      "Requires $TOVANE_API_KEY to be set (an API key or an SSO token).",
      "Set $TOVANE_ORGANIZATION_ID to act in a specific SSO organization.",
      "Override the API endpoint with $TOVANE_REMOTE_ENDPOINT.",
      "",
      "Example ~/.ssh/config entry:",
      "",
      std::string("  Host *.") + build::kSandboxDomain,
      std::string("    ProxyCommand ") + kRootName + " ssh-proxy %h",
  };
  // lines[0] starts the text and each later line adds "\n" before itself. So the ten lines are
  // joined by nine newlines with none at the end.
  std::string out = lines[0];
  for (std::size_t i = 1; i < std::size(lines); ++i) out += "\n" + lines[i];
  return out;
}

}  // namespace

std::unique_ptr<Command> NewSSHProxyCmd(ConnectFunc connect) {
  auto cmd = std::make_unique<Command>("ssh-proxy <sandbox-host>",
                                       "SSH ProxyCommand bridge to a Tovane remote sandbox",
                                       SSHProxyLongDescription());
  // Exactly one host: none or more than one fails before credentials are read.
  cmd->checkArgs = ExactArgs(1);
  // A shorthand of 0 gives no short form, so help lists only --port.
  cmd->Flags().AddInt(kPortFlag, 0, kDefaultPort,
                      "WebSocket port to connect to on the sandbox host");
  // connect is moved into the action, so the command owns it for as long as the command lives.
  cmd->run = [connect = std::move(connect)](Command& self, const Context& ctx,
                                            const std::vector<std::string>& args) {
    return RunSSHProxy(connect, ctx, args, self);
  };
  return cmd;
}

std::unique_ptr<Command> NewSSHProxyCmd() { return NewSSHProxyCmd(proxy::proxyConnect); }

std::unique_ptr<Command> NewRootCmd(ConnectFunc connect) {
  auto root = std::make_unique<Command>(kRootName, "Tovane SSH proxy helper");
  root->AddCommand(NewSSHProxyCmd(std::move(connect)));
  return root;
}

std::unique_ptr<Command> NewRootCmd() { return NewRootCmd(proxy::proxyConnect); }

}  // namespace tovane::cli
