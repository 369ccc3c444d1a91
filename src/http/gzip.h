#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tovane::http::detail {

/// Reads more coded bytes: appends at least one to `out`, or returns
/// EndOfInput() or a failure.
using RawRead = std::function<Error(std::string& out, std::size_t max)>;

/// Decodes a gzip-coded body (RFC 1952; members one after another) as it is
/// read, so that neither the coded nor the decoded body is ever held whole:
/// what a caller reads is bounded by what it asks for, whatever the ratio.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Appends at least one and at most `max` decoded bytes to `out`, pulling
  /// coded bytes through `read` as needed. EndOfInput() after the last
  /// member (an empty body is an empty one); "unexpected EOF" for a member
  /// cut short; "gzip: <reason>" for bytes that do not decode.
  Error Read(const RawRead& read, std::string& out, std::size_t max);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovane::http::detail
