#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tovane::testing {

/// The path tests look for; proxy tests skip when it is missing.
inline constexpr char kTinyproxyPath[] = "/usr/bin/tinyproxy";

/// A real HTTP proxy (tinyproxy) in the foreground on a free loopback port,
/// with a generated configuration; stopped and cleaned up on destruction.
class Tinyproxy {
 public:
  /// Starts it and waits until it accepts connections. CONNECT is allowed to
  /// `connect_ports` only, or to any port when the list is empty. Its
  /// connections to targets come from `bind` when set (a loopback address
  /// other than 127.0.0.1), so that a target can tell them from the client's
  /// own. Returns nullptr when it does not start.
  static std::unique_ptr<Tinyproxy> Start(const std::vector<int>& connect_ports = {},
                                          const std::string& bind = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// What it logged so far.
  std::string Log() const;

 private:
  Tinyproxy() = default;
  std::string log_file() const { return dir_ + "/tinyproxy.log"; }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovane::testing
