#pragma once

// What the fuzz targets share: a check that stops the run with a message, so
// that libFuzzer keeps the input as a finding (and the corpus replay of the
// test suite fails on it), and a reader of the input in pieces.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tovane::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, cond, detail.c_str());
  std::abort();
}

/// The fuzz input as text.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Takes the text before the next `sep` (all of it when there is none).
inline std::string_view NextPart(std::string_view& rest, char sep) {
  const std::size_t at = rest.find(sep);
  const std::string_view part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

}  // namespace tovane::fuzz

/// Stops the run when `cond` does not hold; `detail` (a string) says more.
#define FUZZ_CHECK(cond, detail)                                          \
  do {                                                                    \
    if (!(cond)) ::tovane::fuzz::Fail(__FILE__, __LINE__, #cond, detail); \
  } while (false)
