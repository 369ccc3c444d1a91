#pragma once

#include <string>
#include <string_view>

namespace tovane {

/// `s` in double quotes with backslash escapes for quotes, backslashes,
/// control characters and invalid UTF-8 (the "%q" of the product's messages).
std::string Quote(std::string_view s);

/// One character in single quotes, escaped the same way ('x', '\n').
std::string QuoteRune(char32_t r);

/// Decodes one UTF-8 character at the front of `s`. Returns the character
/// and its length, or U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

}  // namespace tovane
