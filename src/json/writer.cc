#include "json/writer.h"

#include <cstdio>

#include "base/utf8.h"

namespace tovane::json {
namespace {

void AppendUnicodeEscape(std::string& out, char32_t r) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  out += buf;
}

}  // namespace

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto [r, len] = DecodeRune(s);
    // Taken before remove_prefix so that a copied rune keeps its exact source bytes.
    const std::string_view raw = s.substr(0, len);
    s.remove_prefix(len);
    if (r == kReplacementRune && len == 1) {  // an invalid byte, not an encoded U+FFFD
      out += "\\ufffd";
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
      AppendUnicodeEscape(out, r);
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

}  // namespace tovane::json
