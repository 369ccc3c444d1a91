#pragma once

#include <string>
#include <string_view>

namespace tovane::cmdline {

enum class Shell { kBash, kZsh, kFish, kPowerShell };

/// "bash", "zsh", "fish" or "powershell".
std::string ShellName(Shell shell);

/// How to load the script in the current shell and install it for new ones.
std::string ShellLongDescription(Shell shell, std::string_view program);

/// The completion script for `program` (a plain command name): it asks
/// `program __complete` (or `__completeNoDesc`) at completion time.
std::string CompletionScript(Shell shell, std::string_view program, bool withDescriptions);

}  // namespace tovane::cmdline
