#include "net/http_head.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace tovane::net {
namespace {

namespace http = boost::beast::http;

/// Response heads are small; this bounds what a hostile answer can make us hold.
constexpr std::uint32_t kHeadLimitBytes = 64 * 1024;
/// Read in steps no larger than this, so little of what follows the head is read.
constexpr std::size_t kReadStepBytes = 16 * 1024;

Error IoFailure(const Context& ctx, const IoResult& r) {
  if (Error e = ContextFailure(ctx)) return e;
  switch (r.status) {
    case IoStatus::kEof:
      return NewError("EOF");
    case IoStatus::kTimeout:
      return DeadlineExceeded();
    case IoStatus::kInterrupted:
      return NewError("use of closed network connection");
    default:
      return r.err;
  }
}

}  // namespace

Error ContextFailure(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (auto d = ctx.Deadline(); d && Clock::now() >= *d) return DeadlineExceeded();
  return {};
}

Result<ResponseHead> ExchangeHead(const Context& ctx, SocketConn& conn,
                                  const std::string& request) {
  const auto deadline = ctx.Deadline();
  if (const IoResult w = conn.WriteAll(request, deadline); w.status != IoStatus::kOk) {
    return IoFailure(ctx, w);
  }
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeadLimitBytes);
  parser.eager(false);
  std::string buf;
  std::size_t parsed = 0;
  while (!parser.is_header_done()) {
    const std::size_t old = buf.size();
    buf.resize(old + kReadStepBytes);
    const IoResult r = conn.ReadSome({buf.data() + old, kReadStepBytes}, deadline);
    buf.resize(old + r.n);
    if (r.status != IoStatus::kOk) {
      if (r.status == IoStatus::kEof && ContextFailure(ctx).ok()) {
        return NewError(old == 0 ? "EOF" : "unexpected EOF");
      }
      return IoFailure(ctx, r);
    }
    boost::system::error_code ec;
    parsed += parser.put(boost::asio::const_buffer(buf.data() + parsed, buf.size() - parsed), ec);
    if (ec == http::error::need_more) continue;
    if (ec) return NewError("malformed HTTP response: " + ec.message());
  }
  ResponseHead head;
  const auto& res = parser.get();
  head.status = static_cast<int>(res.result_int());
  head.reason = std::string(res.reason());
  for (const auto& field : res) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  head.leftover = buf.substr(parsed);
  return head;
}

}  // namespace tovane::net
