/*
 * Runs stunnel as a test child: Start writes its configuration into a fresh temporary directory,
 * spawns it there and waits for its port to accept; the destructor stops it and deletes that
 * directory, which also holds the log that Log reads.
 */
#include "support/stunnel.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child.h"
#include "support/ports.h"

namespace tovane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(3);

}  // namespace

std::unique_ptr<Stunnel> Stunnel::Start(const std::string& cert_file, const std::string& key_file,
                                        int backend_port) {
  auto p = std::unique_ptr<Stunnel>(new Stunnel());
  char tmpl[] = "/tmp/tovane-stunnel-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; on failure dir_ stays empty, so the destructor removes
  // nothing.
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->port_ = FreePort();
  const std::string conf = p->dir_ + "/stunnel.conf";
  {
    // No pid file, no change of user; the log at "info" names each
    // connection and each failed handshake.
    std::ofstream out(conf);
    out << "foreground = yes\npid =\ndebug = info\noutput = " << p->dir_ << "/stunnel.log\n"
        << "[proxy]\naccept = 127.0.0.1:" << p->port_ << "\nconnect = 127.0.0.1:" << backend_port
        << "\ncert = " << cert_file << "\nkey = " << key_file << "\n";
  }
  p->pid_ = SpawnWithOutput({kStunnelPath, conf}, p->dir_ + "/output");
  // Returning nullptr destroys p, whose destructor hands pid_ to StopChild and removes the
  // directory.
  if (p->pid_ < 0 || !WaitAccepting(p->port_, p->pid_, kStartTimeout)) return nullptr;
  return p;
}

Stunnel::~Stunnel() {
  StopChild(pid_, kStopTimeout);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Stunnel::Log() const {
  std::ifstream in(dir_ + "/stunnel.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovane::testing
