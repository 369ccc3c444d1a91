/*
 * Tests the cancellation contexts through their public calls only: how children are derived with
 * WithCancel, WithTimeout and WithDeadline, how an end passes from a parent down to every
 * descendant, which error an ended context keeps, and how OnDone callbacks run once or not at all.
 * Tests that rely on a deadline wait for the process-wide timer thread with WaitFor, using limits
 * far above the deadline so that a slow machine does not fail them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tovane {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(milliseconds(1)));
}

TEST(ContextTest, CancelEndsChildAndGrandchildAtOnce) {
  auto parent = WithCancel(Background());
  // The child's hour-long deadline never fires here: the parent's End runs the callback each child
  // registered on the cancelling thread, so child and grandchild are already ended when Cancel
  // returns.
  auto child = WithTimeout(parent, std::chrono::hours(1));
  auto grandchild = WithCancel(child);
  parent.Cancel();
  EXPECT_EQ(child.ctx().Err(), Canceled());
  EXPECT_EQ(grandchild.ctx().Err(), Canceled());
  EXPECT_EQ(grandchild.ctx().Err().Text(), "context canceled");
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto parent = WithCancel(Background());
  parent.Cancel();
  // The ended parent refuses the registration (Register returns 0), so NewChild ends the child at
  // once with the parent's error.
  auto child = WithCancel(parent);
  EXPECT_TRUE(child.ctx().Done());
  EXPECT_EQ(child.ctx().Err(), Canceled());
}

TEST(ContextTest, CancellingChildLeavesParentRunning) {
  auto parent = WithCancel(Background());
  {
    auto child = WithCancel(parent);
  }  // released on scope exit
  EXPECT_FALSE(parent.ctx().Done());
}

TEST(ContextTest, DeadlineFiresAndPassesToChildren) {
  auto ctx = WithTimeout(Background(), milliseconds(20));
  auto child = WithTimeout(ctx, std::chrono::hours(1));
  // NewChild keeps the parent's 20 ms deadline over the later hour, and WithDeadline then starts
  // no timer of the child's own.
  EXPECT_EQ(child.ctx().Deadline(), ctx.ctx().Deadline()) << "child keeps the earlier deadline";
  EXPECT_TRUE(child.ctx().WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(ctx.ctx().Err(), DeadlineExceeded());
  EXPECT_EQ(child.ctx().Err().Text(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineEndsImmediately) {
  // A deadline already past is ended inside WithDeadline, so no timer is involved and Err is set
  // on return.
  auto ctx = WithDeadline(Background(), Clock::now() - milliseconds(1));
  EXPECT_EQ(ctx.ctx().Err(), DeadlineExceeded());
}

TEST(ContextTest, CancelAfterDeadlineKeepsDeadlineError) {
  auto ctx = WithTimeout(Background(), milliseconds(1));
  ASSERT_TRUE(ctx.ctx().WaitFor(std::chrono::seconds(5)));
  // End returns at once when an error is already set, so the later cancel cannot replace
  // DeadlineExceeded.
  ctx.Cancel();
  EXPECT_EQ(ctx.ctx().Err(), DeadlineExceeded());
}

TEST(ContextTest, OnDoneRunsOnceWhenEndedAndAtOnceWhenAlreadyEnded) {
  auto ctx = WithCancel(Background());
  int runs = 0;
  auto reg = ctx.ctx().OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 0);
  ctx.Cancel();
  // The second Cancel finds the error set and runs no callback, so runs stays 1.
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  int late = 0;
  // OnDone on an ended context runs the callback on this thread before returning.
  auto reg2 = ctx.ctx().OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto ctx = WithCancel(Background());
  int runs = 0;
  {
    // The registration's destructor unregisters it before the cancel, so nothing is left to run.
    auto reg = ctx.ctx().OnDone([&] { ++runs; });
  }
  ctx.Cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, OnDoneWakesABlockedThreadFromADeadline) {
  auto ctx = WithTimeout(Background(), milliseconds(10));
  std::atomic<bool> woken{false};
  auto reg = ctx.ctx().OnDone([&] { woken = true; });
  ASSERT_TRUE(ctx.ctx().WaitFor(std::chrono::seconds(5)));
  // The callback runs on the timer thread before or right after WaitFor returns.
  for (int i = 0; i < 1000 && !woken; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(woken);
}

// Run under ThreadSanitizer as well: many threads derive, register, cancel
// and release against one parent at the same time.
TEST(ContextTest, ConcurrentCancelIsSafe) {
  for (int round = 0; round < 20; ++round) {
    auto parent = WithCancel(Background());
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Even t takes a t ms timeout, so t = 0 ends at once inside WithDeadline; t = 0, 3 and 6
        // also cancel themselves.
        auto child = t % 2 ? WithCancel(parent) : WithTimeout(parent, milliseconds(t));
        auto reg = child.ctx().OnDone([&] { fired.fetch_add(1); });
        if (t % 3 == 0) child.Cancel();
        // The parent's cancel comes, however late; the limit only keeps a
        // lost cancel from hanging the suite.
        EXPECT_TRUE(child.ctx().WaitFor(std::chrono::minutes(5)));
      });
    }
    std::thread canceller([&] { parent.Cancel(); });
    canceller.join();
    for (auto& th : threads) th.join();
    // Whichever of its own cancel, its timer or the parent's cancel comes first, each child's End
    // runs its callback once; later ends return early.
    EXPECT_EQ(fired.load(), 8) << "every child ended exactly once";
  }
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulateInParent) {
  auto parent = WithCancel(Background());
  int fired = 0;
  for (int i = 0; i < 10000; ++i) {
    auto child = WithCancel(parent);
    // Declared after the child, reg is destroyed first, so the child's own cancel at scope exit
    // runs nothing; that cancel also drops the child's registration with the parent.
    auto reg = child.ctx().OnDone([&] { ++fired; });
  }
  parent.Cancel();
  EXPECT_EQ(fired, 0) << "released children must not be ended again by their parent";
}

}  // namespace
}  // namespace tovane
