#pragma once

#include <string>

namespace tovane::testing {

/// What a port does with a connection attempt.
enum class Peer {
  kAccepts,  // listens
  kRefuses,  // bound but not listening: the kernel answers with a reset
  kIgnores,  // listens with a full backlog: the kernel drops the SYN unanswered
};

/// A socket on `host` (an address literal) and `port` (0: an ephemeral one),
/// behaving as `peer` says, in the calling thread's network namespace.
class LoopbackPeer {
 public:
  LoopbackPeer(const std::string& host, Peer peer, int port = 0);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  /// Accepts one connection (kAccepts), waiting up to `timeout_ms`; whether
  /// one came. It is held open, unanswered, until the peer goes.
  bool AwaitConnection(int timeout_ms);

 private:
  int fd_ = -1;
  int filler_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

/// "127.0.0.1:80", "[::1]:80": how the dial names an address.
std::string Where(const std::string& host, int port);

}  // namespace tovane::testing
