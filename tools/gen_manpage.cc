// Writes the manual page tovane-ssh-proxy(1) to standard output. The page is
// made from the command tree itself (names, use lines, descriptions and
// options, as `--help` shows them), so the two cannot drift apart; only
// ENVIRONMENT, EXIT STATUS, EXAMPLES and SEE ALSO are written here. Run at
// build time; never installed.

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_config.h"
#include "base/context.h"
#include "cmdline/command.h"
#include "cli/root.h"

namespace {

using tovane::cmdline::Command;
using tovane::cmdline::Flag;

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

void WriteHandWritten(std::ostream& out, const std::string& program) {
  const std::string domain = tovane::build::kSandboxDomain;
  out << ".SH ENVIRONMENT\n"
      << ".TP\n.B TOVANE_API_KEY\n"
      << "Required. Your API key or SSO token, sent as the bearer credential of every API call.\n"
      << ".TP\n.B TOVANE_ORGANIZATION_ID\n"
      << "Optional. The organization to act in; the credentials must belong to it.\n"
      << ".TP\n.B TOVANE_REMOTE_ENDPOINT\n"
      << "Optional. The API base URL (scheme and host, no trailing slash); unset or empty means "
      << Roff(tovane::build::kApiBaseURL) << ".\n"
      << ".TP\n.BR HTTPS_PROXY \", \" HTTP_PROXY \", \" NO_PROXY\n"
      << "The proxy for the API calls and the WebSocket, and the hosts reached without it; the "
         "lower\\-case names work too.\n"
      << ".TP\n.BR SSL_CERT_FILE \", \" SSL_CERT_DIR\n"
      << "Certificate authorities to trust instead of the system\\(aqs.\n";
  out << ".SH EXIT STATUS\n"
      << ".TP\n.B 0\n"
      << "The connection ended normally, or help or a completion script was printed.\n"
      << ".TP\n.B 1\n"
      << "Something failed; standard error holds one line, " << Bold("Error: ") << Italic("message")
      << ", that says what.\n";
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
  out << ".SH SEE ALSO\n"
      << ".BR ssh (1),\n.BR ssh_config (5),\n.BR scp (1),\n.BR sftp (1)\n";
}

}  // namespace

int main() {
  std::unique_ptr<Command> root = tovane::cli::NewRootCmd();
  // Executing the root's help attaches `help` and `completion`, as a real
  // command line does, so that the page lists the same commands.
  std::ostringstream discard;
  root->SetOut(&discard);
  if (const tovane::Error err = root->ExecuteContext(tovane::Background(), {"--help"})) {
    std::cerr << "gen_manpage: " << err.Text() << "\n";
    return 1;
  }
  std::vector<const Command*> commands;
  Listed(*root, commands);

  const std::string program = root->Name();
  std::string title = program;
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ostringstream out;
  out << ".\\\" Made by gen_manpage from the program's command tree.\n"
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
  out << ".fi\n.SH DESCRIPTION\n";
  WriteDescription(out, *root);
  out << ".PP\n.PD 0\n";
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
    WriteDescription(out, *c);
    WriteFlags(out, *c, false);
  }
  WriteHandWritten(out, program);
  std::cout << out.str();
  return std::cout.flush() ? 0 : 1;
}
