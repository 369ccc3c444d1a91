#include "base/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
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

// A pipe, closed when the test ends.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = std::make_unique<Fd>(fds[0]);
    write_end = std::make_unique<Fd>(fds[1]);
  }
  bool Readable() const {
    pollfd p{read_end->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  std::unique_ptr<Fd> read_end, write_end;
};

// Failed system calls read like the network code's failures: the system's
// text with its first letter in lower case. A stream that only holds the
// place of a descriptor the process was started without fails as the
// system would have failed it, and never touches the placeholder.
TEST(StreamTest, FailedReadsAndWritesSayWhatTheSystemSaidInLowerCase) {
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY));
  ASSERT_GE(dir.fd, 0);
  Fd readOnly(::open("/dev/null", O_RDONLY));
  ASSERT_GE(readOnly.fd, 0);
  Pipe waiting;  // holds a byte a placeholder input must not take
  ASSERT_EQ(::write(waiting.write_end->fd, "x", 1), 1);
  Pipe sink;  // must stay empty under a placeholder output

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
      {"standard input missing at start",
       [&] {
         char buf[16];
         return FdInputStream(STDIN_FILENO, true).Read(buf);
       },
       nullptr, "read /dev/stdin: bad file descriptor"},
      {"standard output missing at start", nullptr,
       [&] { return FdOutputStream(STDOUT_FILENO, true).Write(std::span<const char>("x", 1)); },
       "write /dev/stdout: bad file descriptor"},
      {"a placeholder input is never read",
       [&] {
         char buf[16];
         return FdInputStream(waiting.read_end->fd, true).Read(buf);
       },
       nullptr, "read input: bad file descriptor"},
      {"nothing is written to a placeholder output", nullptr,
       [&] {
         return FdOutputStream(sink.write_end->fd, true).Write(std::span<const char>("x", 1));
       },
       "write output: bad file descriptor"},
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
  EXPECT_TRUE(waiting.Readable()) << "the placeholder input was read";
  EXPECT_FALSE(sink.Readable()) << "the placeholder output was written";
}

// The process as started without some of descriptors 0 to 2: each gets a
// placeholder (so that nothing else takes its number), is remembered as
// missing, and the standard streams built on that record fail their first
// read or write. Each row runs in a child process of its own.
TEST(StreamTest, StandardDescriptorsMissingAtStartGetPlaceholdersAndFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Bits of the child's exit status: what went wrong.
  constexpr int kNoPlaceholder = 1, kWrongRecord = 2, kInputReadFine = 4, kOutputWroteFine = 8;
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
            if (MissingAtStart(fd) != c.closed[fd]) status |= kWrongRecord;
          }
          FdInputStream in(STDIN_FILENO, MissingAtStart(STDIN_FILENO));
          FdOutputStream out(STDOUT_FILENO, MissingAtStart(STDOUT_FILENO));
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
