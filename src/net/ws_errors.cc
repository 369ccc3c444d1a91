#include "net/ws_errors.h"

#include "base/quote.h"

namespace tovane::net {

std::string CloseError::Text() const {
  return "status = " + std::to_string(code_) + " and reason = " + Quote(reason_);
}

std::string NetOpError::Text() const {
  std::string out = op_ + " " + net_ + " ";
  if (!local_.empty()) out += local_ + "->";
  out += remote_;
  if (cause_) out += ": " + cause_.Text();
  return out;
}

const Error& ErrNetClosing() {
  static const Error e = NewError("use of closed network connection");
  return e;
}

int CloseStatus(const Error& err) {
  const auto* c = As<CloseError>(err);
  return c ? c->code() : -1;
}

}  // namespace tovane::net
