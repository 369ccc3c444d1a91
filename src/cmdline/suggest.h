#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovane::cmdline {

class Command;

/// Edits (insertions, deletions, substitutions of single bytes) between two
/// words, ignoring ASCII letter case.
std::size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

/// The names of the listed children of `parent` (help excluded) that start
/// with `typed` or are at most two edits from it, case ignored, in
/// attachment order.
std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed);

/// "\n\nDid you mean this?\n" and a "\t<name>\n" line per suggestion, or ""
/// when there is none.
std::string SuggestionBlock(const Command& parent, std::string_view typed);

}  // namespace tovane::cmdline
