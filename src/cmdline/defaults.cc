/*
 * Attaches the built-in commands to a root command: help, the completion family, and the hidden
 * completion request. Also formats unknown help topics for error messages, quoting each word with
 * back-quotes when it can be shown that way.
 */
#include "cmdline/defaults.h"

#include <memory>
#include <ostream>

#include "base/quote.h"
#include "base/utf8.h"
#include "cmdline/command.h"
#include "cmdline/completion.h"
#include "cmdline/help.h"

namespace tovane::cmdline {
namespace {

constexpr char32_t kByteOrderMark = 0xFEFF;
constexpr char32_t kDelete = 0x7F;

// Multi-byte runes are accepted except the byte-order mark. A one-byte step yielding
// kReplacementRune is refused, as are control characters, the back-quote and DEL, all of which
// would be invisible or ambiguous inside back-quotes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const auto [r, len] = DecodeRune(s);
    s.remove_prefix(len);
    if (len > 1) {
      if (r == kByteOrderMark) return false;
      continue;
    }
    if (r == kReplacementRune) return false;
    if (r < ' ' || r == '`' || r == kDelete) return false;
  }
  return true;
}

std::unique_ptr<Command> NewHelpCmd(const Command& root) {
  auto cmd = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.");
  // Topics resolve from the root whatever help was attached to, and help text goes to the found
  // command's own output stream.
  cmd->run = [](Command& self, const Context&, const std::vector<std::string>& args) {
    Command& top = self.Root();
    auto found = top.Find(args);
    if (!found.ok()) {
      self.Err() << "Unknown help topic " << QuoteTopic(args) << "\n" << UsageText(top);
      return Error();
    }
    found->cmd->Out() << HelpText(*found->cmd);
    return Error();
  };
  return cmd;
}

std::unique_ptr<Command> NewCompleteRequestCmd() {
  auto cmd =
      std::make_unique<Command>(std::string(kCompleteRequestName) + " [command-line]",
                                "Request shell completion choices for the specified command-line");
  // Both request names reach this command; CalledAs tells them apart to decide on descriptions.
  cmd->aliases = {std::string(kCompleteRequestNoDescName)};
  cmd->hidden = true;
  // Flag parsing is off so typed words such as "--cou" reach CompletionReply verbatim, and at
  // least one word (the one being completed) is required.
  cmd->disableFlagParsing = true;
  cmd->checkArgs = MinimumArgs(1);
  cmd->run = [](Command& self, const Context&, const std::vector<std::string>& args) {
    const bool withDescriptions = self.CalledAs() != kCompleteRequestNoDescName;
    self.Out() << CompletionReply(self.Root(), args, withDescriptions);
    return Error();
  };
  return cmd;
}

}  // namespace

std::string QuoteTopic(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += " ";
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  return out + "]";
}

void AttachDefaultCommands(Command& root, const std::vector<std::string>& args) {
  if (root.FindChild(kHelpCommandName) == nullptr) root.AddCommand(NewHelpCmd(root));
  // A root with no subcommands gets no completion command.
  if (root.HasChildren() && root.FindChild(kCompletionCommandName) == nullptr) {
    root.AddCommand(NewCompletionCmd(root));
  }
  // The request command is attached only when the line starts with one of its names, so it exists
  // only while completing.
  const bool completing =
      !args.empty() && (args[0] == kCompleteRequestName || args[0] == kCompleteRequestNoDescName);
  if (completing && root.FindChild(kCompleteRequestName) == nullptr) {
    root.AddCommand(NewCompleteRequestCmd());
  }
}

}  // namespace tovane::cmdline
