#include "net/errors.h"

namespace tovane::net {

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

}  // namespace tovane::net
