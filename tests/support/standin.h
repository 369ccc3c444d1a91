#pragma once

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovane::testing {

/// A running loopback stand-in for the hosted service (REST API and the
/// sandbox's /ssh endpoint), tests/peers/sandbox_standin.py. See
/// tests/peers/README.md for the configuration, scenarios and log format.
///
/// Failures (the process does not start, the control endpoint refuses a
/// request) are reported as gtest failures with the stand-in's own output.
class Standin {
 public:
  /// Starts the stand-in with `config` merged over its defaults and waits until
  /// it listens. Returns nullptr (after a gtest failure) when it cannot start.
  static std::unique_ptr<Standin> Start(const boost::json::object& config = {});

  /// Stops the process (POST /shutdown, then SIGTERM, then SIGKILL), waits for
  /// it and removes its state directory.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int api_port() const { return api_port_; }
  int ws_port() const { return ws_port_; }
  int control_port() const { return control_port_; }
  int plain_api_port() const { return plain_api_port_; }
  pid_t pid() const { return pid_; }

  /// "https://127.0.0.1:<api>": a base URL for the REST client.
  std::string api_url() const;
  /// "http://127.0.0.1:<plain_api>": the same API without TLS.
  std::string plain_api_url() const;
  /// "wss://127.0.0.1:<ws>/ssh": the sandbox endpoint as the tunnel builds it.
  std::string ws_url() const;
  /// "ws://127.0.0.1:<plain_api>/ssh": the same endpoint without TLS.
  std::string plain_ws_url() const;
  /// The CA that signed the server certificate (for SSL_CERT_FILE).
  std::string ca_file() const;
  /// An unrelated CA: a client trusting only this one must refuse the server.
  std::string other_ca_file() const;
  const std::string& state_dir() const { return state_dir_; }

  /// Merges `patch` into the configuration (top-level keys replace).
  void Configure(const boost::json::object& patch);
  /// Restores the start configuration and clears the log.
  void Reset();
  /// The whole log: {"rest": [...], "ws": [...]}.
  boost::json::object Log() const;
  void ClearLog();
  /// Waits (bounded) until the log holds `n` WebSocket entries that have
  /// ended; returns the log (after a gtest failure on timeout).
  boost::json::object WaitForWsClosed(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  /// Waits (bounded) until an entry of the log's `section` ("rest" or "ws")
  /// satisfies `match`: a request the stand-in has received, answered or
  /// not. Returns whether one came within `timeout`. Safe to call from a
  /// thread of its own, beside the client under test.
  bool WaitForEntry(std::string_view section,
                    const std::function<bool(const boost::json::object&)>& match,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  Standin() = default;
  /// One request to the control endpoint; the parsed JSON answer, or an
  /// object {"error": ...} after a gtest failure.
  boost::json::object Control(const std::string& method, const std::string& path,
                              const std::string& body) const;
  /// The tail of the stand-in's output, for failure messages.
  std::string OutputTail() const;
  bool WaitExited(std::chrono::milliseconds timeout);

  std::string state_dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // write end of the stand-in's stdin: closing it stops it
  int api_port_ = 0;
  int ws_port_ = 0;
  int control_port_ = 0;
  int plain_api_port_ = 0;
};

/// The values of header `name` (any letter case) in one logged request or
/// WebSocket connection of the stand-in's log, in the order received.
std::vector<std::string> HeaderValues(const boost::json::value& entry, std::string_view name);

}  // namespace tovane::testing
