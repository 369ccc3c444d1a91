/*
 * Builds the three kinds of loopback peer: a socket bound to the address, then listening unless it
 * should refuse, and for a peer that ignores attempts, one more connected socket that fills its
 * backlog. The destructor closes every descriptor it opened.
 */
#include "support/loopback_peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/tcp_states.h"

namespace tovane::testing {

LoopbackPeer::LoopbackPeer(const std::string& host, Peer peer, int port) {
  sockaddr_storage addr = SocketAddress(host, port);
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (port != 0) {  // a fixed port, taken again by the next test at once
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  // bind takes the length of the family's own address struct, not of the whole storage.
  const socklen_t len = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0)
      << host << ": " << std::strerror(errno);
  // Reads back the port the kernel chose when `port` is 0.
  socklen_t got = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &got);
  port_ = ntohs(addr.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(addr).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  // A bound socket that never listens answers attempts with a reset.
  if (peer == Peer::kRefuses) return;
  EXPECT_EQ(::listen(fd_, peer == Peer::kIgnores ? 0 : 16), 0);
  if (peer == Peer::kIgnores) {
    // One finished handshake fills a backlog of 0; later SYNs are dropped.
    filler_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  }
}

LoopbackPeer::~LoopbackPeer() {
  // The accepted connection, the filler and the listener; -1 means never opened.
  for (const int fd : {conn_, filler_, fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool LoopbackPeer::AwaitConnection(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

// An IPv6 literal holds ':' and needs brackets: ("::1", 80) gives "[::1]:80".
std::string Where(const std::string& host, int port) {
  return (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
         std::to_string(port);
}

}  // namespace tovane::testing
