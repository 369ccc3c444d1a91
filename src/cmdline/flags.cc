/*
 * Stores boolean and integer options keyed by name and applies a scanned command line to them.
 * Parse walks the tokens from Scan: it collects positional words into args_ and hands each option
 * token to Apply. Apply reports syntax, unknown-option and missing-value errors, then delegates to
 * Flag::Set for the value.
 */
#include "cmdline/flags.h"

#include "base/quote.h"
#include "cmdline/int_parse.h"
#include "cmdline/scan.h"

namespace tovane::cmdline {
namespace {

// A boolean option given without a value, such as "--verbose", is set as if written
// "--verbose=true".
constexpr std::string_view kNoValueDefault = "true";

}  // namespace

std::string Flag::DefaultText() const {
  if (kind == Kind::kInt) return std::to_string(intDefault);
  return boolDefault ? "true" : "false";
}

// For an int the default counts as zero only when it equals 0; for a bool, only when it is false.
bool Flag::DefaultIsZero() const { return kind == Kind::kInt ? intDefault == 0 : !boolDefault; }

// On a bad value the stored value stays unchanged. The message names both forms, for example "-n,
// --count", when a shorthand exists.
Error Flag::Set(std::string_view value) {
  Error err;
  if (kind == Kind::kInt) {
    auto v = ParseInt64(value);
    if (v.ok()) intValue = *v;
    err = v.error();
  } else {
    auto v = ParseBool(value);
    if (v.ok()) boolValue = *v;
    err = v.error();
  }
  if (!err) return {};
  std::string display = "--" + name;
  if (shorthand != 0) display = std::string("-") + shorthand + ", " + display;
  return NewError("invalid argument " + Quote(value) + " for " + Quote(display) +
                  " flag: " + err.Text());
}

Flag& FlagSet::Add(Flag::Kind kind, std::string name, char shorthand, std::string usage) {
  Flag f;
  f.kind = kind;
  f.name = name;
  f.shorthand = shorthand;
  f.usage = std::move(usage);
  // Adding an existing name replaces the earlier option. The returned reference stays valid
  // because std::map never moves its nodes.
  return flags_.insert_or_assign(std::move(name), std::move(f)).first->second;
}

Flag& FlagSet::AddBool(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = Add(Flag::Kind::kBool, std::move(name), shorthand, std::move(usage));
  // Value and default start equal, so a flag never set reads as its default.
  f.boolDefault = f.boolValue = def;
  return f;
}

Flag& FlagSet::AddInt(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag& f = Add(Flag::Kind::kInt, std::move(name), shorthand, std::move(usage));
  f.intDefault = f.intValue = def;
  return f;
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // The non-const overload does no writing, so it is reused here.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

// With several options sharing a letter, the first by name order wins. Zero means "no shorthand"
// and never matches.
const Flag* FlagSet::LookupShort(char c) const {
  if (c == 0) return nullptr;
  for (const auto& [name, f] : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

// The std::map keeps its keys ordered, so the pointers come out sorted by name.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(&f);
  return out;
}

Result<std::int64_t> FlagSet::GetInt(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) return NewError("flag accessed but not defined: " + std::string(name));
  if (f->kind != Flag::Kind::kInt) {
    return NewError("trying to get int value of flag of type bool: " + std::string(name));
  }
  return f->intValue;
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  const Flag* f = Lookup(name);
  if (f == nullptr) return NewError("flag accessed but not defined: " + std::string(name));
  if (f->kind != Flag::Kind::kBool) {
    return NewError("trying to get bool value of flag of type int: " + std::string(name));
  }
  return f->boolValue;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // Positional words from an earlier Parse are discarded first. On an error they hold only the
  // words seen before the failing option.
  args_.clear();
  for (const Token& t : Scan(args, *this)) {
    if (t.kind == Token::Kind::kArgument) args_.emplace_back(t.text);
    if (t.IsOption()) RETURN_IF_ERROR(Apply(t));
  }
  return Error();
}

Error FlagSet::Apply(const Token& t) {
  const bool isLong = t.kind == Token::Kind::kLongOption;
  // How a letter is named in messages: 'n' in -nrest.
  const auto letter = [&t] {
    // Only the first byte of the cluster is quoted, and it is cast to unsigned so bytes above 127
    // are not negative.
    return QuoteRune(static_cast<unsigned char>(t.text[0])) + " in -" + std::string(t.text);
  };
  if (t.badSyntax) return NewError("bad flag syntax: " + std::string(t.word));
  if (t.flag == nullptr) {
    return NewError(isLong ? "unknown flag: --" + std::string(t.text)
                           : "unknown shorthand flag: " + letter());
  }
  // Lookup by name gives a writable option; Token carries only a const pointer.
  Flag& f = *Lookup(t.flag->name);  // the same option, writable
  switch (t.valueFrom) {
    case Token::Value::kNone:
      return f.Set(kNoValueDefault);
    case Token::Value::kSameWord:
    case Token::Value::kNextWord:
      return f.Set(t.value);
    case Token::Value::kMissing:
      break;
  }
  // Reached only for kMissing: the option needs a value but the line ended.
  return NewError("flag needs an argument: " + (isLong ? std::string(t.word) : letter()));
}

}  // namespace tovane::cmdline
