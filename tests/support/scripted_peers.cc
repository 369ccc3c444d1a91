#include "support/scripted_peers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child.h"

namespace tovane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<ScriptedPeers> ScriptedPeers::Start(const Standin& standin) {
  auto p = std::unique_ptr<ScriptedPeers>(new ScriptedPeers());
  char tmpl[] = "/tmp/tovane-scripted-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  p->dir_ = tmpl;
  p->pid_ = SpawnWithOutput(
      {TOVANE_PYTHON, std::string(TOVANE_SOURCE_DIR) + "/tests/peers/scripted_http.py", "--cert",
       standin.state_dir() + "/server.pem", "--key", standin.state_dir() + "/server-key.pem",
       "--log", p->dir_ + "/events.log"},
      p->dir_ + "/output");
  if (p->pid_ < 0) return nullptr;
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const std::string out = ReadFile(p->dir_ + "/output");
    // Waiting for a newline means the whole JSON line is written before it is parsed; a partial
    // line would not parse.
    if (out.find('\n') != std::string::npos) {
      const boost::json::value ports = boost::json::parse(out);
      for (const auto& [name, port] : ports.as_object()) {
        p->ports_[std::string(name)] = static_cast<int>(port.as_int64());
      }
      return p;
    }
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "scripted_http.py did not start: " << out;
      return nullptr;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

ScriptedPeers::~ScriptedPeers() {
  StopChild(pid_, kStopTimeout);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string ScriptedPeers::base(const std::string& scenario) const {
  // Only scenarios starting with "h2-" and the single "h1-tls-no-alpn" get https, so a name like
  // "h1-plain" gives http. at() throws for a scenario the script did not report.
  const bool tls = scenario.starts_with("h2-") || scenario == "h1-tls-no-alpn";
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(ports_.at(scenario));
}

int ScriptedPeers::Count(const std::string& scenario, const std::string& event) const {
  std::istringstream in(ReadFile(dir_ + "/events.log"));
  int n = 0;
  // Each log record is three whitespace-separated words: scenario, event, connection. The
  // connection word is read but not compared, and the bool adds 1 for each matching line.
  for (std::string name, what, conn; in >> name >> what >> conn;) {
    n += name == scenario && what == event;
  }
  return n;
}

bool ScriptedPeers::WaitFor(const std::string& scenario, const std::string& event, int n) const {
  // Reuses the 10 s start timeout as the bound and re-reads the log every 10 ms.
  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  while (Count(scenario, event) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace tovane::testing
