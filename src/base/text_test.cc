#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tovane {
namespace {

TEST(TextTest, LowersOnlyAsciiLettersAndOnlyTheFirstWhenAskedTo) {
  EXPECT_EQ(AsciiLower("Content-TYPE \xc3\x89"), "content-type \xc3\x89");
  EXPECT_EQ(LowerFirst("Connection Refused"), "connection Refused");
  EXPECT_EQ(LowerFirst(""), "");
  EXPECT_EQ(LowerFirst("\xc3\x89t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
}

}  // namespace
}  // namespace tovane
