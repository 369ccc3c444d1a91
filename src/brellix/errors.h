#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tovane::brellix {

/// The service refused the credentials (401), does not let them do this
/// (403), or the thing asked for is not there (404). Text is exactly Msg.
class RemoteAuthError : public ErrorNode {
 public:
  RemoteAuthError(std::string msg, int status) : Msg(std::move(msg)), Status(status) {}
  std::string Text() const override { return Msg; }

  std::string Msg;
  int Status;
};

/// No response, an unexpected status, or a body that cannot be used. Text is
/// exactly Msg; a transport failure's cause survives only as text.
class RemoteNetworkError : public ErrorNode {
 public:
  explicit RemoteNetworkError(std::string msg) : Msg(std::move(msg)) {}
  std::string Text() const override { return Msg; }

  std::string Msg;
};

inline Error NewRemoteAuthError(std::string msg, int status) {
  return MakeError<RemoteAuthError>(std::move(msg), status);
}

inline Error NewRemoteNetworkError(std::string msg) {
  return MakeError<RemoteNetworkError>(std::move(msg));
}

}  // namespace tovane::brellix
