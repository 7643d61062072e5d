// Errors as values. An operation returns Result<T>: its value, or an Error that
// carries the user-visible message and, where callers must tell cases apart, an
// errno-like code (ENOENT for "not found", EEXIST for "exists", ...).
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace wgbox {

struct Error {
  std::string message;
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int errno_code = 0)
      : message(std::move(msg)), code(errno_code) {}

  // strerror-style text of an errno value, as the kernel reports it ("file exists").
  static Error FromErrno(int errno_code);
  // "<context>: <strerror>" with the code kept.
  static Error FromErrno(int errno_code, std::string_view context);

  // Wraps the message as "<context>: <message>", keeping the code.
  Error Wrap(std::string_view context) const;
};

std::string ErrnoText(int errno_code);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that gives nothing but success or an error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace wgbox
