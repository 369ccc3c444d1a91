#pragma once

#include "net/proxy_rules.h"

namespace tovane::net {

/// What a client's dials are given beside each URL: the one settings value
/// that both clients take (the REST client when it is made, the WebSocket
/// at its dial). The product leaves it as it is; a test passes its own.
struct DialSettings {
  /// Decides each hop's proxy. A test gives its own rule to send a loopback
  /// target, which the environment's rule always sends direct, through a
  /// proxy on loopback, or to go direct whatever the environment says.
  ProxyRule proxy_rule = EnvironmentProxyRule();
};

}  // namespace tovane::net
