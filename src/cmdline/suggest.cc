/*
 * Suggests child command names for a mistyped one. It combines a case-ignoring edit distance, a
 * filter over the parent's available children in their order, and the text block built from that
 * list.
 */
#include "cmdline/suggest.h"

#include <algorithm>

#include "base/text.h"
#include "cmdline/command.h"

namespace tovane::cmdline {
namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

}  // namespace

// Dynamic programming kept to two rows: prev holds row i-1 and cur holds row i. The swap leaves
// the last row in prev, so an empty a returns the length of b.
std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b) {
  const std::string s = AsciiLower(a);
  const std::string t = AsciiLower(b);
  std::vector<std::size_t> prev(t.size() + 1);
  std::vector<std::size_t> cur(t.size() + 1);
  for (std::size_t j = 0; j <= t.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= t.size(); ++j) {
      const std::size_t substitution = prev[j - 1] + (s[i - 1] == t[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitution});
    }
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed) {
  std::vector<std::string> out;
  const std::string lowerTyped = AsciiLower(typed);
  for (const Command* c : parent.Children()) {
    if (!c->IsAvailable()) continue;
    const std::string name = c->Name();
    // An empty typed string is a prefix of every name, so all available children are suggested.
    const bool byPrefix = AsciiLower(name).starts_with(lowerTyped);
    if (byPrefix || EditDistanceIgnoringCase(typed, name) <= kMaxSuggestionDistance) {
      out.push_back(name);
    }
  }
  return out;
}

std::string SuggestionBlock(const Command& parent, std::string_view typed) {
  const std::vector<std::string> names = SuggestionsFor(parent, typed);
  if (names.empty()) return "";
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& n : names) out += "\t" + n + "\n";
  return out;
}

}  // namespace tovane::cmdline
