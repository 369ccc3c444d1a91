/*
 * Table tests for the two escapers, each case pairing an input with its exact encoded form. They
 * cover kept sub-delimiters, upper-case hex, multi-byte UTF-8 encoded byte by byte, and the empty
 * string. The query cases also check that a literal '+' is encoded before spaces turn into '+'.
 */
#include "brellix/escape.h"

#include <gtest/gtest.h>

namespace tovane::brellix {
namespace {

TEST(PathEscape, KeepsSubDelimitersAllowedInASegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"ws-1", "ws-1"},
      {"o/1", "o%2F1"},
      {"a b", "a%20b"},
      {"a:b@c$d&e+f=g", "a:b@c$d&e+f=g"},
      {"-._~", "-._~"},
      {";,?#%", "%3B%2C%3F%23%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathEscape(in), want) << in;
}

TEST(QueryEscape, KeepsOnlyUnreservedAndTurnsSpaceIntoPlus) {
  const std::pair<std::string, std::string> cases[] = {
      {"c+ &=/100", "c%2B+%26%3D%2F100"},
      {"-._~AZaz09", "-._~AZaz09"},
      {"a:b@c$;,?#", "a%3Ab%40c%24%3B%2C%3F%23"},
      {"\xC3\xA9\x01", "%C3%A9%01"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace tovane::brellix
