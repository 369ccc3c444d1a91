#include "proxy/bridge.h"

#include <memory>
#include <thread>

#include "base/limits.h"
#include "proxy/closed_network.h"
#include "ws/close_error.h"
#include "ws/conn.h"
#include "ws/dial.h"
#include "ws/frame.h"
#include "ws/message_conn.h"

namespace tovane::proxy {
namespace {

using Kind = SessionEvent::Kind;

/// One input read, sent as one message.
constexpr std::size_t kUpstreamBufferBytes = 32768;

/// What the pumps share with the main flow. Held by shared_ptr, so that a pump
/// still running after the main flow has returned (one blocked in a read of
/// the input) never touches anything that has gone.
struct Session {
  Session(std::shared_ptr<ws::MessageConn> c, Context x, SessionEventHook hook)
      : conn(std::move(c)), ctx(std::move(x)), result_channel(std::move(hook)) {}
  std::shared_ptr<ws::MessageConn> conn;
  Context ctx;
  SessionEnd result_channel;
};

void PumpUpstream(const std::shared_ptr<Session>& s, InputStream* in) {
  ws::WsSendBuffer buf(kUpstreamBufferBytes);
  for (;;) {
    // Once the session is over nothing reads the input any more; a read
    // already blocked stays behind, as the caller ends soon after.
    if (s->ctx.Done()) return;
    const ReadResult r = in->Read(buf.payload());
    // Bytes that come with an error still go out before the error counts.
    if (r.n > 0) {
      if (Error e = s->conn->WriteBinary(s->ctx, buf, r.n)) {
        s->result_channel.Record(Kind::kSendFailed, std::move(e));
        return;
      }
    }
    if (!r.err) continue;
    if (Is(r.err, EndOfInput()) || isClosedNetworkError(r.err)) {
      s->result_channel.Record(Kind::kInputEnded);
      s->result_channel.Record(Kind::kCloseDone, s->conn->Close(ws::kStatusNormal, ""));
      return;
    }
    s->result_channel.Record(Kind::kInputFailed, r.err);
    return;
  }
}

void PumpDownstream(const std::shared_ptr<Session>& s, OutputStream* out) {
  for (;;) {
    auto part = s->conn->ReadSome(s->ctx);
    if (!part.ok()) {
      s->result_channel.Record(Kind::kReadFailed, part.error());
      return;
    }
    if (Error e = out->Write(*part)) {
      s->result_channel.Record(Kind::kOutputFailed, std::move(e));
      return;
    }
  }
}

}  // namespace

Error runBridgeSession(const Context& ctx, std::shared_ptr<ws::MessageConn> conn, InputStream& in,
                       OutputStream& out, SessionEventHook hook) {
  ScopedContext session_ctx = WithCancel(ctx);
  auto session = std::make_shared<Session>(conn, session_ctx.ctx(), std::move(hook));
  // Once for the session instead of once per read and write.
  conn->CloseWhenDone(session->ctx);
  // The end of the caller's context is a cause of its own: it must end the
  // wait even when both pumps are held where it cannot reach them (a read of
  // the input, a write to an output nobody reads).
  DoneCallback canceled = session_ctx.ctx().OnDone(
      [s = session] { s->result_channel.Record(Kind::kCanceled, s->ctx.Err()); });
  std::thread([session, in = &in] { PumpUpstream(session, in); }).detach();
  std::thread([session, out = &out] { PumpDownstream(session, out); }).detach();
  Error result = session->result_channel.Wait();
  canceled.Reset();
  session_ctx.Cancel();
  (void)conn->CloseNow();  // the session's result is decided above; this only releases the socket
  return result;
}

Error runBinaryBridgeIO(const Context& ctx, const std::string& url, const std::string& token,
                        InputStream& in, OutputStream& out, const net::DialSettings& dial) {
  ScopedContext dial_ctx = WithTimeout(ctx, CurrentTimeLimits().ws_dial);
  net::HeaderList headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  auto conn = ws::DialWebSocket(dial_ctx, url, headers, dial);
  if (!conn.ok()) return Wrap("websocket dial " + url + ": ", conn.error());
  // Messages of any size are accepted: the connection hands them out as
  // their frames arrive and holds no whole message.
  Error result = runBridgeSession(ctx, *conn, in, out);
  dial_ctx.Cancel();
  return result;
}

}  // namespace tovane::proxy
