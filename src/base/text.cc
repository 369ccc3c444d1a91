#include "base/text.h"

#include <cstring>

namespace tovane {
namespace {

char LowerLetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerLetter(c);
  return out;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerLetter(s[0]);
  return s;
}

std::string ErrnoText(int err) { return LowerFirst(std::strerror(err)); }

}  // namespace tovane
