#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace tovane {

/// U+FFFD, what DecodeRune gives for an invalid byte.
inline constexpr char32_t kReplacementRune = 0xFFFD;

/// The one rule for walking UTF-8 (RFC 3629: no overlong forms, no
/// surrogates, nothing above U+10FFFF). Returns the length of the character
/// at the front of `s`: 1 to 4 when it is whole in `s`; 0 when its first
/// byte begins no character here (it counts as one invalid byte). When `s`
/// ends inside a character that is valid so far, its whole length, more
/// than s.size(): the rest may come with the next piece of input.
std::size_t Utf8CharLength(std::string_view s);

/// Decodes one UTF-8 character at the front of `s`. Returns the character
/// and its length, or U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s);

}  // namespace tovane
