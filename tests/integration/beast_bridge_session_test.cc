// How a session ends, by its first cause, against the stand-in's /ssh
// scenarios: what the peer recorded and what the bridge returned.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <deque>
#include <future>
#include <thread>

#include "base/context.h"
#include "net/beast_ws_errors.h"
#include "proxy/beast_bridge.h"
#include "proxy/beast_bridge_test_doubles.h"
#include "support/env.h"
#include "support/standin.h"

namespace tovane::proxy {
namespace {

namespace json = boost::json;
using testing::CaptureOutput;
using testing::PumpTracker;
using testing::ScriptedInput;
using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

// One Standin serves the whole suite and is Reset per test; TearDown finishes input_ first, since
// a pump still reading it would not end and WaitAll would fail.
class BeastSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = Standin::Start().release(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    ca_.emplace("SSL_CERT_FILE", standin_->ca_file());
    tracker_.Attach(tuning_);
  }
  void TearDown() override {
    input_.Finish();
    EXPECT_TRUE(tracker_.WaitAll()) << "a pump did not end";
  }

  void UseScenario(json::object ws) { standin_->Configure({{"ws", std::move(ws)}}); }

  // Runs the bridge on another thread so the test can feed input_ or cancel while it runs; ctx and
  // token are captured by value.
  std::future<Error> Start(const Context& ctx = Background(), std::string token = "ws-token") {
    return std::async(std::launch::async, [this, ctx, token] {
      return runBeastBridgeIOTuned(ctx, standin_->ws_url(), token, input_, output_, tuning_);
    });
  }
  Error Run() { return Start().get(); }

  /// The one WebSocket connection's log entry, once it has ended.
  json::object Entry() {
    json::object log = standin_->WaitForWsClosed(1);
    const auto& ws = log.at("ws").as_array();
    EXPECT_EQ(ws.size(), 1u) << json::serialize(log);
    return ws.empty() ? json::object() : ws.back().as_object();
  }

  static inline Standin* standin_ = nullptr;
  std::optional<ScopedEnv> ca_;
  BeastBridgeTuning tuning_;
  PumpTracker tracker_;
  ScriptedInput input_;
  CaptureOutput output_;
};

/// The client's data frames as (opcode, length), and its close code (-1: no
/// close frame; 0: one without payload).
struct PeerView {
  // Data frames only, as (opcode, payload length) in the order recorded.
  std::vector<std::pair<int, std::int64_t>> data;
  int close = -1;
  // Every frame masked, and every data frame also final, so no message was fragmented.
  bool all_masked_fin = true;
};

// Opcode 8 is close, and 0, 1 and 2 are continuation, text and binary; other frames count only
// toward the mask check. A recorded close code wins; without one, a close frame seen makes close
// 0, and no close frame leaves -1.
PeerView View(const json::object& entry) {
  PeerView v;
  for (const auto& f : entry.at("frames").as_array()) {
    const auto& o = f.as_object();
    const int op = static_cast<int>(o.at("opcode").as_int64());
    v.all_masked_fin = v.all_masked_fin && o.at("masked").as_bool();
    if (op == 8) continue;
    if (op == 1 || op == 2 || op == 0) {
      v.all_masked_fin = v.all_masked_fin && o.at("fin").as_bool();
      v.data.emplace_back(op, o.at("length").as_int64());
    }
  }
  const auto& code = entry.at("close_code");
  if (code.is_int64()) v.close = static_cast<int>(code.as_int64());
  for (const auto& f : entry.at("frames").as_array()) {
    if (f.as_object().at("opcode").as_int64() == 8 && code.is_null()) v.close = 0;
  }
  return v;
}

TEST_F(BeastSession, EchoesEveryChunkAsOneBinaryFrameThenClosesNormally) {
  input_.Push("hello");
  input_.Push(std::string(32768, 'x'));
  input_.Push("world");
  input_.Finish();
  EXPECT_FALSE(Run());
  const PeerView peer = View(Entry());
  // Each pushed chunk, even the 32768-byte one, went out as one binary frame (opcode 2) of its own
  // length.
  EXPECT_EQ(peer.data, (std::vector<std::pair<int, std::int64_t>>{{2, 5}, {2, 32768}, {2, 5}}));
  EXPECT_TRUE(peer.all_masked_fin);
  EXPECT_EQ(peer.close, 1000);
  // The echo may still be on its way when our close goes out; what came is in order.
  const std::string expected = "hello" + std::string(32768, 'x') + "world";
  EXPECT_EQ(expected.substr(0, output_.bytes().size()), output_.bytes());
}

/// One row of "how a session ends": the first cause, set up through the
/// scenario and the stream doubles; what the peer saw; what came back.
struct EndCase {
  std::string name;
  json::object ws;
  std::deque<ScriptedInput::Step> input;
  bool input_ends = false;    // end of input once the script is used up
  Error output_failure;       // every output write fails with this
  std::string result_prefix;  // empty: no error
  int close_status = -1;      // CloseStatus of the result
  int peer_close = -1;        // the client's close code seen by the peer
  Error same_error;           // the result must be this very error
};

Error kInputBroken = NewError("read /dev/stdin: input/output error");
// This and kOutputClosed carry the closed-connection text; their rows expect the session to end
// without an error, unlike kInputBroken and kOutputBroken.
Error kInputClosed = NewError("read tcp 127.0.0.1:1: use of closed network connection");
Error kOutputBroken = NewError("write /dev/stdout: no space left on device");
Error kOutputClosed = NewError("write tcp 127.0.0.1:1: use of closed network connection");

std::vector<EndCase> EndCases() {
  // Builds the close scenario; a null code makes the Standin send a close frame without a status.
  auto close = [](json::value code, std::string reason = "") {
    return json::object{{"scenario", "close"}, {"code", code}, {"reason", reason}};
  };
  // Rows list the EndCase fields in order: name, scenario, input steps, input_ends, output
  // failure, result prefix, result close status, peer's close code, exact error. A drop between
  // messages fails in getting the reader, while one inside an unfinished message fails in reading
  // it.
  return {
      {"EndOfInputOnTheFirstRead", {{"scenario", "echo"}}, {}, true, {}, "", -1, 1000, {}},
      {"InputReportsAClosedConnection",
       {{"scenario", "sink"}},
       {{"", kInputClosed}},
       false,
       {},
       "",
       -1,
       1000,
       {}},
      {"PeerClosesNormally", close(1000), {}, false, {}, "", -1, 1000, {}},
      {"PeerIsGoingAway", close(1001, "bye"), {}, false, {}, "", -1, 1001, {}},
      {"PeerClosesWithAnError",
       close(1011, "boom"),
       {},
       false,
       {},
       "failed to get reader: received close frame: status = 1011 and reason = \"boom\"",
       1011,
       1011,
       {}},
      {"PeerClosesWithAnApplicationCode",
       close(4000),
       {},
       false,
       {},
       "failed to get reader: received close frame: status = 4000 and reason = \"\"",
       4000,
       4000,
       {}},
      // Beast answers an empty close frame with 1000.
      {"PeerClosesWithoutAStatus",
       close(nullptr),
       {},
       false,
       {},
       "failed to get reader: received close frame: status = 1005 and reason = \"\"",
       1005,
       1000,
       {}},
      {"PeerBreaksTheProtocol",
       {{"scenario", "protocol_violation"}, {"kind", "rsv"}},
       {},
       false,
       {},
       "failed to get reader: ",
       -1,
       1002,
       {}},
      {"ConnectionDropped",
       {{"scenario", "drop_mid_message"}, {"mode", "between"}, {"how", "abort"}},
       {},
       false,
       {},
       "failed to get reader: failed to read frame header: ",
       -1,
       -1,
       {}},
      {"ConnectionEndedWithoutCloseFrame",
       {{"scenario", "drop_mid_message"}, {"mode", "between"}, {"how", "close"}},
       {},
       false,
       {},
       "failed to get reader: failed to read frame header: ",
       -1,
       -1,
       {}},
      {"DroppedInsideAMessage",
       {{"scenario", "drop_mid_message"}, {"mode", "no_fin"}, {"how", "close"}},
       {},
       false,
       {},
       "failed to read: failed to read frame header: ",
       -1,
       -1,
       {}},
      {"InputFails",
       {{"scenario", "sink"}},
       {{"abc", kInputBroken}},
       false,
       {},
       "read /dev/stdin: input/output error",
       -1,
       -1,
       kInputBroken},
      {"OutputFails",
       {{"scenario", "text_message"}},
       {},
       false,
       kOutputBroken,
       "write /dev/stdout: no space left on device",
       -1,
       -1,
       kOutputBroken},
      {"OutputReportsAClosedConnection",
       {{"scenario", "text_message"}},
       {},
       false,
       kOutputClosed,
       "",
       -1,
       -1,
       {}},
  };
}

class BeastSessionEnd : public BeastSession, public ::testing::WithParamInterface<EndCase> {};

TEST_P(BeastSessionEnd, ByItsFirstCause) {
  const EndCase& c = GetParam();
  UseScenario(c.ws);
  // Each step hands the script a chunk and the error that comes with it, as in the abc chunk
  // paired with kInputBroken.
  for (const auto& step : c.input) input_.Push(step.data, step.err);
  if (c.input_ends) input_.Finish();
  // A set Error tests true, so only rows that name a failure make every output write fail.
  if (c.output_failure) output_.FailWith(c.output_failure);

  // RecordProperty stores the result text in the test report whatever the row expects.
  const Error result = Run();
  RecordProperty("result", result.Text());
  if (c.result_prefix.empty()) {
    EXPECT_FALSE(result) << result.Text();
  } else {
    EXPECT_TRUE(result.Text().starts_with(c.result_prefix)) << result.Text();
  }
  if (c.same_error) {
    // The result must be the very error the stream returned, compared with ==, not just matching
    // text.
    EXPECT_TRUE(result == c.same_error) << result.Text();
  }
  // The rows with no error, a stream failure or a dropped connection expect -1 here; only a
  // received close frame gives its status.
  EXPECT_EQ(net::beastws::CloseStatus(result), c.close_status) << result.Text();
  EXPECT_FALSE(isBeastClosedNetworkError(result));

  const json::object entry = Entry();
  EXPECT_EQ(View(entry).close, c.peer_close) << json::serialize(entry);
  // No row may leave anything on the Standin's client_errors list.
  EXPECT_TRUE(entry.at("client_errors").as_array().empty()) << json::serialize(entry);
}

INSTANTIATE_TEST_SUITE_P(Table, BeastSessionEnd, ::testing::ValuesIn(EndCases()),
                         [](const auto& row) { return row.param.name; });

TEST_F(BeastSession, CallerCancelledMidSessionDropsTheConnectionWithoutCloseFrame) {
  UseScenario({{"scenario", "sink"}});
  ScopedContext caller = WithCancel(Background());
  auto running = Start(caller);
  input_.Push("before the interrupt");
  // The sink has the message once the log counts it.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times 10 ms apart; if the count never reaches one, the cancel still goes
    // ahead.
    auto ws = standin_->Log().at("ws").as_array();
    if (!ws.empty() && ws[0].as_object().at("messages_received").as_int64() == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cancelling mid-session drops the TCP connection from the client side without a close frame, as
  // the last two checks show.
  caller.Cancel();
  const Error result = running.get();
  EXPECT_TRUE(Is(result, Canceled())) << result.Text();
  const json::object entry = Entry();
  EXPECT_EQ(View(entry).close, -1) << json::serialize(entry);
  EXPECT_EQ(entry.at("tcp_closed_by"), "client");
}

TEST_F(BeastSession, WriteFailureAfterTheConnectionWasLost) {
  // The echo of the first message blocks the output, so the reader cannot
  // report the drop; the next message's write meets it instead.
  UseScenario({{"scenario", "drop_mid_message"},
               {"mode", "between"},
               {"after_messages", 1},
               {"how", "abort"}});
  // Blocked output holds the first echo's write, so the reader stays stuck in it.
  output_.Block(true);
  auto running = Start();
  input_.Push("one");
  ASSERT_TRUE(output_.WaitForWrites(1));
  // Only the wait matters: it returns once the Standin has aborted the connection.
  Entry();  // the stand-in has dropped the connection
  // The second message is written to the lost connection, and that write failure is the result.
  input_.Push("two");
  const Error result = running.get();
  EXPECT_TRUE(result.Text().starts_with("failed to write msg: failed to write frame: "))
      << result.Text();
  // Unblocks the output so the reader pump can end before TearDown waits for it.
  output_.Block(false);
}

TEST_F(BeastSession, OnlyTheFirstEntryIsReturnedWhenBothPumpsFail) {
  UseScenario({{"scenario", "text_message"}});
  output_.FailWith(kOutputBroken);
  // The pushed chunk comes with kInputBroken, while the text_message scenario's message meets
  // kOutputBroken on its way out; which pump fails first varies, and only that error is returned.
  input_.Push("x", kInputBroken);
  const Error result = Run();
  EXPECT_TRUE(result == kOutputBroken || result == kInputBroken) << result.Text();
}

}  // namespace
}  // namespace tovane::proxy
