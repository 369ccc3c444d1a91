#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/flags.h"

namespace tovane::cmdline {

/// One piece of a command line read against one command's options: an
/// argument, the "--" that ends the options, or one option (a long one, or
/// one letter of a group of short ones) with the value it takes.
struct Token {
  enum class Kind { kArgument, kEndOfOptions, kLongOption, kShortOption };
  /// Where an option's value is.
  enum class Value {
    kNone,      ///< stands alone (a boolean option without "=")
    kSameWord,  ///< after "=", or the rest of a group of letters
    kNextWord,  ///< the word after the option's own
    kMissing,   ///< would be the next word, but the line ends
  };

  Kind kind = Kind::kArgument;
  std::size_t index = 0;       ///< the position of the word the token stands in
  std::string_view word;       ///< that whole word
  std::string_view text;       ///< an argument; a long option's name; for a letter,
                               ///< the group from that letter to its end
  const Flag* flag = nullptr;  ///< the option; nullptr when the command has none such
  bool badSyntax = false;      ///< "---x" or "--=x"
  Value valueFrom = Value::kNone;
  std::string_view value;  ///< for kSameWord and kNextWord

  bool IsOption() const { return kind == Kind::kLongOption || kind == Kind::kShortOption; }
};

/// The one reading of a command line that command search, option parsing and
/// completion share:
/// - "--" ends the options; every later word is an argument, and so are "",
///   "-" and every word that does not begin with "-";
/// - "--name" and "--name=value" are long options; "-abc" is one option per
///   letter;
/// - an option not known to stand alone (one that takes a value, or one the
///   command lacks) takes its value after "=" (for a letter: "=" right after
///   it), else from the rest of its group, else from the next word whatever
///   that looks like; an option that stands alone takes one only after "=".
/// The views point into `words`.
std::vector<Token> Scan(const std::vector<std::string>& words, const FlagSet& flags);

}  // namespace tovane::cmdline
