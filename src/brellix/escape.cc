/*
 * Percent-encodes strings for URL path segments and query components by giving net::PercentEncode
 * a predicate that names the bytes to keep.
 */
#include "brellix/escape.h"

#include "net/encoding.h"

namespace tovane::brellix {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool KeptInPathSegment(unsigned char c) {
  return IsUnreserved(c) ||
         std::string_view("$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

/// A space is kept only to become '+' afterwards.
bool KeptInQuery(unsigned char c) { return IsUnreserved(c) || c == ' '; }

}  // namespace

std::string PathEscape(std::string_view s) { return net::PercentEncode(s, KeptInPathSegment); }

std::string QueryEscape(std::string_view s) {
  std::string out = net::PercentEncode(s, KeptInQuery);
  // Spaces become '+' only after encoding, so a '+' in the input is already %2B and stays
  // distinct: "c+ " ends as "c%2B+".
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

}  // namespace tovane::brellix
