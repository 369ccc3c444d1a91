#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tovane {

/// One link of an error chain. Subclass it for error kinds that carry fields
/// (a status, a close code); plain messages and wraps need no subclass.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  /// The full text of this error, causes included.
  virtual std::string Text() const = 0;
  /// The wrapped cause, or nullptr.
  virtual std::shared_ptr<const ErrorNode> Cause() const { return nullptr; }
};

/// An error value: empty means "no error". Cheap to copy; immutable. Never
/// dropped silently: a deliberate drop is written `(void)` with the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }
  Error Cause() const { return node_ ? Error(node_->Cause()) : Error(); }

  /// Identity: two errors are the same when they share a node (sentinels).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

/// A plain error whose text is `text`.
Error NewError(std::string text);

/// An error whose text is `prefix` followed by the cause's text, keeping the
/// cause reachable. Wrap("ssh-proxy: ", e) renders as "ssh-proxy: <e>".
Error Wrap(std::string prefix, Error cause);

/// Whether `target` (compared by identity) is `err` or anywhere in its chain.
bool Is(const Error& err, const Error& target);

/// The first error of kind T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause().get()) {
    if (auto* t = dynamic_cast<const T*>(n)) return t;
  }
  return nullptr;
}

/// Builds an Error holding a new node of kind T.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

/// The distinguished end-of-input error of input streams.
const Error& EndOfInput();

}  // namespace tovane
