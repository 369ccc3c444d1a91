#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tovane::net {

/// The standard base64 form of `data`, padded (RFC 4648, section 4).
std::string Base64(std::string_view data);

/// "host:port" for an IPv4 address, "[host]:port" for IPv6, "?" otherwise:
/// how messages and network errors name a socket's ends.
std::string AddressText(const sockaddr_storage& ss);

}  // namespace tovane::net
