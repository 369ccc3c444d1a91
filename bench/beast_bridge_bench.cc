// Throughput, CPU per GiB, peak memory and added round trip of the Beast
// bridge on loopback through TLS, against beast_bridge_peer. Each bridge
// run is a fresh process, so its rusage and peak RSS are its own.
//
//   beast_bridge_bench [GiB per direction, default 1]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/stream.h"
#include "proxy/beast_bridge.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// One binary gibibyte; main multiplies the command-line volume by it, and Report divides by it for
// CPU seconds per GiB.
constexpr std::size_t kGiB = std::size_t{1} << 30;
// 256 MiB, the size of the single message that the peer's /message target sends in one frame.
constexpr std::size_t kBigMessage = std::size_t{256} << 20;
// Number of timed round trips for each path; MedianMicros takes the middle of them.
constexpr int kPings = 5000;

// ---- the bridge, in a child process ------------------------------------

/// Gives `total` bytes in full buffers without touching them.
class GeneratedInput final : public tovane::InputStream {
 public:
  explicit GeneratedInput(std::size_t total) : left_(total) {}
  // Returns up to buf.size() bytes per call and leaves the buffer as it is, then end of input once
  // `total` is used up; with total 0 the first call already ends. Example: total 100 with a
  // 64-byte buffer gives 64, then 36, then end of input.
  tovane::ReadResult Read(std::span<char> buf) override {
    if (left_ == 0) return {0, tovane::EndOfInput()};
    const std::size_t n = std::min(left_, buf.size());
    left_ -= n;
    return {n, {}};
  }

 private:
  std::size_t left_;
};

/// Never gives anything: the session ends from the peer's side.
class SilentInput final : public tovane::InputStream {
 public:
  // Blocks in one-hour sleeps without returning, so neither upstream data nor end of input ever
  // reaches the bridge.
  tovane::ReadResult Read(std::span<char>) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// Counts the bytes written and drops them; in down mode that count becomes the moved figure.
class CountingOutput final : public tovane::OutputStream {
 public:
  tovane::Error Write(std::span<const char> data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

// Runs one bridge session in this process and prints one line on standard error, "mode wall cpu
// maxrss bytes status", which RunBridge parses. "up" feeds `bytes` generated bytes, "down" feeds
// nothing and counts what arrives, and any other mode bridges standard input and output.
int BridgeChild(const std::string& mode, const std::string& url, std::size_t bytes) {
  const auto t0 = Clock::now();
  tovane::Error err;
  // In up mode the figure is the requested input size, not a measured count.
  std::size_t moved = bytes;
  if (mode == "up") {
    GeneratedInput in(bytes);
    CountingOutput out;
    err = tovane::proxy::runBeastBridgeIO(tovane::Background(), url, "", in, out);
  } else if (mode == "down") {
    // Static storage keeps both streams alive after runBeastBridgeIO returns, and the _exit below
    // runs no destructors.
    static SilentInput in;  // its pump is left behind by design
    static CountingOutput out;
    err = tovane::proxy::runBeastBridgeIO(tovane::Background(), url, "", in, out);
    moved = out.bytes;
  } else {
    tovane::FdInputStream in(0);
    tovane::FdOutputStream out(1);
    err = tovane::proxy::runBeastBridgeIO(tovane::Background(), url, "", in, out);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // User plus system CPU time of the whole process, with seconds and microseconds summed
  // separately; ru_maxrss is in kilobytes on Linux.
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // The status comes last because error text may hold spaces; RunBridge reads it with a scan set
  // that runs to the newline.
  std::fprintf(stderr, "%s %.6f %.6f %ld %zu %s\n", mode.c_str(), wall, cpu, ru.ru_maxrss, moved,
               err ? err.Text().c_str() : "ok");
  std::fflush(stderr);
  // _exit neither flushes stdio nor runs static destructors, which is why stderr is flushed first
  // and the static streams are never torn down.
  _exit(err ? 1 : 0);
}

// ---- orchestration ------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
};

// Starts args[0] as a path, not searched in PATH, with three new pipes as its standard input,
// output and error, and returns the parent's ends. In the child the dup2 actions run before the
// closes, so the originals are closed only after they are copied to 0, 1 and 2.
Child Spawn(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  // Passing environ lets the child inherit the SSL_CERT_FILE that main sets.
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  // Closing the child's ends here lets reads of out and err see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads until end of file or a read error and returns everything it read; it blocks until every
// writer of the pipe has closed it.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

struct Figures {
  double wall = 0, cpu = 0;
  long maxrss_kb = 0;
  std::size_t bytes = 0;
  std::string status;
};

Figures RunBridge(const std::string& self, const std::string& mode, const std::string& url,
                  std::size_t bytes) {
  // Up and down modes never read standard input, so it is closed at once.
  Child c = Spawn({self, "--bridge", mode, url, std::to_string(bytes)});
  close(c.in);
  // Returns only when the child's standard error closes, normally when it exits, so this waits out
  // the whole session.
  const std::string line = ReadAll(c.err);
  waitpid(c.pid, nullptr, 0);
  close(c.out);
  close(c.err);
  Figures f;
  // If the child dies before printing its line, the status stays empty and the numbers stay zero;
  // %15s and %511 keep the reads within these buffers.
  char m[16], status[512] = "";
  std::sscanf(line.c_str(), "%15s %lf %lf %ld %zu %511[^\n]", m, &f.wall, &f.cpu, &f.maxrss_kb,
              &f.bytes, status);
  f.status = status;
  return f;
}

// Sorts a copy; for an even count it picks the upper of the two middle values, so 1, 2, 3, 4 gives
// 3.
double MedianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Sends one byte and waits for one back, kPings times, timing each in microseconds; the byte read
// back is the one sent next. The first failed read or write stops the loop, so fewer than kPings
// samples may come back.
std::vector<double> PingPong(int wfd, int rfd) {
  std::vector<double> rtts;
  char b = 'p';
  for (int i = 0; i < kPings; ++i) {
    const auto t0 = Clock::now();
    if (write(wfd, &b, 1) != 1 || read(rfd, &b, 1) != 1) break;
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return rtts;
}

int TcpConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  // Without TCP_NODELAY, Nagle's algorithm could hold one-byte writes and inflate the baseline
  // round trip.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

/// A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
void MakeCertificate(const std::string& cert_path, const std::string& key_path) {
  // A P-256 key; the certificate is self-signed, with the same name as subject and issuer.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Value 2 means an X.509 version 3 certificate, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour before now to a day after.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  // The key is written unencrypted, so the peer loads it without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

// Prints throughput in MiB/s as bytes / 2^20 / wall, so 1 GiB in 2 s gives 512.0, and CPU seconds
// per GiB, which is 0 when nothing moved; "(SHORT)" marks a byte count that differs from
// `expected`.
void Report(const char* what, const Figures& f, std::size_t expected) {
  const double gib = static_cast<double>(f.bytes) / static_cast<double>(kGiB);
  std::printf("%-26s %8.1f MiB/s  %6.3f CPU-s/GiB  peak RSS %6.2f MiB  %s%s\n", what,
              static_cast<double>(f.bytes) / (1 << 20) / f.wall, gib > 0 ? f.cpu / gib : 0.0,
              static_cast<double>(f.maxrss_kb) / 1024.0, f.status.c_str(),
              f.bytes == expected ? "" : "  (SHORT)");
}

}  // namespace

int main(int argc, char** argv) {
  // The child form, run by RunBridge or by the io spawn with a mode, a URL and a byte count.
  if (argc == 5 && std::string(argv[1]) == "--bridge") {
    return BridgeChild(argv[2], argv[3], std::stoull(argv[4]));
  }
  // The argument counts whole GiB per direction, so 2 gives 2147483648 bytes.
  const std::size_t volume = (argc > 1 ? std::stoull(argv[1]) : 1) * kGiB;
  // Resolves this executable's path so it can re-run itself as the bridge child and find
  // beast_bridge_peer beside it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string peer_bin =
      (std::filesystem::path(self).parent_path() / "beast_bridge_peer").string();
  // A directory for this process's certificate and key, removed at the end.
  const auto dir =
      std::filesystem::temp_directory_path() / ("beast-bridge-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  MakeCertificate(cert, key);
  // Set before any child is spawned, so the bridge children inherit trust in the generated
  // certificate.
  setenv("SSL_CERT_FILE", cert.c_str(), 1);

  // The peer gets the certificate and key paths and answers with one line holding two ports.
  Child peer = Spawn({peer_bin, cert, key});
  char ports[64] = {};
  // Reads one byte at a time up to the first newline; at most 63 bytes go into 64 zeroed bytes, so
  // the string stays terminated.
  for (std::size_t got = 0; got < sizeof ports - 1;) {
    const ssize_t n = read(peer.out, ports + got, 1);
    if (n <= 0 || ports[got] == '\n') break;
    got += static_cast<std::size_t>(n);
  }
  int wss_port = 0, tcp_port = 0;
  std::sscanf(ports, "%d %d", &wss_port, &tcp_port);
  const std::string base = "wss://127.0.0.1:" + std::to_string(wss_port);

  std::printf("Beast bridge on loopback TLS, %zu MiB per direction\n", volume >> 20);
  // The process floor: same binary, libraries and trust store, a dial that
  // is refused before any session exists.
  const Figures floor = RunBridge(self, "up", "wss://127.0.0.1:1/ssh", 0);
  std::printf("%-26s peak RSS %6.2f MiB (no session)\n", "process floor",
              static_cast<double>(floor.maxrss_kb) / 1024.0);
  Report("upstream (input -> peer)", RunBridge(self, "up", base + "/sink", volume), volume);
  // Down mode gets 0 bytes of input; its count is what CountingOutput received, compared with the
  // volume the peer was asked to send.
  Report("downstream (peer -> out)",
         RunBridge(self, "down", base + "/source?bytes=" + std::to_string(volume), 0), volume);
  Report("one 256 MiB message",
         RunBridge(self, "down", base + "/message?bytes=" + std::to_string(kBigMessage), 0),
         kBigMessage);

  // io mode bridges this child's standard input and output, so PingPong writes to io.in and reads
  // the echoes from io.out.
  Child io = Spawn({self, "--bridge", "io", base + "/echo", "0"});
  const double bridge_rtt = MedianMicros(PingPong(io.in, io.out));
  // Closing io.in gives the child end of input before waiting for it.
  close(io.in);
  waitpid(io.pid, nullptr, 0);
  const int tcp = TcpConnect(tcp_port);
  // One socket carries both directions of the baseline.
  const double tcp_rtt = MedianMicros(PingPong(tcp, tcp));
  close(tcp);
  std::printf(
      "1-byte echo round trip (median of %d): bridge %.1f us, plain TCP %.1f us, "
      "added %.1f us\n",
      kPings, bridge_rtt, tcp_rtt, bridge_rtt - tcp_rtt);

  // Closing the peer's standard input ends its getchar loop; SIGTERM ends it regardless of its
  // detached threads.
  close(peer.in);
  kill(peer.pid, SIGTERM);
  waitpid(peer.pid, nullptr, 0);
  // Removes the certificate and the key.
  std::filesystem::remove_all(dir);
  return 0;
}
