#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tovane::testing {

/// A loopback proxy that plays a script on each connection: for each
/// answer, reads what the client sent and sends the answer; then ends its
/// side (the client sees the end of stream, not a reset) and closes once the
/// client has gone. What a misbehaving proxy does and no packaged one can.
class ScriptedProxy {
 public:
  /// `scheme`: what url() names it ("http", "socks5").
  explicit ScriptedProxy(std::vector<std::string> answers, std::string scheme = "socks5");
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();

  std::vector<std::string> answers_;
  std::string scheme_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tovane::testing
