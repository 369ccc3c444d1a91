#include "net/header_list.h"

#include <gtest/gtest.h>

namespace tovane::net {
namespace {

TEST(HeaderList, NamesMatchWithoutRegardToASCIILetterCase) {
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"location", "Location", true},
      {"", "", true},
      {"Upgrade", "Upgrade2", false},  // a prefix is another name
      {"Upgrade2", "Upgrade", false},
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {"a-b", "a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameName(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// What may go on the wire: a name that is a token, a value with no control
// character but a tab; anything else could end the field and start another.
TEST(HeaderList, OnlyTokensNameAFieldAndNoControlCharacterEndsAValue) {
  const struct {
    std::string_view text;
    bool name, value;
  } cases[] = {
      {"X-Org", true, true},     {"a\tb", false, true},
      {"a\r\nb", false, false},  {"Bad Name", false, true},
      {"x:y", false, true},      {"", false, true},
      {"\x7F", false, false},    {"!#$%&'*+-.^_`|~09az", true, true},
      {"\xC3\xA9", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidHeaderName(c.text), c.name) << c.text;
    EXPECT_EQ(ValidHeaderValue(c.text), c.value) << c.text;
  }
}

TEST(HeaderList, ValuesOfANameInOrderAndTheFirstAlone) {
  const HeaderList headers = {
      {"Set-Cookie", "a=1"}, {"Location", "/x"}, {"set-cookie", "b=2"}, {"SET-COOKIE", ""}};
  EXPECT_EQ(HeaderValues(headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2", ""}));
  EXPECT_EQ(FirstHeaderValue(headers, "SET-cookie"), "a=1");
  EXPECT_EQ(FirstHeaderValue(headers, "location"), "/x");
  EXPECT_TRUE(HeaderValues(headers, "Vary").empty());
  EXPECT_EQ(FirstHeaderValue(headers, "Vary"), "");
}

}  // namespace
}  // namespace tovane::net
