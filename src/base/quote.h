#pragma once

#include <string>
#include <string_view>

namespace tovane {

/// `s` in double quotes with backslash escapes for quotes, backslashes,
/// control characters and invalid UTF-8 (the "%q" of the product's messages).
std::string Quote(std::string_view s);

/// `s` made safe to show on a terminal as it is: control bytes are written as
/// \x1b (C1 controls, encoded or as stray bytes, as \u009b or \x9b), except
/// line feed, tab and a carriage return before a line feed, so that text from
/// a server cannot move the cursor, recolour or retitle the terminal.
/// Everything else, backslashes included, is kept.
std::string EscapeControls(std::string_view s);

/// One character in single quotes, escaped the same way ('x', '\n').
std::string QuoteRune(char32_t r);

}  // namespace tovane
