// What crosses the bridge: frame sizes and order going out; pings, text,
// empty and large messages coming in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <boost/json.hpp>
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
using testing::CaptureOutput;
using testing::PumpTracker;
using testing::ScriptedInput;
using tovane::testing::ScopedEnv;
using tovane::testing::Standin;

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

class BeastTraffic : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = Standin::Start().release(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(standin_, nullptr);
    standin_->Reset();
    ca_.emplace("SSL_CERT_FILE", standin_->ca_file());
    tracker_.Attach(tuning_);
  }
  void TearDown() override {
    input_.Finish();
    EXPECT_TRUE(tracker_.WaitAll()) << "a pump did not end";
  }

  std::future<Error> Start(InputStream& in) {
    return std::async(std::launch::async, [this, &in] {
      return runBeastBridgeIOTuned(Background(), standin_->ws_url(), "ws-token", in, output_,
                                   tuning_);
    });
  }
  json::object Entry() {
    return standin_->WaitForWsClosed(1).at("ws").as_array().at(0).as_object();
  }

  /// (opcode, length) of the client's frames, close frames included.
  static std::vector<std::pair<int, std::int64_t>> Frames(const json::object& entry) {
    std::vector<std::pair<int, std::int64_t>> out;
    for (const auto& f : entry.at("frames").as_array()) {
      const auto& o = f.as_object();
      out.emplace_back(static_cast<int>(o.at("opcode").as_int64()), o.at("length").as_int64());
    }
    return out;
  }

  static inline Standin* standin_ = nullptr;
  std::optional<ScopedEnv> ca_;
  BeastBridgeTuning tuning_;
  PumpTracker tracker_;
  ScriptedInput input_;
  CaptureOutput output_;
};

TEST_F(BeastTraffic, BytesArrivingWithEndOfInputLeaveBeforeTheClose) {
  standin_->Configure({{"ws", "sink"}});
  input_.Push("0123456789", EndOfInput());
  EXPECT_FALSE(Start(input_).get());
  const auto entry = Entry();
  EXPECT_EQ(Frames(entry), (std::vector<std::pair<int, std::int64_t>>{{2, 10}, {8, 2}}));
  EXPECT_EQ(entry.at("close_code"), 1000);
  EXPECT_EQ(entry.at("close_reason"), "");
}

TEST_F(BeastTraffic, PendingInputLeavesInOrderInFramesOfAtMostOneBuffer) {
  standin_->Configure({{"ws", "sink"}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(200000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  std::thread writer([&] {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  FdInputStream in(fds[0]);
  EXPECT_FALSE(Start(in).get());
  writer.join();
  input_.Finish();
  ASSERT_TRUE(tracker_.WaitAll());
  ::close(fds[0]);
  const auto entry = Entry();
  std::int64_t total = 0;
  for (const auto& [op, len] : Frames(entry)) {
    if (op == 8) continue;
    EXPECT_EQ(op, 2);
    EXPECT_GE(len, 1);
    EXPECT_LE(len, 32768);
    total += len;
  }
  EXPECT_EQ(total, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(json::value_to<std::string>(entry.at("sha256_in")), Sha256Hex(data));
  EXPECT_EQ(entry.at("close_code"), 1000);
}

TEST_F(BeastTraffic, PingIsAnsweredWithItsPayloadAndNothingReachesTheOutput) {
  standin_->Configure({{"ws", {{"scenario", "ping"}, {"payload", "are-you-there"}}}});
  auto running = Start(input_);
  input_.Push("after the ping");
  ASSERT_TRUE(output_.WaitForBytes(14));
  input_.Finish();
  EXPECT_FALSE(running.get());
  EXPECT_EQ(output_.bytes(), "after the ping");
  EXPECT_EQ(Entry().at("pongs"), json::array{"are-you-there"});
}

TEST_F(BeastTraffic, TextAndEmptyMessagesAreRelayedAsBytes) {
  struct Row {
    json::object ws;
    std::string output;
    int writes;
  };
  for (const Row& row : std::vector<Row>{
           {{{"scenario", "text_message"}, {"text", "hello-text"}}, "hello-text", 1},
           // The empty message writes nothing; relaying goes on.
           {{{"scenario", "empty_message"}, {"after", "after-empty"}}, "after-empty", 1},
       }) {
    standin_->Reset();
    standin_->Configure({{"ws", row.ws}});
    CaptureOutput out;
    ScriptedInput in;
    PumpTracker tracker;
    BeastBridgeTuning tuning;
    tracker.Attach(tuning);
    auto running = std::async(std::launch::async, [&] {
      return runBeastBridgeIOTuned(Background(), standin_->ws_url(), "ws-token", in, out, tuning);
    });
    ASSERT_TRUE(out.WaitForBytes(row.output.size()));
    in.Finish();
    EXPECT_FALSE(running.get());
    EXPECT_EQ(out.bytes(), row.output);
    EXPECT_EQ(out.writes(), row.writes);
    EXPECT_TRUE(tracker.WaitAll());
  }
  input_.Finish();
  tuning_.on_pump_exit();
  tuning_.on_pump_exit();
}

// The WebSocket library validates text messages as UTF-8 and fails the
// connection (1007) on invalid bytes instead of relaying them.
TEST_F(BeastTraffic, TextThatIsNotUtf8EndsTheSession) {
  standin_->Configure({{"ws", {{"scenario", "text_message"}, {"text_b64", "/w=="}}}});
  const Error result = Start(input_).get();
  EXPECT_TRUE(result.Text().starts_with("failed to get reader: ")) << result.Text();
  EXPECT_EQ(Entry().at("close_code"), 1007);
  EXPECT_EQ(output_.bytes(), "");
}

struct BigCase {
  std::string name;
  json::object ws;
};

class BeastBigMessage : public BeastTraffic, public ::testing::WithParamInterface<BigCase> {};

TEST_P(BeastBigMessage, IsWrittenWholeAndInOrder) {
  json::object ws = GetParam().ws;
  ws["scenario"] = "big_message";
  ws["size"] = 1 << 20;
  standin_->Configure({{"ws", ws}});
  auto running = Start(input_);
  ASSERT_TRUE(output_.WaitForBytes(1 << 20));
  input_.Finish();
  EXPECT_FALSE(running.get());
  const auto entry = Entry();
  EXPECT_EQ(output_.bytes().size(), static_cast<std::size_t>(1 << 20));
  EXPECT_EQ(json::value_to<std::string>(entry.at("message_sha256")), Sha256Hex(output_.bytes()));
  EXPECT_TRUE(entry.at("client_errors").as_array().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BeastBigMessage,
                         ::testing::Values(BigCase{"OneFrame", {{"fragments", 1}}},
                                           BigCase{"ManyFrames", {{"fragments", 64}}},
                                           BigCase{"ManyFramesWithAPingBetween",
                                                   {{"fragments", 16}, {"interleave_ping", true}}}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace tovane::proxy
