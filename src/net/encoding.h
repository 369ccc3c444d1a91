#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tovane::net {

/// The standard base64 form of `data`, padded (RFC 4648, section 4).
std::string Base64(std::string_view data);

/// `s` with every byte that `keep` refuses written as '%' and two upper-case
/// hexadecimal digits (RFC 3986): the one percent-encoder of the program,
/// each caller giving the bytes its part of a URL keeps.
std::string PercentEncode(std::string_view s, bool (*keep)(unsigned char c));

/// `s` with every '%' and two hexadecimal digits turned back into that byte;
/// a '%' without two hexadecimal digits after it stays as it is.
std::string PercentDecode(std::string_view s);

/// "host:port" for an IPv4 address, "[host]:port" for IPv6, "?" otherwise:
/// how messages and network errors name a socket's ends.
std::string AddressText(const sockaddr_storage& ss);

}  // namespace tovane::net
