#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "base/text.h"
#include "net/dial_settings.h"
#include "net/encoding.h"
#include "net/errors.h"
#include "net/http_head.h"

namespace tovane::net {
namespace {

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
};

/// getaddrinfo for `host`; with AI_NUMERICHOST it only parses an address
/// literal and fails with EAI_NONAME for a name. Fills `lookup` under its lock.
void LookUp(Lookup& lookup, const std::string& host, int port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  std::lock_guard lock(lookup.mu);
  lookup.rc = rc;
  for (addrinfo* a = res; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    lookup.addrs.push_back(ss);
    lookup.lens.push_back(a->ai_addrlen);
  }
  if (res) ::freeaddrinfo(res);
  lookup.done = true;
  lookup.cv.notify_all();
}

// getaddrinfo cannot be interrupted: it runs on a thread of its own that is
// abandoned when the context ends first. An address literal needs no lookup
// and no thread.
Result<std::shared_ptr<Lookup>> Resolve(const Context& ctx, const std::string& host, int port) {
  if (Error e = ContextFailure(ctx)) return e;
  auto literal = std::make_shared<Lookup>();
  LookUp(*literal, host, port, AI_NUMERICHOST);
  if (literal->rc == 0) return literal;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] { LookUp(*lookup, host, port, 0); }).detach();
  DoneCallback on_done = ctx.OnDone([lookup] {
    std::lock_guard lock(lookup->mu);
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  const auto deadline = ctx.Deadline();
  auto ready = [&] { return lookup->done || ctx.Done(); };
  if (deadline) {
    lookup->cv.wait_until(lock, *deadline, ready);
  } else {
    lookup->cv.wait(lock, ready);
  }
  if (!lookup->done) {
    if (Error e = ContextFailure(ctx)) return e;
    return DeadlineExceeded();
  }
  if (lookup->rc != 0) {
    const bool missing = lookup->rc == EAI_NONAME
#ifdef EAI_NODATA
                         || lookup->rc == EAI_NODATA
#endif
        ;
    return NewError("dial tcp: lookup " + host + ": " +
                    (missing ? std::string("no such host") : LowerFirst(gai_strerror(lookup->rc))));
  }
  return lookup;
}

void SetSocketOptions(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int secs = static_cast<int>(kKeepAliveInterval.count());
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#if defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// A pipe that the context's end writes to, so a poll for the connect wakes.
struct Waker {
  int fds[2] = {-1, -1};
  Waker() {
    if (::pipe(fds) == 0) {
      for (int d : fds) ::fcntl(d, F_SETFL, ::fcntl(d, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Waker() {
    for (int d : fds) {
      if (d >= 0) ::close(d);
    }
  }
  void Fire() {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &b, 1);
  }
};

// One connect attempt; returns the socket or an error.
Result<int> ConnectOne(const Context& ctx, Waker& waker, const sockaddr_storage& addr,
                       socklen_t len) {
  const std::string where = "dial tcp " + AddressText(addr) + ": ";
  const int fd = ::socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return NewError(where + "socket: " + ErrnoText(errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto fail = [&](Error e) -> Result<int> {
    ::close(fd);
    return e;
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    return fail(NewError(where + "connect: " + ErrnoText(errno)));
  }
  auto deadline = Clock::now() + CurrentDialSettings().connect;
  for (;;) {
    if (Error e = ContextFailure(ctx)) return fail(e);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(NewError(where + "i/o timeout"));
    pollfd p[2] = {{fd, POLLOUT, 0}, {waker.fds[0], POLLIN, 0}};
    int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    if (auto d = ctx.Deadline()) {
      const auto ctx_left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now());
      timeout = std::min<int>(timeout, static_cast<int>(std::max<long>(0, ctx_left.count())));
    }
    const int r = ::poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents != 0) continue;  // the checks above decide
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(NewError(where + "connect: " + ErrnoText(err)));
    return fd;
  }
}

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex = s.substr(i + 1, 2);
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (hex.size() == 2 && end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

Error InvalidPort(std::string_view port) {
  return NewError("dial tcp: address " + std::string(port) + ": invalid port");
}

}  // namespace

Result<int> DialPort(const URL& url) {
  if (url.port.empty()) return url.EffectivePort();
  int port = 0;
  for (const char c : url.port) {  // digits only: the URL parser saw to that
    port = port * 10 + (c - '0');
    if (port > kMaxPort) return InvalidPort(url.port);
  }
  return port;
}

Result<std::unique_ptr<SocketConn>> DialTCP(const Context& ctx, const std::string& host, int port) {
  // getaddrinfo would take a larger number modulo 65536.
  if (port < 0 || port > kMaxPort) return InvalidPort(std::to_string(port));
  TRY(auto lookup, Resolve(ctx, host, port));
  Waker waker;
  DoneCallback on_done = ctx.OnDone([&waker] { waker.Fire(); });
  Error last = NewError("dial tcp: lookup " + host + ": no such host");
  for (std::size_t i = 0; i < lookup->addrs.size(); ++i) {
    auto fd = ConnectOne(ctx, waker, lookup->addrs[i], lookup->lens[i]);
    if (!fd.ok()) {
      if (Error e = ContextFailure(ctx)) return e;
      last = fd.error();
      continue;
    }
    SetSocketOptions(*fd);
    return SocketConn::Adopt(*fd);
  }
  return last;
}

Error ProxyConnect(const Context& ctx, SocketConn& conn, const URL& proxy,
                   const std::string& authority) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.username.empty() || proxy.has_password) {
    const std::string cred = PercentDecode(proxy.username) + ":" + PercentDecode(proxy.password);
    req += "Proxy-Authorization: Basic " + Base64(cred) + "\r\n";
  }
  req += "\r\n";
  auto head = ExchangeHead(ctx, conn, req);
  if (!head.ok()) {
    if (Error e = ContextFailure(ctx)) return e;
    return Wrap("proxyconnect tcp: ", head.error());
  }
  if (head->status < 200 || head->status > 299) {
    return NewError("proxyconnect tcp: proxy refused the tunnel: " + std::to_string(head->status) +
                    (head->reason.empty() ? "" : " " + EscapeControls(head->reason)));
  }
  if (!head->leftover.empty()) {
    return NewError("proxyconnect tcp: unexpected bytes after the proxy's CONNECT response");
  }
  return {};
}

}  // namespace tovane::net
