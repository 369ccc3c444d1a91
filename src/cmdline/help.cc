/*
 * Builds a command's help and usage text from what the Command reports, keeping no state of its
 * own. HelpText puts the trimmed description first and adds UsageText when the command runs or has
 * children. UsageText joins the use line, a padded list of child commands, the option table that
 * FlagLines lays out, and a footer.
 */
#include "cmdline/help.h"

#include <algorithm>

#include "base/text.h"
#include "cmdline/command.h"

namespace tovane::cmdline {
namespace {

constexpr std::size_t kMinNamePadding = 11;
constexpr std::size_t kFlagUsageGap = 3;

std::string PadRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The first pass builds each left column and finds the widest; the second pads all of them to it.
// "  -n, --" and "      --" are both eight characters, so names align. With "  -n, --count int"
// (17) widest, "      --help" (12) gets five spaces, then three more before its usage.
std::string FlagLines(const Command& cmd) {
  std::vector<std::pair<std::string, const Flag*>> rows;
  std::size_t width = 0;
  for (const Flag* f : cmd.Flags().Sorted()) {
    std::string left = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" + f->name
                                         : "      --" + f->name;
    if (f->kind == Flag::Kind::kInt) left += " int";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), f);
  }
  std::string out;
  for (const auto& [left, f] : rows) {
    std::string line = PadRight(left, width) + std::string(kFlagUsageGap, ' ') + f->usage;
    if (!f->DefaultIsZero()) line += " (default " + f->DefaultText() + ")";
    out += std::string(TrimRight(line)) + "\n";
  }
  return out;
}

}  // namespace

std::string UsageText(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  const bool listsChildren = cmd.HasAvailableChildren();
  if (listsChildren) {
    out += "\n  " + cmd.Path() + " [command]";
    std::size_t padding = kMinNamePadding;
    // The width comes from every child, even ones skipped below, and never falls under 11.
    for (const Command* c : cmd.Children()) padding = std::max(padding, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : cmd.SortedChildren()) {
      if (!c->IsAvailable() && !c->IsHelpCommand()) continue;
      out += "\n  " + PadRight(c->Name(), padding) + " " + c->Short();
    }
  }
  // TrimRight drops the last newline of FlagLines; the final "\n" below ends the text.
  if (!cmd.Flags().Empty()) out += "\n\nFlags:\n" + std::string(TrimRight(FlagLines(cmd)));
  if (listsChildren) {
    out += "\n\nUse \"" + cmd.Path() + " [command] --help\" for more information about a command.";
  }
  return out + "\n";
}

std::string HelpText(const Command& cmd) {
  std::string out;
  const std::string& desc = cmd.Long().empty() ? cmd.Short() : cmd.Long();
  if (!desc.empty()) out = std::string(TrimRight(desc)) + "\n\n";
  if (cmd.Runnable() || cmd.HasChildren()) out += UsageText(cmd);
  return out;
}

}  // namespace tovane::cmdline
