#include "http/curl_engine.h"

namespace tovane::http::detail {
namespace {

constexpr long kMaxIdleConnections = 100;

}  // namespace

// Created on the first request and never destroyed: detached work may still
// use it while the process exits.
Engine& Engine::Get() {
  static Engine* engine = new Engine();
  return *engine;
}

Engine::Engine() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  NewMulti();
  NewShare();
}

void Engine::NewShare() {
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::LockShare);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::UnlockShare);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void Engine::NewMulti() {
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

void Engine::DropPool() {
  if (transfers != 0 || multi == nullptr) return;
  std::lock_guard lock(wake_mu_);
  curl_multi_cleanup(multi);
  NewMulti();
}

void Engine::JoinPool(CURL* easy, const net::TrustPaths& trust) {
  const bool same = !pool_trust_ || *pool_trust_ == trust;
  if (!same && transfers != 0) {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    return;
  }
  if (!same) {
    DropPool();
    // No handle holds the old share any more: each leaves with its transfer.
    curl_share_cleanup(share_);
    NewShare();
  }
  pool_trust_ = trust;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
}

void Engine::Wakeup() {
  std::lock_guard lock(wake_mu_);
  curl_multi_wakeup(multi);
}

void Engine::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Engine*>(self)->share_mu_[static_cast<std::size_t>(data)].lock();
}
void Engine::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<Engine*>(self)->share_mu_[static_cast<std::size_t>(data)].unlock();
}

/// Takes the engine lock for a short step outside the poll loop, waking a
/// thread that may be waiting in the poll with the lock held.
std::unique_lock<FairMutex> LockEngine() {
  Engine& e = Engine::Get();
  e.Wakeup();
  return std::unique_lock<FairMutex>(e.mu);
}

TransferState::~TransferState() {
  if (added) {
    auto lock = LockEngine();
    curl_multi_remove_handle(Engine::Get().multi, easy);
    // Cleaned up before the count drops: a handle still holds the session
    // share until then, and JoinPool replaces the share once the count is 0.
    curl_easy_cleanup(easy);
    --Engine::Get().transfers;
  } else if (easy != nullptr) {
    curl_easy_cleanup(easy);
  }
  curl_slist_free_all(header_list);
}

}  // namespace tovane::http::detail
