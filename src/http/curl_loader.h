#pragma once

#include <string>

namespace tovane::http {

/// Why libcurl could not be loaded, or "" once it has loaded (or before the
/// first HTTP request asked for it).
std::string CurlLoadError();

}  // namespace tovane::http
