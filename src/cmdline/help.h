#pragma once

#include <string>

namespace tovane::cmdline {

class Command;

/// The command's description (long, else short) without trailing white
/// space, an empty line, and its usage text when it has an action or children.
std::string HelpText(const Command& cmd);

/// "Usage:" with the use line, the listed commands, the options and the
/// footer, ending in a line break.
std::string UsageText(const Command& cmd);

}  // namespace tovane::cmdline
