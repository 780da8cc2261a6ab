#pragma once
// The worker-side error of an engine call: a kind with a fixed prefix, and a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine_supervisor/protocol.h"
#include "utils/result.h"

namespace velto::engine_supervisor {

enum class BindingErrorKind : uint8_t {
  InvalidArgument,
  NotImplemented,
  ModelNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  AbiMismatch,
  InputTooLong,
  Aborted,
  Truncated,
  Repetition,
  VersionMismatch,
  InteriorNul,
  ModelBusy,
  Other,
};

// The code a caller acts on for each kind. A model the engine cannot load (malformed, or of an
// architecture this build lacks) is Corrupt; a stopped run with partial output is Incomplete.
ErrorCode error_code_of(BindingErrorKind kind);

struct BindingError {
  BindingErrorKind kind = BindingErrorKind::Other;
  std::string message;
  // What an aborted, truncated or repeating run produced before it stopped.
  std::optional<Transcript> partial;

  // The kind's prefix and the message: "model load failed: load x: gguf load error (status 4)".
  std::string display() const;
  // The application's error: display() with the kind's code.
  Error to_error() const { return make_error(error_code_of(kind), display()); }
};

// The engine's text for a status code, as its status-string function gives it.
std::string_view engine_status_text(int32_t status);

// The error for a non-zero engine status: "{context}: {status text} (status {code})", or
// "{status text} (status {code})" without context. A null status text reads "status {code}".
BindingError status_error(int32_t status, std::string_view context, const char* status_text);

// The InteriorNul error for a text holding a NUL, or nothing.
std::optional<BindingError> interior_nul_error(std::string_view text);

// Kind 0 for a length that does not fit a signed 32-bit count, or nothing.
std::optional<BindingError> length_error(uint64_t length);

// A value or a BindingError.
template <class T>
class [[nodiscard]] BindingResult {
 public:
  BindingResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}           // NOLINT
  BindingResult(BindingError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const BindingError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BindingError> v_;
};

struct Unit {};
using BindingStatus = BindingResult<Unit>;

}  // namespace velto::engine_supervisor
