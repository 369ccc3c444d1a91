/*
 * Formats the texts of CloseError and NetOpError, holds the one shared closed-connection error,
 * and reads a close status from an error chain.
 */
#include "net/beast_ws_errors.h"

#include "base/quote.h"

namespace tovane::net::beastws {

std::string CloseError::Text() const {
  return "status = " + std::to_string(code_) + " and reason = " + Quote(reason_);
}

std::string NetOpError::Text() const {
  std::string text = op_ + " " + net_;
  if (!local_.empty() || !remote_.empty()) {
    text += " ";
    // When one end is empty, only the other end is shown, so the text reads "<op> <net> <end>:
    // <cause>".
    text += local_.empty() ? remote_ : local_ + "->" + remote_;
  }
  return text + ": " + cause_.Text();
}

const Error& ClosedConnection() {
  static const Error err = NewError(std::string(kClosedConnectionText));
  return err;
}

int CloseStatus(const Error& err) {
  const CloseError* close = As<CloseError>(err);
  return close ? close->code() : -1;
}

}  // namespace tovane::net::beastws
