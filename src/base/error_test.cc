/*
 * Checks the empty Error, the text and cause chain built by Wrap, identity matching in Is and kind
 * matching in As, the last through a node kind defined only here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tovane {
namespace {

// A node kind carrying a field, the kind of subclass ErrorNode is meant for, used to exercise As.
class StatusError final : public ErrorNode {
 public:
  explicit StatusError(int status) : status_(status) {}
  std::string Text() const override { return "status " + std::to_string(status_); }
  int status() const { return status_; }

 private:
  int status_;
};

TEST(ErrorTest, EmptyErrorMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
}

TEST(ErrorTest, WrapPrefixesTextAndKeepsCause) {
  const Error inner = NewError("connection refused");
  const Error outer = Wrap("ssh-proxy: ", Wrap("websocket dial wss://h:1/ssh: ", inner));
  EXPECT_EQ(outer.Text(), "ssh-proxy: websocket dial wss://h:1/ssh: connection refused");
  EXPECT_TRUE(Is(outer, inner));
  // Each Cause call removes one wrap, so two calls reach the inner node itself.
  EXPECT_EQ(outer.Cause().Cause(), inner);
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  const Error eof_lookalike = NewError("EOF");
  EXPECT_FALSE(Is(eof_lookalike, EndOfInput()));
  EXPECT_TRUE(Is(Wrap("read: ", EndOfInput()), EndOfInput()));
  EXPECT_FALSE(Is(Error(), EndOfInput()));
}

TEST(ErrorTest, AsFindsFirstKindThroughWraps) {
  const Error deep = MakeError<StatusError>(404);
  // As passes the two WrapError nodes, where the cast fails, and stops at the 401 node.
  const Error outer = Wrap("a: ", Wrap("b: ", MakeError<StatusError>(401)));
  const auto* found = As<StatusError>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status(), 401);
  EXPECT_EQ(As<StatusError>(deep)->status(), 404);
  EXPECT_EQ(As<StatusError>(NewError("plain")), nullptr);
  // An empty Error has no node, so the search loop never runs.
  EXPECT_EQ(As<StatusError>(Error()), nullptr);
}

}  // namespace
}  // namespace tovane
