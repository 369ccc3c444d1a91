#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovane::net::beastws {

/// What reads and writes on a connection this side has closed report.
inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";

/// "status = <code> and reason = <quoted reason>": the peer's close frame.
/// A close frame without payload counts as 1005.
class CloseError final : public ErrorNode {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

/// A failed operation on a network connection:
/// "<op> <net> <local>-><remote>: <cause>".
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
  const std::string& op() const { return op_; }
  const std::string& net() const { return net_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }
  const Error& cause() const { return cause_; }

 private:
  std::string op_, net_, local_, remote_;
  Error cause_;
};

/// The cause of operations that met a connection this side had closed.
const Error& ClosedConnection();

/// The status code of the first CloseError in the chain, or -1.
int CloseStatus(const Error& err);

}  // namespace tovane::net::beastws
