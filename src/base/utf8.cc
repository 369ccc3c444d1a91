#include "base/utf8.h"

namespace tovane {
namespace {

/// The length of the character that `lead` begins, or 0 for a byte that
/// begins none (a continuation byte, C0, C1, F5 to FF).
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool ValidContinuation(unsigned char lead, std::size_t index, unsigned char b) {
  if (index == 1) {
    if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;  // no overlong forms
    if (lead == 0xED) return b >= 0x80 && b <= 0x9F;  // no surrogates
    if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
    if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;  // nothing above U+10FFFF
  }
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::size_t Utf8CharLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  const std::size_t len = SequenceLength(lead);
  for (std::size_t k = 1; k < len; ++k) {
    if (k == s.size()) return len;  // cut short, valid so far
    if (!ValidContinuation(lead, k, static_cast<unsigned char>(s[k]))) return 0;
  }
  return len;
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementRune, 0};
  const std::size_t len = Utf8CharLength(s);
  if (len == 0 || len > s.size()) return {kReplacementRune, 1};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return {b0, 1};
  static constexpr unsigned char kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t r = b0 & kLeadBits[len];
  for (std::size_t i = 1; i < len; ++i) r = (r << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {r, len};
}

}  // namespace tovane
