#pragma once
// A value or an error: what every fallible operation of the application returns. An error is a
// text for people and a code for callers that act on the kind of failure (as LevelDB's Status):
// callers branch on code(), never on the words of the text.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "utils/expected.h"

namespace velto {

// The kinds of failure callers tell apart. Unknown is what an error built from a text alone
// carries; give a code where some caller, now or soon, decides by it.
enum class ErrorCode : uint8_t {
  Unknown,
  InvalidArgument,   // the request or its input is wrong and retrying will not help
  NotFound,          // a file, model, device or record that is not there
  PermissionDenied,  // the system or a peer refused access
  Unavailable,       // a service, device or process cannot be reached now
  Busy,              // the resource is in use by another operation
  Cancelled,         // stopped on request
  TimedOut,          // gave up waiting
  Io,                // reading or writing failed
  Corrupt,           // a file or message is malformed
  Unsupported,       // valid, but not something this build or model can do
  OutOfMemory,
  Incomplete,  // stopped before its end; what was produced may be partial
  Internal,    // a component failed on its own (a crash, a broken contract)
  NoNetwork,   // this computer has no network connection (no route, no name lookup)
  NoSpace,     // the disk or the user's quota is full
};

// "not found", "permission denied", ...: the code as words, for logs and tests.
std::string_view error_code_name(ErrorCode code);
// Writes error_code_name (for test messages).
std::ostream& operator<<(std::ostream& out, ErrorCode code);

// The code for an operating-system error number: ENOENT is NotFound, EACCES PermissionDenied, ...
ErrorCode error_code_from_errno(int err);

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Unknown;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }
inline Error make_error(ErrorCode code, std::string message) { return Error{std::move(message), code}; }
// An operating-system error number as an error: its text (after `context: ` when given) and its code.
Error errno_error(int err, std::string_view context = {});
// A std::error_code (filesystem, system calls) as an error, the same way.
Error error_from(const std::error_code& ec, std::string_view context = {});

template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
  using Base = Expected<T, Error>;

 public:
  using Base::Base;

  const std::string& error() const { return Base::error().message; }
  ErrorCode code() const { return this->ok() ? ErrorCode::Unknown : Base::error().code; }
  Error take_error() && { return std::move(*this).Base::error(); }

  // Prefixes the error with context as it crosses a layer ("loading model: <error>"); the code
  // stays.
  Result with_context(std::string_view context) && {
    if (this->ok()) return std::move(*this);
    Error e = std::move(*this).take_error();
    return Error{std::string(context) + ": " + e.message, e.code};
  }
};

// Result of an operation with no value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT
  static Status success() { return Status(); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.message; }
  ErrorCode code() const { return error_.code; }
  Error take_error() && { return std::move(error_); }

  Status with_context(std::string_view context) && {
    if (ok()) return std::move(*this);
    return Error{std::string(context) + ": " + error_.message, error_.code};
  }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace velto
