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
///
/// The scripts are the files of completion/, embedded at build time, with
/// @PROG@ standing for the program's name, @FUNC@ for the same as a shell
/// identifier and @REQUEST@ for the request command. They read its reply:
/// one candidate per line, "name" or "name<TAB>description", then
/// ":<directive>" where bit 1 means "offer nothing" and bit 2 "no file
/// names". Nothing typed on the command line is ever evaluated: words go to
/// the program as arguments.
std::string CompletionScript(Shell shell, std::string_view program, bool withDescriptions);

}  // namespace tovane::cmdline
