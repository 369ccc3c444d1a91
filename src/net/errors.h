#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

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

}  // namespace tovane::net
