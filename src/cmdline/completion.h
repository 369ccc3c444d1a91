#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tovane::cmdline {

class Command;

/// Bits of the last line of a completion reply, ":<directive>".
inline constexpr int kDirectiveError = 1;       ///< offer nothing at all
inline constexpr int kDirectiveNoFileComp = 2;  ///< no file names when no candidate fits

/// The `completion` command with its four shell subcommands.
std::unique_ptr<Command> NewCompletionCmd(const Command& root);

/// The answer to a completion request: `args` is the command line after the
/// program name, its last word the one being completed (possibly empty).
/// One candidate per line, "name" or "name\tdescription", then ":<directive>".
std::string CompletionReply(Command& root, const std::vector<std::string>& args,
                            bool withDescriptions);

}  // namespace tovane::cmdline
