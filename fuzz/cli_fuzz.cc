// The command tree: any command line against the program's tree (help, the
// completion family and its hidden request, option parsing, suggestions),
// with a stand-in for the tunnel. A run reaches the tunnel only through
// ssh-proxy, with one of the words as the host and a port that one of the
// words gave (or 443). Input: the words, separated by NUL bytes.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/quote.h"
#include "check.h"
#include "cmdline/int_parse.h"
#include "cli/root.h"

namespace {

constexpr std::size_t kMaxWords = 16;
/// The port the command line gives when it names none.
constexpr std::int64_t kDefaultPort = 443;

struct Call {
  bool made = false;
  std::string host;
  std::int64_t port = 0;
};

bool GivesPort(const std::string& word, std::int64_t port) {
  std::string_view v = word;
  if (v.starts_with("--port=")) v.remove_prefix(7);
  auto n = tovane::cmdline::ParseInt64(v);
  return n.ok() && *n == port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The run handler reads the settings before it calls the tunnel.
  static const bool settings = [] {
    ::setenv("TOVANE_API_KEY", "fuzz-key", 1);
    ::unsetenv("TOVANE_ORGANIZATION_ID");
    return true;
  }();
  (void)settings;

  std::string_view rest = tovane::fuzz::AsText(data, size);
  std::vector<std::string> words;
  while (rest.data() != nullptr && words.size() < kMaxWords) {
    words.emplace_back(tovane::fuzz::NextPart(rest, '\0'));
  }
  if (size == 0) words.clear();
  const auto shown = [&] {
    std::string out = "words:";
    for (const auto& w : words) out.append(" ").append(tovane::Quote(w));
    return out;
  };

  Call call;
  auto root = tovane::cli::NewRootCmd([&call](const tovane::Context&, const std::string& host,
                                              const std::string&, const std::string&,
                                              std::int64_t port, const std::string&) {
    call = {true, host, port};
    return tovane::Error();
  });
  std::ostringstream out;
  root->SetOut(&out);
  root->SetErr(&out);
  (void)root->Find(words);
  const tovane::Error err = root->ExecuteContext(tovane::Context(), words);

  if (err) FUZZ_CHECK(!err.Text().empty(), shown());
  if (!call.made) return 0;
  FUZZ_CHECK(!err, shown() + "\n" + err.Text());
  bool named = false;
  bool host_given = false;
  bool port_given = call.port == kDefaultPort;
  for (const auto& w : words) {
    named = named || w == "ssh-proxy";
    host_given = host_given || w == call.host;
    port_given = port_given || GivesPort(w, call.port);
  }
  FUZZ_CHECK(named && host_given && port_given,
             shown() + "\nhost " + tovane::Quote(call.host) + " port " + std::to_string(call.port));
  return 0;
}
