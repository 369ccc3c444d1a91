#pragma once

#include <string>
#include <string_view>

namespace tovane {

/// ASCII white space: what `std::isspace` accepts in the C locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

/// `s` without the leading and trailing bytes that `chars` holds.
std::string_view Trim(std::string_view s, std::string_view chars = kAsciiSpace);

/// `s` without the trailing bytes that `chars` holds.
std::string_view TrimRight(std::string_view s, std::string_view chars = kAsciiSpace);

/// `c` in lower case when it is an ASCII letter, else `c`.
inline char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `s` with ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

/// The value of hexadecimal digit `c` (0 to 15, either letter case), or -1.
int HexDigitValue(char c);

/// `s` with its first letter in lower case, as our messages show system
/// texts ("connection refused").
std::string LowerFirst(std::string s);

/// The system's text for errno value `err`, first letter in lower case
/// ("input/output error").
std::string ErrnoText(int err);

}  // namespace tovane
