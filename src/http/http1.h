#pragma once

#include <string>

#include "http/wire.h"

namespace tovane::http::detail {

/// The HTTP/1.1 bytes of `request`: the request line, Host, the headers in
/// order, Content-Length where SendsContentLength says so, and the body.
std::string SerializeRequest(const WireRequest& request);

}  // namespace tovane::http::detail
