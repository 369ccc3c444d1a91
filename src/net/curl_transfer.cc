#include "net/curl_transfer.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace tovane::net::detail {
namespace {

constexpr auto kKeepAliveInterval = std::chrono::seconds(30);
constexpr long kMaxIdleConnections = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(90);
/// Body bytes held for a reader that has not asked for them yet; beyond
/// this the transfer pauses, so a slow reader never buffers a whole body.
constexpr std::size_t kPauseThreshold = 256 * 1024;
/// Longest single wait in the poll loop.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

std::atomic<std::int64_t> g_connect_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count()};
std::atomic<std::int64_t> g_tls_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kTLSHandshakeTimeout).count()};

/// A mutex that hands itself over in arrival order. The thread that polls
/// the multi handle drops and retakes the lock after every wait; with a
/// plain mutex it would usually win again and starve the others.
class FairMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    const std::uint64_t ticket = next_++;
    cv_.wait(l, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

/// The process-wide multi handle (and with it the connection pool). Created
/// on the first request and never destroyed: detached work may still use it
/// while the process exits.
class Engine {
 public:
  static Engine& Get() {
    static Engine* engine = new Engine();
    return *engine;
  }

  FairMutex mu;  // guards the multi handle and every TransferState in it
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;

 private:
  Engine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Engine::LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Engine::UnlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Engine*>(self)->share_mu_[static_cast<std::size_t>(data)].lock();
  }
  static void UnlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<Engine*>(self)->share_mu_[static_cast<std::size_t>(data)].unlock();
  }

  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;
};

/// Takes the engine lock for a short step outside the poll loop, waking a
/// thread that may be waiting in the poll with the lock held.
std::unique_lock<FairMutex> LockEngine() {
  Engine& e = Engine::Get();
  curl_multi_wakeup(e.multi);
  return std::unique_lock<FairMutex>(e.mu);
}

}  // namespace

/// The state of one transfer. Fields below `added` change inside libcurl's
/// callbacks and are touched only under Engine::mu.
struct TransferState {
  ~TransferState() {
    if (added) {
      auto lock = LockEngine();
      curl_multi_remove_handle(Engine::Get().multi, easy);
    }
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  TransferSpec spec;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Clock::time_point started;
  bool added = false;

  std::vector<curl_socket_t> sockets;  // opened for this transfer's new connection
  std::optional<Clock::time_point> tcp_connected;

  bool headers_done = false;
  bool dialed = false;  // the request has gone out on a ready connection
  int status = 0;
  HeaderList headers;
  std::string buf;
  std::size_t buf_pos = 0;
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
};

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<TransferState*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {  // a new response (after a 1xx) starts afresh
    s->headers.clear();
    return total;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !s->headers_done) {
      s->headers_done = true;
      s->status = static_cast<int>(code);
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !s->headers.empty()) {
    s->headers.back().second += " ";
    s->headers.back().second += TrimBlanks(line);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  s->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(TrimBlanks(line.substr(colon + 1))));
  return total;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<TransferState*>(user);
  if (s->buf.size() - s->buf_pos >= kPauseThreshold) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (s->buf_pos == s->buf.size()) {
    s->buf.clear();
    s->buf_pos = 0;
  }
  s->buf.append(data, size * count);
  return size * count;
}

/// libcurl's description of a failed transfer, as one line.
Error CurlFailure(const TransferState& s) {
  std::string text = s.errbuf[0] != '\0' ? std::string(s.errbuf) : curl_easy_strerror(s.result);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return NewError(text);
}

void CollectFinished(Engine& e) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(e.multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    if (auto* s = reinterpret_cast<TransferState*>(priv)) {
      s->done = true;
      s->result = msg->data.result;
    }
  }
}

bool NeedsHandshake(const TransferSpec& spec) {
  return spec.tls || spec.proxy.starts_with("https:");
}

using Millis = std::chrono::milliseconds;

/// Whether one of the sockets opened for this transfer has connected.
/// libcurl reports the connect time only once TLS is done as well, so the
/// sockets are asked directly.
bool TCPConnected(const TransferState& s) {
  for (curl_socket_t fd : s.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

/// libcurl bounds only connect and handshake together; the two limits are
/// kept apart here. Returns how long until the next limit, or an error.
Result<Millis> CheckDialLimits(TransferState& s) {
  if (s.dialed) return kMaxPollWait;
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(s.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  if (pretransfer_us > 0 || s.headers_done) {
    s.dialed = true;
    s.sockets.clear();
    return kMaxPollWait;
  }
  const auto now = Clock::now();
  if (!s.tcp_connected && TCPConnected(s)) s.tcp_connected = now;
  if (!s.tcp_connected) {
    const Millis limit(g_connect_ms.load());
    const auto elapsed = std::chrono::duration_cast<Millis>(now - s.started);
    if (elapsed >= limit) {
      return NewError("Failed to connect: timed out after " + std::to_string(limit.count()) +
                      " milliseconds");
    }
    return std::min<Millis>(limit - elapsed, Millis(50));  // also look for the connect
  }
  if (!NeedsHandshake(s.spec)) return kMaxPollWait;
  const Millis limit(g_tls_ms.load());
  const auto since_connect = std::chrono::duration_cast<Millis>(now - *s.tcp_connected);
  if (since_connect >= limit) return NewError("TLS handshake timeout");
  return limit - since_connect;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<TransferState*>(user);
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) s->sockets.push_back(fd);
  return fd;
}

/// Runs the shared multi handle until `ready()` holds, the transfer has
/// finished, or the context ends (which wakes the poll at once).
template <class Ready>
Error Drive(TransferState& s, const Context& ctx, Ready ready) {
  Engine& e = Engine::Get();
  DoneCallback wake = ctx.OnDone([&e] { curl_multi_wakeup(e.multi); });
  std::unique_lock<FairMutex> lock = LockEngine();
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (ready() || s.done) return {};
    int running = 0;
    curl_multi_perform(e.multi, &running);
    CollectFinished(e);
    if (ready() || s.done) return {};
    auto limit = CheckDialLimits(s);
    if (!limit.ok()) return limit.error();
    long curl_ms = -1;
    curl_multi_timeout(e.multi, &curl_ms);
    Millis wait = std::min(kMaxPollWait, *limit + Millis(1));
    if (curl_ms >= 0) wait = std::min(wait, Millis(curl_ms));
    curl_multi_poll(e.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    // Let another thread's transfer take a turn between rounds.
    lock.unlock();
    lock.lock();
  }
}

void AddHeader(curl_slist*& list, const std::string& line) {
  list = curl_slist_append(list, line.c_str());
}

void BuildHeaders(TransferState& s) {
  bool has_content_type = false;
  for (const auto& [name, value] : s.spec.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    AddHeader(s.header_list, value.empty() ? name + ";" : name + ": " + value);
    has_content_type = has_content_type || curl_strequal(name.c_str(), "Content-Type");
  }
  // libcurl's own defaults that this client does not send.
  AddHeader(s.header_list, "Accept:");
  AddHeader(s.header_list, "Expect:");
  if (!has_content_type) AddHeader(s.header_list, "Content-Type:");
}

void SetMethodAndBody(TransferState& s) {
  CURL* h = s.easy;
  const std::string& m = s.spec.method;
  if (m == "GET" && !s.spec.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (m == "POST" || s.spec.body) {
    // libcurl keeps a pointer to the body: it must live in the state.
    if (!s.spec.body) s.spec.body.emplace();
    const std::string& body = *s.spec.body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
}

void Configure(TransferState& s) {
  CURL* h = s.easy;
  const auto connect_ms = g_connect_ms.load() + g_tls_ms.load();  // libcurl's backstop
  curl_easy_setopt(h, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, s.spec.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kMaxIdleTime.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!s.spec.trust.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.spec.trust.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, s.spec.trust.ca_file.c_str());
  }
  if (!s.spec.trust.ca_dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, s.spec.trust.ca_dir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, s.spec.trust.ca_dir.c_str());
  }
  // The proxy decision is made by the caller; libcurl must not consult the
  // environment with rules of its own.
  curl_easy_setopt(h, CURLOPT_PROXY, s.spec.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Cancelling during a name lookup must not wait for the resolver thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(h, CURLOPT_SHARE, Engine::Get().share);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  SetMethodAndBody(s);
  BuildHeaders(s);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.header_list);
}

}  // namespace

Result<std::unique_ptr<Transfer>> Transfer::Start(TransferSpec spec) {
  Engine& e = Engine::Get();
  auto s = std::make_unique<TransferState>();
  s->spec = std::move(spec);
  s->easy = curl_easy_init();
  if (s->easy == nullptr) return NewError("cannot create an HTTP transfer");
  Configure(*s);
  auto lock = LockEngine();
  if (CURLMcode mc = curl_multi_add_handle(e.multi, s->easy); mc != CURLM_OK) {
    return NewError(curl_multi_strerror(mc));
  }
  s->added = true;
  s->started = Clock::now();
  return std::unique_ptr<Transfer>(new Transfer(std::move(s)));
}

Transfer::Transfer(std::unique_ptr<TransferState> state) : state_(std::move(state)) {}

Transfer::~Transfer() = default;

Error Transfer::AwaitHeaders(const Context& ctx) {
  TransferState& s = *state_;
  RETURN_IF_ERROR(Drive(s, ctx, [&s] { return s.headers_done; }));
  auto lock = LockEngine();
  if (s.headers_done) return {};
  if (s.result == CURLE_OK) return NewError("server closed the connection without a response");
  return CurlFailure(s);
}

int Transfer::status() const {
  auto lock = LockEngine();
  return state_->status;
}

HeaderList Transfer::headers() const {
  auto lock = LockEngine();
  return state_->headers;
}

Error Transfer::Read(const Context& ctx, std::string& out, std::size_t max) {
  TransferState& s = *state_;
  RETURN_IF_ERROR(Drive(s, ctx, [&s] { return s.buf_pos < s.buf.size(); }));
  auto lock = LockEngine();
  const std::size_t avail = s.buf.size() - s.buf_pos;
  if (avail > 0 && max > 0) {
    const std::size_t n = std::min(max, avail);
    out.append(s.buf, s.buf_pos, n);
    s.buf_pos += n;
    if (s.paused && avail - n < kPauseThreshold) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may deliver more right here
    }
    return {};
  }
  if (avail > 0) return {};
  return s.result == CURLE_OK ? EndOfInput() : CurlFailure(s);
}

std::chrono::milliseconds ConnectTimeout() { return Millis(g_connect_ms.load()); }
std::chrono::milliseconds TLSHandshakeTimeout() { return Millis(g_tls_ms.load()); }

void SetDialTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds tls) {
  g_connect_ms.store(connect.count());
  g_tls_ms.store(tls.count());
}

}  // namespace tovane::net::detail
