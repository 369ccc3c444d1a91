#include "base/waker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace tovane {
namespace {

bool Readable(const Waker& w) {
  pollfd p{w.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Waker, AWakeMakesTheReadEndReadableUntilItIsTaken) {
  Waker w;
  ASSERT_FALSE(w.error()) << w.error().Text();
  EXPECT_FALSE(Readable(w));
  char buf[8];
  EXPECT_EQ(w.Take(buf), 0u);
  w.Wake('a');
  w.Wake('b');
  EXPECT_TRUE(Readable(w));
  ASSERT_EQ(w.Take(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_FALSE(Readable(w));
  w.Wake();
  w.Clear();
  EXPECT_FALSE(Readable(w));
}

/// Whether thread `tid` of this process sits in poll(2) now.
bool InPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;  // "running"
  return number == SYS_poll || number == SYS_ppoll;
}

// Wake() on a full pipe drops its byte without blocking; WakeSurely() waits
// there for room, so its byte arrives after all the others.
TEST(Waker, OnAFullPipeOnlyASureWakeWaits) {
  Waker w;
  ASSERT_FALSE(w.error()) << w.error().Text();
  constexpr std::size_t kMoreThanAPipeHolds = 1 << 20;
  for (std::size_t i = 0; i < kMoreThanAPipeHolds; ++i) w.Wake('x');
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread sure([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    w.WakeSurely('S');
    returned = true;
  });
  // Nothing is taken until the sure wake has met the full pipe.
  while (tid.load() == 0 || !InPoll(tid.load())) {
    ASSERT_FALSE(returned.load()) << "WakeSurely returned while the pipe was full";
  }
  std::string got;
  char buf[4096];
  for (;;) {
    const bool done = returned.load();
    const std::size_t n = w.Take(buf);
    got.append(buf, n);
    if (done && n == 0) break;
  }
  sure.join();
  EXPECT_LT(got.size(), kMoreThanAPipeHolds);  // the full pipe dropped the rest
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find('S'), got.size() - 1);
}

}  // namespace
}  // namespace tovane
