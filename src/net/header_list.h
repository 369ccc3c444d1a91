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

}  // namespace tovane::net
