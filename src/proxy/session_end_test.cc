// How a bridge session ends, decided by cause and never by which flow happens
// to report first: the real pumps and main flow of runBridgeSession on a
// scripted connection and scripted streams. Each row forces one order of
// events, the racy ones included, by holding a step back until the session
// has recorded a given event (seen through the session's hook) or until the
// flows it names are blocked.

#include "proxy/session_end.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "net/errors.h"
#include "proxy/bridge.h"
#include "ws/close_error.h"
#include "ws/conn.h"
#include "ws/message_conn.h"

namespace tovane::proxy {
namespace {

using Kind = SessionEvent::Kind;
using std::chrono::seconds;

/// Long enough for any loaded machine; only a broken bridge waits this long.
constexpr auto kStuck = seconds(20);

// ---------------------------------------------------------------- errors as the connection gives
// them

Error NetError(const char* op, Error cause) {
  return MakeError<net::NetOpError>(op, "tcp", "127.0.0.1:1", "127.0.0.1:2", std::move(cause));
}
Error Closed(const char* op) { return NetError(op, net::ErrNetClosing()); }
Error GetReader(Error cause) { return Wrap("failed to get reader: ", std::move(cause)); }
Error PeerClose(int code, std::string reason) {
  return GetReader(Wrap("received close frame: ", MakeError<ws::CloseError>(code, reason)));
}
Error Dropped() { return GetReader(Wrap("failed to read frame header: ", NewError("EOF"))); }
Error ReadCutShort() { return GetReader(Wrap("failed to read frame header: ", Closed("read"))); }
Error Violation() { return GetReader(NewError("received header with unexpected rsv bits set: 4")); }
Error PongTimedOut() {
  return GetReader(
      Wrap("failed to write control frame: ", NetError("write", NewError("i/o timeout"))));
}
Error WriteFailed(Error cause) {
  return Wrap("failed to write msg: failed to write frame: ", std::move(cause));
}

// ---------------------------------------------------------------- the script

/// Places where a scripted call can block until the session ends it.
enum class Where { kInput, kRead, kWrite, kClose, kOutput };

/// One scripted call: held back until `after` has been recorded, then it gives
/// `data` and `err`, or blocks (`block`) until the context ends or the
/// connection is closed (connection calls) or the row is over (the rest).
struct Step {
  std::optional<Kind> after;
  std::string data;
  Error err;
  bool block = false;
};
Step Block() { return {std::nullopt, "", {}, true}; }
Step After(Kind k, Step s) {
  s.after = k;
  return s;
}
Step Gives(std::string data, Error err = {}) { return {std::nullopt, std::move(data), err}; }
Step Fails(Error err) { return {std::nullopt, "", std::move(err)}; }

/// What the fakes share: the events the session recorded, which calls are
/// blocked, whether the connection is closed, what crossed it.
class Script {
 public:
  void Saw(Kind k) {
    std::lock_guard lock(mu_);
    seen_.insert(k);
    cv_.notify_all();
  }
  void WaitSeen(Kind k) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kStuck, [&] { return seen_.count(k) > 0 || released_; })) {
      ADD_FAILURE() << "event " << static_cast<int>(k) << " never came";
    }
  }
  /// Blocks the calling flow at `where` until the row is over, or, given
  /// `ctx`, until it ends or the connection is closed.
  void BlockAt(Where where, const Context* ctx = nullptr) {
    std::unique_lock lock(mu_);
    blocked_.insert(where);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || (ctx && (ctx->Done() || closed_)); });
    blocked_.erase(where);
  }
  void WaitBlocked(const std::set<Where>& all) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kStuck, [&] {
          for (Where w : all)
            if (!blocked_.count(w)) return false;
          return true;
        })) {
      ADD_FAILURE() << "the flows never blocked where the row needs them";
    }
  }
  /// Wakes every call blocked until the context ends (its callback comes here).
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void CloseConn() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;  // also guards what the fakes record
  std::string sent;
  std::vector<int> close_codes;
  int close_now_calls = 0;

 private:
  std::condition_variable cv_;
  std::set<Kind> seen_;
  std::set<Where> blocked_;
  bool closed_ = false;
  bool released_ = false;
};

/// Takes the next step of `steps` (or `fallback` when they are used up),
/// waiting for its event first.
Step Next(Script& sc, std::vector<Step>& steps, std::size_t& pos, const Step& fallback) {
  Step s;
  {
    std::lock_guard lock(sc.mu_);
    s = pos < steps.size() ? steps[pos++] : fallback;
  }
  if (s.after) sc.WaitSeen(*s.after);
  return s;
}

class ScriptedConn final : public ws::MessageConn {
 public:
  ScriptedConn(std::shared_ptr<Script> sc, std::vector<Step> reads, std::vector<Step> writes,
               Step close)
      : sc_(std::move(sc)), reads_(std::move(reads)), writes_(std::move(writes)), close_(close) {}

  Error WriteBinary(const Context& ctx, ws::WsSendBuffer& buf, std::size_t n) override {
    Step s = Next(*sc_, writes_, wpos_, Gives(""));
    if (s.block) {
      if (Error e = BlockOnConn(ctx, Where::kWrite)) return WriteFailed(e);
    }
    if (s.err) return s.err;
    std::lock_guard lock(sc_->mu_);
    sc_->sent.append(buf.payload().data(), n);
    return {};
  }

  Result<std::span<const char>> ReadSome(const Context& ctx) override {
    Step s = Next(*sc_, reads_, rpos_, Block());
    if (s.block) return GetReader(BlockOnConn(ctx, Where::kRead));
    if (s.err) return s.err;
    last_ = s.data;
    return std::span<const char>(last_);
  }

  Error Close(int code, std::string_view) override {
    {
      std::lock_guard lock(sc_->mu_);
      sc_->close_codes.push_back(code);
    }
    Step s = close_;
    if (s.after) sc_->WaitSeen(*s.after);
    if (s.block) sc_->BlockAt(Where::kClose);
    sc_->CloseConn();  // as the real one, which shuts the connection at the end
    return s.err;
  }

  Error CloseNow() override {
    {
      std::lock_guard lock(sc_->mu_);
      ++sc_->close_now_calls;
    }
    sc_->CloseConn();
    return {};
  }

 private:
  /// Blocks until the context ends or the connection is closed; gives the
  /// error the real connection gives then.
  Error BlockOnConn(const Context& ctx, Where where) {
    DoneCallback wake = ctx.OnDone([sc = sc_] { sc->Wake(); });
    sc_->BlockAt(where, &ctx);
    if (ctx.Done()) return ctx.Err();
    return where == Where::kRead ? Wrap("failed to read frame header: ", Closed("read"))
                                 : Closed("write");
  }

  std::shared_ptr<Script> sc_;
  std::vector<Step> reads_, writes_;
  Step close_;
  std::size_t rpos_ = 0, wpos_ = 0;
  std::string last_;
};

/// Input reads as scripted, then a read that blocks as an idle terminal does
/// (until the row is over, then end of input).
class ScriptedInput final : public InputStream {
 public:
  ScriptedInput(std::shared_ptr<Script> sc, std::vector<Step> steps)
      : sc_(std::move(sc)), steps_(std::move(steps)) {}
  ReadResult Read(std::span<char> buf) override {
    Step s = Next(*sc_, steps_, pos_, Block());
    if (s.block) {
      sc_->BlockAt(Where::kInput);
      return {0, EndOfInput()};
    }
    std::copy(s.data.begin(), s.data.end(), buf.begin());
    return {s.data.size(), s.err};
  }

 private:
  std::shared_ptr<Script> sc_;
  std::vector<Step> steps_;
  std::size_t pos_ = 0;
};

/// Output writes as scripted (succeeding once the steps are used up).
class ScriptedOutput final : public OutputStream {
 public:
  ScriptedOutput(std::shared_ptr<Script> sc, std::vector<Step> steps)
      : sc_(std::move(sc)), steps_(std::move(steps)) {}
  Error Write(std::span<const char>) override {
    Step s = Next(*sc_, steps_, pos_, Gives(""));
    if (s.block) sc_->BlockAt(Where::kOutput);
    return s.err;
  }

 private:
  std::shared_ptr<Script> sc_;
  std::vector<Step> steps_;
  std::size_t pos_ = 0;
};

/// Pumps may still run after the session has returned: what they use is kept
/// until the test binary ends.
template <class T>
void Keep(std::shared_ptr<T> p) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<void>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(p));
}

// ---------------------------------------------------------------- the table

struct EndingRow {
  const char* name;
  std::vector<Step> input;
  std::vector<Step> reads;
  std::vector<Step> writes = {};
  Step close = {};
  std::vector<Step> output = {};
  std::set<Where> cancel_when_blocked = {};  // the caller cancels once these are blocked
  int status = 0;                            // 0: a normal end, 1: a failure
  std::string report = "";                   // the failure's text
  // Whether the closing handshake was started; nullopt where that comes only
  // after the outcome.
  std::optional<bool> our_close_frame = false;
  std::string sent = "";  // what went out as messages
};

TEST(BridgeSessionEndTest, EveryOrderOfEventsEndsByItsCause) {
  const Error input_failure = NewError("read /dev/stdin: input/output error");
  const Error output_failure = NewError("write /dev/stdout: broken pipe");
  const Error write_failure = WriteFailed(NetError("write", NewError("broken pipe")));
  const std::string canceled = "failed to get reader: context canceled";
  const std::string eof_text = "failed to get reader: failed to read frame header: EOF";
  const std::string close_1011 =
      "failed to get reader: received close frame: status = 1011 and reason = \"oops\"";
  const std::vector<EndingRow> rows = {
      // End of input: our close frame goes first and decides.
      {.name = "end of input",
       .input = {Gives("hello", EndOfInput())},
       .reads = {},
       .our_close_frame = true,
       .sent = "hello"},
      {.name = "the input reports a closed connection",
       .input = {Gives("ab", Closed("read"))},
       .reads = {},
       .our_close_frame = true,
       .sent = "ab"},
      {.name = "end of input, then the peer drops the connection instead of answering",
       .input = {Gives("", EndOfInput())},
       .reads = {After(Kind::kInputEnded, Fails(Dropped()))},
       .close = After(Kind::kReadFailed, Gives("")),
       .our_close_frame = true},
      {.name = "end of input, the peer answers our close with 1011",
       .input = {Gives("", EndOfInput())},
       .reads = {After(Kind::kInputEnded, Fails(PeerClose(1011, "oops")))},
       .close = After(Kind::kReadFailed, Gives("")),
       .our_close_frame = true},
      // The peer's close frame.
      {.name = "the peer closes with 1000",
       .input = {Block()},
       .reads = {Fails(PeerClose(1000, "bye"))}},
      {.name = "the peer closes with 1001",
       .input = {Block()},
       .reads = {Fails(PeerClose(1001, ""))}},
      {.name = "the peer closes with 1011",
       .input = {Block()},
       .reads = {Fails(PeerClose(1011, "oops"))},
       .status = 1,
       .report = close_1011},
      // The racy orders: the upload's message write is cut short by the close
      // the reader is handling, and its result comes first.
      {.name = "the peer closes with 1011 after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(PeerClose(1011, "oops")))},
       .writes = {Fails(WriteFailed(Closed("write")))},
       .status = 1,
       .report = close_1011},
      {.name = "the peer closes without status after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(PeerClose(1005, "")))},
       .writes = {Fails(WriteFailed(Closed("write")))},
       .status = 1,
       .report = "failed to get reader: received close frame: status = 1005 and reason = \"\""},
      {.name = "a protocol violation after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(Violation()))},
       .writes = {Fails(WriteFailed(Closed("write")))},
       .status = 1,
       .report = "failed to get reader: received header with unexpected rsv bits set: 4"},
      {.name = "the pong write timed out after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(PongTimedOut()))},
       .writes = {Fails(WriteFailed(Closed("write")))},
       .status = 1,
       .report = "failed to get reader: failed to write control frame: write tcp "
                 "127.0.0.1:1->127.0.0.1:2: i/o timeout"},
      {.name = "the peer closes with 1000 after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(PeerClose(1000, "")))},
       .writes = {Fails(WriteFailed(Closed("write")))}},
      // The peer's close crosses our end of input: its close began first, so
      // our closing handshake finds one under way.
      {.name = "the peer's 1011 crosses our end of input, its read reported first",
       .input = {Gives("", EndOfInput())},
       .reads = {After(Kind::kInputEnded, Fails(PeerClose(1011, "oops")))},
       .close = After(Kind::kReadFailed, Fails(Closed("close"))),
       .status = 1,
       .report = close_1011,
       .our_close_frame = true},
      {.name = "the peer's 1011 crosses our end of input, our close returned first",
       .input = {Gives("", EndOfInput())},
       .reads = {After(Kind::kCloseDone, Fails(PeerClose(1011, "oops")))},
       .close = After(Kind::kInputEnded, Fails(Closed("close"))),
       .status = 1,
       .report = close_1011,
       .our_close_frame = true},
      // A lost connection, and failures of either side: the first one counts.
      {.name = "the connection drops while the input is open",
       .input = {Block()},
       .reads = {Fails(Dropped())},
       .status = 1,
       .report = eof_text},
      {.name = "the connection drops, then the input ends",
       .input = {After(Kind::kReadFailed, Gives("", EndOfInput()))},
       .reads = {Fails(Dropped())},
       .status = 1,
       .report = eof_text,
       .our_close_frame = std::nullopt},
      {.name = "a read cut short while this side did not close is no normal end",
       .input = {Block()},
       .reads = {Fails(ReadCutShort())},
       .status = 1,
       .report = "failed to get reader: failed to read frame header: read tcp "
                 "127.0.0.1:1->127.0.0.1:2: use of closed network connection"},
      {.name = "the message write fails, then the connection drops",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Fails(Dropped()))},
       .writes = {Fails(write_failure)},
       .status = 1,
       .report = write_failure.Text()},
      {.name = "the connection drops, then the message write fails",
       .input = {Gives("up")},
       .reads = {Fails(Dropped())},
       .writes = {After(Kind::kReadFailed, Fails(write_failure))},
       .status = 1,
       .report = eof_text},
      {.name = "the input fails",
       .input = {Gives("last", input_failure)},
       .reads = {},
       .status = 1,
       .report = input_failure.Text(),
       .sent = "last"},
      {.name = "the output fails",
       .input = {Block()},
       .reads = {Gives("x")},
       .output = {Fails(output_failure)},
       .status = 1,
       .report = output_failure.Text()},
      // A standard stream the process was started without fails as the
      // system fails it (its placeholder is open for the other direction).
      {.name = "standard input missing at start",
       .input = {Gives("", NewError("read /dev/stdin: bad file descriptor"))},
       .reads = {},
       .status = 1,
       .report = "read /dev/stdin: bad file descriptor"},
      {.name = "standard output missing at start",
       .input = {Block()},
       .reads = {Gives("x")},
       .output = {Fails(NewError("write /dev/stdout: bad file descriptor"))},
       .status = 1,
       .report = "write /dev/stdout: bad file descriptor"},
      {.name = "the output reports a closed connection",
       .input = {Block()},
       .reads = {Gives("x")},
       .output = {Fails(Closed("write"))}},
      // The end of the caller's context ends the wait wherever the flows are.
      {.name = "interrupt while both flows are idle",
       .input = {Block()},
       .reads = {Block()},
       .cancel_when_blocked = {Where::kInput, Where::kRead},
       .status = 1,
       .report = canceled},
      {.name = "interrupt while the output blocks and the input is idle",
       .input = {Block()},
       .reads = {Gives("x")},
       .output = {Block()},
       .cancel_when_blocked = {Where::kInput, Where::kOutput},
       .status = 1,
       .report = canceled},
      {.name = "interrupt during an upload",
       .input = {Gives("up")},
       .reads = {Block()},
       .writes = {Block()},
       .cancel_when_blocked = {Where::kWrite, Where::kRead},
       .status = 1,
       .report = canceled},
      {.name = "interrupt while our close awaits the answer",
       .input = {Gives("", EndOfInput())},
       .reads = {Block()},
       .close = Block(),
       .cancel_when_blocked = {Where::kClose, Where::kRead},
       .status = 1,
       .report = canceled,
       .our_close_frame = true},
      {.name = "interrupt after the cut-short write reported",
       .input = {Gives("up")},
       .reads = {After(Kind::kSendFailed, Block())},
       .writes = {Fails(WriteFailed(Closed("write")))},
       .cancel_when_blocked = {Where::kRead},
       .status = 1,
       .report = canceled},
  };
  for (const EndingRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto sc = std::make_shared<Script>();
    auto conn = std::make_shared<ScriptedConn>(sc, row.reads, row.writes, row.close);
    auto in = std::make_shared<ScriptedInput>(sc, row.input);
    auto out = std::make_shared<ScriptedOutput>(sc, row.output);
    Keep(sc);
    Keep(in);
    Keep(out);
    auto ctx = std::make_shared<ScopedContext>(WithCancel(Background()));
    Keep(ctx);
    auto done = std::make_shared<std::promise<Error>>();
    std::future<Error> result = done->get_future();
    std::thread([=] {
      done->set_value(runBridgeSession(*ctx, conn, *in, *out,
                                       [sc](const SessionEvent& e) { sc->Saw(e.kind); }));
    }).detach();
    if (!row.cancel_when_blocked.empty()) {
      sc->WaitBlocked(row.cancel_when_blocked);
      ctx->Cancel();
    }
    if (result.wait_for(kStuck) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      std::abort();  // its thread still runs
    }
    const Error err = result.get();
    EXPECT_EQ(err ? 1 : 0, row.status) << err.Text();
    EXPECT_EQ(err.Text(), row.report);
    {
      std::lock_guard lock(sc->mu_);
      EXPECT_EQ(sc->sent, row.sent);
      if (row.our_close_frame) {
        EXPECT_EQ(!sc->close_codes.empty(), *row.our_close_frame);
      }
      for (int code : sc->close_codes) EXPECT_EQ(code, 1000);
      EXPECT_EQ(sc->close_now_calls, 1) << "the connection is closed at once on every way out";
    }
    if (row.report == canceled) {
      EXPECT_TRUE(Is(err, Canceled()));
    }
    sc->Release();
  }
}

// The decision alone, for orders the flows cannot be made to produce.
TEST(BridgeSessionEndTest, UndecidedUntilACauseArrives) {
  const std::vector<SessionEvent> waiting[] = {
      {},
      {{Kind::kInputEnded, {}}},
      {{Kind::kSendFailed, WriteFailed(Closed("write"))}},
      {{Kind::kInputEnded, {}}, {Kind::kReadFailed, Dropped()}},
      {{Kind::kInputEnded, {}}, {Kind::kReadFailed, PeerClose(1011, "oops")}},
  };
  for (const auto& events : waiting) {
    EXPECT_FALSE(decideSessionEnd(events).has_value()) << events.size();
  }
  const std::vector<SessionEvent> deadline = {{Kind::kCanceled, DeadlineExceeded()}};
  const auto outcome = decideSessionEnd(deadline);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->Text(), "failed to get reader: context deadline exceeded");
  EXPECT_TRUE(Is(*outcome, DeadlineExceeded()));
}

}  // namespace
}  // namespace tovane::proxy
