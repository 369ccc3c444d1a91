#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/waker.h"
#include "net/trust_paths.h"

namespace tovane::net {

/// How a blocking socket call ended.
enum class IoStatus {
  kOk,
  kEof,          // orderly end of the peer's stream
  kTimeout,      // the call's deadline passed
  kInterrupted,  // Interrupt() was called
  kError,        // see the error
};

struct IoResult {
  IoResult(IoStatus s = IoStatus::kOk, std::size_t count = 0, Error e = {})  // NOLINT
      : status(s), n(count), err(std::move(e)) {}
  IoStatus status;
  std::size_t n;
  Error err;            // for kError: the cause, without operation or addresses
  bool waited = false;  // a write found the socket full and waited for room
};

/// A connected TCP socket, optionally carrying TLS, used with blocking calls.
/// One reader and one writer may work at the same time from two threads; the
/// TLS state is serialised inside. The socket is non-blocking underneath and
/// every wait also watches a Waker, so Interrupt() frees all blocked
/// calls at once and fails every later one. Writes never raise SIGPIPE.
class SocketConn {
 public:
  /// Takes ownership of a connected socket `fd`.
  static Result<std::unique_ptr<SocketConn>> Adopt(int fd);
  ~SocketConn();
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  /// Client TLS on the socket: peer verification against the store of
  /// `trust`, SNI and host name check for `host`, TLS 1.2 or newer, offering
  /// the application protocols `alpn` (none: no ALPN), with the one TLS
  /// context of the process for that trust. Fails with a readable cause.
  /// Called again on a connection that carries TLS already (a proxy's), it
  /// starts a second session inside the first one: the target's, whose
  /// records travel as the proxy session's data; reads and writes then go
  /// through both, with the same waits and the same Interrupt().
  Error StartTLS(const std::string& host, Clock::time_point deadline,
                 const std::vector<std::string>& alpn, const TrustPaths& trust);
  /// The application protocol the server chose during StartTLS, or "".
  const std::string& alpn_protocol() const { return alpn_protocol_; }

  /// Reads what is available (at least one byte) into `buf`.
  IoResult ReadSome(std::span<char> buf, std::optional<Clock::time_point> deadline = {});
  /// Writes all of `data`.
  IoResult WriteAll(std::span<const char> data, std::optional<Clock::time_point> deadline = {});
  /// Waits until the socket has room for more output (kOk; `waited` tells
  /// whether it had none at first) or Interrupt(). Meant for the moment
  /// between two WriteAll calls, when nothing is pending inside TLS.
  IoResult WaitWritable();

  /// Asks the kernel to hold at most about `bytes` of output not yet sent
  /// (TCP_NOTSENT_LOWAT, where there is one): writes beyond it wait, so what
  /// is written next leaves after at most that much. Flow past the kernel,
  /// the bytes in flight, is not limited.
  void LimitUnsentBytes(int bytes);

  /// Wakes every blocked call and makes all later calls fail with
  /// kInterrupted; shuts the socket down (the peer sees the end of stream).
  /// Thread-safe, does not block; repeated calls do nothing.
  void Interrupt();

  /// Bytes handed to the kernel so far, TLS records included: whether
  /// anything of a write left, even one that failed. For the writer's thread.
  std::uint64_t bytes_sent() const;

  const std::string& local_address() const { return local_; }
  const std::string& remote_address() const { return remote_; }

 private:
  explicit SocketConn(int fd);
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  /// Waits until the socket is ready for `events` or the deadline passes.
  IoStatus Wait(short events, std::optional<Clock::time_point> deadline);
  IoResult PlainRead(std::span<char> buf, std::optional<Clock::time_point> deadline);
  IoResult PlainWrite(std::span<const char> data, std::optional<Clock::time_point> deadline);

  int fd_;
  Waker waker_;  // wakes every wait at Interrupt()
  std::string local_, remote_;
  std::string alpn_protocol_;
  std::atomic<bool> interrupted_{false};
  std::uint64_t plain_sent_ = 0;  // by PlainWrite; TLS records count in the BIO
  mutable std::mutex tls_mu_;     // guards the sessions during each library call
  // void keeps OpenSSL out of this header.
  void* ssl_ = nullptr;        // SSL*: the session that reads and writes use, the innermost
  void* outer_ssl_ = nullptr;  // SSL*: the proxy's session that ssl_ runs inside, or null
  void* sock_ = nullptr;       // the socket's BIO data under the outermost session
};

/// Interrupts `conn` when `ctx` ends, for as long as the returned
/// registration lives: how a wait on a connection ends with its context,
/// bound once for a whole dial or call rather than per read or write.
[[nodiscard]] DoneCallback InterruptWhenDone(const Context& ctx, SocketConn& conn);

}  // namespace tovane::net
