// Times net::DialTCP from its call until the connection stands (or fails),
// under the 30-second deadline the WebSocket handshake gives it. Meant for
// bench/dual_stack_dial.sh, which runs it inside a network namespace where
// a name's IPv6 address is dead.
//
// Usage: dial_bench HOST PORT [RUNS]
// One line per dial ("312.4 ms  127.0.0.1:8022", or the error), then the median.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/tcp.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<double> ms;
  bool failed = false;
  for (int i = 0; i < runs; ++i) {
    tovane::ScopedContext ctx = tovane::WithTimeout(tovane::Background(), kDeadline);
    const auto start = std::chrono::steady_clock::now();
    auto conn = tovane::net::DialTCP(ctx, host, port);
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ms.push_back(took);
    if (conn.ok()) {
      std::printf("%9.1f ms  %s\n", took, (*conn)->remote_address().c_str());
    } else {
      failed = true;
      std::printf("%9.1f ms  %s\n", took, conn.error().Text().c_str());
    }
    std::fflush(stdout);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("median %.1f ms over %d dials%s\n", ms[ms.size() / 2], runs,
              failed ? " (some failed)" : "");
  return failed ? 1 : 0;
}
