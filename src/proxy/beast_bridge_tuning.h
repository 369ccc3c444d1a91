#pragma once
// Test seam of the bridge: shorter limits, a proxy decision, and a way to
// learn when the pumps have let go of the streams.

#include <functional>

#include "net/beast_ws_dial.h"
#include "proxy/beast_bridge.h"

namespace tovane::proxy {

struct BeastBridgeTuning {
  Clock::duration dial_timeout = kBeastDialTimeout;
  /// Limits and proxy decision of the dial; the bridge adds Authorization.
  net::beastws::DialOptions dial;
  /// Called by each pump once it will touch neither stream again.
  std::function<void()> on_pump_exit;
};

/// runBeastBridgeIO with `tuning` in place of the product's settings.
Error runBeastBridgeIOTuned(const Context& ctx, const std::string& url, const std::string& token,
                            InputStream& in, OutputStream& out, const BeastBridgeTuning& tuning);

}  // namespace tovane::proxy
