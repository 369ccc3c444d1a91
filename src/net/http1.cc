#include "net/http1.h"

#include <algorithm>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>
#include <sstream>

#include "base/limits.h"
#include "base/quote.h"
#include "net/errors.h"

namespace tovane::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

/// Read in steps no larger than this, so little of what follows a head is read.
constexpr std::size_t kReadStepBytes = 16 * 1024;
/// The lowest status there is (1xx, informational).
constexpr int kMinStatus = 100;
/// The status of an answer that switches protocols: final, with no body.
constexpr int kSwitchingProtocols = 101;

using Parser = http::response_parser<http::buffer_body>;

/// Whether `status` is an informational answer that a final one follows.
bool Informational(int status) {
  return status >= kMinStatus && status < 200 && status != kSwitchingProtocols;
}

Error ParseFailure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return NewError("response headers too large");
  return NewError("malformed HTTP response: " + ec.message());
}

/// Unparsed input past the head limit while a body is read: a chunk-size
/// line or trailers that never end.
Error BodyFramingTooLarge() {
  return NewError("malformed HTTP response: " +
                  http::make_error_code(http::error::header_limit).message());
}

}  // namespace

std::string SerializeRequest(const WireRequest& request) {
  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  message.set(http::field::host, request.authority);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  if (SendsContentLength(request)) {
    message.content_length(request.body ? request.body->size() : 0);
  }
  if (request.body) message.body() = *request.body;

  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

struct ResponseReader::State {
  explicit State(SocketConn& c) : conn(c), in(kByteLimits.response_head) {}

  SocketConn& conn;
  std::optional<Parser> parser;
  int status = 0;
  beast::flat_buffer in;  // read and not yet taken by the parser; at most the head limit
  bool eof = false;       // the peer has ended its stream
  bool received = false;  // some byte of an answer has arrived

  void NewParser(bool no_body) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kByteLimits.response_head));
    parser->body_limit(boost::none);  // the caller bounds what it reads
    parser->eager(false);
    parser->skip(no_body);
  }

  /// Reads more from the connection; fails with the reason the parser
  /// cannot go on. `began`: part of the message has arrived already.
  Error Fill(const Context& ctx, bool began) {
    const std::size_t room = in.max_size() - in.size();
    if (room == 0) {
      return parser->is_header_done() ? BodyFramingTooLarge()
                                      : ParseFailure(http::error::header_limit);
    }
    const auto buf = in.prepare(std::min(room, kReadStepBytes));
    const IoResult r = conn.ReadSome({static_cast<char*>(buf.data()), buf.size()});
    in.commit(r.n);
    received = received || r.n > 0;
    if (r.status == IoStatus::kOk) return {};
    if (r.status == IoStatus::kEof && ContextFailure(ctx).ok()) {
      eof = true;
      return NewError(began ? "unexpected EOF" : "EOF");
    }
    return IoFailure(ctx, r);
  }

  /// Hands the parser what it has not taken yet; returns how much it took.
  std::size_t Put(boost::system::error_code& ec) {
    const std::size_t taken = parser->put(in.data(), ec);
    in.consume(taken);
    return taken;
  }
  boost::system::error_code Put() {
    boost::system::error_code ec;
    Put(ec);
    return ec;
  }

  Result<ResponseHead> ReadHead(const Context& ctx, bool no_body) {
    NewParser(no_body);
    std::size_t taken = 0;  // of this head, by the parser (its status line, say)
    for (;;) {
      if (in.size() > 0) {
        boost::system::error_code ec;
        taken += Put(ec);
        if (parser->is_header_done()) break;
        if (ec && ec != http::error::need_more) return ParseFailure(ec);
      }
      const bool began = taken > 0 || in.size() > 0;
      if (eof) return NewError(began ? "unexpected EOF" : "EOF");
      if (Error e = Fill(ctx, began)) return e;
    }
    ResponseHead head;
    const auto& res = parser->get();
    head.status = static_cast<int>(res.result_int());
    status = head.status;
    if (head.status < kMinStatus) {  // three digits, but no status at all
      std::string digits = std::to_string(head.status);
      digits.insert(0, 3 - digits.size(), '0');
      return NewError("malformed HTTP status code " + Quote(digits));
    }
    head.reason = std::string(res.reason());
    for (const auto& field : res) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return head;
  }
};

ResponseReader::ResponseReader(SocketConn& conn) : state_(std::make_unique<State>(conn)) {}
ResponseReader::~ResponseReader() = default;

Result<ResponseHead> ResponseReader::ReadFinalHead(const Context& ctx, bool no_body) {
  for (int skipped = 0;; ++skipped) {
    TRY(ResponseHead head, state_->ReadHead(ctx, no_body));
    if (!Informational(head.status)) return head;
    if (skipped == kByteLimits.informational_responses) {
      return NewError("too many 1xx informational responses");
    }
  }
}

Error ResponseReader::ReadBody(const Context& ctx, std::string& out, std::size_t max) {
  State& s = *state_;
  if (!s.parser || s.parser->is_done()) return EndOfInput();
  max = std::min(max, kByteLimits.body_step);
  const std::size_t old = out.size();
  out.resize(old + max);
  auto& body = s.parser->get().body();
  for (;;) {
    body.data = out.data() + old;
    body.size = max;
    body.more = true;
    const std::size_t unparsed = s.in.size();
    boost::system::error_code ec;
    if (unparsed > 0) {
      ec = s.Put();
    } else if (s.eof) {
      s.parser->put_eof(ec);  // the end of a body that runs to the close
      if (ec) ec = http::error::partial_message;
    }
    const std::size_t got = max - body.size;
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (got > 0 || (!ec && s.parser->is_done())) {
      out.resize(old + got);
      // What ends the body may have arrived with its last bytes (the final
      // chunk): take it now, so that Done() says so without another read.
      if (got > 0 && !ec && !s.parser->is_done() && s.in.size() > 0) {
        body.data = out.data() + out.size();
        body.size = 0;
        (void)s.Put();  // a failure shows at the next read
      }
      return got > 0 ? Error() : EndOfInput();
    }
    out.resize(old);
    if (ec == http::error::partial_message) return NewError("unexpected EOF");
    if (ec) return ParseFailure(ec);
    out.resize(old + max);
    if (s.in.size() < unparsed) continue;  // a chunk's framing, taken without data
    if (s.eof) {
      out.resize(old);
      return NewError("unexpected EOF");
    }
    if (Error e = s.Fill(ctx, true); e && !s.eof) {
      out.resize(old);
      return e;
    }
  }
}

bool ResponseReader::Done() const { return state_->parser && state_->parser->is_done(); }

bool ResponseReader::Reusable() const {
  const State& s = *state_;
  return Done() && s.status != kSwitchingProtocols && s.parser->keep_alive() && !s.eof &&
         s.in.size() == 0;
}

bool ResponseReader::ReceivedAny() const { return state_->received; }

std::string ResponseReader::Leftover() const { return beast::buffers_to_string(state_->in.data()); }

Result<HeadAndRest> RoundTrip(const Context& ctx, SocketConn& conn, const WireRequest& request) {
  if (const IoResult w = conn.WriteAll(SerializeRequest(request)); w.status != IoStatus::kOk) {
    return IoFailure(ctx, w);
  }
  ResponseReader reader(conn);
  TRY(ResponseHead head, reader.ReadFinalHead(ctx, request.method == "HEAD"));
  return HeadAndRest{std::move(head), reader.Leftover()};
}

}  // namespace tovane::net
