// Byte-exact relaying through real pipes and files: both pumps busy at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/stream.h"
#include "integration/bridge_doubles.h"
#include "proxy/bridge.h"
#include "support/env.h"
#include "support/standin.h"

namespace tovane::testing {
namespace {

namespace json = boost::json;

// 64 MiB in each direction, sent as 1024 chunks of 64 KiB.
constexpr std::size_t kRelayBytes = 64u << 20;
constexpr std::size_t kChunkBytes = 1u << 16;

// Two lowercase hex digits per byte, high nibble first; for example, 0x3f gives "3f".
std::string Hex(const unsigned char* d, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

/// Incremental SHA-256 in hex.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Hex finalises the context, so it is called once, after the last Update.
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return testing::Hex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

/// Deterministic bytes, hashed as they are made.
class Source {
 public:
  explicit Source(std::uint64_t seed) : rng_(seed) {}
  // Fills the chunk eight bytes at a time from the seeded generator, so equal seeds give equal
  // streams. Then it hashes the whole chunk, so the digest covers exactly the bytes produced. With
  // 65536-byte chunks, no tail is left unfilled.
  void Next(std::string& chunk) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const std::uint64_t v = rng_();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    sha_.Update(chunk.data(), chunk.size());
  }
  std::string Digest() { return sha_.Hex(); }

 private:
  std::mt19937_64 rng_;
  Sha256 sha_;
};

/// Drains `fd` until end of input; gives the byte count and digest.
struct Drain {
  std::size_t bytes = 0;
  std::string digest;
};
// Any read result of zero or below ends the loop, so the count and digest cover only the bytes
// actually read.
Drain DrainFd(int fd) {
  Sha256 sha;
  Drain d;
  std::string buf(kChunkBytes, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    sha.Update(buf.data(), static_cast<std::size_t>(n));
    d.bytes += static_cast<std::size_t>(n);
  }
  d.digest = sha.Hex();
  return d;
}

class BridgeRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = Standin::Start();
    ASSERT_NE(standin_, nullptr);
    ca_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", standin_->ca_file());
  }
  std::unique_ptr<Standin> standin_;
  std::unique_ptr<ScopedEnv> ca_;
};

// The writer, the bridge and the reader run at once. Pipe buffers are small, so with the echo
// scenario the bridge must read and write concurrently, or all three stall.
TEST_F(BridgeRelayTest, BothWaysAtOnceThroughPipes) {
  standin_->Configure({{"ws", "echo"}});
  int in_pipe[2], out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  Source source(7);
  std::thread writer([&] {
    std::string chunk(kChunkBytes, '\0');
    for (std::size_t sent = 0; sent < kRelayBytes; sent += chunk.size()) {
      source.Next(chunk);
      for (std::size_t off = 0; off < chunk.size();) {
        const ssize_t n = ::write(in_pipe[1], chunk.data() + off, chunk.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(in_pipe[1]);
  });
  Drain drained;
  std::thread reader([&] { drained = DrainFd(out_pipe[0]); });
  auto& in = Lasting<FdInputStream>(in_pipe[0]);
  auto& out = Lasting<FdOutputStream>(out_pipe[1]);
  const Error err = RunBridge(Background(), standin_->ws_url(), "ws-token", in, out);
  EXPECT_FALSE(err) << err.Text();
  // The writer closed its end when done, which gives the bridge its end of input.
  writer.join();
  ::close(out_pipe[1]);
  reader.join();
  ::close(in_pipe[0]);
  ::close(out_pipe[0]);
  // The source digest is finalised only after the writer has joined, once every chunk has been
  // hashed.
  const std::string digest = source.Digest();
  EXPECT_EQ(drained.bytes, kRelayBytes);
  EXPECT_EQ(drained.digest, digest);
  const auto log = standin_->WaitForWsClosed(1);
  const auto& e = log.at("ws").as_array().back().as_object();
  EXPECT_EQ(std::string(e.at("sha256_in").as_string()), digest);
  EXPECT_EQ(e.at("bytes_received").to_number<std::size_t>(), kRelayBytes);
  // 1000 is the normal WebSocket closure code.
  EXPECT_EQ(e.at("close_code").to_number<int>(), 1000);
}

TEST_F(BridgeRelayTest, RegularFileAsInput) {
  standin_->Configure({{"ws", "sink"}});
  char path[] = "/tmp/bridge-input-XXXXXX";
  const int wfd = ::mkstemp(path);
  ASSERT_GE(wfd, 0);
  Source source(11);
  std::string chunk(kChunkBytes, '\0');
  for (std::size_t sent = 0; sent < kRelayBytes; sent += chunk.size()) {
    source.Next(chunk);
    ASSERT_EQ(::write(wfd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  }
  ::close(wfd);
  const int rfd = ::open(path, O_RDONLY);
  ::unlink(path);
  ASSERT_GE(rfd, 0);
  auto& in = Lasting<FdInputStream>(rfd);
  auto& out = Lasting<CollectingOutput>();
  const Error err = RunBridge(Background(), standin_->ws_url(), "ws-token", in, out);
  ::close(rfd);
  EXPECT_FALSE(err) << err.Text();
  const auto log = standin_->WaitForWsClosed(1);
  const auto& e = log.at("ws").as_array().back().as_object();
  EXPECT_EQ(std::string(e.at("sha256_in").as_string()), source.Digest());
  // Since 67108864 is an exact multiple of 32768, there is no partial last message, and the count
  // must be 67108864 / 32768 = 2048.
  EXPECT_EQ(e.at("bytes_received").to_number<std::size_t>(), kRelayBytes);
  // A file reads in whole buffers: every message but the last is full.
  EXPECT_EQ(e.at("messages_received").to_number<std::size_t>(), kRelayBytes / 32768);
}

}  // namespace
}  // namespace tovane::testing
