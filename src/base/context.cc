#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace tovane {

const Error& Canceled() {
  static const Error e = NewError("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = NewError("context deadline exceeded");
  return e;
}

namespace detail {

class ContextState : public std::enable_shared_from_this<ContextState> {
 public:
  explicit ContextState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

  std::optional<Clock::time_point> deadline() const { return deadline_; }

  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Returns 0 when already ended (fn has then not been stored).
  std::uint64_t Register(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (err_) return 0;
    const std::uint64_t id = ++next_id_;
    callbacks_.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    if (ending_thread_ == std::this_thread::get_id()) {
      // Called from a callback of this context: one still waiting for its
      // turn is dropped; the one running is this call's own caller.
      pending_.erase(id);
      return;
    }
    // Taken by End on another thread: wait until it has run, also when its
    // turn has not come yet, so that nothing it uses goes away before.
    cv_.wait(lock, [&] { return pending_.count(id) == 0 && running_id_ != id; });
  }

  void End(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return;
      err_ = err;
      pending_.swap(callbacks_);
      ending_thread_ = std::this_thread::get_id();
    }
    cv_.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (pending_.empty()) break;
        const auto next = pending_.begin();
        running_id_ = next->first;
        fn = std::move(next->second);
        pending_.erase(next);
      }
      fn();
      {
        std::lock_guard lock(mu_);
        running_id_ = 0;
      }
      cv_.notify_all();
    }
  }

  bool WaitFor(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return static_cast<bool>(err_); });
  }

  void SetParentLink(DoneCallback link) {
    std::lock_guard lock(mu_);
    parent_link_ = std::move(link);
  }

  // Drops the registration with the parent, so a long-lived parent does not
  // collect registrations of children that are gone.
  void DropParentLink() {
    DoneCallback link;
    {
      std::lock_guard lock(mu_);
      link = std::move(parent_link_);
    }
  }

 private:
  const std::optional<Clock::time_point> deadline_;
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  // Callbacks taken by End that have not run yet, the one running, and the
  // thread running them.
  std::map<std::uint64_t, std::function<void()>> pending_;
  std::uint64_t running_id_ = 0;
  std::thread::id ending_thread_;
  DoneCallback parent_link_;
};

namespace {

// One thread for the whole process fires deadlines in time order.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: its thread outlives main
    return *timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
      if (!started_) {
        // Throws when no thread can be had (a memory or process limit); the
        // next deadline tries again.
        std::thread([this] { Run(); }).detach();
        started_ = true;
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->End(DeadlineExceeded());
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool started_ = false;
};

std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent,
                                       std::optional<Clock::time_point> deadline) {
  if (parent && parent->deadline() && (!deadline || *parent->deadline() < *deadline)) {
    deadline = parent->deadline();  // the parent ends first and passes its error on
  }
  auto child = std::make_shared<ContextState>(deadline);
  if (parent) {
    std::weak_ptr<ContextState> weak = child;
    const auto id = parent->Register([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->End(parent_raw->Err());
    });
    if (id == 0) {
      child->End(parent->Err());
    } else {
      child->SetParentLink(DoneCallback(parent, id));
    }
  }
  return child;
}

}  // namespace
}  // namespace detail

DoneCallback::DoneCallback(std::shared_ptr<detail::ContextState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

DoneCallback::DoneCallback(DoneCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DoneCallback::~DoneCallback() { Reset(); }

void DoneCallback::Reset() {
  if (state_ && id_ != 0) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::Done() const { return state_ && static_cast<bool>(state_->Err()); }

Error Context::Err() const { return state_ ? state_->Err() : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return state_ ? state_->deadline() : std::nullopt;
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};  // background never ends
  const auto id = state_->Register(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return DoneCallback(state_, id);
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  return state_->WaitFor(timeout);
}

Context Background() { return Context(); }

ScopedContext& ScopedContext::operator=(ScopedContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

ScopedContext::~ScopedContext() { Cancel(); }

void ScopedContext::Cancel() {
  if (!ctx_.state_) return;
  ctx_.state_->End(Canceled());
  ctx_.state_->DropParentLink();
}

ScopedContext WithCancel(const Context& parent) {
  return ScopedContext(Context(detail::NewChild(parent.state_, std::nullopt)));
}

ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = detail::NewChild(parent.state_, deadline);
  const auto parent_deadline = parent.Deadline();
  if (child->deadline()) {
    if (Clock::now() >= *child->deadline()) {
      child->End(DeadlineExceeded());
    } else if (!parent_deadline || *child->deadline() < *parent_deadline) {
      detail::DeadlineTimer::Get().Add(*child->deadline(), child);
    }
    // Else the deadline is the parent's, which passes its end on: a timer of
    // the child's own could fire first and end it while the parent runs on.
  }
  return ScopedContext(Context(std::move(child)));
}

ScopedContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace tovane
