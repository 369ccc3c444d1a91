#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace tovane {

/// What one read gives: a count and an error, possibly both at once.
struct ReadResult {
  std::size_t n = 0;
  Error err;  // EndOfInput() at the end, possibly wrapped
};

/// A byte source. A read may return bytes together with an error.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

/// A byte sink. A write writes all bytes or reports an error.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Error Write(std::span<const char> data) = 0;
};

/// Blocking reads from a file descriptor (a pipe, socket, terminal or file);
/// a read of zero bytes is the end of input.
class FdInputStream final : public InputStream {
 public:
  explicit FdInputStream(int fd) : fd_(fd) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  int fd_;
};

/// Blocking writes to a file descriptor, looping over short writes.
class FdOutputStream final : public OutputStream {
 public:
  explicit FdOutputStream(int fd) : fd_(fd) {}
  Error Write(std::span<const char> data) override;

 private:
  int fd_;
};

/// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was
/// started without, so that no descriptor of its own (a pipe, a socket) takes
/// one of their numbers and is then read or written as a standard stream.
/// A missing standard input or output still fails its first read or write
/// ("read /dev/stdin: bad file descriptor"): its placeholder is open for the
/// other direction only. Called once, first thing, before any thread starts.
void OpenMissingStandardDescriptors();

}  // namespace tovane
