#include "proxy/closed_network.h"

#include <string>

#include "net/errors.h"

namespace tovane::proxy {

bool isClosedNetworkError(const Error& err) {
  if (!err) return false;
  // Ours: net/ makes every such failure from one sentinel.
  if (Is(err, net::ErrNetClosing())) return true;
  // From outside (a stream the program was handed), only the text tells.
  const std::string phrase = net::ErrNetClosing().Text();
  if (const auto* op = As<net::NetOpError>(err)) {
    const auto cause = op->Cause();
    return cause && cause->Text().find(phrase) != std::string::npos;
  }
  return err.Text().find(phrase) != std::string::npos;
}

}  // namespace tovane::proxy
