#include "proxy/bridge.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "net/ws_conn.h"
#include "net/ws_dial.h"
#include "net/ws_errors.h"
#include "net/ws_limits.h"

namespace tovane::proxy {
namespace {

/// One input read, sent as one message.
constexpr std::size_t kUpstreamBufferBytes = 32768;
constexpr int kStatusNormalClosure = 1000;
constexpr int kStatusGoingAway = 1001;
constexpr std::string_view kClosedPhrase = "use of closed network connection";

/// Room for exactly one entry per pump, so a put never blocks, even after
/// the main flow has stopped taking entries.
class ResultChannel {
 public:
  void Put(Error err) {
    {
      std::lock_guard lock(mu_);
      if (count_ == kSlots) return;  // each pump puts once: cannot happen
      slots_[count_++] = std::move(err);
    }
    cv_.notify_one();
  }

  Error TakeFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ > 0; });
    return slots_[0];
  }

 private:
  static constexpr std::size_t kSlots = 2;
  std::mutex mu_;
  std::condition_variable cv_;
  Error slots_[kSlots];
  std::size_t count_ = 0;
};

/// What both pumps share. Held by shared_ptr so a pump abandoned in a read of
/// the input never outlives what it touches afterwards.
struct Session {
  std::shared_ptr<net::WsConn> conn;
  Context ctx;
  ResultChannel results;
};

void PumpUpstream(const std::shared_ptr<Session>& s, InputStream* in) {
  net::WsSendBuffer buf(kUpstreamBufferBytes);
  for (;;) {
    // Once the session is over nothing reads the input any more; a read
    // already blocked stays behind, as the caller ends soon after.
    if (s->ctx.Done()) return;
    const ReadResult r = in->Read(buf.payload());
    // Bytes that come with an error still go out before the error counts.
    if (r.n > 0) {
      if (Error e = s->conn->WriteBinary(s->ctx, buf, r.n)) {
        s->results.Put(isClosedNetworkError(e) ? Error() : e);
        return;
      }
    }
    if (!r.err) continue;
    if (Is(r.err, EndOfInput()) || isClosedNetworkError(r.err)) {
      (void)s->conn->Close(kStatusNormalClosure, "");  // the input ended cleanly either way
      s->results.Put({});
      return;
    }
    s->results.Put(r.err);
    return;
  }
}

void PumpDownstream(const std::shared_ptr<Session>& s, OutputStream* out) {
  for (;;) {
    auto part = s->conn->ReadSome(s->ctx);
    if (!part.ok()) {
      const Error& err = part.error();
      const int status = net::CloseStatus(err);
      const bool normal =
          isClosedNetworkError(err) || status == kStatusNormalClosure || status == kStatusGoingAway;
      s->results.Put(normal ? Error() : err);
      return;
    }
    if (Error e = out->Write(*part)) {
      s->results.Put(isClosedNetworkError(e) ? Error() : e);
      return;
    }
  }
}

}  // namespace

bool isClosedNetworkError(const Error& err) {
  if (!err) return false;
  if (const auto* op = As<net::NetOpError>(err)) {
    const auto cause = op->Cause();
    return cause && cause->Text().find(kClosedPhrase) != std::string::npos;
  }
  return err.Text().find(kClosedPhrase) != std::string::npos;
}

Error runBinaryBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                        InputStream& in, OutputStream& out) {
  ScopedContext dial_ctx = WithTimeout(ctx, net::CurrentWsLimits().dial);
  net::ws::HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto conn = net::DialWebSocket(dial_ctx, url, headers);
  if (!conn.ok()) return Wrap("websocket dial " + url + ": ", conn.error());
  // Messages of any size are accepted: the connection hands them out as
  // their frames arrive and holds no whole message.
  ScopedContext session_ctx = WithCancel(ctx);
  auto session = std::make_shared<Session>();
  session->conn = *conn;
  session->ctx = session_ctx.ctx();
  std::thread([session, in = &in] { PumpUpstream(session, in); }).detach();
  std::thread([session, out = &out] { PumpDownstream(session, out); }).detach();
  Error first = session->results.TakeFirst();
  session_ctx.Cancel();
  (void)(*conn)->CloseNow();  // the first result above is what we report
  dial_ctx.Cancel();
  return first;
}

}  // namespace tovane::proxy
