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

TEST(QuoteTest, QuoteRune) {
  EXPECT_EQ(QuoteRune('x'), "'x'");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
  EXPECT_EQ(QuoteRune('\n'), "'\\n'");
}

}  // namespace
}  // namespace tovane
