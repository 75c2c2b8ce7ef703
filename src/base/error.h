// Error values shared by every component.
//
// An Error is either ok (no error) or carries a message and an optional cause.
// Wrapping keeps the cause reachable, so a caller can test for a sentinel error
// however many prefixes were added on the way up:
//
//   static const Error kNotFound = Error::New("not found");
//   Error err = Error::Wrap("table 'keys' closed: ", kNotFound);
//   err.message() == "table 'keys' closed: not found";  err.Is(kNotFound) == true
//
// Errors are immutable and cheap to copy (one shared pointer); they are safe to
// share between threads. Both Error and Result are [[nodiscard]]: a call whose
// outcome is dropped on purpose says so with a (void) cast and a reason.
#ifndef TARSK_BASE_ERROR_H_
#define TARSK_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarsk::base {

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  // A new error with its own identity: Is() matches it and its copies only.
  static Error New(std::string message);

  // An error whose message is prefix + cause.message() (the "prefix: %w" pattern)
  // and whose cause is `cause`. Wrapping an ok cause gives ok.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error with its own message that still reports `cause` through Is() and
  // cause(); for errors whose text does not repeat the cause's text.
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // The empty text for ok.
  const std::string& message() const;
  // The wrapped error, or ok.
  Error cause() const;

  // True when this error or any error in its cause chain is `target` (same
  // identity, not just the same text). Is(ok) is true only for ok.
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

namespace internal {
// `error` itself when it is an error. An ok Error would make a Result that is
// neither value nor error; debug builds stop there, release builds get an
// error that names the mistake instead.
Error NotOkForResult(Error error);
}  // namespace internal

// A value or an error. Holds exactly one of the two.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  // Precondition: !error.ok() (see internal::NotOkForResult).
  Result(Error error) : v_(internal::NotOkForResult(std::move(error))) {}  // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(v_); }
  // The error; ok when a value is held.
  Error error() const { return ok() ? Error() : std::get<Error>(v_); }

  // Preconditions: ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarsk::base

#endif  // TARSK_BASE_ERROR_H_
