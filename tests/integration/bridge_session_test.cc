// How a bridge session ends, and what crosses it, against the stand-in's
// scripted /ssh scenarios over real TLS on loopback.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <optional>

#include "base/build_config.h"
#include "integration/bridge_doubles.h"
#include "net/errors.h"
#include "proxy/bridge.h"
#include "proxy/closed_network.h"
#include "support/env.h"
#include "support/standin.h"
#include "support/standin_suite.h"
#include "ws/close_error.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;
using Step = ScriptedInput::Step;

// Both sentinels are negative, so neither can equal a status read from a close frame, whose status
// field is never negative.
constexpr int kNoCloseFrame = -2;
constexpr int kEmptyCloseFrame = -1;

// Gives the digest as 64 lowercase hex characters, the form in which the scripted peer logs
// "sha256_in" and "message_sha256". Each byte makes two characters, high nibble first: the byte
// 0xa3 gives c >> 4 = 10, which is 'a', and c & 15 = 3, which is '3'.
std::string HexSHA256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Builds a network operation error whose cause is net::ErrNetClosing(). The table expects no error
// from it, whether it comes from the input (the peer then sees a 1000 close) or from the output
// (no close frame at all).
Error ClosedConnError() {
  return MakeError<net::NetOpError>("write", "tcp", "127.0.0.1:1", "127.0.0.1:2",
                                    net::ErrNetClosing());
}

// Each test resets standin_ before a session and then reads what the peer logged about that
// session from entry_.
class BridgeSessionTest : public StandinSuite {
 protected:
  /// Runs one session with `scenario` and returns its result and log entry.
  Error Run(const json::value& scenario, InputStream& in, OutputStream& out,
            const std::string& token = "ws-token", const Context& ctx = Background()) {
    // The scenario has to be configured before RunBridge connects, because the peer plays whatever
    // is configured when the connection arrives.
    standin_->Configure({{"ws", scenario}});
    // If the bridge hangs, the test records a failure that carries the serialized log, so the
    // peer's view of the session is visible.
    Error err = RunBridge(ctx, standin_->ws_url(), token, in, out,
                          {.on_hang = [] { ADD_FAILURE() << json::serialize(standin_->Log()); }});
    // Waits on the log for the closed connection, so the entry read next is complete.
    const json::object log = standin_->WaitForWsClosed(1);
    const auto& entries = log.at("ws").as_array();
    // The last entry belongs to this session, since every case calls Reset first. If nothing
    // connected, an empty object is used instead.
    entry_ = entries.empty() ? json::object() : entries.back().as_object();
    return err;
  }

  /// -2: no close frame; -1: a close frame without status; else its status.
  int ClientClose() const {
    // The frame count is checked first. With no close frame, close_code is never looked at.
    if (FramesOf(entry_).close_frames == 0) return kNoCloseFrame;
    const auto& code = entry_.at("close_code");
    // A null close_code means the client sent a close frame with no payload. For example, the peer
    // that closes without a status gets an empty close back.
    return code.is_null() ? kEmptyCloseFrame : code.to_number<int>();
  }
  std::string ClientCloseReason() const {
    // A missing or non-string reason is read as "".
    const auto& r = entry_.at("close_reason");
    return r.is_string() ? std::string(r.as_string()) : std::string();
  }

  // Overwritten by each Run, so it only describes the latest session.
  json::object entry_;
};

// One row per way a session can end: cause -> what the peer saw -> result.
struct EndCase {
  const char* name;
  json::value scenario;
  std::vector<Step> input;  // then the input blocks
  Error output_error;       // every output write fails with it
  // This is what the client sent the peer, not what the peer sent the client.
  int peer_saw_close;       // kNoCloseFrame, kEmptyCloseFrame or a status
  std::string peer_saw_reason;
  std::string result;  // "" for none; else the exact text, or a prefix ending in "…"
  // Compared with ws::CloseStatus(err) in every case. -1 stands for a result that carries no close
  // status.
  int result_status = -1;
  Error result_is = {};  // when set, the result must be this very error
};

TEST_F(BridgeSessionTest, EverySessionEnding) {
  const Error input_failure = NewError("read /dev/stdin: input/output error");
  const Error output_failure = NewError("write /dev/stdout: no space left on device");
  // Peer closes with 1000 or 1001 end without an error. Closes with 1011, 4000 or no status end
  // with an error that carries the status. A status-less close is reported as 1005, even though
  // the client answers with an empty frame.
  const std::vector<EndCase> cases = {
      {"end of input", "echo", {{"hello", EndOfInput()}}, {}, 1000, "", ""},
      {"end of input, wrapped", "echo", {{"", Wrap("read: ", EndOfInput())}}, {}, 1000, "", ""},
      {"input reports a closed connection", "echo", {{"ab", ClosedConnError()}}, {}, 1000, "", ""},
      {"peer closes 1000",
       json::object{{"scenario", "close"}, {"code", 1000}, {"reason", "bye"}},
       {},
       {},
       1000,
       "bye",
       ""},
      {"peer closes 1001",
       json::object{{"scenario", "close"}, {"code", 1001}, {"reason", "away"}},
       {},
       {},
       1001,
       "away",
       ""},
      {"peer closes 1011",
       json::object{{"scenario", "close"}, {"code", 1011}, {"reason", "oops"}},
       {},
       {},
       1011,
       "oops",
       "failed to get reader: received close frame: status = 1011 and reason = \"oops\"",
       1011},
      {"peer closes 4000",
       json::object{{"scenario", "close"}, {"code", 4000}},
       {},
       {},
       4000,
       "",
       "failed to get reader: received close frame: status = 4000 and reason = \"\"",
       4000},
      {"peer closes without status",
       json::object{{"scenario", "close"}, {"code", nullptr}},
       {},
       {},
       kEmptyCloseFrame,
       "",
       "failed to get reader: received close frame: status = 1005 and reason = \"\"",
       1005},
      {"protocol violation",
       json::object{{"scenario", "protocol_violation"}, {"kind", "rsv"}},
       {},
       {},
       1002,
       "received header with unexpected rsv bits set: 4",
       "failed to get reader: received header with unexpected rsv bits set: 4"},
      {"output reports a closed connection",
       "echo",
       {{"x", {}}},
       ClosedConnError(),
       kNoCloseFrame,
       "",
       ""},
      {"connection lost mid-frame",
       json::object{{"scenario", "drop_mid_message"}, {"mode", "short_payload"}},
       {},
       {},
       kNoCloseFrame,
       "",
       "failed to read: failed to read frame payload: …"},
      {"connection lost between frames",
       json::object{{"scenario", "drop_mid_message"}, {"mode", "no_fin"}, {"how", "close"}},
       {},
       {},
       kNoCloseFrame,
       "",
       "failed to read: failed to read frame header: EOF"},
      {"input fails",
       "echo",
       {{"", input_failure}},
       {},
       kNoCloseFrame,
       "",
       "read /dev/stdin: input/output error",
       -1,
       input_failure},
      {"input fails after bytes",
       "echo",
       {{"last", input_failure}},
       {},
       kNoCloseFrame,
       "",
       "read /dev/stdin: input/output error",
       -1,
       input_failure},
      {"output fails",
       "echo",
       {{"x", {}}},
       output_failure,
       kNoCloseFrame,
       "",
       "write /dev/stdout: no space left on device",
       -1,
       output_failure},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset clears the previous case's scenario and log, so entry_ cannot pick up another case's
    // connection.
    standin_->Reset();
    auto& in = Lasting<ScriptedInput>(c.input);
    auto& out = Lasting<CollectingOutput>(c.output_error);
    const Error err = Run(c.scenario, in, out);
    EXPECT_EQ(ClientClose(), c.peer_saw_close) << json::serialize(entry_);
    EXPECT_EQ(ClientCloseReason(), c.peer_saw_reason);
    if (c.result.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else if (c.result.ends_with("…")) {
      // "…" takes three bytes in UTF-8, so three bytes are cut off, not one. "failed to read:
      // failed to read frame payload: …" becomes a prefix ending in ": ".
      const std::string prefix = c.result.substr(0, c.result.size() - std::string("…").size());
      EXPECT_TRUE(err.Text().starts_with(prefix)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.result);
    }
    // This runs for every case, so a default of -1 asserts that the error has no close status.
    EXPECT_EQ(ws::CloseStatus(err), c.result_status) << err.Text();
    // Matching the text alone would also pass for a different error with the same text. Is must
    // find this exact error.
    if (c.result_is) {
      EXPECT_TRUE(Is(err, c.result_is)) << err.Text();
    }
    // Whatever was sent before the end went out as single binary frames.
    const ClientFrames frames = FramesOf(entry_);
    EXPECT_TRUE(frames.all_masked_fin_binary);
    for (const auto& step : c.input) {
      // Checked only for sessions that ended with a 1000 close. Each such case has at most one
      // data step, so for example "hello" must arrive as exactly one frame of 5 bytes.
      if (!step.data.empty() && c.peer_saw_close == 1000) {
        ASSERT_EQ(frames.data_lengths.size(), 1u);
        EXPECT_EQ(frames.data_lengths[0], static_cast<std::int64_t>(step.data.size()));
      }
    }
  }
}

// Every kind must give its exact error text and a 1002 close from the client. Only
// "interleaved_data" fails while reading rather than while getting a reader.
TEST_F(BridgeSessionTest, EveryProtocolViolationIsAnsweredWith1002) {
  const struct {
    const char* kind;
    const char* result;
  } cases[] = {
      {"opcode", "failed to get reader: received unknown opcode 3"},
      {"fragmented_control", "failed to get reader: received fragmented control frame"},
      {"long_control",
       "failed to get reader: received control frame payload with invalid length: 126"},
      {"bad_close_code", "failed to get reader: invalid status code 1005 in close frame"},
      {"one_byte_close", "failed to get reader: close frame payload of 1 byte"},
      {"orphan_continuation",
       "failed to get reader: received continuation frame without text or binary frame"},
      {"masked", "failed to get reader: received masked frame from server"},
      {"interleaved_data",
       "failed to read: received new data message without finishing the previous one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    standin_->Reset();
    // With no steps the input blocks from the start, so only the peer's violation can end the
    // session.
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{});
    auto& out = Lasting<CollectingOutput>();
    const Error err =
        Run(json::object{{"scenario", "protocol_violation"}, {"kind", c.kind}}, in, out);
    EXPECT_EQ(err.Text(), c.result);
    EXPECT_EQ(ClientClose(), 1002) << json::serialize(entry_);
  }
}

TEST_F(BridgeSessionTest, InputChunksLeaveAsOneFrameEach) {
  // Used to check that reads of 32768 bytes are neither split nor joined. The pending case must
  // give frames of 32768, 32768 and 4, in that order.
  const std::string full(32768, 'f');
  const struct {
    const char* name;
    std::vector<Step> input;
    std::vector<std::int64_t> frames;
  } cases[] = {
      {"end of input on the first read", {{"", EndOfInput()}}, {}},
      {"ten bytes with end of input", {{"0123456789", EndOfInput()}}, {10}},
      {"a full buffer", {{full, {}}, {"", EndOfInput()}}, {32768}},
      {"pending input, in order",
       {{full, {}}, {std::string(32768, 'g'), {}}, {"tail", {}}, {"", EndOfInput()}},
       {32768, 32768, 4}},
      {"empty reads send nothing", {{"", {}}, {"a", {}}, {"", {}}, {"b", EndOfInput()}}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    auto& in = Lasting<ScriptedInput>(c.input);
    auto& out = Lasting<CollectingOutput>();
    // A clean end of input must give no error.
    EXPECT_FALSE(Run("sink", in, out));
    const ClientFrames frames = FramesOf(entry_);
    EXPECT_EQ(frames.data_lengths, c.frames);
    EXPECT_TRUE(frames.all_masked_fin_binary);
    // Exactly one close frame, with status 1000 and an empty reason, whatever was sent before it.
    EXPECT_EQ(frames.close_frames, 1);
    EXPECT_EQ(ClientClose(), 1000);
    EXPECT_EQ(ClientCloseReason(), "");
    std::string sent;
    for (const auto& s : c.input) sent += s.data;
    // The peer's digest of the bytes it received must match the digest of everything the script
    // returned. For the first case that is the digest of "".
    EXPECT_EQ(std::string(entry_.at("sha256_in").as_string()), HexSHA256(sent));
  }
}

TEST_F(BridgeSessionTest, AuthorizationHeaderOnlyWithAToken) {
  for (const std::string token : {"", "ws-token"}) {
    SCOPED_TRACE(token);
    standin_->Reset();
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"", EndOfInput()}});
    auto& out = Lasting<CollectingOutput>();
    // require_auth is false so that the session without a token can still connect and its headers
    // get logged.
    EXPECT_FALSE(Run(json::object{{"scenario", "echo"}, {"require_auth", false}}, in, out, token));
    std::vector<std::string> auth;
    std::vector<std::string> agent;
    bool protocol_or_extension = false;
    for (const auto& h : entry_.at("headers").as_array()) {
      const std::string name(h.as_array()[0].as_string());
      const std::string value(h.as_array()[1].as_string());
      std::string lower = name;
      // Header names are compared without regard to case. The cast to unsigned char keeps
      // std::tolower defined for bytes above 0x7f.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "authorization") auth.push_back(value);
      if (lower == "user-agent") agent.push_back(value);
      // A prefix match covers both Sec-WebSocket-Protocol and Sec-WebSocket-Extensions. Neither
      // may be offered.
      if (lower.starts_with("sec-websocket-protocol") || lower.starts_with("sec-websocket-ext")) {
        protocol_or_extension = true;
      }
    }
    if (token.empty()) {
      EXPECT_TRUE(auth.empty());
    } else {
      EXPECT_EQ(auth, std::vector<std::string>{"Bearer ws-token"});
    }
    EXPECT_FALSE(protocol_or_extension);
    // Exactly one User-Agent, made of the program name and build::kVersion.
    EXPECT_EQ(agent, std::vector<std::string>{"tovane-ssh-proxy/" + std::string(build::kVersion)});
  }
}

TEST_F(BridgeSessionTest, PeerMessagesReachTheOutput) {
  const struct {
    const char* name;
    json::value scenario;
    std::string want;
  } cases[] = {
      {"ping is answered and writes nothing",
       json::object{{"scenario", "ping"}, {"payload", "hello-ping"}}, "!"},
      {"text message", json::object{{"scenario", "text_message"}, {"text", "hello-text"}},
       "hello-text!"},
      {"empty message writes nothing", json::object{{"scenario", "empty_message"}}, "after-empty!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    // The input ends once the echo of "!" has come back.
    auto& out = Lasting<CollectingOutput>();
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"!", {}}});
    std::thread ender;
    const Error err = [&] {
      standin_->Configure({{"ws", c.scenario}});
      auto ctx = WithCancel(Background());
      // The promise carries the bridge's error out of the worker thread. get() is called only
      // after join.
      std::promise<Error> done;
      auto result = done.get_future();
      std::thread run([&] {
        done.set_value(proxy::runBinaryBridgeIO(ctx, standin_->ws_url(), "ws-token", in, out));
      });
      // Cancels only once every expected byte has been written, so the cancel cannot cut off the
      // output being checked.
      EXPECT_TRUE(out.WaitForBytes(c.want.size()));
      ctx.Cancel();
      run.join();
      return result.get();
    }();
    // The session ends only through the cancel, so the error must be Canceled().
    EXPECT_TRUE(Is(err, Canceled())) << err.Text();
    EXPECT_EQ(out.data(), c.want);
    // Two writes for "hello-text!" and "after-empty!", one for "!". This shows that the ping and
    // the empty message caused no write of their own.
    EXPECT_EQ(out.writes(), c.want == "!" ? 1u : 2u);
    const auto log = standin_->WaitForWsClosed(1);
    const auto& entry = log.at("ws").as_array().back().as_object();
    if (entry.at("scenario").as_string() == "ping") {
      // Answered with the same payload, before the echo came back.
      EXPECT_EQ(json::serialize(entry.at("pongs")), "[\"hello-ping\"]");
    }
  }
}

// 1 << 20 is 1048576 bytes. Whether it comes in one frame, in 37 fragments with pings between
// them, or as text, it must reach the output as the same bytes.
TEST_F(BridgeSessionTest, BigMessagesArriveWholeAndInOrder) {
  const struct {
    const char* name;
    json::object scenario;
  } cases[] = {
      {"1 MiB in one frame", {{"scenario", "big_message"}, {"size", 1 << 20}}},
      {"1 MiB in many frames, pings between",
       {{"scenario", "big_message"},
        {"size", 1 << 20},
        {"fragments", 37},
        {"interleave_ping", true}}},
      {"1 MiB text in many frames",
       {{"scenario", "big_message"}, {"size", 1 << 20}, {"fragments", 5}, {"opcode", "text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->Reset();
    standin_->Configure({{"ws", c.scenario}});
    auto& out = Lasting<CollectingOutput>();
    auto& in = Lasting<ScriptedInput>(std::vector<Step>{});
    auto ctx = WithCancel(Background());
    std::thread run(
        // (void): this case is about the bytes that arrive, not how the run ends.
        [&] { (void)proxy::runBinaryBridgeIO(ctx, standin_->ws_url(), "ws-token", in, out); });
    // Waits for all 1048576 bytes before cancelling. The run's error is then discarded.
    EXPECT_TRUE(out.WaitForBytes(1 << 20));
    ctx.Cancel();
    run.join();
    const auto log = standin_->WaitForWsClosed(1);
    const auto& e = log.at("ws").as_array().back().as_object();
    EXPECT_EQ(out.data().size(), std::size_t{1} << 20);
    // The digest match shows that the fragments came out complete and in the order the peer sent
    // them.
    EXPECT_EQ(HexSHA256(out.data()), std::string(e.at("message_sha256").as_string()));
  }
}

TEST_F(BridgeSessionTest, CallerCancelMidSessionDropsTheConnection) {
  standin_->Configure({{"ws", "echo"}});
  auto& out = Lasting<CollectingOutput>();
  auto& in = Lasting<ScriptedInput>(std::vector<Step>{{"ping?", {}}});
  auto ctx = WithCancel(Background());
  std::promise<Error> done;
  auto result = done.get_future();
  std::thread run([&] {
    done.set_value(proxy::runBinaryBridgeIO(ctx, standin_->ws_url(), "ws-token", in, out));
  });
  // Five bytes means "ping?" came back, so the session was live when it was cancelled.
  ASSERT_TRUE(out.WaitForBytes(5));
  ctx.Cancel();
  run.join();
  const Error err = result.get();
  EXPECT_TRUE(Is(err, Canceled())) << err.Text();
  EXPECT_EQ(err.Text(), "failed to get reader: context canceled");
  const auto log = standin_->WaitForWsClosed(1);
  const auto& e = log.at("ws").as_array().back().as_object();
  // A cancel sends no close frame. The peer logs that the connection was dropped.
  EXPECT_EQ(FramesOf(e).close_frames, 0);
  EXPECT_EQ(std::string(e.at("closed_by").as_string()), "drop");
}

TEST(IsClosedNetworkErrorTest, LooksAtTheOperationCauseOnly) {
  const Error closed = net::ErrNetClosing();
  const auto op = [](Error cause) {
    return MakeError<net::NetOpError>("read", "tcp", "a:1", "b:2", std::move(cause));
  };
  // A null error is not a closed-connection error.
  EXPECT_FALSE(proxy::isClosedNetworkError({}));
  EXPECT_TRUE(proxy::isClosedNetworkError(closed));
  EXPECT_TRUE(proxy::isClosedNetworkError(Wrap("failed to write msg: ", op(closed))));
  EXPECT_FALSE(proxy::isClosedNetworkError(op(NewError("connection reset by peer"))));
  // Outer texts do not count once an operation error is in the chain.
  EXPECT_FALSE(proxy::isClosedNetworkError(
      Wrap("use of closed network connection: ", op(NewError("broken pipe")))));
  // An operation error without a cause is false, even though an operation error is present.
  EXPECT_FALSE(proxy::isClosedNetworkError(op({})));
  // Without an operation error in the chain, a text ending in the exact phrase counts. A change of
  // case does not.
  EXPECT_TRUE(proxy::isClosedNetworkError(NewError("x: use of closed network connection")));
  EXPECT_FALSE(proxy::isClosedNetworkError(NewError("Use Of Closed Network Connection")));
  // End of input is a separate ending and does not count as a closed connection.
  EXPECT_FALSE(proxy::isClosedNetworkError(EndOfInput()));
}

}  // namespace
}  // namespace tovane::testing
