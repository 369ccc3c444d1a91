#include "http/curl_transfer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include "http/curl_engine.h"
#include "http/curl_loader.h"
#include "net/dial_settings.h"

namespace tovane::http::detail {
namespace {

/// Longest single wait in the poll loop.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

/// libcurl's description of a failed transfer, as one line.
Error CurlFailure(const TransferState& s) {
  std::string text = s.errbuf[0] != '\0' ? std::string(s.errbuf) : curl_easy_strerror(s.result);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return NewError(text);
}

void CollectFinished(Engine& e) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(e.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    if (auto* s = reinterpret_cast<TransferState*>(priv)) {
      s->done = true;
      s->result = msg->data.result;
    }
  }
}

bool NeedsHandshake(const HopRequest& hop) { return hop.tls || hop.proxy.starts_with("https:"); }

using Millis = std::chrono::milliseconds;

/// Whether one of the sockets opened for this transfer has connected.
/// libcurl reports the connect time only once TLS is done as well, so the
/// sockets are asked directly.
bool TCPConnected(const TransferState& s) {
  for (curl_socket_t fd : s.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

/// libcurl bounds only connect and handshake together; the two limits are
/// kept apart here. Returns how long until the next limit, or an error.
Result<Millis> CheckDialLimits(TransferState& s) {
  if (s.dialed) return kMaxPollWait;
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(s.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  if (pretransfer_us > 0 || s.headers_done) {
    s.dialed = true;
    s.sockets.clear();
    return kMaxPollWait;
  }
  const auto now = Clock::now();
  if (!s.tcp_connected && TCPConnected(s)) s.tcp_connected = now;
  if (!s.tcp_connected) {
    const Millis limit = net::CurrentDialSettings().connect;
    const auto elapsed = std::chrono::duration_cast<Millis>(now - s.started);
    if (elapsed >= limit) {
      return NewError("Failed to connect: timed out after " + std::to_string(limit.count()) +
                      " milliseconds");
    }
    return std::min<Millis>(limit - elapsed, Millis(50));  // also look for the connect
  }
  if (!NeedsHandshake(s.hop)) return kMaxPollWait;
  const Millis limit = net::CurrentDialSettings().tls_handshake;
  const auto since_connect = std::chrono::duration_cast<Millis>(now - *s.tcp_connected);
  if (since_connect >= limit) return NewError("TLS handshake timeout");
  return limit - since_connect;
}

/// Runs the shared multi handle until `ready()` holds, the transfer has
/// finished, or the context ends (which wakes the poll at once).
template <class Ready>
Error Drive(TransferState& s, const Context& ctx, Ready ready) {
  Engine& e = Engine::Get();
  DoneCallback wake = ctx.OnDone([&e] { e.Wakeup(); });
  std::unique_lock<FairMutex> lock = LockEngine();
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (ready() || s.done) return {};
    int running = 0;
    curl_multi_perform(e.multi, &running);
    CollectFinished(e);
    if (ready() || s.done) return {};
    auto limit = CheckDialLimits(s);
    if (!limit.ok()) return limit.error();
    long curl_ms = -1;
    curl_multi_timeout(e.multi, &curl_ms);
    Millis wait = std::min(kMaxPollWait, *limit + Millis(1));
    if (curl_ms >= 0) wait = std::min(wait, Millis(curl_ms));
    curl_multi_poll(e.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    // Let another thread's transfer take a turn between rounds.
    lock.unlock();
    lock.lock();
  }
}

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::Start(HopRequest hop) {
  Engine& e = Engine::Get();
  auto s = std::make_unique<TransferState>();
  s->hop = std::move(hop);
  s->easy = curl_easy_init();
  if (s->easy == nullptr) {
    const std::string why = CurlLoadError();
    return NewError(why.empty() ? std::string("cannot create an HTTP transfer") : why);
  }
  Configure(*s);
  auto lock = LockEngine();
  e.JoinPool(s->easy, s->hop.trust);
  if (CURLMcode mc = curl_multi_add_handle(e.multi, s->easy); mc != CURLM_OK) {
    return NewError(curl_multi_strerror(mc));
  }
  s->added = true;
  ++e.transfers;
  s->started = Clock::now();
  return std::unique_ptr<Transfer>(new Transfer(std::move(s)));
}

Transfer::Transfer(std::unique_ptr<TransferState> state) : state_(std::move(state)) {}

Transfer::~Transfer() = default;

Error Transfer::AwaitHeaders(const Context& ctx) {
  TransferState& s = *state_;
  RETURN_IF_ERROR(Drive(s, ctx, [&s] { return s.headers_done; }));
  auto lock = LockEngine();
  if (s.headers_done) return {};
  if (s.result == CURLE_OK) return NewError("server closed the connection without a response");
  // libcurl refuses a header field beyond its limit (100 KB) as if it had
  // run out of memory; what the user should read is why.
  if (s.result == CURLE_OUT_OF_MEMORY) return NewError("response headers too large");
  return CurlFailure(s);
}

int Transfer::status() const {
  auto lock = LockEngine();
  return state_->status;
}

Result<bool> Transfer::BodyDroppedByReset(const Context& ctx) {
  TransferState& s = *state_;
  {
    auto lock = LockEngine();
    long version = 0;
    curl_easy_getinfo(s.easy, CURLINFO_HTTP_VERSION, &version);
    if (version != CURL_HTTP_VERSION_2_0) return false;
  }
  // The reset may come in a later read than the headers: wait for the body
  // to begin or the transfer to end.
  RETURN_IF_ERROR(Drive(s, ctx, [&s] { return s.body_bytes > 0; }));
  auto lock = LockEngine();
  // A reset with an error code leaves libcurl's own text in errbuf; the
  // clean reset fails on the send side with no text at all.
  return s.done && s.result == CURLE_HTTP2_STREAM && s.errbuf[0] == '\0' && s.body_bytes == 0;
}

HeaderList Transfer::headers() const {
  auto lock = LockEngine();
  return state_->headers;
}

Error Transfer::Read(const Context& ctx, std::string& out, std::size_t max) {
  TransferState& s = *state_;
  RETURN_IF_ERROR(Drive(s, ctx, [&s] { return s.buf_pos < s.buf.size(); }));
  auto lock = LockEngine();
  const std::size_t avail = s.buf.size() - s.buf_pos;
  if (avail > 0 && max > 0) {
    const std::size_t n = std::min(max, avail);
    out.append(s.buf, s.buf_pos, n);
    s.buf_pos += n;
    if (s.paused && avail - n < kPauseThreshold) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may deliver more right here
    }
    return {};
  }
  if (avail > 0) return {};
  return s.result == CURLE_OK ? EndOfInput() : CurlFailure(s);
}

void StartEngine() { Engine::Get(); }

void DropIdleConnections() {
  auto lock = LockEngine();
  Engine::Get().DropPool();
}

}  // namespace tovane::http::detail
