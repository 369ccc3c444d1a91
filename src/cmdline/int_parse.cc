/*
 * Parses option values as signed 64-bit integers and as booleans. ParseInt64 strips one sign and
 * hands the rest to ParseMagnitude. That function picks the base from the prefix, accumulates an
 * unsigned value with overflow checks, and checks underscore placement only once every digit is
 * valid. ParseInt64 then fits the magnitude into the signed range. Every failure text comes from
 * ConversionError with the whole input quoted.
 */
#include "cmdline/int_parse.h"

#include <limits>
#include <string>

#include "base/quote.h"

namespace tovane::cmdline {
namespace {

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kInt64Cutoff = std::uint64_t{1} << 63;

enum class Failure { kNone, kSyntax, kRange };

Error ConversionError(const char* fn, std::string_view num, Failure f) {
  return NewError(std::string(fn) + ": parsing " + Quote(num) + ": " +
                  (f == Failure::kSyntax ? "invalid syntax" : "value out of range"));
}

// ORs in 0x20: maps 'A' to 'Z' onto 'a' to 'z' and leaves digits unchanged.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or a base prefix from a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1b_b" passes. "0_443" passes too, because its lone
  // leading 0 is a plain digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The unsigned magnitude with the base taken from the prefix. On overflow
// the result is the maximum and the failure kRange, reported as soon as it
// happens, before any later bad digit.
Failure ParseMagnitude(std::string_view s, std::uint64_t& out) {
  out = 0;
  if (s.empty()) return Failure::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  // A prefix needs at least one character after it. "0x" is too short, so it falls to the octal
  // branch, and its "x" (digit 33) fails the base check as invalid syntax. A lone "0" leaves
  // nothing to read and yields 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // Once n reaches the cutoff, n * base overflows. In base 10 the cutoff is 1844674407370955162,
  // and that times 10 exceeds 2^64 - 1. One below it multiplies safely, and the sum check below
  // catches the rest.
  const std::uint64_t cutoff = kMaxUint64 / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Every letter becomes a digit from 10 to 35, so a letter outside its base fails as syntax.
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return Failure::kSyntax;
    }
    if (d >= base) return Failure::kSyntax;
    // Returning here skips later characters, so "99999999999999999999x" reports range, not syntax.
    if (n >= cutoff) {
      out = kMaxUint64;
      return Failure::kRange;
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) {
      out = kMaxUint64;
      return Failure::kRange;
    }
    n = n1;
  }
  if (underscores && !UnderscoresOK(whole)) return Failure::kSyntax;
  out = n;
  return Failure::kNone;
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view s) {
  constexpr const char* kFn = "ParseInt64";
  if (s.empty()) return ConversionError(kFn, s, Failure::kSyntax);
  const std::string_view whole = s;
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const Failure f = ParseMagnitude(s, magnitude);
  // A range failure falls through: its magnitude is the maximum, which the checks below reject for
  // either sign.
  if (f == Failure::kSyntax) return ConversionError(kFn, whole, f);
  if (!negative && magnitude >= kInt64Cutoff) return ConversionError(kFn, whole, Failure::kRange);
  if (negative && magnitude > kInt64Cutoff) return ConversionError(kFn, whole, Failure::kRange);
  // This is unsigned negation followed by modular conversion, which is defined since C++20.
  // Magnitude 16 gives 2^64 - 16, which converts to -16.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);  // wraps to -2^63 at the edge
  return static_cast<std::int64_t>(magnitude);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return ConversionError("ParseBool", s, Failure::kSyntax);
}

}  // namespace tovane::cmdline
