#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cmdline/command.h"

namespace tovane::cli {

/// The tunnel call made by `ssh-proxy`: run context, host, API key,
/// organization ID, port, endpoint.
using ConnectFunc = std::function<Error(
    const Context& ctx, const std::string& host, const std::string& apiKey,
    const std::string& organizationID, std::int64_t port, const std::string& endpoint)>;

/// The root command `tovane-ssh-proxy` with `ssh-proxy` as its only child.
std::unique_ptr<cmdline::Command> NewRootCmd();
/// The same, with `connect` in place of the real tunnel (tests).
std::unique_ptr<cmdline::Command> NewRootCmd(ConnectFunc connect);

/// The `ssh-proxy` command. `connect` defaults to the real tunnel.
std::unique_ptr<cmdline::Command> NewSSHProxyCmd();
std::unique_ptr<cmdline::Command> NewSSHProxyCmd(ConnectFunc connect);

}  // namespace tovane::cli
