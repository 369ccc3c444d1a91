/*
 * Supplies the two built-in error node kinds, a fixed message and a prefix around a cause, and Is,
 * which searches a cause chain by node identity rather than by text.
 */
#include "base/error.h"

namespace tovane {
namespace {

class MessageError final : public ErrorNode {
 public:
  explicit MessageError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError final : public ErrorNode {
 public:
  WrapError(std::string prefix, std::shared_ptr<const ErrorNode> cause)
      : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  // Wrapping an empty Error leaves the cause null, and the text is then the prefix alone.
  std::string Text() const override { return prefix_ + (cause_ ? cause_->Text() : ""); }
  std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }

 private:
  std::string prefix_;
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace

Error NewError(std::string text) { return MakeError<MessageError>(std::move(text)); }

Error Wrap(std::string prefix, Error cause) {
  return MakeError<WrapError>(std::move(prefix), cause.shared());
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty error.
  if (!target) return !err;
  // Node pointers are compared, so a separate error with the same text never matches; the walk
  // stops at a node whose Cause is null.
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause().get()) {
    if (n == target.node()) return true;
  }
  return false;
}

const Error& EndOfInput() {
  // A function-local static: every call returns the same node, which Is can then find by identity.
  static const Error eof = NewError("EOF");
  return eof;
}

}  // namespace tovane
