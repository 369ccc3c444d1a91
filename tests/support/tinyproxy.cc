#include "support/tinyproxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/ports.h"

extern char** environ;

namespace tovane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(3);

}  // namespace

std::unique_ptr<Tinyproxy> Tinyproxy::Start(const std::vector<int>& connect_ports) {
  auto p = std::unique_ptr<Tinyproxy>(new Tinyproxy());
  char tmpl[] = "/tmp/tovane-tinyproxy-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->port_ = FreePort();
  const std::string conf = p->dir_ + "/tinyproxy.conf";
  {
    std::ofstream out(conf);
    out << "Port " << p->port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        << "MaxClients 20\nLogLevel Connect\nLogFile \"" << p->log_file() << "\"\n";
    for (int port : connect_ports) out << "ConnectPort " << port << "\n";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_file = p->dir_ + "/output";
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string c = conf;
  char* argv[] = {const_cast<char*>(kTinyproxyPath), const_cast<char*>("-d"),
                  const_cast<char*>("-c"), c.data(), nullptr};
  const int rc = ::posix_spawn(&p->pid_, kTinyproxyPath, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (!Accepts(p->port_)) {
    if (std::chrono::steady_clock::now() > until) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return p;
}

Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + kStopTimeout;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Tinyproxy::Log() const {
  std::ifstream in(log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tovane::testing
