#include "http/http1.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tovane::http::detail {

namespace http = boost::beast::http;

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

  std::string out;
  http::request_serializer<http::string_body> serializer(message);
  boost::system::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      serializer.consume(n);
    });
    if (ec) break;  // a string body cannot fail
  }
  return out;
}

}  // namespace tovane::http::detail
