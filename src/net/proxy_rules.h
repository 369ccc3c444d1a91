#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/url.h"

namespace tovane::net {

/// Reads an environment variable; empty when unset. Replaceable in tests.
using EnvLookup = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

/// The proxy to use for a request to `target`, or nullopt to go direct.
/// https URLs use HTTPS_PROXY (else https_proxy), http URLs HTTP_PROXY (else
/// http_proxy); hosts matched by NO_PROXY (else no_proxy) and loopback
/// hosts always go direct. A proxy value without a scheme means http://;
/// one without a port is dialled on its scheme's default. Which schemes a
/// dial speaks is DialURL's to say: this rule only picks the proxy.
/// Both the REST client and the WebSocket dial decide through this one rule.
Result<std::optional<URL>> ProxyForURL(const URL& target, const EnvLookup& env = ProcessEnv);

/// How a client picks the proxy of one hop: a proxy URL, or nullopt to go
/// direct.
using ProxyRule = std::function<Result<std::optional<URL>>(const URL& target)>;

/// ProxyForURL over the process's environment: the rule of the product.
ProxyRule EnvironmentProxyRule();

/// Whether a NO_PROXY list matches `host` (on `port`).
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

}  // namespace tovane::net
