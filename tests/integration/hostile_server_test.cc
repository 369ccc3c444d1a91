// The program against servers that answer as an attacker or a badly
// configured front end would: whatever an answer does, the run ends with one
// report line, at once (or when its request's deadline passes, for an answer
// that never ends), and the program's peak memory stays small. Each byte
// limit of base/limits.h has a row here that fails when the limit is gone.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_peers.h"

extern char** environ;

namespace tovane {
namespace {

using namespace std::chrono_literals;
using tovane::testing::ScriptedPeersSuite;

/// The most a run may hold at its peak, whatever the server sends.
constexpr long kMaxPeakRssKiB = 64 * 1024;
/// A run that ends "at once" ends well before the product's 30 s deadline,
/// with room for a loaded machine and the sanitizers.
constexpr auto kAtOnce = 10s;
/// The request deadline of the runs that wait for it, and how far past it a
/// run may end.
constexpr auto kShortDeadline = 2s;
constexpr auto kPastDeadline = 1s;
/// A run still going after this is killed and fails.
constexpr auto kRunLimit = 60s;
constexpr auto kPollInterval = 10ms;
constexpr char kVerifyPath[] = "/orvanta/v1beta/workspace-tokens:verifyKey";

struct RunResult {
  std::string err;
  int status = -1;
  std::chrono::milliseconds elapsed{0};
  long peak_rss_kib = 0;
};

/// Runs `program ssh-proxy ws-1` with `env` added to this process's
/// environment, standard input and output at /dev/null.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& env) {
  RunResult run;
  char path[] = "/tmp/tovane-hostile-XXXXXX";
  const int err_fd = ::mkstemp(path);
  if (err_fd < 0) return run;
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {program, "ssh-proxy", "ws-1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &wstatus, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > kRunLimit) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &wstatus, 0, &usage);
      ADD_FAILURE() << "the run was still going after " << kRunLimit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  run.peak_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  ::close(err_fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  run.err = ss.str();
  ::unlink(path);
  return run;
}

#if TOVANE_SANITIZED
/// Under the sanitizers a run's memory is mostly theirs: it is not measured.
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

/// What a row's run must report after "Error: ssh-proxy: ".
enum class Report {
  kTransport,  // Post "<verify URL>": <text>
  kStatus,     // HTTP <text> from <verify URL>...
  kNotJSON,    // Unexpected non-JSON response from <endpoint>
};

struct Row {
  std::string scenario;
  Report report;
  std::string text;
  bool at_deadline = false;  // the answer never ends: the request's deadline ends it
};

class HostileServerTest : public ScriptedPeersSuite {
 protected:
  /// Runs each row and checks its report, the time to it and the memory held.
  static void Check(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.scenario);
      const std::string endpoint = peers_->base(row.scenario);
      const std::string url = endpoint + kVerifyPath;
      std::vector<std::string> env = {"TOVANE_API_KEY=k", "TOVANE_REMOTE_ENDPOINT=" + endpoint,
                                      "SSL_CERT_FILE=" + standin_->ca_file()};
      std::string program = TOVANE_BINARY_PATH;
      if (row.at_deadline) {
        program = TOVANE_SHORT_LIMITS_PATH;
        env.push_back("TOVANE_TEST_REQUEST_MS=" +
                      std::to_string(std::chrono::milliseconds(kShortDeadline).count()));
      }
      const RunResult run = RunProgram(program, env);
      std::string want = "Error: ssh-proxy: ";
      switch (row.report) {
        case Report::kTransport:
          want += "Post \"" + url + "\": " + row.text;
          break;
        case Report::kStatus:
          want += "HTTP " + row.text.substr(0, 3) + " from " + url + row.text.substr(3);
          break;
        case Report::kNotJSON:
          want += "Unexpected non-JSON response from " + endpoint;
          break;
      }
      EXPECT_EQ(run.err, want + "\n");
      EXPECT_EQ(run.status, 1);
      if (row.at_deadline) {
        EXPECT_GE(run.elapsed, kShortDeadline);
        EXPECT_LT(run.elapsed, kShortDeadline + kPastDeadline);
      } else {
        EXPECT_LT(run.elapsed, kAtOnce);
      }
      if (kMeasuresMemory) {
        EXPECT_LT(run.peak_rss_kib, kMaxPeakRssKiB);
      }
      std::cout << "  " << row.scenario << ": " << run.elapsed.count() << " ms, peak RSS "
                << run.peak_rss_kib / 1024 << " MiB\n";
    }
  }
};

// HTTP/1.1 answers that grow without end or never finish their head.
TEST_F(HostileServerTest, Http1AnswersEndInTimeAndInLittleMemory) {
  const std::string truncated =
      std::string(64 * 1024, 'a') + "… (response truncated after 65536 bytes)";
  Check({
      // ByteLimits::response_head, for the head and for input held unparsed.
      {"h1-endless-head", Report::kTransport, "response headers too large"},
      {"h1-endless-chunk-line", Report::kNotJSON, ""},
      {"h1-endless-trailers", Report::kStatus, "500: oops"},
      // ByteLimits::informational_responses.
      {"h1-endless-informational", Report::kTransport, "too many 1xx informational responses"},
      // ByteLimits::error_body.
      {"h1-endless-error-body", Report::kStatus, "500: " + truncated},
      // ByteLimits::json_body, as it came and decoded from gzip.
      {"h1-endless-json", Report::kNotJSON, ""},
      {"h1-endless-gzip-json", Report::kNotJSON, ""},
      {"h1-trickled-head", Report::kTransport, "context deadline exceeded", true},
  });
}

// HTTP/2 answers that break the protocol end at once with libnghttp2's own
// description of what is wrong, and those that grow without end are bounded.
TEST_F(HostileServerTest, Http2AnswersEndInTimeAndInLittleMemory) {
  const std::string kBadField =
      "stream error: stream ID 1; PROTOCOL_ERROR; invalid HTTP header field was received";
  Check({
      {"h2-no-status", Report::kTransport,
       "stream error: stream ID 1; PROTOCOL_ERROR; violation in HTTP messaging rule"},
      {"h2-two-statuses", Report::kTransport, kBadField},
      {"h2-status-not-a-number", Report::kTransport, kBadField},
      {"h2-status-four-digits", Report::kTransport, kBadField},
      {"h2-pseudo-after-regular", Report::kTransport, kBadField},
      {"h2-connection-header", Report::kTransport, kBadField},
      {"h2-transfer-encoding", Report::kTransport, kBadField},
      {"h2-headers-on-stream-0", Report::kTransport,
       "connection error: PROTOCOL_ERROR; request HEADERS: stream_id == 0"},
      {"h2-headers-on-even-stream", Report::kTransport,
       "connection error: PROTOCOL_ERROR; request HEADERS: client received request"},
      {"h2-push-promise", Report::kTransport,
       "connection error: PROTOCOL_ERROR; PUSH_PROMISE: push disabled"},
      {"h2-connection-window-overflow", Report::kTransport, "connection error: FLOW_CONTROL_ERROR"},
      {"h2-stream-window-overflow", Report::kTransport,
       "stream error: stream ID 1; FLOW_CONTROL_ERROR; flow control error"},
      // The head came whole; its body breaks off unread.
      {"h2-data-past-content-length", Report::kNotJSON, ""},
      {"h2-data-on-stream-0", Report::kTransport,
       "connection error: PROTOCOL_ERROR; DATA: stream_id == 0"},
      {"h2-data-before-head", Report::kTransport,
       "connection error: PROTOCOL_ERROR; DATA: stream not opened"},
      {"h2-status-050-then-data", Report::kTransport, "malformed HTTP status code \"050\""},
      // ByteLimits::json_body.
      {"h2-endless-json", Report::kNotJSON, ""},
      // ByteLimits::informational_responses.
      {"h2-endless-informational", Report::kTransport, "too many 1xx informational responses"},
      // ByteLimits::response_head.
      {"h2-endless-continuation", Report::kTransport, "response headers too large"},
  });
}

}  // namespace
}  // namespace tovane
