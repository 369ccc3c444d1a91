#pragma once

#include <string>

#include "base/build_config.h"

namespace tovane::net {

/// The User-Agent of every request this program sends, the REST calls and
/// the WebSocket upgrade alike: the program's name and version, so that a
/// service or front end can tell its clients apart in its logs.
inline std::string UserAgent() { return std::string("tovane-ssh-proxy/") + build::kVersion; }

}  // namespace tovane::net
