/*
 * Exercises Result with the TRY and RETURN_IF_ERROR macros. Parse fails on empty text, DoubleIt
 * passes Parse's error up unchanged or doubles its value, and Check returns early only on an
 * error.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace tovane {
namespace {

Result<int> Parse(const std::string& s) {
  if (s.empty()) return NewError("empty");
  return std::stoi(s);
}

Result<int> DoubleIt(const std::string& s) {
  TRY(int v, Parse(s));
  return v * 2;
}

Error Check(bool fail) {
  RETURN_IF_ERROR(fail ? NewError("failed") : Error());
  return {};
}

TEST(ResultTest, TryPassesValuesAndErrors) {
  EXPECT_EQ(*DoubleIt("21"), 42);
  const auto bad = DoubleIt("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "empty");
  EXPECT_TRUE(Check(false).ok());
  EXPECT_EQ(Check(true).Text(), "failed");
}

}  // namespace
}  // namespace tovane
