#include "http/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "net/http_head.h"

namespace tovane::http::detail {
namespace {

/// The receive window of the connection and of each stream: far above any
/// answer of the API, so no answer waits for a WINDOW_UPDATE. It costs no
/// memory here: bytes are read from the socket only as the caller reads them.
constexpr std::int32_t kWindowBytes = 16 * 1024 * 1024;
/// Socket bytes read at a time.
constexpr std::size_t kReadStepBytes = 16 * 1024;
/// What each header field adds to the size of a header list (RFC 9113 6.5.2).
constexpr std::size_t kFieldOverheadBytes = 32;

/// The state of the one stream in flight.
struct Stream {
  std::int32_t id = -1;
  int status = 0;
  net::HeaderList headers;
  std::size_t header_bytes = 0;
  bool head_done = false;          // the final (non-1xx) head has arrived
  bool headers_too_large = false;  // and the stream was reset for it
  std::string body;                // arrived, not yet read
  std::size_t body_pos = 0;
  bool ended = false;      // the server sent END_STREAM: the answer is whole
  bool closed = false;     // the stream is over, either way
  bool cancelled = false;  // we reset it: the reader gave up on the answer
  bool reset_by_peer = false;
  std::uint32_t error_code = NGHTTP2_NO_ERROR;
  std::string request_body;
  std::size_t request_sent = 0;
};

std::string CodeName(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

struct Http2Session::State {
  explicit State(net::SocketConn& c) : conn(c) {}
  ~State() {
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
  std::string out;

  bool Mine(std::int32_t id) const { return id == stream.id; }

  /// Why the stream cannot go on, or none while it still can.
  Error StreamFailure() const {
    const std::string id = std::to_string(stream.id);
    if (stream.headers_too_large) return NewError("response headers too large");
    if (stream.reset_by_peer) {
      return NewError("stream error: stream ID " + id + "; " + CodeName(stream.error_code) +
                      "; received from peer");
    }
    if (goaway && (stream.id > goaway_last || stream.closed || lost)) {
      return NewError("http2: server sent GOAWAY and closed the connection; LastStreamID=" +
                      std::to_string(goaway_last) + ", ErrCode=" + CodeName(goaway_code) +
                      ", debug=" + Quote(goaway_debug));
    }
    if (sent_goaway) return NewError("connection error: " + CodeName(sent_goaway_code));
    if (stream.closed) {
      return NewError("stream error: stream ID " + id + "; " + CodeName(stream.error_code));
    }
    if (library_error != 0) return NewError(std::string("http2: ") + nghttp2_strerror(library_error));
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
    const net::IoResult w = conn.WriteAll(out, ctx.Deadline());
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
    const net::IoResult r = conn.ReadSome(buf, ctx.Deadline());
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

  /// Pumps the connection until `ready()` holds or the stream fails.
  template <class Ready>
  Error WaitFor(const Context& ctx, Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (Error e = StreamFailure()) return e;
      if (Error e = Flush(ctx)) return e;
      if (ready()) return {};
      if (Error e = ReadOnce(ctx)) return e;
    }
  }

  // libnghttp2's callbacks; `user` is the State.

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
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
    auto* s = static_cast<State*>(user);
    Stream& st = s->stream;
    if (frame->hd.type != NGHTTP2_HEADERS || !s->Mine(frame->hd.stream_id) || st.head_done) {
      return 0;  // trailers, or another stream's
    }
    st.header_bytes += namelen + valuelen + kFieldOverheadBytes;
    if (st.header_bytes > net::kMaxResponseHeadBytes) {
      st.headers_too_large = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      std::from_chars(v.data(), v.data() + v.size(), st.status);  // three digits: checked by the library
    } else if (!n.starts_with(':')) {
      st.headers.emplace_back(n, v);
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
    Stream& st = s->stream;
    const bool mine = s->Mine(frame->hd.stream_id);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (mine && !st.head_done) {
          if (st.status >= 200) {
            st.head_done = true;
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

  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<State*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s->sent_goaway = true;
      s->sent_goaway_code = frame->goaway.error_code;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                         const std::uint8_t* data, std::size_t len, void* user) {
    auto* s = static_cast<State*>(user);
    // After a cancel the answer's rest is read (to find the connection still
    // open) but kept by nobody.
    if (s->Mine(stream_id) && !s->stream.cancelled) {
      s->stream.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                           void* user) {
    auto* s = static_cast<State*>(user);
    if (!s->Mine(stream_id)) return 0;
    s->stream.closed = true;
    if (!s->stream.reset_by_peer) s->stream.error_code = error_code;
    return 0;
  }

  static ssize_t ReadRequestBody(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                                 std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                 void* user) {
    Stream& st = static_cast<State*>(user)->stream;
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

Result<std::unique_ptr<Http2Session>> Http2Session::Start(net::SocketConn& conn) {
  auto state = std::make_unique<State>(conn);
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return NewError("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &State::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &State::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &State::OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &State::OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &State::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &State::OnStreamClose);
  const int rv = nghttp2_session_client_new(&state->session, callbacks, state.get());
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return NewError(std::string("http2: ") + nghttp2_strerror(rv));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowBytes)},
  };
  if (int e = nghttp2_submit_settings(state->session, NGHTTP2_FLAG_NONE, settings,
                                      std::size(settings));
      e != 0) {
    return NewError(std::string("http2: ") + nghttp2_strerror(e));
  }
  if (int e = nghttp2_session_set_local_window_size(state->session, NGHTTP2_FLAG_NONE, 0,
                                                    kWindowBytes);
      e != 0) {
    return NewError(std::string("http2: ") + nghttp2_strerror(e));
  }
  return std::unique_ptr<Http2Session>(new Http2Session(std::move(state)));
}

Http2Session::Http2Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
Http2Session::~Http2Session() = default;

Error Http2Session::Send(const Context& ctx, const WireRequest& request) {
  State& s = *state_;
  s.stream = Stream{};
  if (request.body) s.stream.request_body = *request.body;
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", request.method},
      {":scheme", request.scheme},
      {":authority", request.authority},
      {":path", request.target},
  };
  for (const auto& [name, value] : request.headers) fields.emplace_back(AsciiLower(name), value);
  if (SendsContentLength(request)) {
    fields.emplace_back("content-length", std::to_string(s.stream.request_body.size()));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider body{};
  body.read_callback = &State::ReadRequestBody;
  const std::int32_t id =
      nghttp2_submit_request(s.session, nullptr, nva.data(), nva.size(),
                             s.stream.request_body.empty() ? nullptr : &body, nullptr);
  if (id < 0) return NewError(std::string("http2: ") + nghttp2_strerror(id));
  s.stream.id = id;
  return s.WaitFor(ctx, [&s] { return s.stream.head_done; });
}

int Http2Session::status() const { return state_->stream.status; }

const net::HeaderList& Http2Session::headers() const { return state_->stream.headers; }

Error Http2Session::ReadBody(const Context& ctx, std::string& out, std::size_t max) {
  State& s = *state_;
  Stream& st = s.stream;
  RETURN_IF_ERROR(s.WaitFor(ctx, [&st] { return st.body_pos < st.body.size() || st.ended; }));
  if (st.body_pos == st.body.size()) return EndOfInput();
  const std::size_t n = std::min(max, st.body.size() - st.body_pos);
  out.append(st.body, st.body_pos, n);
  st.body_pos += n;
  if (st.body_pos == st.body.size()) {
    st.body.clear();
    st.body_pos = 0;
  }
  return {};
}

bool Http2Session::BodyDone() const {
  const Stream& st = state_->stream;
  return st.ended && st.body_pos == st.body.size();
}

void Http2Session::Cancel() {
  State& s = *state_;
  if (s.stream.id < 0 || s.stream.cancelled) return;
  if (!s.stream.closed) {
    // Queued: it leaves with the next request, or never if none comes.
    nghttp2_submit_rst_stream(s.session, NGHTTP2_FLAG_NONE, s.stream.id, NGHTTP2_CANCEL);
  }
  s.stream.cancelled = true;
  std::string().swap(s.stream.body);  // nobody reads what arrived
  s.stream.body_pos = 0;
}

bool Http2Session::Reusable() const {
  const State& s = *state_;
  const bool over = (s.stream.ended && s.stream.closed) || s.stream.cancelled;
  return over && !s.goaway && !s.sent_goaway && !s.lost && !s.io_error &&
         s.library_error == 0 && nghttp2_session_want_read(s.session) != 0;
}

bool Http2Session::StillOpen() {
  State& s = *state_;
  std::array<char, kReadStepBytes> buf;
  while (Reusable()) {
    const net::IoResult r = s.conn.ReadSome(buf, Clock::now());
    if (r.status == net::IoStatus::kTimeout) break;  // nothing more has arrived
    if (r.status != net::IoStatus::kOk) return false;
    s.Receive(buf.data(), r.n);
  }
  return Reusable();
}

}  // namespace tovane::http::detail
