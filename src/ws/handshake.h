#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/header_list.h"
#include "net/url.h"
#include "net/wire_request.h"

namespace tovane::ws {

/// Header fields in the order they came, names as sent.
using net::HeaderList;

/// A fresh Sec-WebSocket-Key: 16 bytes from the secure random source in base64.
Result<std::string> NewHandshakeKey();

/// The Sec-WebSocket-Accept value that answers `key`.
std::string AcceptFor(const std::string& key);

/// The upgrade request for `url` (GET of its path and query, Host as in the
/// URL) with `extra` headers appended.
net::WireRequest UpgradeRequest(const net::URL& url, const std::string& key,
                                const HeaderList& extra);

/// Checks the upgrade answer, in order: status 101, Connection, Upgrade,
/// Sec-WebSocket-Accept, no subprotocol, no extension. Returns the failure,
/// or no error.
Error CheckUpgradeResponse(int status, const HeaderList& headers, const std::string& key);

}  // namespace tovane::ws
