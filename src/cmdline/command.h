#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmdline/flags.h"

namespace tovane::cmdline {

class Command;

/// What a command does: given the command, its context and the positional
/// arguments left after option parsing.
using RunFunc =
    std::function<Error(Command& cmd, const Context& ctx, const std::vector<std::string>& args)>;
/// A check of the positional arguments, made after help has been ruled out.
using ArgsCheck = std::function<Error(const Command& cmd, const std::vector<std::string>& args)>;

/// Exactly `n` positional arguments: "accepts %d arg(s), received %d".
ArgsCheck ExactArgs(std::size_t n);
/// At least `n`: "requires at least %d arg(s), only received %d".
ArgsCheck MinimumArgs(std::size_t n);
/// None: "unknown command %q for %q" with the first argument and the path.
ArgsCheck NoArgs();

/// A node of the command tree. The first word of the use line is its name.
/// Every command has -h/--help; options are never inherited.
class Command {
 public:
  Command(std::string use, std::string shortDesc, std::string longDesc = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  std::string Name() const;

  /// Other names the command answers to when found (never suggested or listed).
  std::vector<std::string> aliases;
  /// Hidden commands are neither listed, suggested nor completed.
  bool hidden = false;
  /// Leaves every word after the command, options included, to the action.
  bool disableFlagParsing = false;
  /// The argument check; without one, the root refuses stray words and
  /// other commands accept anything.
  ArgsCheck checkArgs;
  /// The action; a command without one shows its help.
  RunFunc run;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  /// Attaches `child` (in attachment order) and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  /// Children in attachment order.
  std::vector<Command*> Children() const;
  /// Children sorted by name.
  std::vector<Command*> SortedChildren() const;
  Command* FindChild(std::string_view name) const;
  Command& Root();
  const Command& Root() const;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasChildren() const { return !children_.empty(); }
  /// Shown in the parent's help: not hidden, and runnable or with shown children.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;
  /// Whether this is the `help` command attached by Execute.
  bool IsHelpCommand() const;

  /// The names from the root down to this command, joined by spaces.
  std::string Path() const;
  /// The path of the parent, this command's use line, and " [flags]".
  std::string UseLine() const;
  /// The name this command was found under in the current command line.
  const std::string& CalledAs() const { return calledAs_; }

  /// Where help and scripts go (inherited from the root; standard output by default).
  std::ostream& Out() const;
  /// Where "Unknown help topic" goes (inherited; standard error by default).
  std::ostream& Err() const;
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }

  /// Runs a command line (the words after the program name) against this
  /// root. Help goes to Out(); no error is ever printed, only returned.
  Error ExecuteContext(const Context& ctx, const std::vector<std::string>& args);

  /// The command a command line names and the words left for it, or the
  /// unknown-command error. Never runs anything.
  struct Found {
    Command* cmd = nullptr;
    std::vector<std::string> rest;
  };
  Result<Found> Find(const std::vector<std::string>& args);

 private:
  Error Execute(const std::vector<std::string>& args);

  std::string use_;
  std::string short_;
  std::string long_;
  FlagSet flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  Context ctx_;
  std::string calledAs_;
};

}  // namespace tovane::cmdline
