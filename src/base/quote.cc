/*
 * Escapes text for messages and terminals, working one UTF-8 character at a time through
 * DecodeRune. Quote and QuoteRune share AppendEscaped, which tries named escapes first, then the
 * chosen quote, then printable characters as they are, and falls back to a hex escape.
 * EscapeControls keeps everything except control characters, so backslashes and invalid bytes pass
 * through.
 */
#include "base/quote.h"

#include <cstdio>

#include "base/utf8.h"

namespace tovane {
namespace {

// Line and paragraph separators, private-use characters and the byte-order mark are treated as
// unprintable, so they get a numeric escape rather than being shown raw.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xAD) return false;              // soft hyphen
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFEFF) return false;
  return true;
}

// Appends `r` encoded as UTF-8.
void AppendRune(std::string& out, char32_t r) {
  // Example: U+00E9 is below 0x800, so it becomes 0xC0|0x03 = 0xC3 and then 0x80|0x29 = 0xA9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void AppendEscaped(std::string& out, char32_t r, char quote) {
  char buf[16];
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  // Only the quote that encloses the result is escaped, so QuoteRune keeps a double quote as it
  // is.
  if (r == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (IsPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  if (r < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    // A real U+FFFD decodes with length 3, so only an undecodable byte, such as 0xFF in "bad\xff",
    // is shown as \x. Every pass removes at least one byte, so the loop ends.
    if (r == kReplacementRune && len == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
    } else {
      AppendEscaped(out, r, '"');
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A carriage return counts as a line end only when a line feed follows; a lone one, as in
    // "over\rwrite", becomes \x0d.
    const bool line_end = c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
    char buf[8];
    if (c < 0x80) {
      if ((c < 0x20 || c == 0x7F) && c != '\t' && !line_end) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const auto [r, len] = DecodeRune(s.substr(i));
    const bool stray = r == kReplacementRune && len == 1;
    if (stray && c < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (!stray && r < 0xA0) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  AppendEscaped(out, r, '\'');
  out += '\'';
  return out;
}

}  // namespace tovane
