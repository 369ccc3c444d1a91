// The program with a REST request's time limit shortened, for the tests whose
// point is what happens when that limit passes (a server that never finishes
// its answer): TOVANE_TEST_REQUEST_MS milliseconds in place of the product's.
// It goes through the one seam of the limits; the product reads no such
// variable.

#include <chrono>
#include <cstdlib>

#include "base/limits.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  tovane::TimeLimits limits;
  if (const char* ms = std::getenv("TOVANE_TEST_REQUEST_MS")) {
    limits.request = std::chrono::milliseconds(std::atoi(ms));
  }
  const tovane::ScopedTimeLimitsForTesting shortened(limits);
  std::_Exit(tovane::cli::Main(argc, argv));
}
