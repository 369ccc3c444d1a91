// Integer and boolean option values against a model of their forms: an
// optional sign, a base prefix (0x, 0o, 0b, or a lone leading 0 for octal),
// digits of that base with single underscores between them, and the signed
// 64-bit range. Input: the option value.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/quote.h"
#include "check.h"
#include "cmdline/int_parse.h"

namespace {

struct Model {
  bool syntax_ok = false;
  bool in_range = false;
  std::int64_t value = 0;
};

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Model Expected(std::string_view s) {
  Model m;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;  // an explicit 0x/0o/0b: an underscore may follow it
  if (s.size() >= 3 && s[0] == '0' &&
      std::string_view("xXoObB").find(s[1]) != std::string_view::npos) {
    base = (s[1] | 0x20) == 'x' ? 16 : (s[1] | 0x20) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    prefixed = true;
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;  // the leading 0 counts as a digit for the underscore rule
  }
  if (s.empty()) return m;
  // Digits of the base, an underscore only between two of them (or after an
  // explicit prefix and before a digit).
  bool last_digit = prefixed;
  std::uint64_t v = 0;
  bool overflow = false;  // beyond 64 bits
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!last_digit) return m;
      last_digit = false;
      continue;
    }
    if (DigitValue(s[i]) >= base) return m;
    if (i == 0 && base == 8 && !prefixed && s[0] == '0') {
      last_digit = true;  // the octal 0
      continue;
    }
    const auto d = static_cast<std::uint64_t>(DigitValue(s[i]));
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
    last_digit = true;
  }
  if (!last_digit) return m;
  m.syntax_ok = true;
  constexpr std::uint64_t kMagnitudeOfMin = std::uint64_t{1} << 63;
  m.in_range = !overflow && (negative ? v <= kMagnitudeOfMin : v < kMagnitudeOfMin);
  if (m.in_range) {
    m.value = !negative              ? static_cast<std::int64_t>(v)
              : v == kMagnitudeOfMin ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(v);
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = tovane::fuzz::AsText(data, size);
  const auto shown = [&] { return "input " + tovane::Quote(in); };
  const auto got = tovane::cmdline::ParseInt64(in);
  const Model want = Expected(in);
  if (want.syntax_ok && want.in_range) {
    FUZZ_CHECK(got.ok() && *got == want.value,
               shown() + (got.ok() ? std::string() : std::string(" ").append(got.error().Text())));
  } else {
    FUZZ_CHECK(!got.ok(), shown() + " read as " + std::to_string(*got));
    const std::string prefix = "ParseInt64: parsing " + tovane::Quote(in) + ": ";
    const std::string& text = got.error().Text();
    FUZZ_CHECK(text == prefix + "invalid syntax" || text == prefix + "value out of range",
               shown() + " " + text);
    // Well-formed but too large is always the range failure.
    if (want.syntax_ok) FUZZ_CHECK(text == prefix + "value out of range", shown() + " " + text);
  }

  const auto b = tovane::cmdline::ParseBool(in);
  const bool yes =
      in == "1" || in == "t" || in == "T" || in == "true" || in == "TRUE" || in == "True";
  const bool no =
      in == "0" || in == "f" || in == "F" || in == "false" || in == "FALSE" || in == "False";
  FUZZ_CHECK(b.ok() == (yes || no), shown());
  FUZZ_CHECK(!b.ok() || *b == yes, shown());
  return 0;
}
