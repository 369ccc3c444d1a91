/*
 * Follows HTTP redirects for one request. RedirectWalker counts redirect answers and resolves each
 * Location against the current URL. It also latches, through MayKeepAuthorization checked against
 * the walk's first host, whether Authorization is withheld from then on.
 */
#include "net/redirect.h"

#include <algorithm>
#include <string>

#include "base/quote.h"
#include "net/header_list.h"
#include "net/url.h"

namespace tovane::net {

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

bool SameHostOrSubdomain(std::string_view host, std::string_view first) {
  const std::string h = AsciiLower(host);
  const std::string p = AsciiLower(first);
  if (h == p) return true;
  // Hosts containing ':' or '%' are IPv6 literals, which match only exactly and get no suffix
  // test.
  if (h.find_first_of(":%") != std::string::npos) return false;  // IPv6 literals
  // The character before the suffix must be '.', so "xapi.test" is not under "api.test".
  return h.size() > p.size() && h.ends_with(p) && h[h.size() - p.size() - 1] == '.';
}

}  // namespace

bool MayKeepAuthorization(std::string_view first_host, const URL& from, const URL& to) {
  if (from.OverTLS() && !to.OverTLS()) return false;
  // The host is checked against the walk's first host, not `from`'s, so a hop from eu.api.test
  // back to api.test keeps it.
  return SameHostOrSubdomain(to.host, first_host);
}

RedirectWalker::RedirectWalker(URL first, std::string first_text)
    : first_host_(first.host), url_(std::move(first)), url_text_(std::move(first_text)) {}

bool RedirectWalker::Sends(std::string_view name) const {
  return !drop_authorization_ || !SameName(name, "Authorization");
}

RedirectWalker::Step RedirectWalker::Next(int status, std::string_view location) {
  Step step;
  if (!IsRedirectStatus(status) || location.empty()) return step;
  // With the pre-increment and >=, the tenth redirect answer fails, so at most nine hops are
  // followed.
  if (++redirects_ >= kMaxRedirects) {
    step.error = NewError("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    step.failed_url = std::string(location);
    return step;
  }
  auto next = ResolveReference(url_, location);
  if (!next.ok()) {
    step.error = Wrap("failed to parse Location header " + Quote(location) + ": ", next.error());
    step.failed_url = url_text_;
    return step;
  }
  // Once dropped, Authorization stays dropped, even when a later hop returns to the first host
  // over TLS.
  drop_authorization_ = drop_authorization_ || !MayKeepAuthorization(first_host_, url_, *next);
  url_ = std::move(*next);
  url_text_ = url_.String();
  step.follow = true;
  return step;
}

}  // namespace tovane::net
