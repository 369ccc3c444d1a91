/*
 * Produces each shell's name, help text and completion script by looking up the shell's row in
 * kShellTexts and substituting placeholders. Help texts get only @PROG@. Scripts get the request
 * command, the identifier form of the name, and then the name itself.
 */
#include "cmdline/completion_scripts.h"

#include "cmdline/completion.h"
#include "cmdline/completion_script_texts.h"
#include "cmdline/defaults.h"

namespace tovane::cmdline {
namespace {

// The scripts test these bits by value.
static_assert(kDirectiveError == 1 && kDirectiveNoFileComp == 2);

// Placeholders filled in when a script or description is produced.
constexpr std::string_view kProgMark = "@PROG@";
constexpr std::string_view kFuncMark = "@FUNC@";
constexpr std::string_view kRequestMark = "@REQUEST@";

// Long help texts for the per-shell subcommands. ShellLongDescription replaces only @PROG@ in
// them.
constexpr std::string_view kBashDescription =
    R"TEXT(Generate the autocompletion script for the bash shell.

To use it in the current shell session:

  source <(@PROG@ completion bash)

With the bash shipped by macOS (3.2), use instead:

  eval "$(@PROG@ completion bash)"

To install it for every new session:

Linux, with the bash-completion package:

  mkdir -p ~/.local/share/bash-completion/completions
  @PROG@ completion bash > ~/.local/share/bash-completion/completions/@PROG@

macOS, with Homebrew's bash-completion@2:

  @PROG@ completion bash > $(brew --prefix)/etc/bash_completion.d/@PROG@

Without bash-completion, add the eval line above to ~/.bashrc (Linux) or
~/.bash_profile (macOS). Open a new shell for the change to take effect.
)TEXT";

constexpr std::string_view kZshDescription =
    R"TEXT(Generate the autocompletion script for the zsh shell.

The zsh completion system must be enabled. If it is not, add this line to
~/.zshrc:

  autoload -U compinit; compinit

To use the script in the current shell session:

  source <(@PROG@ completion zsh)

To install it for every new session, write it as _@PROG@ into a directory of
your $fpath:

Linux:

  @PROG@ completion zsh > "${fpath[1]}/_@PROG@"

macOS, with Homebrew:

  @PROG@ completion zsh > $(brew --prefix)/share/zsh/site-functions/_@PROG@

Open a new shell for the change to take effect.
)TEXT";

constexpr std::string_view kFishDescription =
    R"TEXT(Generate the autocompletion script for the fish shell.

To use it in the current shell session:

  @PROG@ completion fish | source

To install it for every new session:

  @PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish

Open a new shell for the change to take effect.
)TEXT";

constexpr std::string_view kPowerShellDescription =
    R"TEXT(Generate the autocompletion script for PowerShell.

To use it in the current shell session:

  @PROG@ completion powershell | Out-String | Invoke-Expression

To install it for every new session, add the line above to your PowerShell
profile ($PROFILE).
)TEXT";

// Copies text, replacing each non-overlapping occurrence from left to right. Inserted values are
// not rescanned. Example: ("a@PROG@b", "@PROG@", "x") gives "axb".
std::string ReplaceAll(std::string_view text, std::string_view mark, std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = text.find(mark, pos)) != std::string_view::npos;
       pos = at + mark.size()) {
    out.append(text.substr(pos, at - pos)).append(value);
  }
  out.append(text.substr(pos));
  return out;
}

// A shell identifier made from the program name.
std::string FunctionName(std::string_view program) {
  // Every byte that is not an ASCII letter or digit becomes '_', so "my-app.2" gives "my_app_2".
  // Each byte of a multi-byte character becomes a separate '_'.
  std::string out(program);
  for (char& c : out) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) c = '_';
  }
  return out;
}

// What each shell gets: its name, how to load its script, and the script.
struct ShellTexts {
  Shell shell;
  std::string_view name;
  std::string_view description;
  std::string_view script;
};

// One row per Shell value; TextsOf finds rows by linear search.
constexpr ShellTexts kShellTexts[] = {
    {Shell::kBash, "bash", kBashDescription, kBashScript},
    {Shell::kZsh, "zsh", kZshDescription, kZshScript},
    {Shell::kFish, "fish", kFishDescription, kFishScript},
    {Shell::kPowerShell, "powershell", kPowerShellDescription, kPowerShellScript},
};

const ShellTexts& TextsOf(Shell shell) {
  for (const ShellTexts& t : kShellTexts) {
    if (t.shell == shell) return t;
  }
  return kShellTexts[0];  // not reached: every shell has a row
}

}  // namespace

std::string ShellName(Shell shell) { return std::string(TextsOf(shell).name); }

std::string ShellLongDescription(Shell shell, std::string_view program) {
  return ReplaceAll(TextsOf(shell).description, kProgMark, program);
}

std::string CompletionScript(Shell shell, std::string_view program, bool withDescriptions) {
  // @PROG@ is replaced last, so the raw program name is never scanned for marks. The identifier
  // inserted earlier cannot hold "@" because FunctionName turns it into '_'.
  std::string out =
      ReplaceAll(TextsOf(shell).script, kRequestMark,
                 withDescriptions ? kCompleteRequestName : kCompleteRequestNoDescName);
  out = ReplaceAll(out, kFuncMark, FunctionName(program));
  return ReplaceAll(out, kProgMark, program);
}

}  // namespace tovane::cmdline
