#pragma once

#include <string>
#include <string_view>

namespace tovane::brellix {

/// `s` percent-encoded as one URL path segment: letters, digits, "-._~" and
/// "$&+:=@" stay; every other byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view s);

/// `s` percent-encoded as a query component: letters, digits and "-._~"
/// stay, a space becomes '+', every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tovane::brellix
