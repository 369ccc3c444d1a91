/*
 * Implements the command tree. ExecuteContext calls AttachDefaultCommands, and Find walks down the
 * tree one level per word. At each level it takes the first non-option word before "--" that names
 * a child. Execute on the found command parses its options and shows help when asked or when there
 * is no action. Otherwise it checks the positional words and calls the action. Output streams fall
 * back to the nearest ancestor that set one, and parent_ links give each command its path and
 * root.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "base/quote.h"
#include "cmdline/defaults.h"
#include "cmdline/help.h"
#include "cmdline/scan.h"
#include "cmdline/suggest.h"

namespace tovane::cmdline {
namespace {

// The index of the first word that may name a subcommand: the first
// argument before "--", when there is one.
std::optional<std::size_t> FirstCommandWord(const std::vector<std::string>& args,
                                            const FlagSet& flags) {
  // Scan sorts the words by this command's own options, so which words count as option values
  // depends on flags.
  for (const Token& t : Scan(args, flags)) {
    // Words after "--" are never searched for a command.
    if (t.kind == Token::Kind::kEndOfOptions) break;
    if (t.kind == Token::Kind::kArgument) return t.index;
  }
  return std::nullopt;
}

}  // namespace

ArgsCheck ExactArgs(std::size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    // ExactArgs(1) with two words gives "accepts 1 arg(s), received 2".
    if (args.size() == n) return Error();
    return NewError("accepts " + std::to_string(n) + " arg(s), received " +
                    std::to_string(args.size()));
  };
}

ArgsCheck MinimumArgs(std::size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) {
    if (args.size() >= n) return Error();
    return NewError("requires at least " + std::to_string(n) + " arg(s), only received " +
                    std::to_string(args.size()));
  };
}

ArgsCheck NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) {
    if (args.empty()) return Error();
    return NewError("unknown command " + Quote(args[0]) + " for " + Quote(cmd.Path()));
  };
}

Command::Command(std::string use, std::string shortDesc, std::string longDesc)
    : use_(std::move(use)), short_(std::move(shortDesc)), long_(std::move(longDesc)) {
  // Each command gets -h/--help, and its usage text names the command, as in "help for ssh-proxy".
  flags_.AddBool("help", 'h', false, "help for " + Name());
}

// The name is the use line up to the first space, so "ssh-proxy <sandbox-host>" gives "ssh-proxy".
// With no space, find returns npos and substr takes the whole line.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // The reference stays valid when children_ grows, because each child lives behind its own
  // unique_ptr.
  return *children_.back();
}

std::vector<Command*> Command::Children() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  return out;
}

std::vector<Command*> Command::SortedChildren() const {
  std::vector<Command*> out = Children();
  // stable_sort keeps attachment order among children with equal names.
  std::stable_sort(out.begin(), out.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    // Each child's name and aliases are checked before the next child, so the first attached match
    // wins.
    if (c->Name() == name) return c.get();
    if (std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

Command& Command::Root() { return parent_ == nullptr ? *this : parent_->Root(); }
const Command& Command::Root() const { return parent_ == nullptr ? *this : parent_->Root(); }

bool Command::IsHelpCommand() const {
  // Only a direct child of the root with the help name counts.
  return parent_ != nullptr && parent_->parent_ == nullptr && Name() == kHelpCommandName;
}

bool Command::IsAvailable() const {
  if (hidden || IsHelpCommand()) return false;
  return Runnable() || HasAvailableChildren();
}

bool Command::HasAvailableChildren() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::string Command::Path() const {
  // The path is built by recursion from the root down: app, then group, then leaf gives "app group
  // leaf".
  return parent_ == nullptr ? Name() : parent_->Path() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->Path() + " " + use_;
  // A use line that already mentions [flags] is left as it is.
  if (!flags_.Empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::ostream& Command::Out() const {
  if (out_ != nullptr) return *out_;
  // The first stream set on the way up wins, with std::cout at the root when none was set.
  return parent_ != nullptr ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_ != nullptr) return *err_;
  return parent_ != nullptr ? parent_->Err() : std::cerr;
}

Result<Command::Found> Command::Find(const std::vector<std::string>& args) {
  Command* c = this;
  // A copy, so matched command words can be erased while the caller's words stay untouched.
  std::vector<std::string> rest = args;
  for (;;) {
    // Each level scans with that command's own options, since options are not inherited.
    const std::optional<std::size_t> i = FirstCommandWord(rest, c->flags_);
    if (!i) break;
    Command* child = c->FindChild(rest[*i]);
    if (child == nullptr) break;
    // Records the word as typed, which may be an alias.
    child->calledAs_ = rest[*i];
    // Only the command word is removed; options before it stay for the found command to parse.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*i));
    c = child;
  }
  // The root takes no words of its own: a stray one is a mistyped command.
  if (!c->checkArgs && c->parent_ == nullptr && c->HasChildren()) {
    if (const std::optional<std::size_t> i = FirstCommandWord(rest, c->flags_)) {
      return NewError("unknown command " + Quote(rest[*i]) + " for " + Quote(c->Path()) +
                      SuggestionBlock(*c, rest[*i]));
    }
  }
  return Found{c, std::move(rest)};
}

Error Command::ExecuteContext(const Context& ctx, const std::vector<std::string>& args) {
  ctx_ = ctx;
  // The root is called as its own name, and Find sets calledAs_ on each child it descends into.
  calledAs_ = Name();
  // Called before Find, so the help and completion commands are in the tree when words are
  // matched.
  AttachDefaultCommands(*this, args);
  TRY(Found found, Find(args));
  // The found command's action receives the caller's context through ctx_.
  found.cmd->ctx_ = ctx;
  return found.cmd->Execute(found.rest);
}

Error Command::Execute(const std::vector<std::string>& args) {
  if (!disableFlagParsing) {
    // Parsing comes first, so a bad option fails even when -h is present ("-hxq" reports 'x').
    RETURN_IF_ERROR(flags_.Parse(args));
    TRY(const bool help, flags_.GetBool("help"));
    if (help) {
      Out() << HelpText(*this);
      return Error();
    }
  }
  // Checked after help, so a command without an action shows help even when stray words follow it.
  if (!Runnable()) {
    Out() << HelpText(*this);
    return Error();
  }
  // With parsing off, every word, options and "--" included, reaches the check and the action as
  // given.
  const std::vector<std::string>& positional = disableFlagParsing ? args : flags_.Args();
  // Without a check, any number of positional words is accepted here.
  if (checkArgs) RETURN_IF_ERROR(checkArgs(*this, positional));
  return run(*this, ctx_, positional);
}

}  // namespace tovane::cmdline
