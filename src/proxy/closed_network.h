#pragma once

#include "base/error.h"

namespace tovane::proxy {

/// Whether `err` was caused by this side having closed the connection: the
/// rule that both the bridge's pumps and the session's outcome apply.
bool isClosedNetworkError(const Error& err);

}  // namespace tovane::proxy
