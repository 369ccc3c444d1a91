#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovane::net {

/// HTTP header fields as (name, value) pairs, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace tovane::net
