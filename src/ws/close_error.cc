/*
 * Renders a peer's close frame as error text, and reads its status code back out of any error
 * chain.
 */
#include "ws/close_error.h"

#include "base/quote.h"

namespace tovane::ws {

std::string CloseError::Text() const {
  return "status = " + std::to_string(code_) + " and reason = " + Quote(reason_);
}

int CloseStatus(const Error& err) {
  const auto* c = As<CloseError>(err);
  return c ? c->code() : -1;
}

}  // namespace tovane::ws
