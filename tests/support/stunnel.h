#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace tovane::testing {

/// The path tests look for; TLS proxy tests skip when it is missing.
inline constexpr char kStunnelPath[] = "/usr/bin/stunnel4";

/// A real TLS front (stunnel, in the foreground) on a free loopback port,
/// before a plain TCP service on loopback: what makes an HTTP proxy an
/// https:// one. Its configuration and log live in a temporary directory,
/// removed on destruction.
class Stunnel {
 public:
  /// Starts it with the certificate chain `cert_file` and key `key_file`,
  /// passing every connection to 127.0.0.1:`backend_port`, and waits until
  /// it accepts connections. Returns nullptr when it does not start.
  static std::unique_ptr<Stunnel> Start(const std::string& cert_file, const std::string& key_file,
                                        int backend_port);
  ~Stunnel();
  Stunnel(const Stunnel&) = delete;
  Stunnel& operator=(const Stunnel&) = delete;

  int port() const { return port_; }
  /// "https://<host>:<port>": `host` is the name the client verifies.
  std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  /// What it logged so far.
  std::string Log() const;

 private:
  Stunnel() = default;

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovane::testing
