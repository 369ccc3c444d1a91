#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovane::cmdline {

class Command;

inline constexpr std::string_view kHelpCommandName = "help";
inline constexpr std::string_view kCompletionCommandName = "completion";
inline constexpr std::string_view kCompleteRequestName = "__complete";
inline constexpr std::string_view kCompleteRequestNoDescName = "__completeNoDesc";

/// Attaches `help` and the `completion` family to `root` (once), and the
/// hidden request command when `args` starts with one of its two names.
void AttachDefaultCommands(Command& root, const std::vector<std::string>& args);

/// `words` as "[w1 w2 ...]", each in back-quotes, or in double quotes with
/// escapes when it holds a back-quote or a control character.
std::string QuoteTopic(const std::vector<std::string>& words);

}  // namespace tovane::cmdline
