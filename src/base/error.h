// Errors as values.
//
// An Error carries the sentence shown to the user. Three kinds exist:
//  - plain errors made from a sentence (Error::New);
//  - fixed errors (Error::Fixed) whose identity survives wrapping: callers
//    test them with Is(err, ErrStopped) however many layers wrap them;
//  - path errors (Error::Path): operation, path and inner error, written as
//    "<op> <path>: <inner>", like the operating system's own file errors.
// A Wrap adds a prefix sentence and keeps the wrapped error as its cause.
// An optional numeric code holds the Windows system error number of errors
// that come from the platform layer (2 = file not found, 5 = access denied...).
//
// Errors are cheap to copy (shared immutable node).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace vw {

class Error {
 public:
  // A default-constructed Error is an empty plain error; prefer New.
  Error();

  static Error New(std::string message);
  // A fixed error with its own identity. Define each once (a namespace-scope
  // const) and compare with Is.
  static Error Fixed(std::string message);
  // "<op> <path>: <inner>"
  static Error Path(std::string op, std::string path, Error inner);
  // "<prefix>: <cause>" keeping cause for Is/AsPath.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A sentence of the caller's own making that still wraps cause.
  static Error WrapText(std::string text, const Error& cause);
  // A system error with its Windows error number.
  static Error System(int code, std::string message);

  const std::string& message() const;
  const char* what() const { return message().c_str(); }

  // Windows system error number of this error or the nearest cause that has
  // one; 0 when none.
  int code() const;

  // The wrapped error, if any.
  std::optional<Error> cause() const;

  struct PathInfo {
    std::string op;
    std::string path;
    std::shared_ptr<const Error> inner;
  };
  // The path error this error is or wraps, if any.
  std::optional<PathInfo> AsPath() const;

  // Same node (identity), not same text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
  friend bool Is(const Error& err, const Error& target);
};

// True when err is target or wraps it (identity, not text).
bool Is(const Error& err, const Error& target);

template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

// Propagates the error of a Result-returning expression.
#define VW_TRY(expr)                                        \
  do {                                                      \
    auto&& _vw_r = (expr);                                  \
    if (!_vw_r) return ::vw::Fail(std::move(_vw_r).error()); \
  } while (0)

// Binds the value of a Result-returning expression or propagates its error.
#define VW_CONCAT_INNER(a, b) a##b
#define VW_CONCAT(a, b) VW_CONCAT_INNER(a, b)
#define VW_ASSIGN(lhs, expr) VW_ASSIGN_IMPL(VW_CONCAT(_vw_res_, __LINE__), lhs, expr)
#define VW_ASSIGN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                 \
  if (!tmp) return ::vw::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

}  // namespace vw
