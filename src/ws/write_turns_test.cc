#include "ws/write_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovane::ws {
namespace {

using std::chrono::milliseconds;

/// Far enough away that only a fault makes a control frame give up.
Clock::time_point Later() { return Clock::now() + std::chrono::seconds(30); }

/// Waits (bounded) until the turns show `pred`; the waiters in these tests
/// announce themselves there before they block.
bool WaitUntil(WsWriteTurns& turns, const std::function<bool(const WsWriteTurns::State&)>& pred) {
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < give_up) {
    if (pred(turns.StateForTesting())) return true;
    std::this_thread::yield();
  }
  return false;
}

/// Who got the turn, in order.
class Order {
 public:
  void Add(const std::string& who) {
    std::lock_guard lock(mu_);
    seen_.push_back(who);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// While a data frame is on the wire, a data frame and control frames queue
// up in various orders; when it ends, every control frame goes before the
// next data frame, whichever asked first.
TEST(WsWriteTurnsTest, WaitingControlFramesGoBeforeTheNextDataFrame) {
  const struct {
    const char* name;
    std::vector<std::string> arrivals;  // "data" or "control", in order
  } cases[] = {
      {"data then control", {"data", "control"}},
      {"control then data", {"control", "data"}},
      {"data between two controls", {"control", "data", "control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsWriteTurns turns;
    Order order;
    turns.AcquireData();  // the frame on the wire
    std::vector<std::thread> waiters;
    std::size_t controls = 0, datas = 0;
    for (const auto& kind : c.arrivals) {
      if (kind == "data") {
        ++datas;
        waiters.emplace_back([&] {
          turns.AcquireData();
          order.Add("data");
          turns.Release();
        });
      } else {
        ++controls;
        waiters.emplace_back([&] {
          ASSERT_TRUE(turns.AcquireControl(Later()));
          order.Add("control");
          turns.Release();
        });
      }
      const std::size_t want_c = controls, want_d = datas;
      ASSERT_TRUE(WaitUntil(turns, [&](const WsWriteTurns::State& s) {
        return s.control_waiting == want_c && s.data_waiting == want_d;
      }));
    }
    EXPECT_TRUE(order.seen().empty());
    turns.Release();
    for (auto& t : waiters) t.join();
    std::vector<std::string> want(controls, "control");
    want.insert(want.end(), datas, "data");
    EXPECT_EQ(order.seen(), want);
    EXPECT_FALSE(turns.StateForTesting().busy);
  }
}

TEST(WsWriteTurnsTest, ControlFrameTakesAFreeTurnAtOnceAndHoldsOffData) {
  WsWriteTurns turns;
  ASSERT_TRUE(turns.AcquireControl(Clock::now()));  // no wait needed, even at its deadline
  std::atomic<bool> data_went{false};
  std::thread data([&] {
    turns.AcquireData();
    data_went = true;
    turns.Release();
  });
  ASSERT_TRUE(WaitUntil(turns, [](const auto& s) { return s.data_waiting == 1; }));
  EXPECT_FALSE(data_went);
  turns.Release();
  data.join();
  EXPECT_TRUE(data_went);
}

// A control frame that cannot get the turn in time gives up (the connection
// then closes); a data frame that waited behind it is not left stuck.
TEST(WsWriteTurnsTest, ControlFrameGivesUpAtItsDeadlineWithoutStrandingData) {
  WsWriteTurns turns;
  turns.AcquireData();
  std::atomic<bool> data_went{false};
  std::thread control([&] { EXPECT_FALSE(turns.AcquireControl(Clock::now() + milliseconds(50))); });
  ASSERT_TRUE(WaitUntil(turns, [](const auto& s) { return s.control_waiting == 1; }));
  std::thread data([&] {
    turns.AcquireData();
    data_went = true;
    turns.Release();
  });
  control.join();
  ASSERT_TRUE(WaitUntil(
      turns, [](const auto& s) { return s.control_waiting == 0 && s.data_waiting == 1; }));
  EXPECT_FALSE(data_went);  // the first data frame still holds the turn
  turns.Release();
  data.join();
  EXPECT_TRUE(data_went);
}

// Mutual exclusion under contention: one data writer and several control
// writers; never two holders at once, and nobody starves. Run under TSan too.
TEST(WsWriteTurnsTest, OneHolderAtATimeUnderContention) {
  constexpr int kDataFrames = 2000;
  constexpr int kControlWriters = 3;
  constexpr int kControlFrames = 300;
  WsWriteTurns turns;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  long wire = 0;  // written only by the holder: TSan sees any overlap
  auto hold = [&] {
    if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
    ++wire;
    holders.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kDataFrames; ++i) {
      turns.AcquireData();
      hold();
      turns.Release();
    }
  });
  for (int w = 0; w < kControlWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kControlFrames; ++i) {
        ASSERT_TRUE(turns.AcquireControl(Later()));
        hold();
        turns.Release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(wire, kDataFrames + kControlWriters * kControlFrames);
  const auto s = turns.StateForTesting();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.control_waiting, 0u);
  EXPECT_EQ(s.data_waiting, 0u);
}

}  // namespace
}  // namespace tovane::ws
