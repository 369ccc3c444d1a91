#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace tovane::cmdline {

/// Reads a signed 64-bit integer the way option values are read: an optional
/// sign, then a base prefix ("0x", "0o", "0b" in any letter case, or a lone
/// leading "0" for octal) and digits, with underscores allowed between digits.
/// Fails with "ParseInt64: parsing <quoted>: invalid syntax" or
/// "...: value out of range".
Result<std::int64_t> ParseInt64(std::string_view s);

/// Reads a boolean option value: 1, t, T, TRUE, true, True and their false
/// counterparts. Fails with "ParseBool: parsing <quoted>: invalid syntax".
Result<bool> ParseBool(std::string_view s);

}  // namespace tovane::cmdline
