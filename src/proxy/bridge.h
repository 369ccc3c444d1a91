#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "net/dial_settings.h"
#include "proxy/session_end.h"

namespace tovane::ws {
class MessageConn;
}

namespace tovane::proxy {

/// Opens a WebSocket session to `url` (bearer `token` unless empty) and
/// relays `in` to the peer as binary messages and the peer's messages to
/// `out` until end of input, a normal close, the first error or the end of
/// `ctx`. Returns no error on a normal end. A pump may still be reading `in`
/// or writing `out` after the return (nothing can free a blocked read of
/// standard input), so both must stay valid for as long as the process runs.
/// `dial` is what the WebSocket dial takes (a test's proxy rule).
Error runBinaryBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                        InputStream& in, OutputStream& out, const net::DialSettings& dial = {});

/// The session part of runBinaryBridgeIO, on a connection already open: the
/// two pumps, the outcome decided by decideSessionEnd from what they and the
/// end of `ctx` report, then the connection closed at once. `hook` sees every
/// event until the outcome is decided (tests).
Error runBridgeSession(const Context& ctx, std::shared_ptr<ws::MessageConn> conn, InputStream& in,
                       OutputStream& out, SessionEventHook hook = {});

}  // namespace tovane::proxy
