/*
 * Checks the three quoting functions against tables of inputs and expected outputs: empty text,
 * named and hex escapes, non-ASCII text that is kept, invalid bytes, and terminal control
 * sequences.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace tovane {
namespace {

TEST(QuoteTest, EscapesLikeTheMessagesNeed) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(QuoteTest, EscapeControlsKeepsTheTerminalOursToDrive) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain \\ text \"q\"", "plain \\ text \"q\""},
      {"lines\nand\ttabs\r\n", "lines\nand\ttabs\r\n"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"over\rwrite\r", "over\\x0dwrite\\x0d"},
      {std::string("nul\0del\x7f\b", 9), "nul\\x00del\\x7f\\x08"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 \\u009b31m \\u0085"},
      {"stray \x9b"
       "31m \x80",
       "stray \\x9b31m \\x80"},
      {"kept \xc2\xa0\xc3\xa9\xe2\x82\xac\xff\xfe", "kept \xc2\xa0\xc3\xa9\xe2\x82\xac\xff\xfe"},
      {"cut \xc2", "cut \xc2"},
  };
  // A failing case prints its input through Quote, so control bytes in it stay readable.
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(QuoteTest, QuoteRune) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
}

}  // namespace
}  // namespace tovane
