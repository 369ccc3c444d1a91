#include "base/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tovane {
namespace {

// A descriptor closed when the test ends.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Failed system calls read like the network code's failures: the system's
// text with its first letter in lower case.
TEST(StreamTest, FailedReadsAndWritesSayWhatTheSystemSaidInLowerCase) {
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_GE(dir.fd, 0);
  char buf[16];
  const ReadResult r = FdInputStream(dir.fd).Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "read input: is a directory");

  Fd readOnly(::open("/dev/null", O_RDONLY));
  ASSERT_GE(readOnly.fd, 0);
  EXPECT_EQ(FdOutputStream(readOnly.fd).Write(std::span<const char>("x", 1)).Text(),
            "write output: bad file descriptor");
}

}  // namespace
}  // namespace tovane
