#pragma once

#include <string>
#include <string_view>

namespace tovane::json {

/// `s` as a compact JSON string: quote and backslash escaped, \b \f \n \r \t
/// for those controls, \u00XX for the other controls and for '<', '>', '&',
/// \u2028 and \u2029 for the line and paragraph separators, and \ufffd for
/// each byte that is not valid UTF-8. Everything else is copied.
std::string QuoteString(std::string_view s);

}  // namespace tovane::json
