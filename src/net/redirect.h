#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/url.h"

namespace tovane::net {

/// The redirect answer that fails a request ("stopped after 10 redirects").
/// Both the REST client and the WebSocket dial follow redirects by these rules.
inline constexpr int kMaxRedirects = 10;

/// Whether `status` is a redirect that is followed (301, 302, 303, 307, 308).
bool IsRedirectStatus(int status);

/// Whether the Authorization header may go along on the hop from `from` to
/// `to` of a walk that began at host `first_host`: only when `to`'s host is
/// `first_host` itself or one of its subdomains (a change of port alone
/// keeps it), and the hop does not leave TLS (https or wss for http or ws),
/// where it would travel in clear.
bool MayKeepAuthorization(std::string_view first_host, const URL& from, const URL& to);

/// The walk of one request through its redirects, shared by the REST client
/// and the WebSocket dial: it owns the count and its failure, the reading of
/// Location, and whether Authorization still goes along. Each client sends
/// its own hops and adjusts its own method and body.
class RedirectWalker {
 public:
  /// Starts at the request's URL (parsed, and as given).
  RedirectWalker(URL first, std::string first_text);

  /// The URL of the hop to send now, parsed and as text.
  const URL& url() const { return url_; }
  const std::string& url_text() const { return url_text_; }
  /// Whether a header named `name` goes with the current hop: everything
  /// does, except Authorization from the first hop that MayKeepAuthorization
  /// refuses, and from every hop after it.
  bool Sends(std::string_view name) const;

  /// The outcome of one answer.
  struct Step {
    bool follow = false;     ///< false: the answer is the response
    Error error;             ///< the walk fails
    std::string failed_url;  ///< with `error`: the URL the failure names
  };
  /// Takes the current hop's answer. A redirect status with a Location is
  /// followed (the walker moves on to it); anything else is the response.
  /// Fails on a Location that does not resolve ("failed to parse Location
  /// header %q: <parser's error>", naming the current URL) and on the
  /// tenth redirect answer ("stopped after 10 redirects", naming that
  /// answer's Location as it came).
  Step Next(int status, std::string_view location);

 private:
  std::string first_host_;
  URL url_;
  std::string url_text_;
  int redirects_ = 0;
  bool drop_authorization_ = false;
};

}  // namespace tovane::net
