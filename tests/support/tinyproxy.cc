/*
 * Runs tinyproxy as a test child: Start writes a configuration into a fresh temporary directory,
 * spawns it and waits for its port to accept; the destructor stops it and deletes that directory,
 * including the log that Log reads.
 */
#include "support/tinyproxy.h"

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

std::unique_ptr<Tinyproxy> Tinyproxy::Start(const std::vector<int>& connect_ports,
                                             const std::string& bind) {
  auto p = std::unique_ptr<Tinyproxy>(new Tinyproxy());
  char tmpl[] = "/tmp/tovane-tinyproxy-XXXXXX";
  // On failure dir_ stays empty, so the destructor removes nothing.
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->port_ = FreePort();
  const std::string conf = p->dir_ + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        << "MaxClients 20\nLogLevel Connect\nLogFile \"" << p->log_file() << "\"\n";
    // One ConnectPort line per entry; with an empty list none is written.
    for (int port : connect_ports) out << "ConnectPort " << port << "\n";
    if (!bind.empty()) out << "Bind " << bind << "\n";
  }
  p->pid_ = SpawnWithOutput({kTinyproxyPath, "-d", "-c", conf}, p->dir_ + "/output");
  // Returning nullptr destroys p, whose destructor hands pid_ to StopChild and removes the
  // directory.
  if (p->pid_ < 0 || !WaitAccepting(p->port_, p->pid_, kStartTimeout)) return nullptr;
  return p;
}

Tinyproxy::~Tinyproxy() {
  StopChild(pid_, kStopTimeout);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Tinyproxy::Log() const {
  std::ifstream in(log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovane::testing
