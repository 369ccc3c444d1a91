#include "base/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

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
  Fd readOnly(::open("/dev/null", O_RDONLY));
  ASSERT_GE(readOnly.fd, 0);
  Fd writeOnly(::open("/dev/null", O_WRONLY));
  ASSERT_GE(writeOnly.fd, 0);

  const struct {
    const char* name;
    std::function<ReadResult()> read;  // or
    std::function<Error()> write;
    std::string want;
  } cases[] = {
      {"a directory as input",
       [&] {
         char buf[16];
         return FdInputStream(dir.fd).Read(buf);
       },
       nullptr, "read input: is a directory"},
      {"input read-only output", nullptr,
       [&] { return FdOutputStream(readOnly.fd).Write(std::span<const char>("x", 1)); },
       "write output: bad file descriptor"},
      {"output write-only input",
       [&] {
         char buf[16];
         return FdInputStream(writeOnly.fd).Read(buf);
       },
       nullptr, "read input: bad file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.read) {
      const ReadResult r = c.read();
      EXPECT_EQ(r.n, 0u);
      EXPECT_EQ(r.err.Text(), c.want);
    } else {
      EXPECT_EQ(c.write().Text(), c.want);
    }
  }
}

// The process as started without some of descriptors 0 to 2: each gets a
// placeholder (so that nothing else takes its number), and the standard
// streams fail their first read or write of a missing one, without taking
// or giving a byte. Each row runs in a child process of its own.
TEST(StreamTest, StandardDescriptorsMissingAtStartGetPlaceholdersAndFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Bits of the child's exit status: what went wrong.
  constexpr int kNoPlaceholder = 1, kInputReadFine = 4, kOutputWroteFine = 8;
  const struct {
    const char* name;
    bool closed[3];
  } cases[] = {
      {"none", {false, false, false}},
      {"standard input", {true, false, false}},
      {"standard output", {false, true, false}},
      {"both", {true, true, false}},
      {"standard error too", {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          for (int fd = 0; fd <= 2; ++fd) {
            if (c.closed[fd]) {
              ::close(fd);
            } else if (::fcntl(fd, F_GETFD) == -1) {  // the test itself started without it
              ::dup2(::open("/dev/null", O_RDWR), fd);
            }
          }
          OpenMissingStandardDescriptors();
          int status = 0;
          for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1) status |= kNoPlaceholder;
          }
          FdInputStream in(STDIN_FILENO);
          FdOutputStream out(STDOUT_FILENO);
          if (c.closed[0]) {
            char buf[16];
            if (in.Read(buf).err.Text() != "read /dev/stdin: bad file descriptor") {
              status |= kInputReadFine;
            }
          }
          if (c.closed[1] && out.Write(std::span<const char>("x", 1)).Text() !=
                                 "write /dev/stdout: bad file descriptor") {
            status |= kOutputWroteFine;
          }
          std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tovane
