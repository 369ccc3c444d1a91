#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tovane::testing {

/// The path tests look for; SOCKS tests skip when it is missing.
inline constexpr char kMicrosocksPath[] = "/usr/bin/microsocks";

/// A real SOCKS5 proxy (microsocks) on a free port of a loopback address,
/// stopped on destruction.
class Microsocks {
 public:
  struct Options {
    std::string listen = "127.0.0.1";  ///< an address literal, "::1" included
    std::string user{};  ///< with `password`: RFC 1929 required
    std::string password{};
    /// The address its connections to targets come from ("": the kernel's
    /// choice), so that a target can tell them from the client's own.
    std::string bind{};
  };
  /// Starts it and waits until it accepts connections; nullptr when it does
  /// not start.
  static std::unique_ptr<Microsocks> Start(const Options& options);
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  /// "<scheme>://host:port", with brackets for IPv6; no user information.
  std::string url(const std::string& scheme = "socks5") const;
  int port() const { return port_; }

 private:
  Microsocks() = default;

  std::string dir_;
  std::string listen_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovane::testing
