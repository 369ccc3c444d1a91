/*
 * Checks that the closed-connection test follows the cause of an operation error rather than the
 * surrounding text. It also checks how operation errors render and how close statuses are read
 * through wrapping.
 */
#include <gtest/gtest.h>

#include "net/beast_ws_errors.h"
#include "proxy/beast_bridge.h"

namespace tovane::proxy {
namespace {

using net::beastws::ClosedConnection;
using net::beastws::NetOpError;

// Builds a read operation error with fixed addresses around `cause`.
Error Op(Error cause) {
  return MakeError<NetOpError>("read", "tcp", "127.0.0.1:1", "127.0.0.1:2", std::move(cause));
}

// One row per error shape, with its name printed on a mismatch. The fourth row shows that the
// outer text matching is overruled by the operation error's cause.
TEST(BeastClosedNetworkError, AnswersForOurOwnCloseOnly) {
  struct Row {
    std::string name;
    Error err;
    bool closed;
  };
  const std::vector<Row> rows = {
      {"no error", Error(), false},
      {"operation on our closed connection", Op(ClosedConnection()), true},
      {"wrapped", Wrap("failed to get reader: ", Op(ClosedConnection())), true},
      {"operation error decides, not outer text",
       Wrap("use of closed network connection: ", Op(NewError("connection reset by peer"))), false},
      {"operation error without cause", Op(Error()), false},
      {"plain text", NewError("read: use of closed network connection"), true},
      {"other text", NewError("read: connection reset by peer"), false},
      {"case matters", NewError("Use of closed network connection"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(isBeastClosedNetworkError(row.err), row.closed) << row.name;
}

TEST(BeastClosedNetworkError, OperationErrorText) {
  EXPECT_EQ(Op(ClosedConnection()).Text(),
            "read tcp 127.0.0.1:1->127.0.0.1:2: use of closed network connection");
  EXPECT_EQ(net::beastws::CloseStatus(Wrap("x: ", MakeError<net::beastws::CloseError>(4000, "r"))),
            4000);
  // An error with no close frame inside gives -1, while the wrapped CloseError above still yields
  // its 4000.
  EXPECT_EQ(net::beastws::CloseStatus(NewError("x")), -1);
}

}  // namespace
}  // namespace tovane::proxy
