/*
 * Byte-level string helpers: trimming by a set of bytes, ASCII-only lower-casing, hex digit
 * values, and the lower-cased errno text used in messages.
 */
#include "base/text.h"

#include <cstring>

namespace tovane {

std::string_view Trim(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  // Since begin found a byte outside the set, the last such byte exists too. For "\t a b \n",
  // begin is 2 and the last is 4, giving length 3 and "a b".
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const std::size_t end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string LowerFirst(std::string s) {
  // Only an ASCII first byte changes, so a leading UTF-8 byte such as 0xC3 is left as it is.
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

}  // namespace tovane
