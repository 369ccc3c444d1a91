#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovane::testing {

class Standin;

/// The path tests look for; front-end tests skip when it is missing.
inline constexpr char kNginxPath[] = "/usr/sbin/nginx";

/// The requests one client connection serves: nginx's own default.
inline constexpr int kNginxKeepaliveRequests = 1000;

/// One line of the front end's access log.
struct FrontEndRequest {
  std::int64_t connection = 0;  ///< nginx's connection serial number
  std::string protocol;         ///< "HTTP/2.0", "HTTP/1.1"
  std::string method;
  std::string target;  ///< the request target as the client sent it
  int status = 0;
};

/// A real TLS front end (nginx, in the foreground as a single process) on a
/// free loopback port, offering HTTP/2 and HTTP/1.1 through ALPN with the
/// stand-in's own server certificate, and passing every request, the /ssh
/// WebSocket upgrade included, to the stand-in's plain port. Its
/// configuration, pid file, temporary files and logs live in a temporary
/// directory that is removed on destruction.
class Nginx {
 public:
  /// Starts it in front of `standin` and waits until it accepts
  /// connections. Returns nullptr when it does not start.
  static std::unique_ptr<Nginx> Start(const Standin& standin);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  /// "https://127.0.0.1:<port>".
  std::string url() const;
  /// What nginx logged about itself (start-up and errors).
  std::string ErrorLog() const;
  /// The requests it has finished since the start or the last ClearLog.
  std::vector<FrontEndRequest> Requests() const;
  /// Waits (bounded) until at least `n` requests are logged: a request is
  /// logged just after its answer has gone out.
  std::vector<FrontEndRequest> WaitForRequests(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearLog();

 private:
  Nginx() = default;
  std::string access_log() const { return dir_ + "/access.log"; }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tovane::testing
