// HTTP/2 (RFC 9113) as the REST client's protocol, on a connection whose TLS
// handshake chose "h2", with libnghttp2 doing the framing: one stream at a
// time, each one request and its answer. The connection preface, SETTINGS
// and the first request leave together.
//
// Flow control is the library's, without automatic window updates: a body's
// bytes are given back to the server's windows (nghttp2_session_consume) only
// as the reader takes them, so whatever a server sends, no more than one
// window of it is ever held.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "base/quote.h"
#include "base/text.h"
#include "http/protocol.h"
#include "net/errors.h"

namespace tovane::http::detail {
namespace {

/// Socket bytes read at a time.
constexpr std::size_t kReadStepBytes = 16 * 1024;
/// What each header field adds to the size of a header list (RFC 9113 6.5.2).
constexpr std::size_t kFieldOverheadBytes = 32;
/// The lowest status of an answer, and the first final one.
constexpr int kMinStatus = 100;
constexpr int kMinFinalStatus = 200;

/// The state of the one stream in flight.
struct Stream {
  std::int32_t id = -1;
  int status = 0;
  net::HeaderList headers;
  std::size_t header_bytes = 0;
  int informational = 0;   // 1xx heads skipped so far
  bool head_done = false;  // the final (non-1xx) head has arrived
  Error refused;           // what we reset the stream for, when it is ours to tell
  std::string body;        // arrived, not yet read
  std::size_t body_pos = 0;
  bool ended = false;      // the server sent END_STREAM: the answer is whole
  bool closed = false;     // the stream is over, either way
  bool cancelled = false;  // we reset it: the reader gave up on the answer
  std::size_t dropped = 0;  // body bytes that arrived and nobody will take
  bool reset_by_peer = false;
  std::uint32_t error_code = NGHTTP2_NO_ERROR;
  int library_error = 0;  // why libnghttp2 reset it, when it did
  std::string request_body;
  std::size_t request_sent = 0;
};

std::string CodeName(std::uint32_t code) { return nghttp2_http2_strerror(code); }

Error LibraryError(int code) { return NewError(std::string("http2: ") + nghttp2_strerror(code)); }

/// The session and the stream in flight; libnghttp2 calls back into it.
struct Http2State {
  explicit Http2State(net::SocketConn& c) : conn(c) {}
  ~Http2State() {
    if (session) nghttp2_session_del(session);
  }

  net::SocketConn& conn;
  nghttp2_session* session = nullptr;
  Stream stream;
  bool lost = false;             // the peer ended the connection
  Error io_error;                // a read or write that failed otherwise
  int library_error = 0;         // a fatal error of libnghttp2
  bool goaway = false;           // the server said it takes no more streams
  std::int32_t goaway_last = 0;  // the last stream it still serves
  std::uint32_t goaway_code = NGHTTP2_NO_ERROR;
  std::string goaway_debug;
  bool sent_goaway = false;  // libnghttp2 ended the connection for a protocol error
  std::uint32_t sent_goaway_code = NGHTTP2_NO_ERROR;
  std::string sent_goaway_debug;  // libnghttp2's description of that error
  std::string out;

  bool Mine(std::int32_t id) const { return id == stream.id; }

  /// Whether the server stopped serving the stream before it began: it was
  /// refused, or it is above the last one a GOAWAY still serves.
  bool Unprocessed() const {
    if (stream.reset_by_peer) return stream.error_code == NGHTTP2_REFUSED_STREAM;
    return goaway && stream.id > goaway_last;
  }

  /// Why the stream cannot go on, or none while it still can.
  Error StreamFailure() const {
    const std::string id = std::to_string(stream.id);
    if (stream.refused) return stream.refused;
    if (stream.reset_by_peer) {
      return NewError("stream error: stream ID " + id + "; " + CodeName(stream.error_code) +
                      "; received from peer");
    }
    if (goaway && (stream.id > goaway_last || stream.closed || lost)) {
      return NewError("http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                      std::to_string(goaway_last) + ", ErrCode=" + CodeName(goaway_code) +
                      ", debug=" + Quote(goaway_debug));
    }
    if (sent_goaway) {
      std::string text = "connection error: " + CodeName(sent_goaway_code);
      if (!sent_goaway_debug.empty()) text += "; " + EscapeControls(sent_goaway_debug);
      return NewError(text);
    }
    if (stream.closed && !stream.ended) {
      std::string text = "stream error: stream ID " + id + "; " + CodeName(stream.error_code);
      if (stream.library_error != 0) {
        text += "; " + LowerFirst(nghttp2_strerror(stream.library_error));
      }
      return NewError(text);
    }
    if (library_error != 0) return LibraryError(library_error);
    if (io_error) return io_error;
    if (lost) return NewError("unexpected EOF");
    return {};
  }

  /// Sends what libnghttp2 has queued.
  Error Flush(const Context& ctx) {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        library_error = static_cast<int>(n);
        return StreamFailure();
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) return {};
    const net::IoResult w = conn.WriteAll(out);
    out.clear();
    if (w.status == net::IoStatus::kOk) return {};
    if (Error e = net::ContextFailure(ctx)) return e;
    io_error = net::IoFailure(ctx, w);
    return StreamFailure();
  }

  /// Hands `data` to libnghttp2, which calls back per frame.
  void Receive(const char* data, std::size_t n) {
    const ssize_t rv =
        nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) library_error = static_cast<int>(rv);
  }

  /// Reads what arrives next and hands it over.
  Error ReadOnce(const Context& ctx) {
    std::array<char, kReadStepBytes> buf;
    const net::IoResult r = conn.ReadSome(buf);
    if (r.status == net::IoStatus::kOk) {
      Receive(buf.data(), r.n);
      return {};
    }
    if (Error e = net::ContextFailure(ctx)) return e;
    if (r.status == net::IoStatus::kEof) {
      lost = true;
    } else {
      io_error = net::IoFailure(ctx, r);
    }
    return {};
  }

  /// Pumps the connection until `ready()` holds or the stream fails. What
  /// libnghttp2 found wrong in what arrived shows once it has sent its
  /// answer (RST_STREAM, GOAWAY), so the stream is looked at again after
  /// each flush, before waiting for more.
  template <class Ready>
  Error WaitFor(const Context& ctx, Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (Error e = StreamFailure()) return e;
      if (Error e = Flush(ctx)) return e;
      if (ready()) return {};
      if (Error e = StreamFailure()) return e;
      if (Error e = ReadOnce(ctx)) return e;
    }
  }

  /// Resets the stream for `why`, which its failure then reads.
  void Refuse(Error why) {
    if (stream.refused) return;
    stream.refused = std::move(why);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_PROTOCOL_ERROR);
  }

  // libnghttp2's callbacks; `user` is the state.

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Http2State*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && s->Mine(frame->hd.stream_id) && !s->stream.head_done) {
      s->stream.status = 0;
      s->stream.headers.clear();
      s->stream.header_bytes = 0;
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t, void* user) {
    auto* s = static_cast<Http2State*>(user);
    Stream& st = s->stream;
    if (frame->hd.type != NGHTTP2_HEADERS || !s->Mine(frame->hd.stream_id) || st.head_done) {
      return 0;  // trailers, or another stream's
    }
    st.header_bytes += namelen + valuelen + kFieldOverheadBytes;
    if (st.header_bytes > kByteLimits.response_head) {
      st.refused = NewError("response headers too large");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // Three digits and not 101: the library checks that much.
      std::from_chars(v.data(), v.data() + v.size(), st.status);
      if (st.status < kMinStatus) {  // no status at all, as under HTTP/1.1
        st.refused = NewError("malformed HTTP status code " + Quote(v));
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
    } else if (!n.starts_with(':')) {
      st.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Http2State*>(user);
    Stream& st = s->stream;
    const bool mine = s->Mine(frame->hd.stream_id);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (mine && !st.head_done) {
          if (st.status >= kMinFinalStatus) {
            st.head_done = true;
          } else if (++st.informational > kByteLimits.informational_responses) {
            s->Refuse(NewError("too many 1xx informational responses"));
          } else {  // informational: the final head is still to come
            st.status = 0;
            st.headers.clear();
          }
        }
        [[fallthrough]];
      case NGHTTP2_DATA:
        if (mine && st.head_done && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) st.ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        if (mine && !st.ended) {
          st.reset_by_peer = true;
          st.error_code = frame->rst_stream.error_code;
        }
        break;
      case NGHTTP2_GOAWAY:
        s->goaway = true;
        s->goaway_last = frame->goaway.last_stream_id;
        s->goaway_code = frame->goaway.error_code;
        s->goaway_debug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                               frame->goaway.opaque_data_len);
        break;
      default:
        break;
    }
    return 0;
  }

  static int OnInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                                void* user) {
    auto* s = static_cast<Http2State*>(user);
    if (s->Mine(frame->hd.stream_id)) s->stream.library_error = lib_error_code;
    return 0;
  }

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Http2State*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s->sent_goaway = true;
      s->sent_goaway_code = frame->goaway.error_code;
      s->sent_goaway_debug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                  frame->goaway.opaque_data_len);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* s = static_cast<Http2State*>(user);
    Stream& st = s->stream;
    if (s->Mine(stream_id) && !st.cancelled && st.head_done) {
      st.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    // Nobody will take these bytes: a body before its head, or the rest of
    // an answer given up on, read to find the connection still open. They
    // stay counted against the windows until the stream is closed, so that
    // a server can send no more of them than one window.
    if (s->Mine(stream_id)) {
      if (!st.head_done) s->Refuse(NewError("DATA before the response head"));
      st.dropped += len;
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, std::int32_t stream_id,
                           std::uint32_t error_code, void* user) {
    auto* s = static_cast<Http2State*>(user);
    if (!s->Mine(stream_id)) return 0;
    s->stream.closed = true;
    if (!s->stream.reset_by_peer) s->stream.error_code = error_code;
    // The stream is gone: what it dropped no longer counts against the
    // connection's window (later DATA of it the library drops and counts
    // itself).
    nghttp2_session_consume_connection(session, std::exchange(s->stream.dropped, 0));
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                 void* user) {
    Stream& st = static_cast<Http2State*>(user)->stream;
    if (stream_id != st.id) {  // a stream given up on: nothing more of it
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const std::size_t n = std::min(length, st.request_body.size() - st.request_sent);
    std::memcpy(buf, st.request_body.data() + st.request_sent, n);
    st.request_sent += n;
    if (st.request_sent == st.request_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

class Http2 final : public Protocol {
 public:
  explicit Http2(std::unique_ptr<Http2State> state) : state_(std::move(state)) {}

  Result<net::ResponseHead> Send(const Context& ctx, const net::WireRequest& request) override {
    Http2State& s = *state_;
    s.stream = Stream{};
    if (request.body) s.stream.request_body = *request.body;
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", request.method},
        {":scheme", request.scheme},
        {":authority", request.authority},
        {":path", request.target},
    };
    for (const auto& [name, value] : request.headers) fields.emplace_back(AsciiLower(name), value);
    if (net::SendsContentLength(request)) {
      fields.emplace_back("content-length", std::to_string(s.stream.request_body.size()));
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.read_callback = &Http2State::ReadRequestBody;
    const std::int32_t id =
        nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(),
                               s.stream.request_body.empty() ? nullptr : &body, nullptr);
    if (id < 0) return LibraryError(id);
    s.stream.id = id;
    RETURN_IF_ERROR(s.WaitFor(ctx, [&s] { return s.stream.head_done; }));
    return net::ResponseHead{s.stream.status, "", s.stream.headers};
  }

  Delivery delivery() const override {
    return state_->Unprocessed() ? Delivery::kNotProcessed : Delivery::kMaybeProcessed;
  }

  Error ReadBody(const Context& ctx, std::string& out, std::size_t max) override {
    Http2State& s = *state_;
    Stream& st = s.stream;
    RETURN_IF_ERROR(s.WaitFor(ctx, [&st] { return st.body_pos < st.body.size() || st.ended; }));
    if (st.body_pos == st.body.size()) return EndOfInput();
    const std::size_t n = std::min({max, kByteLimits.body_step, st.body.size() - st.body_pos});
    out.append(st.body, st.body_pos, n);
    st.body_pos += n;
    if (st.body_pos == st.body.size()) {
      st.body.clear();
      st.body_pos = 0;
    }
    // Taken by the reader: the server may send as much again. The
    // WINDOW_UPDATE leaves with the next flush.
    nghttp2_session_consume(s.session, st.id, n);
    return {};
  }

  bool BodyDone() const override {
    const Stream& st = state_->stream;
    return st.ended && st.body_pos == st.body.size();
  }

  void Abandon() override {
    Http2State& s = *state_;
    Stream& st = s.stream;
    if (st.id < 0 || st.cancelled || BodyDone()) return;
    if (!st.closed) {
      // Queued: it leaves with the next request, or never if none comes.
      nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    }
    st.cancelled = true;
    st.dropped += st.body.size() - st.body_pos;
    if (st.closed) nghttp2_session_consume_connection(s.session, std::exchange(st.dropped, 0));
    std::string().swap(st.body);
    st.body_pos = 0;
  }

  bool Reusable() const override {
    const Http2State& s = *state_;
    const Stream& st = s.stream;
    const bool over = (st.ended && st.closed && st.body_pos == st.body.size()) || st.cancelled;
    return over && !st.refused && !s.goaway && !s.sent_goaway && !s.lost && !s.io_error &&
           s.library_error == 0 && nghttp2_session_want_read(s.session) != 0;
  }

  bool StillOpen() override {
    Http2State& s = *state_;
    std::array<char, kReadStepBytes> buf;
    // What arrives unasked on an idle connection is HTTP/2's own frames and
    // the rest of an answer given up on, which the window bounds: a server
    // that sends more than that is sending what nobody asked for.
    std::size_t taken = 0;
    while (Reusable()) {
      if (taken > static_cast<std::size_t>(kByteLimits.h2_window)) return false;
      // A read whose deadline is now takes what has arrived, and never waits.
      const net::IoResult r = s.conn.ReadSome(buf, Clock::now());
      if (r.status == net::IoStatus::kTimeout) break;  // nothing more has arrived
      if (r.status != net::IoStatus::kOk) return false;
      taken += r.n;
      s.Receive(buf.data(), r.n);
    }
    return Reusable();
  }

 private:
  std::unique_ptr<Http2State> state_;
};

}  // namespace

Result<std::unique_ptr<Protocol>> NewHttp2(net::SocketConn& socket) {
  auto state = std::make_unique<Http2State>(socket);
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return LibraryError(NGHTTP2_ERR_NOMEM);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2State::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2State::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2State::OnFrameRecv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks,
                                                               &Http2State::OnInvalidFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2State::OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2State::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2State::OnStreamClose);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return LibraryError(NGHTTP2_ERR_NOMEM);
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_client_new2(&state->session, callbacks, state.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return LibraryError(rv);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kByteLimits.h2_window)},
  };
  if (int e =
          nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
      e != 0) {
    return LibraryError(e);
  }
  if (int e = nghttp2_session_set_local_window_size(state->session, NGHTTP2_FLAG_NONE, 0,
                                                    kByteLimits.h2_window);
      e != 0) {
    return LibraryError(e);
  }
  return std::unique_ptr<Protocol>(new Http2(std::move(state)));
}

}  // namespace tovane::http::detail
