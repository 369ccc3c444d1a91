#include "support/standin.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

// Handed to posix_spawn so that the child inherits the test process's environment.
extern char** environ;

namespace tovane::testing {
namespace {

/// Python start-up plus key generation; generous for loaded CI machines.
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kControlTimeout = std::chrono::seconds(10);
constexpr auto kExitGrace = std::chrono::seconds(3);
constexpr std::size_t kOutputTailBytes = 4000;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

/// Closes a file descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Must run before anything else can change errno. It appends the strerror text, for example
// "socket: Too many open files".
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

/// One HTTP/1.1 request over a plain loopback connection, read to the end
/// (Connection: close). Deliberately independent of the product's client.
std::optional<HttpAnswer> HttpExchange(int port, const std::string& method, const std::string& path,
                                       const std::string& body, std::string* error) {
  // On every failure this writes a reason into *error and returns nullopt; the Fd wrapper closes
  // the socket on each return path.
  Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) {
    *error = ErrnoText("socket");
    return std::nullopt;
  }
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kControlTimeout).count();
  ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = ErrnoText("connect to the control port");
    return std::nullopt;
  }
  // Content-Type and Content-Length are always sent; an empty body gives "Content-Length: 0".
  std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // send may write only part of the buffer, so the loop resumes at the offset until every byte is
  // out. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  for (std::size_t off = 0; off < request.size();) {
    ssize_t n = ::send(sock.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      *error = ErrnoText("send to the control port");
      return std::nullopt;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string response;
  char buf[65536];
  // With Connection: close, end of stream marks the end of the answer, so neither Content-Length
  // nor chunked encoding is parsed; the body is everything after the blank line, as received.
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts recv is retried rather than reported.
      if (errno == EINTR) continue;
      *error = ErrnoText("receive from the control port");
      return std::nullopt;
    }
    response.append(buf, static_cast<std::size_t>(n));
  }
  auto head_end = response.find("\r\n\r\n");
  // rfind at position 0 serves as a prefix test on the status line.
  if (response.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    *error = "malformed control answer: " + response.substr(0, 200);
    return std::nullopt;
  }
  HttpAnswer answer;
  // The status digits start at offset 9, right after "HTTP/1.1 ". For "HTTP/1.1 404 Not Found",
  // atoi reads 404 and stops at the space.
  answer.status = std::atoi(response.c_str() + 9);
  answer.body = response.substr(head_end + 4);
  return answer;
}

// Returns nullopt for unparsable text and for valid JSON that is not an object, such as an array.
std::optional<boost::json::object> ParseObject(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Uses TMPDIR only when it is set and non-empty. mkdtemp rewrites the trailing XXXXXX in place,
// which is why it gets a mutable, null-terminated buffer; failure returns an empty string.
std::string MakeStateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tovane-standin-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return buf.data();
}

// A missing or non-integer entry yields 0. For the control port, 0 makes the destructor skip the
// shutdown request.
int PortOf(const boost::json::object& ports, const char* name) {
  const auto* v = ports.if_contains(name);
  return v && v->is_int64() ? static_cast<int>(v->as_int64()) : 0;
}

/// Starts the interpreter on the stand-in with stdin from `stdin_read` and
/// stdout and stderr into `log_path`; returns the pid or -1.
pid_t SpawnStandin(const std::string& dir, const std::string& log_path, int stdin_read) {
  const std::string script = std::string(TOVANE_SOURCE_DIR) + "/tests/peers/sandbox_standin.py";
  // -I: the test's environment (PYTHONPATH, user site) must not change the peer.
  std::vector<std::string> args = {TOVANE_PYTHON,
                                   "-I",
                                   script,
                                   "--state-dir",
                                   dir,
                                   "--config",
                                   dir + "/config.json",
                                   "--exit-on-stdin-eof",
                                   "--no-parent-death-signal"};
  // argv points into the strings in args, so args must outlive posix_spawn; the array ends with a
  // null pointer as exec requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in order: stdin from the pipe's read end, stdout opened and
  // truncated on the log, then stderr duplicated from stdout so both streams land in one file.
  // dup2 onto 0 clears close-on-exec for that descriptor only.
  posix_spawn_file_actions_adddup2(&actions, stdin_read, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno; any nonzero result becomes -1.
  int rc = ::posix_spawn(&pid, TOVANE_PYTHON, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::unique_ptr<Standin> Standin::Start(const boost::json::object& config) {
  std::unique_ptr<Standin> s(new Standin());
  s->state_dir_ = MakeStateDir();
  if (s->state_dir_.empty()) {
    ADD_FAILURE() << ErrnoText("stand-in: cannot create a state directory");
    return nullptr;
  }
  // Written before the spawn because the child reads this file through --config.
  std::ofstream(s->state_dir_ + "/config.json") << boost::json::serialize(config);
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of other children. The parent keeps the write end, and
  // once every copy of it closes, even because the test process died, the child sees end of
  // stream, which with --exit-on-stdin-eof stops it.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << ErrnoText("stand-in: pipe");
    return nullptr;
  }
  s->stdin_fd_ = pipe_fds[1];
  s->pid_ = SpawnStandin(s->state_dir_, s->state_dir_ + "/standin.log", pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (s->pid_ < 0) {
    ADD_FAILURE() << "stand-in: cannot start " << TOVANE_PYTHON;
    return nullptr;
  }
  const std::string ports_path = s->state_dir_ + "/ports.json";
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The appearance of ports.json is the readiness signal; meanwhile each pass checks whether the
  // child has died or the 30 s deadline has passed.
  while (!std::filesystem::exists(ports_path)) {
    int status = 0;
    // WNOHANG reaps an early exit without blocking. pid_ becomes -1 so the destructor neither
    // signals nor waits for a pid already reaped.
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      ADD_FAILURE() << "stand-in exited during start-up:\n" << s->OutputTail();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stand-in did not start within " << kStartTimeout.count() << " s:\n"
                    << s->OutputTail();
      return nullptr;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  auto ports = ParseObject(ReadFile(ports_path));
  if (!ports) {
    ADD_FAILURE() << "stand-in wrote an unreadable ports.json";
    return nullptr;
  }
  s->api_port_ = PortOf(*ports, "api");
  s->ws_port_ = PortOf(*ports, "ws");
  s->control_port_ = PortOf(*ports, "control");
  s->plain_api_port_ = PortOf(*ports, "plain_api");
  return s;
}

Standin::~Standin() {
  if (pid_ > 0) {
    // A graceful shutdown request comes first; its error is ignored because the steps below follow
    // anyway.
    if (control_port_ > 0) {
      std::string error;
      HttpExchange(control_port_, "POST", "/shutdown", "", &error);
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    // Each stage waits up to 3 s before escalating: shutdown and end of stdin, then SIGTERM, then
    // SIGKILL with a blocking wait.
    if (!WaitExited(kExitGrace)) {
      ::kill(pid_, SIGTERM);
      if (!WaitExited(kExitGrace)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  // Reached when pid_ is not positive, for instance after the child exited during start-up while
  // the write end was still open.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (!state_dir_.empty()) {
    std::error_code ec;
    // The error_code overload stops a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(state_dir_, ec);
  }
}

bool Standin::WaitExited(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    // ECHILD means no such child remains to wait for, which also counts as exited.
    if (r == pid_ || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string Standin::api_url() const { return "https://127.0.0.1:" + std::to_string(api_port_); }
std::string Standin::plain_api_url() const {
  return "http://127.0.0.1:" + std::to_string(plain_api_port_);
}
std::string Standin::ws_url() const {
  return "wss://127.0.0.1:" + std::to_string(ws_port_) + "/ssh";
}
std::string Standin::plain_ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(plain_api_port_) + "/ssh";
}
std::string Standin::ca_file() const { return state_dir_ + "/ca.pem"; }
std::string Standin::other_ca_file() const { return state_dir_ + "/other-ca.pem"; }

std::string Standin::OutputTail() const {
  std::string out = ReadFile(state_dir_ + "/standin.log");
  // Keeps the last 4000 bytes and marks the cut with a leading "...".
  if (out.size() > kOutputTailBytes) out = "..." + out.substr(out.size() - kOutputTailBytes);
  return out;
}

// Transport failures and answers that are not 200 or not a JSON object are both reported as gtest
// failures and folded into {"error": text}, so callers can detect failure by that key.
boost::json::object Standin::Control(const std::string& method, const std::string& path,
                                     const std::string& body) const {
  std::string error;
  auto answer = HttpExchange(control_port_, method, path, body, &error);
  if (!answer) {
    ADD_FAILURE() << "stand-in control " << method << " " << path << ": " << error << "\n"
                  << OutputTail();
    return {{"error", error}};
  }
  auto obj = ParseObject(answer->body);
  if (answer->status != 200 || !obj) {
    ADD_FAILURE() << "stand-in control " << method << " " << path << " answered " << answer->status
                  << ": " << answer->body;
    return {{"error", answer->body}};
  }
  return std::move(*obj);
}

void Standin::Configure(const boost::json::object& patch) {
  Control("POST", "/config", boost::json::serialize(patch));
}

void Standin::Reset() { Control("POST", "/reset", ""); }

boost::json::object Standin::Log() const { return Control("GET", "/log", ""); }

void Standin::ClearLog() { Control("POST", "/log/clear", ""); }

// Counts "ws" entries whose "ended" is true, polling every 20 ms. It returns at once on an "error"
// key, so a broken control endpoint does not spin until the deadline.
boost::json::object Standin::WaitForWsClosed(std::size_t n,
                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    boost::json::object log = Log();
    std::size_t ended = 0;
    if (const auto* ws = log.if_contains("ws"); ws && ws->is_array()) {
      for (const auto& e : ws->as_array()) {
        const auto* done = e.is_object() ? e.as_object().if_contains("ended") : nullptr;
        if (done && done->is_bool() && done->as_bool()) ++ended;
      }
    }
    if (ended >= n || log.contains("error")) return log;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "stand-in: " << ended << " of " << n
                    << " WebSocket connections ended within " << timeout.count() << " ms";
      return log;
    }
    std::this_thread::sleep_for(kPollInterval * 2);
  }
}

// Scans the whole section on every poll, so an entry logged before the call also matches. Unlike
// WaitForWsClosed, a timeout or control error returns false without adding a gtest failure.
bool Standin::WaitForEntry(std::string_view section,
                           const std::function<bool(const boost::json::object&)>& match,
                           std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const boost::json::object log = Log();
    if (const auto* entries = log.if_contains(section); entries && entries->is_array()) {
      for (const auto& e : entries->as_array()) {
        if (e.is_object() && match(e.as_object())) return true;
      }
    }
    if (log.contains("error") || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Each header is a two-element [name, value] array. Names match when their lengths are equal and
// every character agrees after tolower, so "content-type" matches "Content-Type". at and as_array
// throw if the entry lacks that shape.
std::vector<std::string> HeaderValues(const boost::json::value& entry, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : entry.at("headers").as_array()) {
    const auto& pair = h.as_array();
    const std::string_view n = pair[0].as_string();
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      out.emplace_back(pair[1].as_string());
    }
  }
  return out;
}

}  // namespace tovane::testing
