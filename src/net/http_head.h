#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/header_list.h"
#include "net/tls_socket.h"

namespace tovane::net {

/// The head of an HTTP response and the bytes that followed it.
struct ResponseHead {
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string leftover;
};

/// Sends `request` and reads the response head, under `ctx` (its end or its
/// deadline fails the exchange with the context's own error).
Result<ResponseHead> ExchangeHead(const Context& ctx, SocketConn& conn, const std::string& request);

/// The context's error when it has ended or its deadline has passed.
Error ContextFailure(const Context& ctx);

}  // namespace tovane::net
