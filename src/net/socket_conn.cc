#include "net/socket_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "net/encoding.h"
#include "net/errors.h"
#include "net/tls_trust.h"

namespace tovane::net {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

/// OpenSSL reads ahead this much, so one system call brings several records;
/// more buys nothing (bench/README.md, the relay's profile).
constexpr long kTlsReadBufferBytes = 64 * 1024;

Error ErrnoError(int err) { return NewError(ErrnoText(err)); }

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

/// The socket under a TLS session and the records of one write, gathered so
/// that a message leaves with one send instead of one per record.
struct SockBio {
  explicit SockBio(int socket) : fd(socket) {}
  int fd;
  bool gather = false;    // set by WriteAll around SSL_write_ex
  std::vector<char> out;  // records not yet sent
  std::size_t out_sent = 0;
  std::uint64_t sent = 0;  // bytes the kernel has taken
};

/// Records of one write are sent together once this many are gathered.
constexpr std::size_t kGatherBytes = 64 * 1024;

SockBio* SockOf(BIO* b) { return static_cast<SockBio*>(BIO_get_data(b)); }

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own uses write(),
// which raises SIGPIPE when the peer has gone. While records wait to be sent,
// any further ones (a reader's answer to a key update, too) queue behind
// them, so the order on the wire stays the order OpenSSL wrote.
int SockWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  SockBio* s = SockOf(b);
  if (s->gather || s->out_sent < s->out.size()) {
    s->out.insert(s->out.end(), data, data + len);
    return len;
  }
  const ssize_t n = ::send(s->fd, data, static_cast<std::size_t>(len), kSendFlags);
  if (n > 0) s->sent += static_cast<std::size_t>(n);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

/// Sends what was gathered: 0 when all is sent, EAGAIN when the socket is
/// full, or the send's errno.
int SendGathered(SockBio* s) {
  while (s->out_sent < s->out.size()) {
    const ssize_t n =
        ::send(s->fd, s->out.data() + s->out_sent, s->out.size() - s->out_sent, kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WouldBlock(errno) ? EAGAIN : errno;
    }
    s->out_sent += static_cast<std::size_t>(n);
    s->sent += static_cast<std::size_t>(n);
  }
  s->out.clear();
  s->out_sent = 0;
  return 0;
}

int SockRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(SockOf(b)->fd, data, static_cast<std::size_t>(len), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int SockDestroy(BIO* b) {
  delete SockOf(b);
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovane socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    BIO_meth_set_destroy(m, SockDestroy);
    return m;
  }();
  return method;
}

/// Empties this thread's OpenSSL error queue, which SSL_get_error needs;
/// looking first is cheaper than clearing an empty queue on every call.
void ClearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The last queued OpenSSL error as text, or `fallback`.
std::string TlsErrorText(const char* fallback) {
  const unsigned long e = ERR_peek_last_error();
  if (e == 0) return fallback;
  const char* reason = ERR_reason_error_string(e);
  return reason ? reason : fallback;
}

/// OpenSSL's own TLS 1.3 order, and the same suites with AES-128-GCM first:
/// 10 AES rounds instead of 14, and the tunnel carries SSH, which encrypts
/// again (the relay's CPU per byte: bench/README.md).
constexpr const char kLibraryTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

/// The TLS 1.3 suites `ctx` offers, in order, joined with ':'.
std::string Tls13Suites(SSL_CTX* ctx) {
  std::string out;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") != 0) continue;
    if (!out.empty()) out += ':';
    out += SSL_CIPHER_standard_name(c);
  }
  return out;
}

/// AES-128-GCM first, unless the system's configuration has chosen the
/// TLS 1.3 suites itself: its choice stands.
void PreferAes128(SSL_CTX* ctx) {
  if (Tls13Suites(ctx) == kLibraryTls13Suites) SSL_CTX_set_ciphersuites(ctx, kTls13Suites);
}

bool IsIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

SSL* AsSSL(void* p) { return static_cast<SSL*>(p); }

/// `protocols` in the wire form of the ALPN extension: each name behind its length.
std::string AlpnWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const std::string& p : protocols) {
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

/// A client TLS context for `trust`: what every connection shares (the
/// trust store, verification, versions, suites, buffers).
SSL_CTX* NewClientContext(const TrustPaths& trust) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system store, or SSL_CERT_FILE / SSL_CERT_DIR when set.
  if (X509_STORE* store = SharedTrustStore(trust)) {
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
  }
  // A chain may end at any certificate the user trusts, an intermediate
  // included, as the platform's verifiers allow.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  PreferAes128(ctx);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadBufferBytes);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An end of stream without close_notify counts as an ordinary end, at a
  // record boundary, as the platform's clients take it: what the socket
  // carries frames itself and notices a truncation (a WebSocket frame cut
  // short, an HTTP/1.1 body short of its length or final chunk); only a body
  // that runs to the close cannot tell, there as on any plain connection.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

/// The client TLS context for `trust`, made once and shared by every
/// connection of the process; other paths than the last (only tests change
/// the environment) make a new one. Returns a new reference (SSL_CTX_free),
/// or null.
SSL_CTX* SharedClientContext(const TrustPaths& trust) {
  static std::mutex mu;
  static TrustPaths made_for;
  static SSL_CTX* shared = nullptr;  // one reference held for the process
  std::lock_guard lock(mu);
  if (!shared || made_for != trust) {
    SSL_CTX* fresh = NewClientContext(trust);
    if (!fresh) return nullptr;
    SSL_CTX_free(shared);
    shared = fresh;
    made_for = trust;
  }
  SSL_CTX_up_ref(shared);
  return shared;
}

/// The address of one end of the connected socket `fd`.
std::string SocketAddressText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return "?";
  return AddressText(ss);
}

}  // namespace

Result<std::unique_ptr<SocketConn>> SocketConn::Adopt(int fd) {
  auto conn = std::unique_ptr<SocketConn>(new SocketConn(fd));
  if (Error e = conn->waker_.error()) return e;  // the connection closes `fd`
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return conn;
}

SocketConn::SocketConn(int fd)
    : fd_(fd), local_(SocketAddressText(fd, false)), remote_(SocketAddressText(fd, true)) {}

SocketConn::~SocketConn() {
  // The inner session first: its BIO refers to the outer one.
  if (ssl_) SSL_free(AsSSL(ssl_));
  if (outer_ssl_) SSL_free(AsSSL(outer_ssl_));
  ::close(fd_);
}

void SocketConn::Interrupt() {
  if (interrupted_.exchange(true, std::memory_order_acq_rel)) return;
  ::shutdown(fd_, SHUT_RDWR);
  waker_.Wake();
}

IoStatus SocketConn::Wait(short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (interrupted()) return IoStatus::kInterrupted;
    int timeout_ms = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return IoStatus::kTimeout;
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p[2] = {{fd_, events, 0}, {waker_.fd(), POLLIN, 0}};
    const int r = ::poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return IoStatus::kInterrupted;
    if (r > 0) return IoStatus::kOk;  // ready, or an error the next call will report
  }
}

IoResult SocketConn::WaitWritable() {
  pollfd p = {fd_, POLLOUT, 0};
  if (!interrupted() && ::poll(&p, 1, 0) == 1) return {IoStatus::kOk};
  IoResult r{Wait(POLLOUT, std::nullopt)};
  r.waited = true;
  return r;
}

void SocketConn::LimitUnsentBytes(int bytes) {
#ifdef TCP_NOTSENT_LOWAT
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
  (void)bytes;
#endif
}

Error SocketConn::StartTLS(const std::string& host, Clock::time_point deadline,
                           const std::vector<std::string>& alpn, const TrustPaths& trust) {
  SSL_CTX* ctx = SharedClientContext(trust);
  if (!ctx) return NewError("tls: " + TlsErrorText("cannot create context"));
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the SSL keeps its own reference
  if (!ssl) return NewError("tls: " + TlsErrorText("cannot create session"));
  BIO* bio;
  if (ssl_ == nullptr) {
    ssl_ = ssl;
    bio = BIO_new(SocketBioMethod());
    if (!bio) return NewError("tls: " + TlsErrorText("cannot create session"));
    sock_ = new SockBio(fd_);
    BIO_set_data(bio, sock_);
  } else {
    // A session inside the one on the socket (a TLS proxy's): OpenSSL's own
    // SSL filter carries its records as the outer session's data, and turns
    // the outer's WANT_READ or WANT_WRITE into a retry of the inner, so the
    // waits below still poll the socket. Both sessions are used under
    // tls_mu_ alone, one library call reaching through both.
    outer_ssl_ = ssl_;
    ssl_ = ssl;
    bio = BIO_new(BIO_f_ssl());
    if (!bio) return NewError("tls: " + TlsErrorText("cannot create session"));
    BIO_set_ssl(bio, AsSSL(outer_ssl_), BIO_NOCLOSE);
  }
  SSL_set_bio(ssl, bio, bio);
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  if (!alpn.empty()) {
    const std::string wire = AlpnWire(alpn);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  for (;;) {
    int err;
    std::string failure;
    {
      std::lock_guard lock(tls_mu_);
      ClearTlsErrors();
      errno = 0;
      const int r = SSL_connect(ssl);
      if (r == 1) {
        const unsigned char* chosen = nullptr;
        unsigned chosen_len = 0;
        SSL_get0_alpn_selected(ssl, &chosen, &chosen_len);
        if (chosen) alpn_protocol_.assign(reinterpret_cast<const char*>(chosen), chosen_len);
        return {};
      }
      err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_SSL && SSL_get_verify_result(ssl) != X509_V_OK) {
        failure = std::string("tls: failed to verify certificate: ") +
                  X509_verify_cert_error_string(SSL_get_verify_result(ssl));
      } else if (err == SSL_ERROR_SYSCALL) {
        failure = errno != 0 ? ErrnoText(errno) : "EOF";
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        failure = "tls: " + TlsErrorText("handshake failure");
      }
      ClearTlsErrors();
    }
    if (!failure.empty()) {
      if (interrupted()) return ErrNetClosing();
      return NewError(failure);
    }
    switch (Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      case IoStatus::kTimeout:
        return NewError("TLS handshake timeout");
      case IoStatus::kInterrupted:
        return ErrNetClosing();
      default:
        break;
    }
  }
}

IoResult SocketConn::ReadSome(std::span<char> buf, std::optional<Clock::time_point> deadline) {
  if (!ssl_) return PlainRead(buf, deadline);
  for (;;) {
    if (interrupted()) return {IoStatus::kInterrupted};
    int err;
    int saved_errno;
    std::string text;
    {
      std::lock_guard lock(tls_mu_);
      ClearTlsErrors();
      errno = 0;
      std::size_t n = 0;
      int r = SSL_read_ex(AsSSL(ssl_), buf.data(), buf.size(), &n);
      if (r == 1) {
        // Take records already read ahead too: fewer, larger hand-offs.
        std::size_t more = 0;
        while (n < buf.size() && SSL_has_pending(AsSSL(ssl_)) &&
               SSL_read_ex(AsSSL(ssl_), buf.data() + n, buf.size() - n, &more) == 1) {
          n += more;
        }
        ClearTlsErrors();
        return {IoStatus::kOk, n};
      }
      err = SSL_get_error(AsSSL(ssl_), r);
      saved_errno = errno;
      if (err == SSL_ERROR_SSL) text = "tls: " + TlsErrorText("read failure");
      ClearTlsErrors();
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const IoStatus s = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (s != IoStatus::kOk) return {s};
      continue;
    }
    if (interrupted()) return {IoStatus::kInterrupted};
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && saved_errno == 0)) {
      return {IoStatus::kEof};
    }
    if (err == SSL_ERROR_SYSCALL) return {IoStatus::kError, 0, ErrnoError(saved_errno)};
    return {IoStatus::kError, 0, NewError(text)};
  }
}

IoResult SocketConn::WriteAll(std::span<const char> data,
                              std::optional<Clock::time_point> deadline) {
  if (!ssl_) return PlainWrite(data, deadline);
  const std::size_t total = data.size();
  bool waited = false;
  SockBio* sock = static_cast<SockBio*>(sock_);
  // Sends the gathered records, waiting for room as often as needed.
  auto send_gathered = [&]() -> IoResult {
    for (;;) {
      if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
      int err;
      {
        std::lock_guard lock(tls_mu_);
        err = SendGathered(sock);
      }
      if (err == 0) return {IoStatus::kOk};
      if (err != EAGAIN) {
        if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
        return {IoStatus::kError, total - data.size(), ErrnoError(err)};
      }
      waited = true;
      const IoStatus s = Wait(POLLOUT, deadline);
      if (s != IoStatus::kOk) return {s, total - data.size()};
    }
  };
  while (!data.empty()) {
    if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
    int err = SSL_ERROR_NONE;
    int saved_errno = 0;
    std::string text;
    bool wrote = false;
    bool full = false;
    {
      std::lock_guard lock(tls_mu_);
      ClearTlsErrors();
      errno = 0;
      std::size_t n = 0;
      sock->gather = true;
      const int r = SSL_write_ex(AsSSL(ssl_), data.data(), data.size(), &n);
      sock->gather = false;
      if (r == 1) {
        data = data.subspan(n);
        wrote = true;
        full = sock->out.size() >= kGatherBytes;
      } else {
        err = SSL_get_error(AsSSL(ssl_), r);
        saved_errno = errno;
        if (err == SSL_ERROR_SSL) text = "tls: " + TlsErrorText("write failure");
      }
      ClearTlsErrors();
    }
    if (wrote) {
      if (full) {
        if (IoResult r = send_gathered(); r.status != IoStatus::kOk) return r;
      }
      continue;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Whatever the session waits for may need what it has gathered.
      if (IoResult r = send_gathered(); r.status != IoStatus::kOk) return r;
      waited = true;
      const IoStatus s = Wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (s != IoStatus::kOk) return {s, total - data.size()};
      continue;
    }
    if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
    if (err == SSL_ERROR_SYSCALL) {
      return {IoStatus::kError, total - data.size(),
              saved_errno ? ErrnoError(saved_errno) : NewError("EOF")};
    }
    return {IoStatus::kError, total - data.size(), NewError(text)};
  }
  if (IoResult r = send_gathered(); r.status != IoStatus::kOk) return r;
  IoResult done{IoStatus::kOk, total};
  done.waited = waited;
  return done;
}

IoResult SocketConn::PlainRead(std::span<char> buf, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (interrupted()) return {IoStatus::kInterrupted};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {IoStatus::kOk, static_cast<std::size_t>(n)};
    if (interrupted()) return {IoStatus::kInterrupted};
    if (n == 0) return {IoStatus::kEof};
    if (!WouldBlock(errno)) return {IoStatus::kError, 0, ErrnoError(errno)};
    if (errno == EINTR) continue;
    if (const IoStatus s = Wait(POLLIN, deadline); s != IoStatus::kOk) return {s};
  }
}

IoResult SocketConn::PlainWrite(std::span<const char> data,
                                std::optional<Clock::time_point> deadline) {
  const std::size_t total = data.size();
  bool waited = false;
  while (!data.empty()) {
    if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
    const ssize_t n = ::send(fd_, data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      plain_sent_ += static_cast<std::size_t>(n);
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (interrupted()) return {IoStatus::kInterrupted, total - data.size()};
    if (!WouldBlock(errno)) return {IoStatus::kError, total - data.size(), ErrnoError(errno)};
    if (errno == EINTR) continue;
    waited = true;
    if (const IoStatus s = Wait(POLLOUT, deadline); s != IoStatus::kOk) {
      return {s, total - data.size()};
    }
  }
  IoResult done{IoStatus::kOk, total};
  done.waited = waited;
  return done;
}

std::uint64_t SocketConn::bytes_sent() const {
  if (!ssl_) return plain_sent_;
  std::lock_guard lock(tls_mu_);
  return plain_sent_ + static_cast<SockBio*>(sock_)->sent;
}

DoneCallback InterruptWhenDone(const Context& ctx, SocketConn& conn) {
  return ctx.OnDone([&conn] { conn.Interrupt(); });
}

}  // namespace tovane::net
