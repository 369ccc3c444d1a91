#include "net/errors.h"

#include <cctype>

#include "base/quote.h"
#include "net/url.h"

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

Error ContextFailure(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return DeadlineExceeded();
  return {};
}

Error IoFailure(const Context& ctx, const IoResult& r) {
  if (Error e = ContextFailure(ctx)) return e;
  switch (r.status) {
    case IoStatus::kEof:
      return NewError("EOF");
    case IoStatus::kTimeout:
      return DeadlineExceeded();
    case IoStatus::kInterrupted:
      return ErrNetClosing();
    default:
      return r.err;
  }
}

std::string TransportErrorText(std::string_view method, std::string_view url,
                               std::string_view cause) {
  std::string m;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    m += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return m + " " + Quote(RedactURL(url)) + ": " + std::string(cause);
}

}  // namespace tovane::net
