// Errors as values: an operation returns Result<T> (a value or an Error with its text and
// kind) or Status (nothing or an Error). Small on purpose; clang 14 lacks std::expected.
// Callers branch on the kind, never on the text: the text is for people.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dz {

// What went wrong, for callers that react differently to different failures.
enum class ErrorKind {
  Other,
  NotFound,  // the named thing is absent
  Exists,    // already present (or, for a removal, already absent)
  Io,        // the host refused a read, write or call
  Parse,     // outside input that does not have the expected form
  Timeout,      // no answer within the time limit
  Unavailable,  // not tried: the peer is known to be down
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Outcome of an operation that yields no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : e_(std::move(error)) {}
  static Status Ok() { return {}; }

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace dz
