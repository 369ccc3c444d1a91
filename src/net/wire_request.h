#pragma once

#include <optional>
#include <string>

#include "net/header_list.h"

namespace tovane::net {

/// One request as it goes on the wire, under either protocol: its headers
/// already checked and complete (the client's own among them), in the order
/// they are sent.
struct WireRequest {
  std::string method;
  std::string scheme;     ///< the target's: ":scheme" under HTTP/2
  std::string authority;  ///< "Host" under HTTP/1.1, ":authority" under HTTP/2
  std::string target;     ///< origin form; absolute form to a proxy; authority form for CONNECT
  HeaderList headers;
  std::optional<std::string> body;
};

/// Whether `request` carries a Content-Length: with a body, and for a POST
/// or PUT without one (then 0).
inline bool SendsContentLength(const WireRequest& request) {
  return request.body || request.method == "POST" || request.method == "PUT";
}

}  // namespace tovane::net
