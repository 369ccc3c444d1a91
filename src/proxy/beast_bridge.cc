/*
 * Dials a WebSocket connection (with a bearer header when a token is given) under the dial
 * timeout, then relays data in both directions on two detached pump threads: input reads go out as
 * binary messages, and received pieces go to the output. The pumps share a Session held by
 * shared_ptr, and each one puts exactly one result into its ResultQueue before it returns. The
 * caller takes whichever result came first, then cancels the session context, which aborts the
 * connection through the OnDone callback, closes the connection at once and returns that result.
 * Closed-connection errors from this side and peer closes with status 1000 or 1001 count as a
 * normal end, reported as an empty Error.
 */
#include "proxy/beast_bridge.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/beast_ws_errors.h"
#include "proxy/beast_bridge_tuning.h"

namespace tovane::proxy {
namespace {

using net::beastws::Conn;

// Downstream treats both statuses as a normal peer close; Upstream closes with 1000.
constexpr int kNormalClosure = 1000;
constexpr int kGoingAway = 1001;

/// Room for one entry per pump, so that a put never blocks.
class ResultQueue {
 public:
  // Each pump calls Put once and then returns, so count_ reaches at most 2 and stays within
  // entries_.
  void Put(Error err) {
    {
      std::lock_guard lock(mu_);
      entries_[count_++] = std::move(err);
    }
    cv_.notify_one();
  }
  // Returns a copy of the earliest result without removing it; a later Put changes nothing that is
  // returned.
  Error TakeFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    return entries_[0];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<Error, 2> entries_;
  std::size_t count_ = 0;
};

/// What the pumps share; each pump holds it, so a pump left blocked on the
/// input after the bridge has returned keeps it alive.
struct Session {
  std::shared_ptr<Conn> conn;
  ResultQueue results;
  std::function<void()> on_pump_exit;
};

// Runs on_pump_exit when a pump returns, on every path and after its Put. The Session reference
// stays valid because the pump's shared_ptr parameter outlives this local.
class PumpExit {
 public:
  explicit PumpExit(const Session& s) : s_(s) {}
  ~PumpExit() {
    if (s_.on_pump_exit) s_.on_pump_exit();
  }
  PumpExit(const PumpExit&) = delete;
  PumpExit& operator=(const PumpExit&) = delete;

 private:
  const Session& s_;
};

void Upstream(std::shared_ptr<Session> s, InputStream* in) {
  PumpExit exit(*s);
  // Each read fills at most this buffer, so one read yields at most one message.
  std::vector<char> buf(kBeastUpstreamBufferBytes);
  for (;;) {
    const ReadResult r = in->Read(buf);
    // Bytes that come with an error still go out first.
    if (r.n > 0) {
      if (Error e = s->conn->WriteBinary({buf.data(), r.n})) {
        // A write failing because this side already closed is not reported as an error.
        s->results.Put(isBeastClosedNetworkError(e) ? Error() : e);
        return;
      }
    }
    if (!r.err) continue;
    // End of input, or an input that reports a closed connection, starts a normal close. The
    // close's own result is ignored.
    if (Is(r.err, EndOfInput()) || isBeastClosedNetworkError(r.err)) {
      (void)s->conn->Close(kNormalClosure);
      s->results.Put(Error());
    } else {
      s->results.Put(r.err);
    }
    return;
  }
}

void Downstream(std::shared_ptr<Session> s, OutputStream* out) {
  PumpExit exit(*s);
  for (;;) {
    auto piece = s->conn->ReadSome();
    if (!piece.ok()) {
      const Error& e = piece.error();
      // For example, a peer close with status 4000 gives 4000 and is returned as an error. A read
      // error without a close frame gives -1 and also counts as an error unless it is a
      // closed-network error.
      const int status = net::beastws::CloseStatus(e);
      const bool normal =
          isBeastClosedNetworkError(e) || status == kNormalClosure || status == kGoingAway;
      s->results.Put(normal ? Error() : e);
      return;
    }
    if (Error e = out->Write(*piece)) {
      s->results.Put(isBeastClosedNetworkError(e) ? Error() : e);
      return;
    }
  }
}

}  // namespace

Error runBeastBridgeIOTuned(const Context& ctx, const std::string& url, const std::string& token,
                            InputStream& in, OutputStream& out, const BeastBridgeTuning& tuning) {
  ScopedContext dial_ctx = WithTimeout(ctx, tuning.dial_timeout);
  net::beastws::DialOptions dial = tuning.dial;
  if (!token.empty()) dial.headers.emplace_back("Authorization", "Bearer " + token);
  auto conn = net::beastws::Dial(dial_ctx, url, dial);
  if (!conn.ok()) return Wrap("websocket dial " + url + ": ", conn.error());

  // Derived from the caller's ctx, so the caller's cancellation also fires abort_on_end.
  ScopedContext session_ctx = WithCancel(ctx);
  auto session = std::make_shared<Session>();
  session->conn = *conn;
  session->on_pump_exit = tuning.on_pump_exit;
  // The session context's end drops the connection under any pending call.
  DoneCallback abort_on_end = session_ctx.ctx().OnDone(
      [c = session->conn, sctx = session_ctx.ctx()] { c->Abort(sctx.Err()); });
  // Each thread holds its own copy of the session, so the Session outlives this function while
  // either pump still runs.
  std::thread(Upstream, session, &in).detach();
  std::thread(Downstream, session, &out).detach();

  Error first = session->results.TakeFirst();
  // Cancelling here triggers the abort callback, which unblocks a pump waiting on the connection
  // before CloseNow releases it.
  session_ctx.Cancel();
  session->conn->CloseNow();
  dial_ctx.Cancel();
  return first;
}

Error runBeastBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                       InputStream& in, OutputStream& out) {
  return runBeastBridgeIOTuned(ctx, url, token, in, out, BeastBridgeTuning{});
}

bool isBeastClosedNetworkError(const Error& err) {
  if (!err) return false;
  constexpr std::string_view kClosed = net::beastws::kClosedConnectionText;
  // For an operation error only its cause's text decides, never the wrapping text. The match is
  // case-sensitive.
  if (const auto* op = As<net::beastws::NetOpError>(err)) {
    return op->cause() && op->cause().Text().find(kClosed) != std::string::npos;
  }
  return err.Text().find(kClosed) != std::string::npos;
}

}  // namespace tovane::proxy
