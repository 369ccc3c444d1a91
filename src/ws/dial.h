#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/dial_settings.h"
#include "net/url.h"
#include "ws/conn.h"
#include "ws/handshake.h"

namespace tovane::ws {

/// Opens a WebSocket connection to `url` (ws, wss, http or https) with the
/// extra handshake `headers`: TCP (through the proxy that `settings` picks
/// for each hop: the environment's, unless a test gives another rule), TLS
/// for wss/https, the upgrade request, redirects followed. `ctx` bounds all
/// of it and nothing after. Failures read "failed to WebSocket dial: <cause>".
Result<std::shared_ptr<WsConn>> DialWebSocket(const Context& ctx, const std::string& url,
                                              const net::HeaderList& headers,
                                              const net::DialSettings& settings = {});

}  // namespace tovane::ws
