/*
 * Table-driven tests of ParseInt64 and ParseBool. Each row pairs an input with the value or the
 * exact error text it must give, and the input is streamed into any failure message.
 */
#include "cmdline/int_parse.h"

#include <gtest/gtest.h>

#include <limits>

namespace tovane::cmdline {
namespace {

struct IntCase {
  const char* in;
  std::int64_t want;
};

// The octal rows show the lone-zero base: "0443" and "0o443" are 4*64 + 4*8 + 3 = 291. The edges
// of the signed range must parse exactly.
TEST(ParseInt64, AcceptsEveryBaseFormSignAndSeparator) {
  const IntCase cases[] = {
      {"443", 443},
      {"0x1bb", 443},
      {"0X1BB", 443},
      {"0443", 291},
      {"0o443", 291},
      {"0O443", 291},
      {"0b110111011", 443},
      {"0B1", 1},
      {"0", 0},
      {"-1", -1},
      {"+22", 22},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1b_b", 443},
      {"0_443", 291},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.in);
    // ASSERT ends the test before *r is read from a failed result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The rows cover an empty or sign-only string, a bare prefix, an 8 in octal, misplaced
// underscores, and surrounding white space. They also cover one past each end of the signed range
// and a uint64 overflow.
TEST(ParseInt64, RejectsWithTheConversionsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", R"(ParseInt64: parsing "abc": invalid syntax)"},
      {"", R"(ParseInt64: parsing "": invalid syntax)"},
      {"-", R"(ParseInt64: parsing "-": invalid syntax)"},
      {"+-1", R"(ParseInt64: parsing "+-1": invalid syntax)"},
      {"0x", R"(ParseInt64: parsing "0x": invalid syntax)"},
      {"089", R"(ParseInt64: parsing "089": invalid syntax)"},
      {"1__0", R"(ParseInt64: parsing "1__0": invalid syntax)"},
      {"_1", R"(ParseInt64: parsing "_1": invalid syntax)"},
      {"1_", R"(ParseInt64: parsing "1_": invalid syntax)"},
      {" 1", R"(ParseInt64: parsing " 1": invalid syntax)"},
      {"1\n", R"(ParseInt64: parsing "1\n": invalid syntax)"},
      {"9223372036854775808", R"(ParseInt64: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(ParseInt64: parsing "-9223372036854775809": value out of range)"},
      {"0x10000000000000000", R"(ParseInt64: parsing "0x10000000000000000": value out of range)"},
      // Overflow is noticed before a later bad digit.
      {"99999999999999999999x",
       R"(ParseInt64: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ParseInt64(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(ParseBool, AcceptsTheUsualSpellingsOnly) {
  // ParseBool matches exact, case-sensitive spellings, so "yes" must fail with its input quoted.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  auto r = ParseBool("yes");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(ParseBool: parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace tovane::cmdline
