#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tovane {

/// A value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) { assert(error_); }  // NOLINT

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tovane

#define TOVANE_CONCAT_INNER(a, b) a##b
#define TOVANE_CONCAT(a, b) TOVANE_CONCAT_INNER(a, b)

/// TRY(auto x, Expr()); binds the value of a Result or returns its error.
#define TRY(decl, expr) TOVANE_TRY_IMPL(TOVANE_CONCAT(try_result_, __LINE__), decl, expr)
#define TOVANE_TRY_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                     \
  if (!tmp.ok()) return tmp.error();     \
  decl = std::move(tmp).value()

/// RETURN_IF_ERROR(Expr()); for calls that give only an Error.
#define RETURN_IF_ERROR(expr)                    \
  do {                                           \
    if (::tovane::Error e_ = (expr); e_) return e_; \
  } while (false)
