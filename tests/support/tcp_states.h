#pragma once

#include <sys/socket.h>

#include <string>

namespace tovane::testing {

/// `host` (an IPv4 or IPv6 address literal) and `port` as a socket address;
/// an empty family (AF_UNSPEC) for anything else.
sockaddr_storage SocketAddress(const std::string& host, int port);

/// How many TCP sockets of the calling thread's network namespace are still
/// connecting (SYN_SENT) to `remote`: attempts waiting for an answer that has
/// not come. Reads /proc/thread-self/net/tcp or tcp6 (Linux); -1 when that
/// table cannot be read.
int ConnectingTo(const sockaddr_storage& remote);

/// How many established IPv4 TCP connections of the calling thread's network
/// namespace have the loopback `port` as their remote end: the client sides of
/// connections to a server on that port. -1 when the table cannot be read.
int EstablishedToPort(int port);

}  // namespace tovane::testing
