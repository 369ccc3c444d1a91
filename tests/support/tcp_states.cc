#include "support/tcp_states.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

namespace tovane::testing {
namespace {

// The state column's values.
constexpr const char* kEstablished = "01";
constexpr const char* kSynSent = "02";

/// How many rows of the kernel's TCP table `path` satisfy `match(remote end,
/// state)`; -1 when the table cannot be read.
int CountRows(const char* path,
              const std::function<bool(const std::string&, const std::string&)>& match) {
  std::ifstream table(path);
  if (!table) return -1;
  std::string line;
  std::getline(table, line);  // the column titles
  int n = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (match(remote, state)) ++n;
  }
  return n;
}

/// `remote` as the kernel's TCP tables print a remote end: the address's
/// 32-bit words in hexadecimal as the machine stores them, a colon, the port.
std::string TableAddress(const sockaddr_storage& remote) {
  char text[64];
  if (remote.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(remote);
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(in.sin_addr.s_addr),
                  ntohs(in.sin_port));
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(remote);
    std::uint32_t w[4];
    std::memcpy(w, &in6.sin6_addr, sizeof w);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                  ntohs(in6.sin6_port));
  }
  return text;
}

}  // namespace

sockaddr_storage SocketAddress(const std::string& host, int port) {
  sockaddr_storage ss{};
  auto& in = reinterpret_cast<sockaddr_in&>(ss);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  if (::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(port));
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return ss;
}

int ConnectingTo(const sockaddr_storage& remote) {
  // /proc/self/net is the main thread's namespace; a test may run in another.
  const std::string want = TableAddress(remote);
  return CountRows(
      remote.ss_family == AF_INET ? "/proc/thread-self/net/tcp" : "/proc/thread-self/net/tcp6",
      [&](const std::string& rem, const std::string& state) {
        return rem == want && state == kSynSent;
      });
}

int EstablishedToPort(int port) {
  return CountRows("/proc/thread-self/net/tcp",
                   [&](const std::string& rem, const std::string& state) {
                     const auto colon = rem.find(':');
                     return colon != std::string::npos && state == kEstablished &&
                            std::stoi(rem.substr(colon + 1), nullptr, 16) == port;
                   });
}

}  // namespace tovane::testing
