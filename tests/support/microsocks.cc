/*
 * Runs microsocks as a child for SOCKS tests: Start makes a temporary directory for its output,
 * takes a free port, builds the command line from Options and waits until it accepts; the
 * destructor stops the child and removes the directory.
 */
#include "support/microsocks.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "support/child.h"
#include "support/ports.h"

namespace tovane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(3);

}  // namespace

std::unique_ptr<Microsocks> Microsocks::Start(const Options& options) {
  auto p = std::unique_ptr<Microsocks>(new Microsocks());
  char tmpl[] = "/tmp/tovane-microsocks-XXXXXX";
  // An early nullptr return still destroys `p`; with pid_ -1 and dir_ empty, its destructor does
  // nothing.
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->listen_ = options.listen;
  p->port_ = FreePort();
  std::vector<std::string> argv = {kMicrosocksPath, "-i", options.listen, "-p",
                                   std::to_string(p->port_)};
  // User and password are passed only together, and only when a user is set.
  if (!options.user.empty()) {
    argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
  }
  if (!options.bind.empty()) argv.insert(argv.end(), {"-b", options.bind});
  p->pid_ = SpawnWithOutput(argv, p->dir_ + "/output");
  // Waits on the listen address itself, so "::1" is checked on IPv6.
  if (p->pid_ < 0 || !WaitAccepting(options.listen, p->port_, p->pid_, kStartTimeout)) {
    return nullptr;
  }
  return p;
}

Microsocks::~Microsocks() {
  StopChild(pid_, kStopTimeout);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Microsocks::url(const std::string& scheme) const {
  const bool v6 = listen_.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + listen_ + "]" : listen_) + ":" + std::to_string(port_);
}

}  // namespace tovane::testing
