#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <string_view>

#include "base/text.h"
#include "http/curl_engine.h"
#include "net/dial_settings.h"
#include "net/header_list.h"
#include "net/tls_trust.h"
#include "net/url.h"
#include "net/user_agent.h"

namespace tovane::http::detail {
namespace {

constexpr auto kMaxIdleTime = std::chrono::seconds(90);

/// The URL as it goes on the wire: byte for byte, except the bytes a
/// request line cannot carry (blanks, controls, non-ASCII), which are
/// percent-encoded with upper-case hex. libcurl would refuse a blank and
/// encode non-ASCII in lower case; with the URL already clean and
/// CURLOPT_PATH_AS_IS it also leaves dot segments alone.
std::string WireURL(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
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
    s->headers.back().second += Trim(line, net::kOptionalSpace);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  s->headers.emplace_back(std::string(line.substr(0, colon)),
                          std::string(Trim(line.substr(colon + 1), net::kOptionalSpace)));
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
  s->body_bytes += size * count;
  return size * count;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<TransferState*>(user);
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) s->sockets.push_back(fd);
  return fd;
}

void AddHeader(curl_slist*& list, const std::string& line) {
  list = curl_slist_append(list, line.c_str());
}

void BuildHeaders(TransferState& s) {
  bool has_content_type = false;
  for (const auto& [name, value] : s.hop.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    AddHeader(s.header_list, value.empty() ? name + ";" : name + ": " + value);
    has_content_type = has_content_type || AsciiLower(name) == "content-type";
  }
  // libcurl's own defaults that this client does not send.
  AddHeader(s.header_list, "Accept:");
  AddHeader(s.header_list, "Expect:");
  if (!has_content_type) AddHeader(s.header_list, "Content-Type:");
}

/// Hands libcurl's TLS context the process's shared trust store instead of
/// letting libcurl read the CA file and directory itself. libcurl accepts
/// chains that end at any certificate of its store (partial chains); that
/// stays so.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* s = static_cast<const TransferState*>(user);
  X509_STORE* store = net::SharedTrustStore(s->hop.trust);
  if (!store) return CURLE_OUT_OF_MEMORY;
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set1_cert_store(ctx, store);
  X509_STORE_free(store);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                              X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return CURLE_OK;
}

/// The server's trust: the shared store through the context callback when
/// libcurl's TLS backend offers it (OpenSSL), or else the paths for libcurl
/// to read. A proxy's TLS keeps the paths.
void SetTrust(TransferState& s) {
  CURL* h = s.easy;
  const net::TrustPaths& t = s.hop.trust;
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s) == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // libcurl keeps the first store it saw for a day and puts it back in
    // front of the callback's: the shared store is the only cache.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  } else {
    if (!t.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
    if (!t.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, t.ca_dir.c_str());
  }
  if (!t.ca_file.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, t.ca_file.c_str());
  if (!t.ca_dir.empty()) curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, t.ca_dir.c_str());
}

void SetMethodAndBody(TransferState& s) {
  CURL* h = s.easy;
  const std::string& m = s.hop.method;
  if (m == "GET" && !s.hop.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (m == "POST" || s.hop.body) {
    // libcurl keeps a pointer to the body: it must live in the state.
    if (!s.hop.body) s.hop.body.emplace();
    const std::string& body = *s.hop.body;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
}

}  // namespace

void Configure(TransferState& s) {
  CURL* h = s.easy;
  const net::DialSettings& dial = net::CurrentDialSettings();
  const auto connect_ms = (dial.connect + dial.tls_handshake).count();  // libcurl's backstop
  curl_easy_setopt(h, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  s.wire_url = WireURL(s.hop.url);
  curl_easy_setopt(h, CURLOPT_URL, s.wire_url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   static_cast<long>(s.hop.http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  const std::string user_agent = net::UserAgent();  // libcurl copies it
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(net::kKeepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(net::kKeepAliveInterval.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kMaxIdleTime.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  SetTrust(s);
  // The proxy decision is made by the caller; libcurl must not consult the
  // environment with rules of its own.
  curl_easy_setopt(h, CURLOPT_PROXY, s.hop.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Cancelling during a name lookup must not wait for the resolver thread.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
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

}  // namespace tovane::http::detail
