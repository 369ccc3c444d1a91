// Byte-exact relay at volume: both directions busy at once through real
// pipes, and a regular file as the input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "base/context.h"
#include "proxy/beast_bridge.h"
#include "proxy/beast_bridge_test_doubles.h"
#include "support/env.h"
#include "support/standin.h"

namespace tovane::proxy {
namespace {

namespace json = boost::json;
using testing::PumpTracker;
using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

#if defined(TOVANE_SANITIZED)
// Bytes relayed each way: 8 MiB in sanitized builds, 64 MiB otherwise.
constexpr std::size_t kVolume = std::size_t{8} << 20;
#else
constexpr std::size_t kVolume = std::size_t{64} << 20;
#endif

/// A deterministic byte stream, produced in chunks of varied sizes.
class Pattern {
 public:
  // Each byte is the low eight bits of the state after one shift-and-xor round; the state carries
  // over between calls, so the stream does not depend on how it is split into chunks.
  void Fill(char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      p[i] = static_cast<char>(state_);
    }
  }

 private:
  // The seed must be nonzero, since these xor-shift steps keep a zero state at zero.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// SHA-256 over everything added, returned as lowercase hex; Hex finalises the context, so it is
// called once per Digest.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void Add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", d[i]);
      out += b;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

/// Writes `total` pattern bytes to `fd` in chunks of 1 to 100000 bytes.
std::string WritePattern(int fd, std::size_t total) {
  Pattern pattern;
  Digest digest;
  std::vector<char> chunk(100000);
  // The chunk size grows as 1, 4, 13, 40 and so on up to 88573; the next value, 265720, exceeds
  // the 100000-byte buffer, so the cycle restarts at 1, and the last chunk is cut to what remains.
  std::size_t sent = 0, step = 1;
  while (sent < total) {
    const std::size_t n = std::min({total - sent, step, chunk.size()});
    step = step * 3 + 1 > chunk.size() ? 1 : step * 3 + 1;
    pattern.Fill(chunk.data(), n);
    digest.Add(chunk.data(), n);
    // write may take only part of a chunk, so the loop resumes at the offset; a failed write
    // returns a text that never equals a hex digest.
    for (std::size_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, chunk.data() + off, n - off);
      if (w <= 0) return "write failed";
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  return digest.Hex();
}

// Unlike the other suites, each test here starts its own Standin.
class BeastRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = Standin::Start();
    ASSERT_NE(standin_, nullptr);
    ca_.emplace("SSL_CERT_FILE", standin_->ca_file());
    tracker_.Attach(tuning_);
  }

  std::unique_ptr<Standin> standin_;
  std::optional<ScopedEnv> ca_;
  BeastBridgeTuning tuning_;
  PumpTracker tracker_;
  std::string out_digest_;
};

TEST_F(BeastRelay, BothWaysAtOnceThroughPipesByteForByte) {
  standin_->Configure({{"ws", "echo"}});
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  FdInputStream in(in_pipe[0]);
  FdOutputStream out(out_pipe[1]);
  auto running = std::async(std::launch::async, [&] {
    return runBeastBridgeIOTuned(Background(), standin_->ws_url(), "ws-token", in, out, tuning_);
  });

  // The reader hashes the echo as it comes; the input stays open until all
  // of it is back, so the session ends with nothing in flight.
  std::promise<void> all_back;
  std::thread reader([&] {
    Digest digest;
    std::vector<char> buf(65536);
    std::size_t got = 0;
    while (got < kVolume) {
      const ssize_t n = ::read(out_pipe[0], buf.data(), buf.size());
      if (n <= 0) break;
      digest.Add(buf.data(), static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
    }
    // Released before the checks, so the writer's wait ends even when the echo came back short or
    // the pipe closed early.
    all_back.set_value();
    EXPECT_EQ(got, kVolume);
    out_digest_ = digest.Hex();
  });
  // Writing on this thread while the reader drains the output pipe keeps both directions busy;
  // without the reader the bridge would block once the output pipe filled.
  const std::string in_digest = WritePattern(in_pipe[1], kVolume);
  ASSERT_EQ(all_back.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ::close(in_pipe[1]);
  // The input's write end is closed only after the echo is all back, so the session sees end of
  // input, returns no error and closes with 1000.
  EXPECT_FALSE(running.get());
  reader.join();
  EXPECT_EQ(out_digest_, in_digest);
  EXPECT_TRUE(tracker_.WaitAll());
  ::close(in_pipe[0]);
  ::close(out_pipe[0]);
  ::close(out_pipe[1]);
  const auto entry = standin_->WaitForWsClosed(1).at("ws").as_array().at(0).as_object();
  // The Standin counts and hashes what it received, checking the relay apart from the echo.
  EXPECT_EQ(entry.at("bytes_received"), kVolume);
  EXPECT_EQ(json::value_to<std::string>(entry.at("sha256_in")), in_digest);
  EXPECT_EQ(entry.at("close_code"), 1000);
}

TEST_F(BeastRelay, RegularFileAsInput) {
  standin_->Configure({{"ws", "sink"}});
  const std::string path =
      (std::filesystem::temp_directory_path() / ("beast-relay-" + std::to_string(::getpid())))
          .string();
  // The pattern is written to a fresh file first, then reopened read-only as the bridge's input.
  const int wfd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(wfd, 0);
  const std::string digest = WritePattern(wfd, kVolume);
  ::close(wfd);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdInputStream in(fd);
  testing::CaptureOutput out;
  EXPECT_FALSE(
      runBeastBridgeIOTuned(Background(), standin_->ws_url(), "ws-token", in, out, tuning_));
  EXPECT_TRUE(tracker_.WaitAll());
  ::close(fd);
  std::filesystem::remove(path);
  // With 32768-byte buffers, 64 MiB makes 2048 frames and 8 MiB makes 256; the rounding up in the
  // count covers a short last frame.
  const auto entry = standin_->WaitForWsClosed(1).at("ws").as_array().at(0).as_object();
  EXPECT_EQ(entry.at("bytes_received"), kVolume);
  EXPECT_EQ(json::value_to<std::string>(entry.at("sha256_in")), digest);
  EXPECT_EQ(entry.at("close_code"), 1000);
  // A file reads in whole buffers: every frame but the last is full.
  EXPECT_EQ(entry.at("messages_received"), (kVolume + 32767) / 32768);
}

}  // namespace
}  // namespace tovane::proxy
