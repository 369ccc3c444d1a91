#include "support/nginx.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/ports.h"
#include "support/standin.h"

namespace tovane::testing {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(3);

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// `text` with every `name` replaced by `value`.
std::string Fill(std::string text, const std::string& name, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains `name` is not replaced
  // again and cannot loop.
  for (auto at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
  return text;
}

/// The whole configuration: the template the e2e harness reads too, filled in.
std::string Config(const std::string& dir, int port, const Standin& standin) {
  std::string c = ReadFile(std::string(TOVANE_SOURCE_DIR) + "/tests/support/nginx.conf.in");
  c = Fill(std::move(c), "@DIR@", dir);
  c = Fill(std::move(c), "@PORT@", std::to_string(port));
  c = Fill(std::move(c), "@STATE@", standin.state_dir());
  c = Fill(std::move(c), "@KEEPALIVE_REQUESTS@", std::to_string(kNginxKeepaliveRequests));
  return Fill(std::move(c), "@UPSTREAM_PORT@", std::to_string(standin.plain_api_port()));
}

/// `12 HTTP/2.0 GET "/a b" 200`; the target is the only quoted field and
/// nginx escapes quotes inside it.
bool ParseLine(const std::string& line, FrontEndRequest& r) {
  const auto open = line.find('"');
  // The last quote, not the next one, ends the target, so escaped quotes inside it stay in: `12
  // HTTP/2.0 GET "/a b" 200` gives connection 12, protocol HTTP/2.0, method GET, target "/a b" and
  // status 200.
  const auto close = line.rfind('"');
  if (open == std::string::npos || close <= open) return false;
  std::istringstream head(line.substr(0, open));
  if (!(head >> r.connection >> r.protocol >> r.method)) return false;
  r.target = line.substr(open + 1, close - open - 1);
  std::istringstream tail(line.substr(close + 1));
  // A line without a readable status after the target is rejected.
  return static_cast<bool>(tail >> r.status);
}

}  // namespace

std::unique_ptr<Nginx> Nginx::Start(const Standin& standin) {
  // No executable nginx at kNginxPath: nullptr before anything is created.
  if (::access(kNginxPath, X_OK) != 0) return nullptr;
  auto n = std::unique_ptr<Nginx>(new Nginx());
  char tmpl[] = "/tmp/tovane-nginx-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return nullptr;
  n->dir_ = tmpl;
  n->port_ = FreePort();
  const std::string conf = n->dir_ + "/nginx.conf";
  // The temporary stream is flushed and closed at the end of this statement, before nginx reads
  // the file.
  std::ofstream(conf) << Config(n->dir_, n->port_, standin);

  // -e: the error log of the start-up itself, before the configuration is read.
  n->pid_ =
      SpawnWithOutput({kNginxPath, "-p", n->dir_ + "/", "-e", n->dir_ + "/error.log", "-c", conf},
                      n->dir_ + "/output");
  if (n->pid_ < 0 || !WaitAccepting(n->port_, n->pid_, kStartTimeout)) return nullptr;
  return n;
}

Nginx::~Nginx() {
  StopChild(pid_, kStopTimeout);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Nginx::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string Nginx::ErrorLog() const { return ReadFile(dir_ + "/error.log"); }

std::vector<FrontEndRequest> Nginx::Requests() const {
  std::vector<FrontEndRequest> out;
  std::istringstream in(ReadFile(access_log()));
  for (std::string line; std::getline(in, line);) {
    FrontEndRequest r;
    // Lines that do not parse are dropped.
    if (ParseLine(line, r)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<FrontEndRequest> Nginx::WaitForRequests(std::size_t n,
                                                    std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = Requests();
    // After the timeout it returns what there is, possibly fewer than `n`; the caller checks the
    // count.
    if (got.size() >= n || std::chrono::steady_clock::now() > until) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// nginx appends with O_APPEND, so truncating the file starts it afresh.
void Nginx::ClearLog() { std::filesystem::resize_file(access_log(), 0); }

}  // namespace tovane::testing
