// HTTP/1.1 as the REST client's protocol: net/http1's writer and reader on a
// connection that carries one request after another.

#include "net/http1.h"

#include <cstdint>
#include <memory>

#include "http/protocol.h"
#include "net/errors.h"

namespace tovane::http::detail {
namespace {

class Http1 final : public Protocol {
 public:
  explicit Http1(net::SocketConn& socket) : socket_(socket) {}

  Result<net::ResponseHead> Send(const Context& ctx, const net::WireRequest& request) override {
    // A server may close an idle connection whenever it likes (RFC 9112
    // 9.3.1); on one that has carried an answer before, a failure before
    // anything of this request left, or before any byte of its answer came,
    // is most likely that close.
    const bool reused = answered_ > 0;
    delivery_ = Delivery::kMaybeProcessed;
    reader_ = std::make_unique<net::ResponseReader>(socket_);
    abandoned_ = false;
    const std::uint64_t sent_before = socket_.bytes_sent();
    if (const net::IoResult w = socket_.WriteAll(net::SerializeRequest(request));
        w.status != net::IoStatus::kOk) {
      Error err = net::IoFailure(ctx, w);
      if (reused && socket_.bytes_sent() == sent_before && net::ContextFailure(ctx).ok()) {
        delivery_ = Delivery::kNotProcessed;
      }
      return err;
    }
    auto head = reader_->ReadFinalHead(ctx, request.method == "HEAD");
    if (!head.ok()) {
      if (reused && !reader_->ReceivedAny() && net::ContextFailure(ctx).ok()) {
        delivery_ = Delivery::kNoAnswer;
      }
      return head.error();
    }
    ++answered_;
    return head;
  }

  Delivery delivery() const override { return delivery_; }

  Error ReadBody(const Context& ctx, std::string& out, std::size_t max) override {
    if (!reader_) return EndOfInput();
    return reader_->ReadBody(ctx, out, max);
  }

  bool BodyDone() const override { return reader_ && reader_->Done(); }

  // The rest of an answer cannot be skipped without reading it: a connection
  // left in the middle of one can carry nothing more.
  void Abandon() override { abandoned_ = !BodyDone(); }

  bool Reusable() const override { return !abandoned_ && reader_ && reader_->Reusable(); }

  bool StillOpen() override {
    // An HTTP/1.1 server sends nothing unasked: any byte, or the end, means
    // the connection is done. A read that would wait (its deadline is now)
    // says it is still open.
    char byte;
    return socket_.ReadSome({&byte, 1}, Clock::now()).status == net::IoStatus::kTimeout;
  }

 private:
  net::SocketConn& socket_;
  std::unique_ptr<net::ResponseReader> reader_;  // of the current answer
  int answered_ = 0;                             // answers whose head arrived on this connection
  bool abandoned_ = false;
  Delivery delivery_ = Delivery::kMaybeProcessed;
};

}  // namespace

std::unique_ptr<Protocol> NewHttp1(net::SocketConn& socket) {
  return std::make_unique<Http1>(socket);
}

}  // namespace tovane::http::detail
