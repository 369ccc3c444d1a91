#pragma once

#include <string_view>

namespace tovane::net {

/// The redirect answer that fails a request ("stopped after 10 redirects").
/// Both the REST client and the WebSocket dial follow redirects by these rules.
inline constexpr int kMaxRedirects = 10;

/// Whether `status` is a redirect that is followed (301, 302, 303, 307, 308).
bool IsRedirectStatus(int status);

/// Whether `host` is `first` itself or one of its subdomains: only then may
/// the Authorization header follow a redirect.
bool MayKeepAuthorization(std::string_view host, std::string_view first);

/// Whether a header value is safe to send: a control character (a tab aside)
/// would end the field early and let the value inject headers of its own.
bool ValidHeaderValue(std::string_view value);

}  // namespace tovane::net
