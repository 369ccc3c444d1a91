#pragma once

// Internal to the HTTP client: the shared libcurl multi handle and the state
// of one transfer in it. Included by the curl_*.cc files only.

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/curl_transfer.h"
#include "net/tls_trust.h"

namespace tovane::http::detail {

/// Body bytes held for a reader that has not asked for them yet; beyond
/// this the transfer pauses, so a slow reader never buffers a whole body.
inline constexpr std::size_t kPauseThreshold = 256 * 1024;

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
  static Engine& Get();

  FairMutex mu;  // guards the multi handle and every TransferState in it
  CURLM* multi = nullptr;
  int transfers = 0;  // easy handles in `multi`

  /// Closes every pooled connection by replacing the multi handle, which
  /// owns the pool; only while no transfer is in it. Call under `mu`.
  void DropPool();
  /// Wakes a thread waiting in curl_multi_poll; safe from any thread.
  void Wakeup();
  /// Lets `easy`, about to join the pool, reuse the pool's connections and
  /// TLS sessions only if they were verified with the same trust. libcurl
  /// cannot tell: the trust reaches it through the TLS context callback, not
  /// through its CA options. An idle pool is renewed for the new trust; a busy
  /// one is left alone and `easy` shares nothing. Call under `mu`.
  void JoinPool(CURL* easy, const net::TrustPaths& trust);

 private:
  Engine();
  void NewMulti();
  void NewShare();

  CURLSH* share_ = nullptr;                    // TLS sessions, for the pool's trust
  std::optional<net::TrustPaths> pool_trust_;  // the trust of its connections, once it has any

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_mu_;
  std::mutex wake_mu_;  // keeps `multi` alive during a wakeup from outside `mu`
};

/// Takes the engine lock for a short step outside the poll loop, waking a
/// thread that may be waiting in the poll with the lock held.
std::unique_lock<FairMutex> LockEngine();

/// The state of one transfer. Fields below `added` change inside libcurl's
/// callbacks and are touched only under Engine::mu.
struct TransferState {
  ~TransferState();

  HopRequest hop;
  std::string wire_url;  // the URL handed to libcurl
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
  std::size_t body_bytes = 0;  // delivered by libcurl so far
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
};

/// Sets every libcurl option of the transfer from its hop request, callbacks included.
void Configure(TransferState& s);

}  // namespace tovane::http::detail
