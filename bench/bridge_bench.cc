// Bridge benchmark: the real runBinaryBridgeIO in a child process (its own
// executable, started with --bridge URL [PROXY]) on pipes, against
// bridge_peer over TLS on loopback. Reports throughput, CPU seconds per GiB
// and peak RSS of the bridge process for each direction, peak RSS while one
// 256 MiB message arrives, a session's setup (from the start of the process
// to its first echo) and the round trip of a 1-byte echo compared with plain
// TCP.
//
// Usage: bridge_bench [--proxy URL [--proxy-ca FILE]]
// With --proxy every session goes through that proxy (http://, https://,
// socks5://), whose certificate FILE's authority signed, for an https:// one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/context.h"
#include "base/stream.h"
#include "net/dial_settings.h"
#include "proxy/bridge.h"

namespace {

using Clock = std::chrono::steady_clock;
// One GiB: the volume of the upstream and downstream runs and the unit of CPU seconds per GiB.
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kBigMessageBytes = std::size_t{256} << 20;
// Size of each pipe write and each read buffer.
constexpr std::size_t kPipeChunkBytes = 64 * 1024;
// Timed round trips per path, after the 200 untimed warm-ups in Time.
constexpr int kRoundTrips = 20000;
// Number of child processes started to time session setup.
constexpr int kSetups = 20;

/// The child's arguments after the URL: the proxy, when there is one.
std::vector<std::string> proxy_args;

// The ends held by the parent; the child's ends are closed in the parent right after the fork.
struct Child {
  pid_t pid = -1;
  int in = -1;   // we write its standard input
  int out = -1;  // we read its standard output
};

std::string SelfPath() {
  char buf[4096];
  // readlink does not terminate its output, so the returned length builds the string; on failure
  // the length is taken as 0 and the path comes back empty.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
}

Child Spawn(std::vector<std::string> argv) {
  // Every spawned child gets the proxy arguments after its own, so the bridge children dial
  // through the proxy.
  argv.insert(argv.end(), proxy_args.begin(), proxy_args.end());
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  Child c;
  // In the child the pipe ends become standard input and output and all four originals are closed;
  // if execv returns, the child exits with 127.
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

struct Usage {
  double cpu_seconds = 0;
  long max_rss_kib = 0;
  int status = 0;
};

// Waits for the child and takes its resource usage from wait4: user plus system CPU seconds, and
// peak RSS in KiB.
Usage Reap(const Child& c) {
  int status = 0;
  rusage ru{};
  ::wait4(c.pid, &status, 0, &ru);
  Usage u;
  u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  u.max_rss_kib = ru.ru_maxrss;
  u.status = status;
  return u;
}

// Retries partial writes until all n bytes are out; returns false on an error or a zero-byte
// write.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads until end of file or an error and returns the byte count.
std::size_t DrainAll(int fd) {
  std::vector<char> buf(kPipeChunkBytes);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
  }
}

// Throughput is gib * 1024 / seconds in MiB/s, so 1 GiB in 4 s gives 256.0; the exit code is read
// from the wait status.
void Report(const char* name, std::size_t bytes, double seconds, const Usage& u) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(kGiB);
  std::printf("%-34s %8.1f MiB/s  %6.3f CPU-s/GiB  peak RSS %6.1f MiB  (exit %d)\n", name,
              gib * 1024 / seconds, u.cpu_seconds / gib, static_cast<double>(u.max_rss_kib) / 1024,
              WEXITSTATUS(u.status));
}

void Upstream(const std::string& self, const std::string& base) {
  Child c = Spawn({self, "--bridge", base + "/sink"});
  // Drains the child's standard output on another thread, so the child cannot block on a full pipe
  // while this thread writes.
  std::thread drain([&] { DrainAll(c.out); });
  std::vector<char> chunk(kPipeChunkBytes, 'u');
  const auto start = Clock::now();
  // 1 GiB in 64 KiB chunks is 16384 writes; a failed write ends the loop.
  for (std::size_t sent = 0; sent < kGiB; sent += chunk.size()) {
    if (!WriteAll(c.in, chunk.data(), chunk.size())) break;
  }
  ::close(c.in);
  // Standard input is closed first to give the bridge end of input; the timing runs until the
  // child is reaped, so its exit is included.
  const Usage u = Reap(c);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  drain.join();
  ::close(c.out);
  Report("upstream 1 GiB (stdin -> peer)", kGiB, secs, u);
}

void Downstream(const std::string& self, const std::string& base, const char* name,
                const std::string& path, std::size_t bytes) {
  // Standard input stays open and unused; DrainAll returns when the child closes standard output,
  // normally when it exits.
  Child c = Spawn({self, "--bridge", base + path});
  const auto start = Clock::now();
  const std::size_t got = DrainAll(c.out);
  const Usage u = Reap(c);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(c.in);
  ::close(c.out);
  // A count that differs from the expected one is printed above the report line.
  if (got != bytes) std::printf("  (received %zu of %zu bytes)\n", got, bytes);
  Report(name, bytes, secs, u);
}

struct Percentiles {
  double median_us, p99_us;
};

// Runs `once` 200 times untimed, then kRoundTrips times timed in microseconds; after sorting, the
// median sits at index size/2 and p99 at size*99/100, which are 10000 and 19800 for 20000 samples.
template <class Fn>
Percentiles Time(Fn&& once) {
  std::vector<double> us;
  us.reserve(kRoundTrips);
  for (int i = 0; i < 200; ++i) once();  // warm up
  for (int i = 0; i < kRoundTrips; ++i) {
    const auto t = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

/// From the start of the bridge's process to its first echoed byte: the
/// dial (proxy, TLS, upgrade) and the process's own start.
void Setup(const std::string& self, const std::string& base) {
  std::vector<double> ms;
  for (int i = 0; i < kSetups; ++i) {
    const auto start = Clock::now();
    Child c = Spawn({self, "--bridge", base + "/echo"});
    char b = 'x';
    // Any failure aborts the whole benchmark, not just this sample.
    if (!WriteAll(c.in, &b, 1) || ::read(c.out, &b, 1) != 1) std::abort();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::close(c.in);
    // Waits for the child to end once its input is closed.
    Reap(c);
    ::close(c.out);
  }
  // After sorting, the middle, first and last values are the median, the minimum and the maximum.
  std::sort(ms.begin(), ms.end());
  std::printf("session setup, %d times:             median %.2f ms (min %.2f, max %.2f)\n", kSetups,
              ms[ms.size() / 2], ms.front(), ms.back());
}

void RoundTrip(const std::string& self, const std::string& base, int tcp_port) {
  Child c = Spawn({self, "--bridge", base + "/echo"});
  char b = 'x';
  // The byte read back is the one sent next.
  const Percentiles bridged = Time([&] {
    if (!WriteAll(c.in, &b, 1) || ::read(c.out, &b, 1) != 1) std::abort();
  });
  ::close(c.in);
  Reap(c);
  ::close(c.out);

  // The baseline is the peer's plain TCP echo on loopback, with TCP_NODELAY so single bytes go out
  // at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Percentiles plain = Time([&] {
    if (::send(fd, &b, 1, 0) != 1 || ::recv(fd, &b, 1, 0) != 1) std::abort();
  });
  ::close(fd);
  std::printf(
      "1-byte echo round trip, %d times:   bridge median %.1f us (p99 %.1f), "
      "plain TCP median %.1f us (p99 %.1f): added %.1f us\n",
      kRoundTrips, bridged.median_us, bridged.p99_us, plain.median_us, plain.p99_us,
      bridged.median_us - plain.median_us);
}

}  // namespace

int main(int argc, char** argv) {
  // Child form: argv[2] is the URL and an optional argv[3] the proxy; standard input and output
  // are bridged.
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--bridge") {
    tovane::FdInputStream in(0);
    tovane::FdOutputStream out(1);
    tovane::net::DialSettings settings;
    if (argc == 4) {
      const std::string proxy = argv[3];
      // The rule ignores the destination and returns the parsed proxy URL for every dial.
      settings.proxy_rule = [proxy](const tovane::net::URL&) {
        return tovane::Result<std::optional<tovane::net::URL>>(*tovane::net::ParseURL(proxy));
      };
    }
    const tovane::Error err =
        tovane::proxy::runBinaryBridgeIO(tovane::Background(), argv[2], "", in, out, settings);
    if (err) std::fprintf(stderr, "bridge: %s\n", err.Text().c_str());
    std::fflush(stderr);
    // _Exit ends the process at once without destructors or stdio flushing, hence the flush of
    // stderr before it.
    std::_Exit(err ? 1 : 0);
  }
  std::string proxy_ca;
  // Flags come in pairs; a trailing flag with no value after it is never read.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--proxy") {
      // Stored for Spawn, which appends it to every child's arguments.
      proxy_args = {argv[i + 1]};
    } else if (flag == "--proxy-ca") {
      proxy_ca = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--proxy URL [--proxy-ca FILE]]\n", argv[0]);
      return 2;
    }
  }
  const std::string self = SelfPath();
  // bridge_peer is expected beside this executable.
  const std::string peer_path = self.substr(0, self.rfind('/')) + "/bridge_peer";
  Child peer = Spawn({peer_path});
  // fdopen lets fscanf read the peer's first line: two ports and a CA path.
  FILE* f = ::fdopen(peer.out, "r");
  int wss_port = 0, tcp_port = 0;
  char ca[512] = {};
  if (std::fscanf(f, "%d %d %511s", &wss_port, &tcp_port, ca) != 3) {
    std::fprintf(stderr, "cannot start %s\n", peer_path.c_str());
    return 1;
  }
  // Trust is the peer's CA file alone, or with --proxy-ca a bundle of it and the proxy's
  // authority.
  std::string trust = ca;
  if (!proxy_ca.empty()) {
    // Both authorities in one file: SSL_CERT_FILE names one.
    trust = std::string(ca) + ".with-proxy";
    std::ofstream bundle(trust);
    bundle << std::ifstream(ca).rdbuf() << std::ifstream(proxy_ca).rdbuf();
  }
  ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
  const std::string base = "wss://127.0.0.1:" + std::to_string(wss_port);
  std::printf("bridge over TLS on loopback%s%s; figures are the bridge process's own\n",
              proxy_args.empty() ? "" : " through ",
              proxy_args.empty() ? "" : proxy_args.front().c_str());
  // The runs go in this order, each in a fresh child, and one peer serves them all.
  Setup(self, base);
  Upstream(self, base);
  Downstream(self, base, "downstream 1 GiB (peer -> stdout)",
             "/source?bytes=" + std::to_string(kGiB), kGiB);
  Downstream(self, base, "one 256 MiB message (peer -> stdout)",
             "/big?bytes=" + std::to_string(kBigMessageBytes), kBigMessageBytes);
  RoundTrip(self, base, tcp_port);
  ::kill(peer.pid, SIGTERM);
  ::waitpid(peer.pid, nullptr, 0);
  ::unlink(ca);
  // The bundle exists only when its name differs from the peer's CA file.
  if (trust != ca) ::unlink(trust.c_str());
  return 0;
}
