#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/url.h"
#include "ws/conn.h"
#include "ws/handshake.h"

namespace tovane::ws {

/// Opens a WebSocket connection to `url` (ws, wss, http or https) with the
/// extra handshake `headers`: TCP (through the environment's proxy when it
/// names one), TLS for wss/https, the upgrade request, redirects followed.
/// `ctx` bounds all of it and nothing after. Failures read
/// "failed to WebSocket dial: <cause>".
Result<std::shared_ptr<WsConn>> DialWebSocket(const Context& ctx, const std::string& url,
                                              const net::HeaderList& headers);

/// Test-only replacements for parts of the dial.
struct WsDialHooks {
  /// Replaces the environment's proxy decision (which exempts loopback hosts).
  std::function<Result<std::optional<net::URL>>(const net::URL& target)> proxy_for_url;
};
/// The hooks in force; tests set them and clear them again.
WsDialHooks& WsDialHooksForTesting();

}  // namespace tovane::ws
