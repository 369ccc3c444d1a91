#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/socket_conn.h"

namespace tovane::net {

/// A failed operation on a network connection: "<op> <net> <local>-><remote>: <cause>".
class NetOpError final : public ErrorNode {
 public:
  NetOpError(std::string op, std::string net, std::string local, std::string remote, Error cause)
      : op_(std::move(op)),
        net_(std::move(net)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        cause_(std::move(cause)) {}
  std::string Text() const override;
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_.shared(); }

 private:
  std::string op_, net_, local_, remote_;
  Error cause_;
};

/// "use of closed network connection": the cause of every operation that is
/// attempted on, or cut short by, a connection this side has closed.
const Error& ErrNetClosing();

/// The context's error when it has ended or its deadline has passed.
Error ContextFailure(const Context& ctx);

/// The error of a failed read or write on a socket under `ctx`: the
/// context's own once it has ended, else what the socket said.
Error IoFailure(const Context& ctx, const IoResult& r);

/// The text of a request that got no response: the method with one capital
/// ("Post", "Get"), the URL with any password redacted, in double quotes,
/// ": " and the cause.
std::string TransportErrorText(std::string_view method, std::string_view url,
                               std::string_view cause);

}  // namespace tovane::net
