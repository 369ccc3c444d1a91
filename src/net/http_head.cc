#include "net/http_head.h"

#include <algorithm>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "base/quote.h"
#include "net/errors.h"

namespace tovane::net {
namespace {

namespace http = boost::beast::http;

/// Read in steps no larger than this, so little of what follows the head is read.
constexpr std::size_t kReadStepBytes = 16 * 1024;
/// The lowest status there is (1xx, informational).
constexpr int kMinStatus = 100;
/// Most body bytes one ReadBody call hands out.
constexpr std::size_t kMaxBodyStepBytes = 64 * 1024;

using Parser = http::response_parser<http::buffer_body>;

}  // namespace

Error ContextFailure(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return DeadlineExceeded();
  return {};
}

Error IoFailure(const Context& ctx, const IoResult& r) {
  if (Error e = ContextFailure(ctx)) return e;
  switch (r.status) {
    case IoStatus::kEof:
      return NewError("EOF");
    case IoStatus::kTimeout:
      return DeadlineExceeded();
    case IoStatus::kInterrupted:
      return ErrNetClosing();
    default:
      return r.err;
  }
}

struct ResponseReader::State {
  explicit State(SocketConn& c) : conn(c) {}

  SocketConn& conn;
  std::optional<Parser> parser;
  std::string in;       // bytes read from the connection
  std::size_t pos = 0;  // of them, taken by the parser
  bool eof = false;     // the peer has ended its stream

  void NewParser(bool no_body) {
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
    parser->body_limit(boost::none);  // the caller bounds what it reads
    parser->eager(false);
    parser->skip(no_body);
  }

  /// Reads more from the connection; fails with the reason the parser
  /// cannot go on. `began`: part of the message has arrived already.
  Error Fill(const Context& ctx, bool began) {
    in.erase(0, pos);
    pos = 0;
    const std::size_t old = in.size();
    in.resize(old + kReadStepBytes);
    const IoResult r = conn.ReadSome({in.data() + old, kReadStepBytes}, ctx.Deadline());
    in.resize(old + r.n);
    if (r.status == IoStatus::kOk) return {};
    if (r.status == IoStatus::kEof && ContextFailure(ctx).ok()) {
      eof = true;
      return NewError(began ? "unexpected EOF" : "EOF");
    }
    return IoFailure(ctx, r);
  }

  /// Hands the parser what it has not taken yet.
  boost::system::error_code Put() {
    boost::system::error_code ec;
    pos += parser->put(boost::asio::const_buffer(in.data() + pos, in.size() - pos), ec);
    return ec;
  }
};

namespace {

Error ParseFailure(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return NewError("response headers too large");
  return NewError("malformed HTTP response: " + ec.message());
}

}  // namespace

ResponseReader::ResponseReader(SocketConn& conn) : state_(std::make_unique<State>(conn)) {}
ResponseReader::~ResponseReader() = default;

Result<ResponseHead> ResponseReader::ReadHead(const Context& ctx, bool no_body) {
  State& s = *state_;
  s.NewParser(no_body);
  for (;;) {
    if (s.pos < s.in.size()) {
      const boost::system::error_code ec = s.Put();
      if (s.parser->is_header_done()) break;
      if (ec && ec != http::error::need_more) return ParseFailure(ec);
    }
    const bool began = s.pos < s.in.size();
    if (s.eof) return NewError(began ? "unexpected EOF" : "EOF");
    if (Error e = s.Fill(ctx, began)) return e;
  }
  ResponseHead head;
  const auto& res = s.parser->get();
  head.status = static_cast<int>(res.result_int());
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

Error ResponseReader::ReadBody(const Context& ctx, std::string& out, std::size_t max) {
  State& s = *state_;
  if (!s.parser || s.parser->is_done()) return EndOfInput();
  max = std::min(max, kMaxBodyStepBytes);
  const std::size_t old = out.size();
  out.resize(old + max);
  auto& body = s.parser->get().body();
  for (;;) {
    body.data = out.data() + old;
    body.size = max;
    body.more = true;
    const std::size_t taken = s.pos;
    boost::system::error_code ec;
    if (s.pos < s.in.size()) {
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
      if (got > 0 && !ec && !s.parser->is_done() && s.pos < s.in.size()) {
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
    if (s.pos > taken) continue;  // a chunk's framing, taken without data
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
  return Done() && s.parser->keep_alive() && !s.eof && s.pos == s.in.size();
}

std::string ResponseReader::Leftover() const { return state_->in.substr(state_->pos); }

Result<ResponseHead> ExchangeHead(const Context& ctx, SocketConn& conn,
                                  const std::string& request) {
  if (const IoResult w = conn.WriteAll(request, ctx.Deadline()); w.status != IoStatus::kOk) {
    return IoFailure(ctx, w);
  }
  ResponseReader reader(conn);
  TRY(ResponseHead head, reader.ReadHead(ctx));
  head.leftover = reader.Leftover();
  return head;
}

}  // namespace tovane::net
