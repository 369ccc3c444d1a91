#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace tovane::proxy {

/// The dial's limit; it bounds the opening handshake only, never the session.
inline constexpr auto kBeastDialTimeout = std::chrono::seconds(30);
/// One input read, and so at most one outgoing message.
inline constexpr std::size_t kBeastUpstreamBufferBytes = 32768;

/// Opens a WebSocket session to `url` (bearer `token` unless empty) and
/// relays `in` to the peer, one binary message per read, and the peer's
/// messages to `out`, until end of input, a normal close, the first error or
/// the end of `ctx`. Returns no error on a normal end. A pump still blocked
/// reading `in` is left behind; `in` and `out` must outlive it.
Error runBeastBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                       InputStream& in, OutputStream& out);

/// Whether `err` was caused by this side having closed the connection.
bool isBeastClosedNetworkError(const Error& err);

}  // namespace tovane::proxy
