#pragma once

#include <string>

#include "base/error.h"

namespace tovane::ws {

/// The peer's close frame: its status (1005 when the frame had none) and reason.
class CloseError final : public ErrorNode {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  /// "status = <code> and reason = <quoted reason>".
  std::string Text() const override;
  int code() const { return code_; }

 private:
  int code_;
  std::string reason_;
};

/// The status of the first CloseError in the chain, or -1.
int CloseStatus(const Error& err);

}  // namespace tovane::ws
