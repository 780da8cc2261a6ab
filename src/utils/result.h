#pragma once
// A value or an error text: what every fallible operation of the application returns.

#include <string>
#include <utility>
#include <variant>

#include "utils/expected.h"

namespace velto {

struct Error {
  std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
  using Base = Expected<T, Error>;

 public:
  using Base::Base;

  const std::string& error() const { return Base::error().message; }
  Error take_error() && { return std::move(*this).Base::error(); }

  // Prefixes the error with context as it crosses a layer: "loading model: <error>".
  Result with_context(const std::string& context) && {
    if (this->ok()) return std::move(*this);
    return Error{context + ": " + error()};
  }
};

// Result of an operation with no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error.message)), failed_(true) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }

  Status with_context(const std::string& context) && {
    if (ok()) return *this;
    return Error{context + ": " + error_};
  }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace velto
