/*
 * Serves a scripted proxy on a background thread. The constructor binds an ephemeral loopback port
 * and starts Serve, which handles one connection at a time by alternating a read of client bytes
 * with the next answer. The destructor sets stop_ and joins the thread before closing the
 * listener, because Serve polls that listener until it sees stop_.
 */
#include "support/scripted_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovane::testing {
namespace {

/// How long the proxy waits for the client's next bytes, and how often it
/// looks whether it should stop.
constexpr int kReadWaitMs = 5000;
constexpr int kStopCheckMs = 50;

// Returns true only if bytes arrived within 5 s and the read got some. A timeout, end of stream or
// error all give false, and that ends the script for the connection.
bool ReadSome(int c) {
  char buf[4096];
  pollfd q{c, POLLIN, 0};
  return ::poll(&q, 1, kReadWaitMs) > 0 && ::read(c, buf, sizeof buf) > 0;
}

}  // namespace

ScriptedProxy::ScriptedProxy(std::vector<std::string> answers, std::string scheme)
    : answers_(std::move(answers)), scheme_(std::move(scheme)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the scripted proxy cannot listen";
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedProxy::~ScriptedProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void ScriptedProxy::Serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms poll lets the loop notice stop_ within about that time even when no client ever
    // connects.
    if (::poll(&p, 1, kStopCheckMs) <= 0) continue;
    const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    for (const std::string& answer : answers_) {
      if (!ReadSome(c)) break;
      [[maybe_unused]] auto n = ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    // With no answers, the proxy still waits for one client message before ending its side.
    if (answers_.empty()) ReadSome(c);
    ::shutdown(c, SHUT_WR);
    // Drains until the client closes or stays silent for 5 s, so that closing with unread data
    // does not send the client a reset.
    while (ReadSome(c)) {
    }
    ::close(c);
  }
}

}  // namespace tovane::testing
