#include "net/redirect.h"

#include <algorithm>
#include <string>

#include "net/url.h"

namespace tovane::net {

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool MayKeepAuthorization(std::string_view host, std::string_view first) {
  const std::string h = AsciiLower(host);
  const std::string p = AsciiLower(first);
  if (h == p) return true;
  if (h.find_first_of(":%") != std::string::npos) return false;  // IPv6 literals
  return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace tovane::net
