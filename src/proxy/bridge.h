#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovane::proxy {

/// Opens a WebSocket session to `url` (bearer `token` unless empty) and
/// relays `in` to the peer as binary messages and the peer's messages to
/// `out` until end of input, a normal close, the first error or the end of
/// `ctx`. Returns no error on a normal end.
Error runBinaryBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                        InputStream& in, OutputStream& out);

/// Whether `err` was caused by this side having closed the connection.
bool isClosedNetworkError(const Error& err);

}  // namespace tovane::proxy
