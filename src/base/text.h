#pragma once

#include <string>
#include <string_view>

namespace tovane {

/// `s` with ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

/// `s` with its first letter in lower case, as our messages show system
/// texts ("connection refused").
std::string LowerFirst(std::string s);

/// The system's text for errno value `err`, first letter in lower case
/// ("input/output error").
std::string ErrnoText(int err);

}  // namespace tovane
