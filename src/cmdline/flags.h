#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovane::cmdline {

struct Token;

/// One option of a command: a boolean (given without a value) or a signed
/// 64-bit integer.
struct Flag {
  enum class Kind { kBool, kInt };

  std::string name;
  char shorthand = 0;  ///< one-letter form, 0 for none
  Kind kind = Kind::kBool;
  std::string usage;
  std::int64_t intDefault = 0;
  bool boolDefault = false;

  std::int64_t intValue = 0;
  bool boolValue = false;

  /// Whether the option stands alone, without a value word after it.
  bool TakesNoValue() const { return kind == Kind::kBool; }
  /// The default as shown in help ("443", "true").
  std::string DefaultText() const;
  bool DefaultIsZero() const;
  /// Parses and stores `value`; fails with "invalid argument ..." on a bad value.
  Error Set(std::string_view value);
};

/// The options of one command, and the positional arguments left after
/// parsing a command line against them.
class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& AddBool(std::string name, char shorthand, bool def, std::string usage);
  Flag& AddInt(std::string name, char shorthand, std::int64_t def, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShort(char c) const;
  /// All options, sorted by name.
  std::vector<const Flag*> Sorted() const;
  bool Empty() const { return flags_.empty(); }

  Result<std::int64_t> GetInt(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;

  /// Parses `args`: options anywhere, "--" ends them, a value after "=" or as
  /// the next word (whatever it looks like). Stops at the first bad option.
  Error Parse(const std::vector<std::string>& args);
  /// The positional arguments of the last Parse.
  const std::vector<std::string>& Args() const { return args_; }

 private:
  Flag& Add(Flag::Kind kind, std::string name, char shorthand, std::string usage);
  /// Stores one option of the line, or says why it cannot.
  Error Apply(const Token& t);

  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace tovane::cmdline
