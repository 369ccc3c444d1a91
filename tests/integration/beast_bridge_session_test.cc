// How a session ends, by its first cause, against the stand-in's /ssh
// scenarios: what the peer recorded and what the bridge returned.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "base/context.h"
#include "net/beast_ws_errors.h"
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

class BeastSession : public ::testing::Test {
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

  void UseScenario(json::object ws) { standin_->Configure({{"ws", std::move(ws)}}); }

  std::future<Error> Start(const Context& ctx = Background(), std::string token = "ws-token") {
    return std::async(std::launch::async, [this, ctx, token] {
      return runBeastBridgeIOTuned(ctx, standin_->ws_url(), token, input_, output_, tuning_);
    });
  }
  Error Run() { return Start().get(); }

  /// The one WebSocket connection's log entry, once it has ended.
  json::object Entry() {
    json::object log = standin_->WaitForWsClosed(1);
    const auto& ws = log.at("ws").as_array();
    EXPECT_EQ(ws.size(), 1u) << json::serialize(log);
    return ws.empty() ? json::object() : ws.back().as_object();
  }

  static inline Standin* standin_ = nullptr;
  std::optional<ScopedEnv> ca_;
  BeastBridgeTuning tuning_;
  PumpTracker tracker_;
  ScriptedInput input_;
  CaptureOutput output_;
};

/// The client's data frames as (opcode, length), and its close code (-1: no
/// close frame; 0: one without payload).
struct PeerView {
  std::vector<std::pair<int, std::int64_t>> data;
  int close = -1;
  bool all_masked_fin = true;
};

PeerView View(const json::object& entry) {
  PeerView v;
  for (const auto& f : entry.at("frames").as_array()) {
    const auto& o = f.as_object();
    const int op = static_cast<int>(o.at("opcode").as_int64());
    v.all_masked_fin = v.all_masked_fin && o.at("masked").as_bool();
    if (op == 8) continue;
    if (op == 1 || op == 2 || op == 0) {
      v.all_masked_fin = v.all_masked_fin && o.at("fin").as_bool();
      v.data.emplace_back(op, o.at("length").as_int64());
    }
  }
  const auto& code = entry.at("close_code");
  if (code.is_int64()) v.close = static_cast<int>(code.as_int64());
  for (const auto& f : entry.at("frames").as_array()) {
    if (f.as_object().at("opcode").as_int64() == 8 && code.is_null()) v.close = 0;
  }
  return v;
}

TEST_F(BeastSession, EchoesEveryChunkAsOneBinaryFrameThenClosesNormally) {
  input_.Push("hello");
  input_.Push(std::string(32768, 'x'));
  input_.Push("world");
  input_.Finish();
  EXPECT_FALSE(Run());
  const PeerView peer = View(Entry());
  EXPECT_EQ(peer.data, (std::vector<std::pair<int, std::int64_t>>{{2, 5}, {2, 32768}, {2, 5}}));
  EXPECT_TRUE(peer.all_masked_fin);
  EXPECT_EQ(peer.close, 1000);
  // The echo may still be on its way when our close goes out; what came is in order.
  const std::string expected = "hello" + std::string(32768, 'x') + "world";
  EXPECT_EQ(expected.substr(0, output_.bytes().size()), output_.bytes());
}

}  // namespace
}  // namespace tovane::proxy
