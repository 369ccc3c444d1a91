#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/limits.h"
#include "base/text.h"
#include "base/waker.h"
#include "net/encoding.h"
#include "net/errors.h"

namespace tovane::net {
namespace {

/// How long the first family's attempt runs alone before the other family's
/// first address joins it (RFC 8305's connection attempt delay; the platform's
/// default client waits as long).
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

/// The least time one attempt gets when the connect limit is spread over the
/// addresses of a family (never more than the time left).
constexpr auto kMinAttemptTime = std::chrono::seconds(2);

struct Address {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<Address> addrs;  // in the resolver's order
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
    Address addr;
    std::memcpy(&addr.ss, a->ai_addr, a->ai_addrlen);
    addr.len = a->ai_addrlen;
    lookup.addrs.push_back(addr);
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
  // Names under .localhost are loopback names (RFC 6761), whatever the
  // resolver knows of them: they resolve as localhost does.
  const std::string name = AsciiLower(host).ends_with(".localhost") ? "localhost" : host;
  try {
    std::thread([lookup, name, port] { LookUp(*lookup, name, port, 0); }).detach();
  } catch (const std::system_error& e) {  // no thread to be had (a memory or process limit)
    return NewError("dial tcp: lookup " + host + ": " + LowerFirst(e.code().message()));
  }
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

// The addresses of one family, tried one after another; at most one attempt
// of a family is in flight.
struct Family {
  std::vector<const Address*> addrs;
  std::size_t next = 0;        // the next address to try
  int fd = -1;                 // the attempt in flight, or -1
  std::string where;           // its "dial tcp <address>: "
  Clock::time_point deadline;  // when it gives up
  short revents = 0;           // what the last poll saw on it
  Error first_error;           // what the family's first failed attempt said

  bool Started() const { return next > 0; }
  /// Every address has been tried and has failed.
  bool Failed() const { return fd < 0 && next == addrs.size(); }
};

// One dial's attempts, as RFC 8305 races them: the addresses of the family of
// the resolver's first address (the primary) one after another, and those of
// the other family beside them once the primary's first attempt has had
// kFallbackDelay, or at once when every primary address has failed. The first
// connection wins and every other attempt is closed. One thread polls them all.
class Race {
 public:
  Race(const Context& ctx, const std::vector<Address>& addrs) : ctx_(ctx) {
    for (const Address& a : addrs) {
      families_[a.ss.ss_family == addrs.front().ss.ss_family ? 0 : 1].addrs.push_back(&a);
    }
  }
  ~Race() {
    for (Family& f : families_) Close(f);
  }
  Race(const Race&) = delete;
  Race& operator=(const Race&) = delete;

  /// The connected socket, or the context's error once it ends, or the
  /// primary's first failure when every address has failed.
  Result<int> Run() {
    Family& primary = families_[0];
    Family& fallback = families_[1];
    DoneCallback on_done = ctx_.OnDone([this] { waker_.Wake(); });
    const auto start = Clock::now();
    limit_ = start + CurrentTimeLimits().connect;
    if (auto d = ctx_.Deadline()) limit_ = std::min(limit_, *d);
    const auto fallback_at = start + kFallbackDelay;
    if (int fd = Advance(primary); fd >= 0) return fd;
    for (;;) {
      if (Error e = ContextFailure(ctx_)) return e;
      if (!fallback.Started() && !fallback.addrs.empty() &&
          (primary.Failed() || Clock::now() >= fallback_at)) {
        if (int fd = Advance(fallback); fd >= 0) return fd;
      }
      if (primary.Failed() && fallback.Failed()) return primary.first_error;
      const bool fallback_waits = !fallback.Started() && !fallback.addrs.empty();
      Poll(fallback_waits ? std::optional(fallback_at) : std::nullopt);
      if (Error e = ContextFailure(ctx_)) return e;
      for (Family& f : families_) {
        if (int fd = Check(f); fd >= 0) return fd;
      }
    }
  }

 private:
  /// Starts the next address of `f`, moving on at once past addresses that
  /// fail at the start (a refusal on loopback, no route). A socket that
  /// connected at once is returned; otherwise -1, with the attempt in flight
  /// or the family failed.
  int Advance(Family& f) {
    while (f.next < f.addrs.size()) {
      const Address& addr = *f.addrs[f.next];
      const std::size_t left_in_family = f.addrs.size() - f.next;
      ++f.next;
      f.where = "dial tcp " + AddressText(addr.ss) + ": ";
      const auto now = Clock::now();
      if (now >= limit_) {
        Fail(f, NewError(f.where + "i/o timeout"));
        continue;
      }
      const auto left = limit_ - now;
      f.deadline =
          now + std::min<Clock::duration>(
                    left, std::max<Clock::duration>(left / left_in_family, kMinAttemptTime));
      const int fd = ::socket(addr.ss.ss_family, SOCK_STREAM, 0);
      if (fd < 0) {
        Fail(f, NewError(f.where + "socket: " + ErrnoText(errno)));
        continue;
      }
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) == 0) return fd;
      if (errno != EINPROGRESS) {
        const int err = errno;
        ::close(fd);
        Fail(f, NewError(f.where + "connect: " + ErrnoText(err)));
        continue;
      }
      f.fd = fd;
      return -1;
    }
    return -1;
  }

  /// Settles the attempt of `f` after a poll: the connected socket, or -1
  /// with the attempt still waiting or replaced by the family's next one.
  int Check(Family& f) {
    if (f.fd < 0) return -1;
    if (f.revents != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) return std::exchange(f.fd, -1);
      Fail(f, NewError(f.where + "connect: " + ErrnoText(err)));
    } else if (Clock::now() >= f.deadline) {
      Fail(f, NewError(f.where + "i/o timeout"));
    } else {
      return -1;
    }
    Close(f);
    return Advance(f);
  }

  void Fail(Family& f, Error e) {
    if (!f.first_error) f.first_error = std::move(e);
  }

  static void Close(Family& f) {
    if (f.fd >= 0) ::close(std::exchange(f.fd, -1));
  }

  /// Waits for an attempt to settle, an attempt's deadline, `wake_at`, the
  /// context's deadline or its end, whichever comes first.
  void Poll(std::optional<Clock::time_point> wake_at) {
    pollfd p[3];
    nfds_t n = 0;
    Clock::time_point until = limit_;
    for (Family& f : families_) {
      f.revents = 0;
      if (f.fd < 0) continue;
      p[n++] = {f.fd, POLLOUT, 0};
      until = std::min(until, f.deadline);
    }
    p[n++] = {waker_.fd(), POLLIN, 0};
    if (wake_at) until = std::min(until, *wake_at);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    const int r = ::poll(p, n, static_cast<int>(std::max<long>(0, wait.count())));
    if (r <= 0) return;  // a timeout or EINTR: the caller's checks decide
    nfds_t i = 0;
    for (Family& f : families_) {
      if (f.fd >= 0) f.revents = p[i++].revents;
    }
  }

  const Context& ctx_;
  Waker waker_;         // the context's end wakes the poll for the connect
  Family families_[2];  // the primary, then the other family
  Clock::time_point limit_;
};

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
  if (lookup->addrs.empty()) return NewError("dial tcp: lookup " + host + ": no such host");
  Race race(ctx, lookup->addrs);
  TRY(const int fd, race.Run());
  SetSocketOptions(fd);
  return SocketConn::Adopt(fd);
}

}  // namespace tovane::net
