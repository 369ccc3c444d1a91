#include "http/http1.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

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

  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

}  // namespace tovane::http::detail
