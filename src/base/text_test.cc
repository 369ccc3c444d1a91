/*
 * Tests the text helpers by example. Lower-casing leaves non-ASCII bytes alone, hex digits of
 * either case are accepted and nothing else is, and Trim and TrimRight are checked together on one
 * table of inputs and byte sets.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovane {
namespace {

TEST(TextTest, LowersOnlyAsciiLettersAndOnlyTheFirstWhenAskedTo) {
  EXPECT_EQ(AsciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_EQ(LowerFirst("Connection Refused"), "connection Refused");
  EXPECT_EQ(LowerFirst(""), "");
  // The first byte here is 0xC3, which is not an ASCII letter, so the UTF-8 capital stays
  // unchanged.
  EXPECT_EQ(LowerFirst("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  // The expected strings are the system's strerror texts with the first letter lowered.
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
}

TEST(TextTest, HexDigitsOfEitherCaseAndNothingElse) {
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9},  {'a', 10}, {'F', 15}, {'f', 15},
                                         {'g', -1}, {'G', -1}, {'+', -1}, {' ', -1}, {'\xC3', -1}};
  for (const auto& [c, want] : cases) EXPECT_EQ(HexDigitValue(c), want) << c;
}

TEST(TextTest, TrimsOnlyTheBytesAsked) {
  struct Case {
    std::string_view in;
    std::string_view chars;
    std::string_view both;
    std::string_view right;
  };
  // In the "\va\f" row, vertical tab and form feed are not in the given set " \t", so nothing is
  // trimmed from either end.
  const Case cases[] = {
      {"", kAsciiSpace, "", ""},
      {" \t\r\n\v\f", kAsciiSpace, "", ""},
      {"\t a b \n", kAsciiSpace, "a b", "\t a b"},
      {"\va\f", " \t", "\va\f", "\va\f"},
      {" \tgzip, br\t ", " \t", "gzip, br", " \tgzip, br"},
      {"x", kAsciiSpace, "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in, c.chars), c.both);
    EXPECT_EQ(TrimRight(c.in, c.chars), c.right);
  }
}

}  // namespace
}  // namespace tovane
