// The WebSocket connection after the handshake: one I/O thread drives the
// stream; callers block on small completion slots.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/beast_ws_detail.h"
#include "net/beast_ws_errors.h"

namespace tovane::net::beastws::detail {
namespace {

/// Incoming data waits here between the I/O thread and the reader; once it
/// is full, reading pauses, so memory stays flat for a message of any size.
constexpr std::size_t kReadRingBytes = 128 * 1024;

template <class Ws>
class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(Dialed<Ws> dialed)
      : ioc_(std::move(dialed.ioc)),
        tls_(std::move(dialed.tls)),
        ws_(std::move(dialed.ws)),
        work_(asio::make_work_guard(*ioc_)),
        ends_(EndpointsOf(beast::get_lowest_layer(*ws_).socket())),
        ring_(new char[kReadRingBytes]) {
    ioc_->restart();  // the dial may have run it out of work
    std::lock_guard lock(mu_);
    reading_ = true;  // a read is always pending, so pings and closes get answers
    asio::post(*ioc_, [this] { StartRead(); });
    io_ = std::thread([this] { Run(); });
  }

  ~ConnImpl() override {
    CloseNow();
    if (io_.joinable()) io_.join();
  }

  Error WriteBinary(std::span<const char> data) override {
    std::unique_lock lock(mu_);
    if (shutdown_ || closing_ || peer_closed_) return WriteErrorLocked({});
    write_.done = false;
    asio::post(*ioc_, [this, data] {
      ws_->async_write(asio::buffer(data.data(), data.size()),
                       [this](error_code ec, std::size_t) { Complete(write_, write_cv_, ec); });
    });
    write_cv_.wait(lock, [&] { return write_.done || io_done_; });
    if (write_.done && !write_.ec) return {};
    return WriteErrorLocked(write_.done ? write_.ec : asio::error::operation_aborted);
  }

  Result<std::span<const char>> ReadSome() override {
    std::unique_lock lock(mu_);
    head_ += handed_;
    handed_ = 0;
    ResumeReadingLocked();
    read_cv_.wait(lock, [&] { return tail_ > head_ || read_failed_ || io_done_; });
    if (tail_ > head_) {
      const std::size_t pos = head_ % kReadRingBytes;
      handed_ = std::min<std::size_t>(tail_ - head_, kReadRingBytes - pos);
      return std::span<const char>(ring_.get() + pos, handed_);
    }
    if (read_failed_) return read_error_;
    return ReadErrorLocked(asio::error::operation_aborted, false);
  }

  Error Close(int code) override {
    std::unique_lock lock(mu_);
    if (shutdown_ || closing_ || peer_closed_) return Closed("close");
    closing_ = true;
    close_.done = false;
    asio::post(*ioc_, [this, code] {
      ws_->async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                       [this](error_code ec) { Complete(close_, close_cv_, ec); });
    });
    close_cv_.wait(lock, [&] { return close_.done || io_done_; });
    if (close_.done && !close_.ec) return {};
    return NetError(close_.done ? close_.ec : asio::error::operation_aborted, "close", ends_);
  }

  void CloseNow() override {
    Shutdown(Error());
    std::unique_lock lock(mu_);
    closed_cv_.wait(lock, [&] { return socket_closed_ || io_done_; });
  }

  void Abort(Error cause) override { Shutdown(std::move(cause)); }

 private:
  struct Slot {
    bool done = false;
    error_code ec;
  };

  // The I/O thread. Once the connection is shut, the completions of the
  // operations the close aborted are still delivered, then the thread ends.
  void Run() {
    while (!stop_) ioc_->run_one();
    work_.reset();
    ioc_->poll();
    {
      std::lock_guard lock(mu_);
      io_done_ = true;
    }
    read_cv_.notify_all();
    write_cv_.notify_all();
    close_cv_.notify_all();
    closed_cv_.notify_all();
  }

  void Shutdown(Error cause) {
    std::lock_guard lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    abort_cause_ = std::move(cause);
    // Queued behind any operation already posted, which then fails promptly.
    asio::post(*ioc_, [this] {
      beast::get_lowest_layer(*ws_).close();
      stop_ = true;
      {
        std::lock_guard inner(mu_);
        socket_closed_ = true;
      }
      closed_cv_.notify_all();
    });
  }

  void Complete(Slot& slot, std::condition_variable& cv, error_code ec) {
    {
      std::lock_guard lock(mu_);
      slot.done = true;
      slot.ec = ec;
    }
    cv.notify_one();
  }

  std::size_t FreeLocked() const {
    return kReadRingBytes - static_cast<std::size_t>(tail_ - head_);
  }

  void ResumeReadingLocked() {
    if (reading_ || read_failed_ || shutdown_ || FreeLocked() == 0) return;
    reading_ = true;
    asio::post(*ioc_, [this] { StartRead(); });
  }

  // I/O thread.
  void StartRead() {
    std::size_t pos, room;
    {
      std::lock_guard lock(mu_);
      pos = tail_ % kReadRingBytes;
      room = std::min(kReadRingBytes - pos, FreeLocked());
    }
    ws_->async_read_some(asio::buffer(ring_.get() + pos, room),
                         [this](error_code ec, std::size_t n) { OnRead(ec, n); });
  }

  // I/O thread.
  void OnRead(error_code ec, std::size_t n) {
    bool again = false;
    {
      std::lock_guard lock(mu_);
      tail_ += n;
      if (ec) {
        reading_ = false;
        read_failed_ = true;
        read_error_ = ReadErrorLocked(ec, mid_message_);
      } else {
        mid_message_ = !ws_->is_message_done();
        again = !shutdown_ && FreeLocked() > 0;
        reading_ = again;
      }
    }
    if (n > 0 || ec) read_cv_.notify_one();
    if (again) StartRead();
  }

  Error Closed(const char* op) const {
    return MakeError<NetOpError>(op, "tcp", ends_.local, ends_.remote, ClosedConnection());
  }

  Error ReadErrorLocked(const error_code& ec, bool mid_message) {
    const char* prefix = mid_message ? "failed to read: " : "failed to get reader: ";
    if (abort_cause_) return Wrap(prefix, abort_cause_);
    if (shutdown_ || closing_) return Wrap(prefix, Closed("read"));
    if (ec == websocket::error::closed) {
      peer_closed_ = true;
      const auto& reason = ws_->reason();
      // A close frame without payload counts as "no status received".
      const int code = reason.code == websocket::close_code::none ? 1005 : reason.code;
      return Wrap(prefix, Wrap("received close frame: ",
                               MakeError<CloseError>(
                                   code, std::string(reason.reason.data(), reason.reason.size()))));
    }
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
      return Wrap(prefix, NewError(ec.message()));
    }
    return Wrap(prefix, Wrap("failed to read frame header: ", NetError(ec, "read", ends_)));
  }

  Error WriteErrorLocked(const error_code& ec) const {
    Error cause;
    if (abort_cause_) {
      cause = abort_cause_;
    } else if (shutdown_ || closing_ || peer_closed_) {
      cause = Closed("write");
    } else {
      cause = NetError(ec, "write", ends_);
    }
    return Wrap("failed to write msg: ", Wrap("failed to write frame: ", cause));
  }

  // Destroyed in reverse: the stream before the contexts it refers to.
  std::unique_ptr<asio::io_context> ioc_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<Ws> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  const Endpoints ends_;
  const std::unique_ptr<char[]> ring_;
  bool stop_ = false;         // I/O thread only
  bool mid_message_ = false;  // I/O thread only

  std::mutex mu_;
  std::condition_variable read_cv_, write_cv_, close_cv_, closed_cv_;
  bool shutdown_ = false;       // CloseNow or Abort was called
  Error abort_cause_;           // what Abort was given
  bool closing_ = false;        // our closing handshake has begun
  bool peer_closed_ = false;    // the peer's close frame ended the connection
  bool socket_closed_ = false;  // the shutdown has closed the socket
  bool io_done_ = false;        // the I/O thread has finished
  // The ring: [head_, tail_) holds data; the reader holds [head_, head_ + handed_).
  std::uint64_t head_ = 0, tail_ = 0;
  std::size_t handed_ = 0;
  bool reading_ = false;
  bool read_failed_ = false;
  Error read_error_;
  Slot write_, close_;
  std::thread io_;
};

}  // namespace

std::shared_ptr<Conn> MakeConn(Dialed<PlainWs> dialed) {
  return std::make_shared<ConnImpl<PlainWs>>(std::move(dialed));
}

std::shared_ptr<Conn> MakeConn(Dialed<TlsWs> dialed) {
  return std::make_shared<ConnImpl<TlsWs>>(std::move(dialed));
}

}  // namespace tovane::net::beastws::detail
