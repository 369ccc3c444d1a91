/*
 * Builds the hidden completion reply and the `completion` command family. CompletionReply splits
 * the words into those already typed and the one being completed, then Candidates resolves the
 * typed words to a command. Analyse scans what follows so that option values and words after "--"
 * are handled. Subcommand or option names matching the current prefix are collected through
 * AddChildren or AddFlags. The reply is one candidate per line followed by ":<directive>", which
 * the shell scripts from completion_scripts.h read.
 */
#include "cmdline/completion.h"

#include <ostream>

#include "cmdline/command.h"
#include "cmdline/completion_scripts.h"
#include "cmdline/scan.h"

namespace tovane::cmdline {
namespace {

constexpr const char* kNoDescriptionsFlag = "no-descriptions";

struct Candidate {
  std::string name;
  std::string description;
};

// What the words before the one being completed say about it.
struct LineState {
  bool awaitingValue = false;  // the last word is an option whose value comes next
  bool afterDoubleDash = false;
  std::vector<std::string> positional;
};

// Only the last token sets awaitingValue, since each token overwrites it. Positional words and a
// "--" seen anywhere accumulate.
LineState Analyse(const FlagSet& flags, const std::vector<std::string>& words) {
  LineState st;
  for (const Token& t : Scan(words, flags)) {
    if (t.kind == Token::Kind::kArgument) st.positional.emplace_back(t.text);
    if (t.kind == Token::Kind::kEndOfOptions) st.afterDoubleDash = true;
    st.awaitingValue = t.valueFrom == Token::Value::kMissing;
  }
  return st;
}

// Descriptions share a line with their name after a tab, so embedded tabs and line breaks must not
// reach the reply.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

void AddChildren(const Command& cmd, std::string_view prefix, std::vector<Candidate>& out) {
  for (const Command* c : cmd.SortedChildren()) {
    // Hidden or unavailable children are skipped, but the help command is always offered even when
    // it reports itself unavailable.
    if (!c->IsAvailable() && !c->IsHelpCommand()) continue;
    const std::string name = c->Name();
    if (name.starts_with(prefix)) out.push_back({name, c->Short()});
  }
}

void AddFlags(const Command& cmd, std::string_view prefix, std::vector<Candidate>& out) {
  for (const Flag* f : cmd.Flags().Sorted()) {
    const std::string longForm = "--" + f->name;
    if (longForm.starts_with(prefix)) out.push_back({longForm, f->usage});
  }
  // With a "--" prefix no one-letter form like "-v" can match, so the second pass is skipped. A
  // bare "-" lists long forms first, then short ones.
  if (prefix.starts_with("--")) return;
  for (const Flag* f : cmd.Flags().Sorted()) {
    if (f->shorthand == 0) continue;
    const std::string shortForm = std::string("-") + f->shorthand;
    if (shortForm.starts_with(prefix)) out.push_back({shortForm, f->usage});
  }
}

// `failed` is set only when the typed words name no command. An empty result without `failed`
// still yields the "no file names" directive.
std::vector<Candidate> Candidates(Command& root, const std::vector<std::string>& before,
                                  const std::string& current, bool& failed) {
  std::vector<Candidate> out;
  auto found = root.Find(before);
  // A command that parses its own flags gets no suggestions, and failed stays false.
  if (!found.ok() || found->cmd->disableFlagParsing) {
    failed = !found.ok();
    return out;
  }
  const Command& cmd = *found->cmd;
  const LineState st = Analyse(cmd.Flags(), found->rest);
  if (st.awaitingValue) return out;  // the value of an option: nothing to offer
  if (!st.afterDoubleDash && current.starts_with("-")) {
    // For "--count=5" the value is being typed after "=", so nothing is offered.
    if (current.find('=') == std::string::npos) AddFlags(cmd, current, out);
    return out;
  }
  if (cmd.IsHelpCommand()) {
    // After "help", the positional words are resolved again from the root. Only when they all name
    // commands (nothing left over) are that topic's children offered.
    auto topic = root.Find(st.positional);
    if (topic.ok() && topic->rest.empty()) AddChildren(*topic->cmd, current, out);
    return out;
  }
  // Subcommand names are offered only for the first positional slot. Once a positional word is
  // typed, nothing more is suggested.
  if (st.positional.empty()) AddChildren(cmd, current, out);
  return out;
}

std::unique_ptr<Command> NewShellCmd(const Command& root, Shell shell) {
  const std::string name = ShellName(shell);
  auto cmd = std::make_unique<Command>(name, "Generate the autocompletion script for " + name,
                                       ShellLongDescription(shell, root.Name()));
  cmd->checkArgs = NoArgs();
  cmd->Flags().AddBool(kNoDescriptionsFlag, 0, false, "disable completion descriptions");
  // The program name comes from self.Root() at run time, not from the root passed in when the
  // command was built.
  cmd->run = [shell](Command& self, const Context&, const std::vector<std::string>&) {
    TRY(const bool noDescriptions, self.Flags().GetBool(kNoDescriptionsFlag));
    self.Out() << CompletionScript(shell, self.Root().Name(), !noDescriptions);
    return Error();
  };
  return cmd;
}

}  // namespace

std::unique_ptr<Command> NewCompletionCmd(const Command& root) {
  auto cmd = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell",
      "Generate the autocompletion script for " + root.Name() +
          " for the specified shell.\nSee each sub-command's help for details on how to use the "
          "generated script.\n");
  cmd->checkArgs = NoArgs();
  for (Shell s : {Shell::kBash, Shell::kZsh, Shell::kFish, Shell::kPowerShell}) {
    cmd->AddCommand(NewShellCmd(root, s));
  }
  return cmd;
}

std::string CompletionReply(Command& root, const std::vector<std::string>& args,
                            bool withDescriptions) {
  // With no words at all there is no current word to complete, so the reply is just ":1".
  if (args.empty()) return std::string(":") + std::to_string(kDirectiveError) + "\n";
  // For args {"remote", "ad"}, before is {"remote"} and "ad" is the current word.
  const std::vector<std::string> before(args.begin(), args.end() - 1);
  bool failed = false;
  const std::vector<Candidate> candidates = Candidates(root, before, args.back(), failed);
  std::string out;
  for (const Candidate& c : candidates) {
    // A name with a tab or line break would corrupt the line format, so it is dropped rather than
    // altered.
    if (c.name.find_first_of("\t\n\r") != std::string::npos) continue;
    out += c.name;
    if (withDescriptions && !c.description.empty()) out.append("\t").append(OneLine(c.description));
    out += "\n";
  }
  // Without failure, bit 2 tells the scripts not to fall back to file names when the list is
  // empty.
  const int directive = failed ? kDirectiveError : kDirectiveNoFileComp;
  return out + ":" + std::to_string(directive) + "\n";
}

}  // namespace tovane::cmdline
