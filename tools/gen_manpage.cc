// Writes the manual page tovane-ssh-proxy(1) to standard output. The page is
// made from the command tree itself (names, use lines, descriptions and
// options, as `--help` shows them) and from README.md (what the program does,
// the first connection, where the settings come from, editors, uninstalling,
// and the troubleshooting table), so none of them can drift apart; only
// ENVIRONMENT, FILES, EXIT STATUS, EXAMPLES and SEE ALSO are written here.
// Run at build time; never installed.
//
// Usage: gen_manpage README.md [SHELL=INSTALLED-COMPLETION-PATH]...

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cmdline/command.h"
#include "cli/root.h"

namespace {

using tovane::Error;
using tovane::NewError;
using tovane::Result;
using tovane::cmdline::Command;
using tovane::cmdline::Flag;

/// Shell name -> where the install puts its completion script.
using InstalledCompletions = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kWhitespace = " \t\n\r\v\f";
constexpr std::string_view kHelpFlag = "help";

/// `text` for a roff text line: backslashes, dashes and quotes that must stay
/// ASCII (options and shell commands are copied from the page) are escaped,
/// and a leading dot cannot start a request.
std::string Roff(std::string_view text) {
  std::string out = !text.empty() && text[0] == '.' ? "\\&" : "";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\e";
        break;
      case '-':
        out += "\\-";
        break;
      case '\'':
        out += "\\(aq";
        break;
      case '`':
        out += "\\(ga";
        break;
      case '^':
        out += "\\(ha";
        break;
      case '~':
        out += "\\(ti";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Built by appending: GCC 12 warns falsely about `"literal" + std::string&&`.
std::string Font(std::string_view font, std::string_view text) {
  return std::string(font).append(Roff(text)).append("\\fR");
}
std::string Bold(std::string_view text) { return Font("\\fB", text); }
std::string Italic(std::string_view text) { return Font("\\fI", text); }

std::string TrimRight(std::string_view s) {
  const std::size_t end = s.find_last_not_of(kWhitespace);
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(TrimRight(text.substr(start, end - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

/// A description as the help shows it: paragraphs separated by empty lines
/// are filled; indented lines (configuration and shell examples) are kept
/// exactly, without their common indentation.
void WriteDescription(std::ostream& out, const Command& cmd) {
  const std::string& desc = cmd.Long().empty() ? cmd.Short() : cmd.Long();
  const std::vector<std::string> lines = Lines(TrimRight(desc));
  std::size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    const bool indented = lines[i].front() == ' ';
    std::size_t end = i;
    while (end < lines.size() && !lines[end].empty() && (lines[end].front() == ' ') == indented) {
      ++end;
    }
    if (indented) {
      std::size_t indent = std::string::npos;
      for (std::size_t k = i; k < end; ++k) {
        indent = std::min(indent, lines[k].find_first_not_of(' '));
      }
      out << ".PP\n.RS 4\n.nf\n";
      for (std::size_t k = i; k < end; ++k) out << Roff(lines[k].substr(indent)) << "\n";
      out << ".fi\n.RE\n";
    } else {
      out << ".PP\n";
      for (std::size_t k = i; k < end; ++k) out << Roff(lines[k]) << "\n";
    }
    i = end;
  }
}

/// "-h, --help" / "--port int", as in the help's option list.
std::string FlagTerm(const Flag& f) {
  std::string term;
  if (f.shorthand != 0) term = Bold(std::string("-") + f.shorthand) + ", ";
  term += Bold("--" + f.name);
  if (f.kind == Flag::Kind::kInt) term.append(" ").append(Italic("int"));
  return term;
}

void WriteFlags(std::ostream& out, const Command& cmd, bool withHelp) {
  for (const Flag* f : cmd.Flags().Sorted()) {
    if (!withHelp && f->name == kHelpFlag) continue;
    out << ".TP\n" << FlagTerm(*f) << "\n" << Roff(f->usage);
    if (!f->DefaultIsZero()) out << " (default " << Roff(f->DefaultText()) << ")";
    out << "\n";
  }
}

/// The commands the help lists, depth first in the order they were attached.
void Listed(const Command& cmd, std::vector<const Command*>& out) {
  for (const Command* c : cmd.Children()) {
    if (!c->IsAvailable() && !c->IsHelpCommand()) continue;
    out.push_back(c);
    Listed(*c, out);
  }
}

/// A use line without its " [flags]": the options are spelled out instead.
std::string SynopsisLine(const Command& cmd) {
  std::string rest = cmd.UseLine().substr(cmd.Path().size());
  if (const auto at = rest.rfind(" [flags]"); at != std::string::npos) rest.erase(at);
  std::string line = Bold(cmd.Path());
  for (const Flag* f : cmd.Flags().Sorted()) {
    if (f->name == kHelpFlag) continue;
    line.append(" [").append(Bold("--" + f->name));
    if (f->kind == Flag::Kind::kInt) line.append(" ").append(Italic("int"));
    line += "]";
  }
  if (!rest.empty()) line.append(" ").append(Italic(rest.substr(1)));
  return line;
}

// ---- The README's sections, from Markdown to roff.
//
// Only what those sections use is understood: paragraphs, numbered and
// bulleted lists, fenced code, a table of two columns, `code`, ``code with
// a ` inside``, *emphasis*, **strong** and backslash escapes. Anything else
// (links, HTML, other non-ASCII characters) fails the build rather than
// reaching the page as raw markup.

/// `md` in ASCII, so that what the page shows can be typed as shown: "…"
/// as "...", "→" as "->"; any other non-ASCII character is refused.
Result<std::string> Ascii(std::string_view md) {
  static constexpr std::pair<std::string_view, std::string_view> kSpelled[] = {
      {"\xe2\x80\xa6", "..."},  // U+2026 HORIZONTAL ELLIPSIS
      {"\xe2\x86\x92", "->"},   // U+2192 RIGHTWARDS ARROW
  };
  std::string out;
  for (std::size_t i = 0; i < md.size();) {
    if (static_cast<unsigned char>(md[i]) < 0x80) {
      out += md[i++];
      continue;
    }
    const auto* known = std::find_if(std::begin(kSpelled), std::end(kSpelled), [&](const auto& k) {
      return md.substr(i).starts_with(k.first);
    });
    if (known == std::end(kSpelled)) {
      return NewError("a character the page cannot show as typed: " + std::string(md));
    }
    out += known->second;
    i += known->first.size();
  }
  return out;
}

/// Where the run of backticks that starts at `at` ends.
std::size_t BacktickRunEnd(std::string_view md, std::size_t at) {
  while (at < md.size() && md[at] == '`') ++at;
  return at;
}

/// `roff` with a place to break the line after each slash, so that a long URL
/// (a message of the troubleshooting table) fits the terminal's width.
std::string BreakableAfterSlashes(std::string_view roff) {
  std::string out;
  for (char c : roff) {
    out += c;
    if (c == '/') out += "\\:";
  }
  return out;
}

/// Markdown inline text (ASCII) as roff: code spans bold, emphasis italic.
Result<std::string> Inline(std::string_view md) {
  std::string out;
  std::string plain;  // ordinary text, escaped when it ends
  auto flush = [&] {
    out += Roff(plain);
    plain.clear();
  };
  std::size_t i = 0;
  while (i < md.size()) {
    const char c = md[i];
    if (c == '`') {
      // A code span ends at the next run of exactly as many backticks.
      const std::size_t open = BacktickRunEnd(md, i);
      const std::size_t width = open - i;
      std::size_t close = open;
      while (close < md.size()) {
        if (md[close] != '`') {
          ++close;
        } else if (BacktickRunEnd(md, close) - close == width) {
          break;
        } else {
          close = BacktickRunEnd(md, close);
        }
      }
      if (close >= md.size()) return NewError("a code span without its end: " + std::string(md));
      std::string_view code = md.substr(open, close - open);
      if (code.size() >= 2 && code.front() == ' ' && code.back() == ' ' &&
          code.find_first_not_of(' ') != std::string_view::npos) {
        code = code.substr(1, code.size() - 2);
      }
      flush();
      out += BreakableAfterSlashes(Bold(code));
      i = close + width;
    } else if (c == '*') {
      const std::string_view mark = md.substr(i).starts_with("**") ? "**" : "*";
      const std::size_t close = md.find(mark, i + mark.size());
      if (close == std::string_view::npos) {
        return NewError("an emphasis without its end: " + std::string(md));
      }
      TRY(std::string inner, Inline(md.substr(i + mark.size(), close - i - mark.size())));
      flush();
      out.append(mark.size() == 2 ? "\\fB" : "\\fI").append(inner).append("\\fR");
      i = close + mark.size();
    } else if (c == '\\' && i + 1 < md.size() &&
               std::ispunct(static_cast<unsigned char>(md[i + 1]))) {
      plain += md[i + 1];
      i += 2;
    } else if (c == '[' || c == '<') {
      return NewError("a link or HTML, which the page does not show: " + std::string(md));
    } else {
      plain += c;
      ++i;
    }
  }
  flush();
  return out;
}

/// How deep a Markdown heading is ("## x": 2), or 0 for any other line.
std::size_t HeadingLevel(std::string_view line) {
  const std::size_t hashes = line.find_first_not_of('#');
  return hashes > 0 && hashes != std::string_view::npos && line[hashes] == ' ' ? hashes : 0;
}

/// The lines under the heading "## title" (or "### title"), up to the next
/// heading of its level or above.
Result<std::vector<std::string>> Section(const std::vector<std::string>& lines,
                                         std::string_view title) {
  auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    const std::size_t level = HeadingLevel(line);
    return level >= 2 && std::string_view(line).substr(level + 1) == title;
  });
  if (at == lines.end()) return NewError("no section \"## " + std::string(title) + "\"");
  const std::size_t level = HeadingLevel(*at);
  std::vector<std::string> out;
  for (++at; at != lines.end() && (HeadingLevel(*at) == 0 || HeadingLevel(*at) > level); ++at) {
    TRY(std::string line, Ascii(*at));
    out.push_back(std::move(line));
  }
  return out;
}

/// The cells of a table row "| a | b |"; "\|" is a pipe inside a cell.
std::vector<std::string> Cells(std::string_view row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      const std::size_t start = std::min(cell.find_first_not_of(' '), cell.size());
      cells.push_back(TrimRight(std::string_view(cell).substr(start)));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

/// A list item's marker ("1. ", "- "), or nothing.
std::string_view ListMarker(std::string_view line) {
  if (line.starts_with("- ")) return line.substr(0, 2);
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits > 0 && digits != std::string_view::npos && line.substr(digits).starts_with(". ")) {
    return line.substr(0, digits + 2);
  }
  return {};
}

bool StartsBlock(std::string_view line) {
  return line.empty() || !ListMarker(line).empty() || line.starts_with("```") ||
         line.starts_with("|");
}

/// One README section as roff: paragraphs, lists, fenced code, and a table
/// of two columns as tagged paragraphs (the first column the tag; the
/// header row is the README's alone).
Error WriteMarkdown(std::ostream& out, const std::vector<std::string>& lines) {
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string& line = lines[i];
    if (line.empty()) {
      ++i;
    } else if (line.starts_with("```")) {
      out << ".PP\n.RS 4\n.nf\n";
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i) {
        out << Roff(lines[i]) << "\n";
      }
      if (i == lines.size()) return NewError("a code block without its end");
      out << ".fi\n.RE\n";
      ++i;
    } else if (line.starts_with("|")) {
      if (Cells(line).size() != 2 || i + 1 == lines.size() || !lines[i + 1].starts_with("|-")) {
        return NewError("a table that is not of two columns: " + line);
      }
      for (i += 2; i < lines.size() && lines[i].starts_with("|"); ++i) {
        const std::vector<std::string> cells = Cells(lines[i]);
        if (cells.size() != 2) return NewError("a row that is not of two cells: " + lines[i]);
        TRY(std::string tag, Inline(cells[0]));
        TRY(std::string body, Inline(cells[1]));
        out << ".TP 4\n" << tag << "\n" << body << "\n";
      }
    } else {
      // A paragraph or a list item, with the lines that continue it.
      const std::string_view marker = ListMarker(line);
      std::string text = line.substr(marker.size());
      for (++i; i < lines.size() && !StartsBlock(lines[i]); ++i) {
        text.append(" ").append(lines[i].substr(lines[i].find_first_not_of(' ')));
      }
      TRY(std::string roff, Inline(text));
      if (marker.empty()) {
        out << ".PP\n";
      } else if (marker == "- ") {
        out << ".IP \\- 3\n";  // a bullet in ASCII, as everything the page shows
      } else {
        out << ".IP " << marker.substr(0, marker.size() - 1) << " 4\n";
      }
      out << roff << "\n";
    }
  }
  return {};
}

/// The package a shell needs besides itself to load an installed completion
/// (bash reads that folder only through bash-completion), as roff: " (with
/// the ... package installed)", or nothing.
std::string LoaderNote(std::string_view shell) {
  static constexpr std::pair<std::string_view, std::string_view> kLoaderPackages[] = {
      {"bash", "bash-completion"},
  };
  for (const auto& [name, package] : kLoaderPackages) {
    if (name == shell) return " (with the " + Bold(package) + " package installed)";
  }
  return "";
}

/// Under FILES: the completion scripts, where the install put them.
void WriteFiles(std::ostream& out, const InstalledCompletions& completions) {
  if (completions.empty()) return;
  out << ".SH FILES\n";
  for (const auto& [shell, path] : completions) {
    out << ".TP\n" << Italic(path) << "\n"
        << "The " << Roff(shell) << " completion, which " << Roff(shell)
        << " loads by itself in every new session" << LoaderNote(shell) << ".\n";
  }
}

void WriteEnvironmentToExitStatus(std::ostream& out, const std::string& program,
                                  const InstalledCompletions& completions) {
  out << ".SH ENVIRONMENT\n"
      << ".TP\n.B TOVANE_API_KEY\n"
      << "Required. Your API key, or the SSO token you get by signing in with " << Bold("tovane")
      << ", the Tovane command\\-line tool; " << Roff(program)
      << " neither signs in nor stores anything itself, and only sends this value as the bearer "
         "credential of every API call.\n"
      << ".TP\n.B TOVANE_ORGANIZATION_ID\n"
      << "Optional. The organization to act in; the credentials must belong to it.\n"
      << ".TP\n.B TOVANE_REMOTE_ENDPOINT\n"
      << "Optional. The API base URL (scheme and host, no trailing slash); unset or empty means "
      << Roff(tovane::build::kApiBaseURL) << ".\n"
      << ".TP\n.BR HTTPS_PROXY \", \" HTTP_PROXY \", \" NO_PROXY\n"
      << "The proxy for the API calls and the WebSocket (an http://, https://, socks5:// or "
         "socks5h:// URL), and the hosts reached without it; the lower\\-case names work too.\n"
      << ".TP\n.BR SSL_CERT_FILE \", \" SSL_CERT_DIR\n"
      << "Certificate authorities to trust instead of the system\\(aqs.\n";
  WriteFiles(out, completions);
  out << ".SH EXIT STATUS\n"
      << ".TP\n.B 0\n"
      << "The connection ended normally, or help or a completion script was printed.\n"
      << ".TP\n.B 1\n"
      << "Something failed; standard error holds one line, " << Bold("Error: ") << Italic("message")
      << ", that says what.\n";
}

void WriteExamples(std::ostream& out, const std::string& program) {
  const std::string domain = tovane::build::kSandboxDomain;
  out << ".SH EXAMPLES\n"
      << "Reach every workspace under " << Roff(domain) << " through " << Roff(program)
      << ", in\n.IR \\(ti/.ssh/config :\n"
      << ".PP\n.RS 4\n.nf\n"
      << "Host *." << Roff(domain) << "\n"
      << "    ProxyCommand " << Roff(program) << " ssh\\-proxy %h\n"
      << ".fi\n.RE\n"
      << ".PP\nConnect to a workspace by its ID, and give up after 30 seconds:\n"
      << ".PP\n.RS 4\n.nf\n"
      << "ssh \\-o ConnectTimeout=30 \\-o ProxyCommand=\\(aq" << Roff(program)
      << " ssh\\-proxy %h\\(aq ws\\-123\n"
      << ".fi\n.RE\n"
      << ".PP\nCheck the tunnel by hand: the workspace\\(aqs SSH banner appears; Ctrl\\-C ends "
         "it.\n"
      << ".PP\n.RS 4\n.nf\n"
      << Roff(program) << " ssh\\-proxy myworkspace." << Roff(domain) << "\n"
      << ".fi\n.RE\n";
}

void WriteSeeAlso(std::ostream& out) {
  out << ".SH SEE ALSO\n"
      << ".BR ssh (1),\n.BR ssh_config (5),\n.BR scp (1),\n.BR sftp (1)\n";
}

/// A completion command whose script the install put in place: its short
/// description and where the script is, in place of the help's advice on
/// installing it by hand.
bool WriteInstalledCompletion(std::ostream& out, const Command& cmd,
                              const InstalledCompletions& completions) {
  const std::string path = cmd.Path();
  const std::string name = cmd.Name();
  const auto installed = completions.find(name);
  if (installed == completions.end() || path != cmd.Root().Name() + " completion " + name) {
    return false;
  }
  out << ".PP\n" << Roff(cmd.Short()) << ". Installed as " << Italic(installed->second)
      << " (see FILES), where " << Roff(name) << " loads it by itself" << LoaderNote(name) << ".\n";
  return true;
}

Result<std::vector<std::string>> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return NewError("cannot read " + path);
  return Lines(text.str());
}

struct Arguments {
  std::string readme;
  InstalledCompletions completions;
};

Result<Arguments> ParseArguments(int argc, char** argv) {
  if (argc < 2) return NewError("usage: gen_manpage README.md [SHELL=INSTALLED-PATH]...");
  Arguments args{argv[1], {}};
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == arg.size()) {
      return NewError("not SHELL=PATH: " + std::string(arg));
    }
    args.completions.emplace(arg.substr(0, eq), arg.substr(eq + 1));
  }
  return args;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

/// The README's section `title` as roff, or why it cannot be.
Result<std::string> ReadmeSection(const std::vector<std::string>& readme, std::string_view title) {
  TRY(std::vector<std::string> lines, Section(readme, title));
  std::ostringstream out;
  if (Error e = WriteMarkdown(out, lines)) {
    return NewError("README section \"" + std::string(title) + "\": " + e.Text());
  }
  return out.str();
}

/// README sections that the page carries whole, each a section of the page
/// under the README's title: what a new user needs to reach a workspace
/// (before ENVIRONMENT), and how to remove the program (before SEE ALSO).
constexpr std::string_view kGuideSections[] = {"First connection", "Where the settings come from",
                                               "Editors and other systems"};
constexpr std::string_view kClosingSections[] = {"Uninstalling"};

/// Those sections as roff, each under its own heading.
Result<std::string> ReadmeSections(const std::vector<std::string>& readme,
                                   std::span<const std::string_view> titles) {
  std::string out;
  for (std::string_view title : titles) {
    TRY(std::string text, ReadmeSection(readme, title));
    out.append(".SH ").append(Roff(UpperCase(title))).append("\n").append(text);
  }
  return out;
}

Result<std::string> Page(const Arguments& args) {
  std::unique_ptr<Command> root = tovane::cli::NewRootCmd();
  // Executing the root's help attaches `help` and `completion`, as a real
  // command line does, so that the page lists the same commands.
  std::ostringstream discard;
  root->SetOut(&discard);
  if (Error err = root->ExecuteContext(tovane::Background(), {"--help"})) return err;
  std::vector<const Command*> commands;
  Listed(*root, commands);
  TRY(std::vector<std::string> readme, ReadLines(args.readme));
  TRY(std::string description, ReadmeSection(readme, "What it is"));
  TRY(std::string guides, ReadmeSections(readme, kGuideSections));
  TRY(std::string troubleshooting, ReadmeSection(readme, "Troubleshooting"));
  TRY(std::string closing, ReadmeSections(readme, kClosingSections));

  const std::string program = root->Name();
  const std::string title = UpperCase(program);
  std::ostringstream out;
  out << ".\\\" Made by gen_manpage from the program's command tree and README.md.\n"
      << ".TH " << Roff(title) << " 1 \"\" \"" << Roff(program) << " " << tovane::build::kVersion
      << "\" \"User Commands\"\n"
      << ".nh\n.ad l\n"
      << ".SH NAME\n"
      << Roff(program) << " \\- " << Roff(root->Short()) << "\n"
      << ".SH SYNOPSIS\n.nf\n"
      << Bold(program) << " " << Italic("[command]") << "\n";
  for (const Command* c : commands) {
    if (c->Runnable()) out << SynopsisLine(*c) << "\n";
  }
  out << ".fi\n.SH DESCRIPTION\n" << description;
  out << ".PP\nIts commands:\n.PP\n.PD 0\n";
  for (const Command* c : root->SortedChildren()) {
    if (c->IsAvailable() || c->IsHelpCommand()) {
      out << ".TP 12\n" << Bold(c->Name()) << "\n" << Roff(c->Short()) << "\n";
    }
  }
  out << ".PD\n";
  out << ".SH OPTIONS\n";
  WriteFlags(out, *root, true);
  out << ".PP\nEvery command takes " << Bold("-h") << ", " << Bold("--help") << ".\n";
  out << ".SH COMMANDS\n";
  for (const Command* c : commands) {
    out << ".SS\n" << Roff(c->UseLine()) << "\n";
    if (!WriteInstalledCompletion(out, *c, args.completions)) WriteDescription(out, *c);
    WriteFlags(out, *c, false);
  }
  out << guides;
  WriteEnvironmentToExitStatus(out, program, args.completions);
  out << ".SH TROUBLESHOOTING\n" << troubleshooting;
  WriteExamples(out, program);
  out << closing;
  WriteSeeAlso(out);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArguments(argc, argv);
  if (!args.ok()) {
    std::cerr << "gen_manpage: " << args.error().Text() << "\n";
    return 2;
  }
  auto page = Page(*args);
  if (!page.ok()) {
    std::cerr << "gen_manpage: " << page.error().Text() << "\n";
    return 1;
  }
  std::cout << *page;
  return std::cout.flush() ? 0 : 1;
}
