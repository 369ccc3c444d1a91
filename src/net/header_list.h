#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovane::net {

/// HTTP header fields as (name, value) pairs, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The white space HTTP allows around field values and list elements.
inline constexpr std::string_view kOptionalSpace = " \t";

/// Whether two header names (or two tokens of a value) are the same without
/// regard to ASCII letter case: the one rule of every lookup by name.
bool SameName(std::string_view a, std::string_view b);

/// Whether `name` may name a header field: a token (RFC 9110 5.1), so that
/// it can neither end the field early nor hide a second one.
bool ValidHeaderName(std::string_view name);

/// Whether a header value is safe to send: a control character (a tab aside)
/// would end the field early and let the value inject headers of its own.
bool ValidHeaderValue(std::string_view value);

/// Every value of header `name` (any letter case), in order.
std::vector<std::string> HeaderValues(const HeaderList& headers, std::string_view name);

/// The first value of header `name` (any letter case), or "".
std::string FirstHeaderValue(const HeaderList& headers, std::string_view name);

}  // namespace tovane::net
