// The WebSocket connection as the two pumps use it, against the stand-in over
// loopback: control frames keep their bound while data fills a slow uplink.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/limits.h"
#include "net/errors.h"
#include "support/standin_suite.h"
#include "ws/close_error.h"
#include "ws/conn.h"
#include "ws/dial.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

constexpr std::size_t kMessageBytes = 32768;

/// Incremental SHA-256 in hex.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += kHex[d[i] >> 4];
      out += kHex[d[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class WsConnTest : public StandinSuite {
 protected:
  std::shared_ptr<ws::WsConn> Dial(const std::string& url) {
    auto conn = ws::DialWebSocket(Background(), url, {{"Authorization", "Bearer ws-token"}});
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().Text();
      return nullptr;
    }
    return *conn;
  }

  /// Polls the stand-in's log until its first /ssh entry has received
  /// `bytes` data bytes (bounded).
  bool WaitForPeerBytes(std::size_t bytes) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      const json::object log = standin().Log();
      const auto& ws = log.at("ws").as_array();
      if (!ws.empty() && ws[0].as_object().at("bytes_received").to_number<std::size_t>() >= bytes) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
};

// A peer on a slow link pings while an upload keeps our socket full. Each
// pong (and our close frame) must still go out within the control-frame
// limit, between data frames and never inside one, and the session must end
// with the normal closing handshake. The limit is shortened so the run stays
// short; the peer reads at a rate that keeps the upload's backlog at our side
// for the whole run, and the TLS upload is larger than what the kernel would
// buffer without a limit on unsent bytes.
TEST_F(WsConnTest, PongsKeepTheirLimitWhileAnUploadFillsASlowUplink) {
  constexpr double kPeerBytesPerSecond = 2e6;
  constexpr double kPingEverySeconds = 0.1;
  ScopedTimeLimitsForTesting scoped({.control_write = milliseconds(500)});
  const struct {
    bool tls;
    std::size_t upload_bytes;  // a whole number of messages
  } cases[] = {{true, std::size_t{6} << 20}, {false, std::size_t{3} << 20}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls ? "wss" : "ws");
    standin().Reset();
    standin().Configure({{"ws",
                          {{"scenario", "slow_sink"},
                           {"rate", kPeerBytesPerSecond},
                           {"ping_every", kPingEverySeconds}}}});
    auto conn = Dial(c.tls ? standin().ws_url() : standin().plain_ws_url());
    ASSERT_NE(conn, nullptr);

    Error read_err;
    std::thread reader([&] {
      for (;;) {
        auto part = conn->ReadSome(Background());
        if (!part.ok()) {
          read_err = part.error();
          return;
        }
      }
    });
    Sha256 sent_sha;
    ws::WsSendBuffer buf(kMessageBytes);
    Error write_err;
    for (std::uint32_t i = 0; i < c.upload_bytes / kMessageBytes; ++i) {
      std::memset(buf.payload().data(), static_cast<int>('a' + i % 26), kMessageBytes);
      std::memcpy(buf.payload().data(), &i, sizeof i);
      sent_sha.Update(buf.payload().data(), kMessageBytes);
      if ((write_err = conn->WriteBinary(Background(), buf, kMessageBytes))) break;
    }
    // Pings that cross our close frame go unanswered; once the peer has read
    // everything, the close takes a moment and few can cross it.
    const bool drained = !write_err && WaitForPeerBytes(c.upload_bytes);
    const Error close_err = conn->Close(1000, "");
    reader.join();

    EXPECT_FALSE(write_err) << write_err.Text();
    EXPECT_TRUE(drained);
    EXPECT_FALSE(close_err) << close_err.Text();
    EXPECT_EQ(ws::CloseStatus(read_err), 1000) << read_err.Text();

    const json::object log = standin().WaitForWsClosed(1);
    const auto& e = log.at("ws").as_array().at(0).as_object();
    EXPECT_EQ(e.at("bytes_received").to_number<std::size_t>(), c.upload_bytes);
    EXPECT_EQ(std::string(e.at("sha256_in").as_string()), sent_sha.Hex());
    EXPECT_TRUE(e.at("client_errors").as_array().empty()) << json::serialize(e.at("client_errors"));
    EXPECT_EQ(e.at("close_code").to_number<int>(), 1000);
    const auto pings = e.at("pings_sent").to_number<std::size_t>();
    const auto& pongs = e.at("pongs").as_array();
    EXPECT_GE(pings, 10u);  // the peer takes more than a second to read it all
    EXPECT_GE(pongs.size() + 2, pings) << "pong delays: " << json::serialize(e.at("pong_delays"));
    for (std::size_t i = 0; i < pongs.size(); ++i) {
      EXPECT_EQ(std::string(pongs[i].as_string()), "keepalive-" + std::to_string(i + 1));
    }
  }
}

bool IsClosedConnection(const Error& err) {
  return err && err.Text().find("use of closed network connection") != std::string::npos;
}

// Reads, writes and a close of either kind (or the end of the context) race
// from three threads, the close coming after a varying number of messages:
// every call returns, and each fails only as that end makes it fail. Run
// under TSan in scripts/test.
TEST_F(WsConnTest, ClosesRaceReadsAndWrites) {
  enum class End { kClose, kCloseNow, kCancel };
  constexpr int kRounds = 30;
  constexpr std::size_t kMessage = 4096;
  standin().Configure({{"ws", "echo"}});
  for (int round = 0; round < kRounds; ++round) {
    const End end = static_cast<End>(round % 3);
    const int after = (round * 7) % 11;  // messages written before the end
    SCOPED_TRACE("round " + std::to_string(round));
    ScopedContext ctx = WithCancel(Background());
    auto conn = Dial(standin().ws_url());
    ASSERT_NE(conn, nullptr);
    std::atomic<int> written{0};
    Error read_err, write_err;
    std::thread reader([&] {
      for (;;) {
        auto part = conn->ReadSome(ctx.ctx());
        if (!part.ok()) {
          read_err = part.error();
          return;
        }
      }
    });
    std::thread writer([&] {
      ws::WsSendBuffer buf(kMessage);
      for (;;) {
        std::memset(buf.payload().data(), 'w', kMessage);
        if ((write_err = conn->WriteBinary(ctx.ctx(), buf, kMessage))) return;
        written.fetch_add(1);
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (written.load() < after && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    Error close_err;
    switch (end) {
      case End::kClose:
        close_err = conn->Close(1000, "");
        break;
      case End::kCloseNow:
        close_err = conn->CloseNow();
        break;
      case End::kCancel:
        ctx.Cancel();
        break;
    }
    writer.join();
    reader.join();
    // A close that ends the write fails it as a closed connection; the end
    // of the context fails both with the context's error.
    EXPECT_FALSE(close_err) << close_err.Text();
    if (end == End::kCancel) {
      EXPECT_TRUE(Is(write_err, Canceled())) << write_err.Text();
      EXPECT_TRUE(Is(read_err, Canceled())) << read_err.Text();
    } else {
      EXPECT_TRUE(IsClosedConnection(write_err)) << write_err.Text();
      // After our close frame the reader sees the peer's answer, unless the
      // connection was dropped first.
      EXPECT_TRUE(IsClosedConnection(read_err) ||
                  (end == End::kClose && ws::CloseStatus(read_err) == 1000))
          << read_err.Text();
    }
  }
}

// A context registered once for the connection (as a session registers its
// own) frees a read blocked under it when it ends, and so does a context
// given to one call only: each must close the connection, or the read would
// wait for a peer that sends nothing. A context that ended between calls
// fails the next write with its error.
TEST_F(WsConnTest, ContextsEndReadsAndWritesWhetherRegisteredOnceOrPerCall) {
  enum class Given { kRegistered, kOtherThanRegistered, kEndedBeforeTheWrite };
  standin().Configure({{"ws", "echo"}});
  for (const Given given :
       {Given::kRegistered, Given::kOtherThanRegistered, Given::kEndedBeforeTheWrite}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(given)));
    auto conn = Dial(standin().ws_url());
    ASSERT_NE(conn, nullptr);
    ScopedContext session = WithCancel(Background());
    ScopedContext call = WithCancel(Background());
    conn->CloseWhenDone(session.ctx());
    ScopedContext& ending = given == Given::kOtherThanRegistered ? call : session;
    if (given == Given::kEndedBeforeTheWrite) {
      session.Cancel();
      ws::WsSendBuffer buf(kMessageBytes);
      const Error err = conn->WriteBinary(session.ctx(), buf, 1);
      EXPECT_TRUE(Is(err, Canceled())) << err.Text();
      continue;
    }
    auto read = std::async(std::launch::async, [&] { return conn->ReadSome(ending.ctx()); });
    // Whether the read has begun or not, the end must reach it.
    ending.Cancel();
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read outlived its context";
      (void)conn->CloseNow();
    }
    const auto part = read.get();
    ASSERT_FALSE(part.ok());
    EXPECT_TRUE(Is(part.error(), Canceled())) << part.error().Text();
  }
}

}  // namespace
}  // namespace tovane::testing
