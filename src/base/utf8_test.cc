#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tovane {
namespace {

TEST(Utf8CharLength, WholeCutShortOrInvalid) {
  const struct {
    std::string s;
    std::size_t len;
  } cases[] = {
      {"", 0},
      {"a\xC3", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      // Cut short by the end, valid so far: the whole length.
      {"\xC3", 2},
      {"\xE2\x82", 3},
      {"\xF0\x9F\x98", 4},
      // Bytes that begin no character.
      {"\x80", 0},
      {"\xBF\xBF", 0},
      {"\xC0\x80", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x80\x80", 0},      // overlong
      {"\xE0\x9F", 0},          // overlong, cut short
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xFF", 0},
      {"\xE2\x41", 0},  // no continuation where one belongs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8CharLength(c.s), c.len) << testing::PrintToString(c.s);
  }
}

TEST(DecodeRune, TheCharacterOrOneInvalidByte) {
  const struct {
    std::string s;
    char32_t r;
    std::size_t len;
  } cases[] = {
      {"", 0xFFFD, 0},
      {"a", 'a', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // an encoded U+FFFD is a character
      {"\xE2\x82", 0xFFFD, 1},      // cut short
      {"\xED\xA0\x80", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeRune(c.s), std::make_pair(c.r, c.len)) << testing::PrintToString(c.s);
  }
}

}  // namespace
}  // namespace tovane
