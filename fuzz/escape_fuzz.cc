// Path and query escaping against the percent-encoding rules: which bytes
// stay, how the others are written, and that decoding gives the input back.
// Input: the text to escape.

#include <cstdint>
#include <string>

#include "base/quote.h"
#include "brellix/escape.h"
#include "check.h"

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/// The percent-encoding of `in` with `kept` (besides the unreserved set)
/// left as they are and, for a query, the space written as '+'.
std::string Encode(std::string_view in, std::string_view kept, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (query && ch == ' ') {
      out += '+';
    } else {
      out += {'%', kHex[c / 16], kHex[c % 16]};
    }
  }
  return out;
}

std::string Decode(std::string_view in, bool query) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += query && in[i] == '+' ? ' ' : in[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = tovane::fuzz::AsText(data, size);
  const std::string path = tovane::brellix::PathEscape(in);
  const std::string query = tovane::brellix::QueryEscape(in);
  const auto input = [&] { return "input " + tovane::Quote(in); };
  FUZZ_CHECK(path == Encode(in, "$&+:=@", false), input() + "\npath " + tovane::Quote(path));
  FUZZ_CHECK(query == Encode(in, "", true), input() + "\nquery " + tovane::Quote(query));
  FUZZ_CHECK(Decode(path, false) == in, input());
  FUZZ_CHECK(Decode(query, true) == in, input());
  // Nothing that ends a segment or a parameter survives.
  FUZZ_CHECK(path.find_first_of("/?#; ,") == std::string::npos, input());
  FUZZ_CHECK(query.find_first_of("&=#/? ") == std::string::npos, input());
  return 0;
}
