#include "cmdline/flags.h"

#include "base/quote.h"
#include "cmdline/int_parse.h"

namespace tovane::cmdline {
namespace {

constexpr std::string_view kNoValueDefault = "true";

}  // namespace

std::string Flag::DefaultText() const {
  if (kind == Kind::kInt) return std::to_string(intDefault);
  return boolDefault ? "true" : "false";
}

bool Flag::DefaultIsZero() const { return kind == Kind::kInt ? intDefault == 0 : !boolDefault; }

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

Flag& FlagSet::Add(Flag f) {
  std::string key = f.name;
  return flags_.insert_or_assign(std::move(key), std::move(f)).first->second;
}

Flag& FlagSet::AddBool(std::string name, char shorthand, bool def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::kBool;
  f.usage = std::move(usage);
  f.boolDefault = f.boolValue = def;
  return Add(std::move(f));
}

Flag& FlagSet::AddInt(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = Flag::Kind::kInt;
  f.usage = std::move(usage);
  f.intDefault = f.intValue = def;
  return Add(std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) {
  auto it = flags_.find(name);
  return it == flags_.end() ? nullptr : &it->second;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Lookup(name);
}

Flag* FlagSet::LookupShort(char c) {
  if (c == 0) return nullptr;
  for (auto& [name, f] : flags_) {
    if (f.shorthand == c) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::LookupShort(char c) const {
  return const_cast<FlagSet*>(this)->LookupShort(c);
}

std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const auto& [name, f] : flags_) out.push_back(&f);
  return out;
}

bool FlagSet::HasVisible() const {
  for (const auto& [name, f] : flags_) {
    if (!f.hidden) return true;
  }
  return false;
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
  args_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i++];
    if (word.size() < 2 || word[0] != '-') {
      args_.push_back(word);  // includes "" and a lone "-"
      continue;
    }
    if (word == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    Error err = word[1] == '-' ? ParseLong(word, args, i) : ParseShort(word, args, i);
    if (err) return err;
  }
  return Error();
}

Error FlagSet::ParseLong(const std::string& word, const std::vector<std::string>& args,
                         std::size_t& next) {
  std::string_view rest = std::string_view(word).substr(2);
  if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
    return NewError("bad flag syntax: " + word);
  }
  const std::size_t eq = rest.find('=');
  const std::string_view name = rest.substr(0, eq);
  Flag* f = Lookup(name);
  if (f == nullptr) return NewError("unknown flag: --" + std::string(name));
  if (eq != std::string_view::npos) return f->Set(rest.substr(eq + 1));
  if (f->TakesNoValue()) return f->Set(kNoValueDefault);
  if (next < args.size()) return f->Set(args[next++]);
  return NewError("flag needs an argument: " + word);
}

Error FlagSet::ParseShort(const std::string& word, const std::vector<std::string>& args,
                          std::size_t& next) {
  std::string_view letters = std::string_view(word).substr(1);
  while (!letters.empty()) {
    const char c = letters[0];
    Flag* f = LookupShort(c);
    if (f == nullptr) {
      return NewError("unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(c)) +
                      " in -" + std::string(letters));
    }
    if (letters.size() > 2 && letters[1] == '=') return f->Set(letters.substr(2));
    if (f->TakesNoValue()) {
      RETURN_IF_ERROR(f->Set(kNoValueDefault));
      letters.remove_prefix(1);
      continue;
    }
    if (letters.size() > 1) return f->Set(letters.substr(1));
    if (next < args.size()) return f->Set(args[next++]);
    return NewError("flag needs an argument: " + QuoteRune(static_cast<unsigned char>(c)) +
                    " in -" + std::string(letters));
  }
  return Error();
}

}  // namespace tovane::cmdline
