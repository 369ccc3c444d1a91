#include "base/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimeLimits, TheProductsUnlessATestPutsOthersInPlace) {
  const TimeLimits product;
  EXPECT_EQ(product.connect, seconds(30));
  EXPECT_EQ(product.tls_handshake, seconds(10));
  EXPECT_EQ(product.request, seconds(30));
  EXPECT_EQ(product.ws_dial, seconds(30));
  EXPECT_EQ(CurrentTimeLimits(), product);
  {
    ScopedTimeLimitsForTesting outer({.connect = milliseconds(300)});
    EXPECT_EQ(CurrentTimeLimits().connect, milliseconds(300));
    EXPECT_EQ(CurrentTimeLimits().tls_handshake, product.tls_handshake);
    {
      ScopedTimeLimitsForTesting inner({.request = milliseconds(5)});
      EXPECT_EQ(CurrentTimeLimits().request, milliseconds(5));
      EXPECT_EQ(CurrentTimeLimits().connect, product.connect);  // a whole set, not a merge
    }
    EXPECT_EQ(CurrentTimeLimits().connect, milliseconds(300));
    EXPECT_EQ(CurrentTimeLimits().request, product.request);
  }
  EXPECT_EQ(CurrentTimeLimits(), product);
}

/// Every limit `ms` milliseconds long.
TimeLimits All(int ms) {
  const milliseconds d(ms);
  return {d, d, d, d, d, d, d};
}

// A reader on another thread (a pump left from an earlier test) while tests
// put limits in place and take them away: it sees one whole set each time.
// Run under ThreadSanitizer too.
TEST(TimeLimits, AReaderOnAnotherThreadSeesOneWholeSet) {
  constexpr int kRounds = 2000;
  const TimeLimits product;
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const TimeLimits l = CurrentTimeLimits();
      if (l != product && l != All(static_cast<int>(l.connect.count()))) ++mixed;
      ++reads;
    }
  });
  // Both sides do their share: the reader reads while limits come and go.
  for (int i = 1; i <= kRounds || reads.load() < kRounds; ++i) {
    ScopedTimeLimitsForTesting limits(All(i));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(CurrentTimeLimits(), product);
}

}  // namespace
}  // namespace tovane
