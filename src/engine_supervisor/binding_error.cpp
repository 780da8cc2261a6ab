/*
 * Translates the engine's integer statuses, and the binding's own refusals, into BindingError
 * values. status_error picks a kind and builds the message, display() puts the kind's prefix in
 * front, and error_code_of reduces the kind to the code that to_error() hands to callers. The
 * functions share no mutable state, so the order of calls does not matter.
 */
#include "engine_supervisor/binding_error.h"

#include <fmt/format.h>

namespace velto::engine_supervisor {

std::string BindingError::display() const {
  // Indexed by the numeric value of kind, so the entries must stay in the order of
  // BindingErrorKind. A kind added without an entry here would read past the end of the table.
  static constexpr const char* kPrefix[] = {
      "invalid argument: ",
      "not implemented by this model: ",
      "model file not found: ",
      "model load failed: ",
      "out of memory: ",
      "backend error: ",
      "unsupported request: ",
      "ABI struct-size mismatch: ",
      "input too long: ",
      "operation aborted: ",
      "output truncated before end-of-stream: ",
      "output began repeating before end-of-stream: ",
      "native library version mismatch: ",
      "string contains an interior NUL byte: ",
      "model busy: ",
      "",
  };
  return kPrefix[static_cast<size_t>(kind)] + message;
}

// Several kinds share a code, so the kind cannot be recovered from it: Truncated and Repetition
// both become Incomplete and differ only in the message.
ErrorCode error_code_of(BindingErrorKind kind) {
  using K = BindingErrorKind;
  switch (kind) {
    case K::InvalidArgument:
    case K::InputTooLong:
    case K::InteriorNul: return ErrorCode::InvalidArgument;
    case K::NotImplemented:
    case K::Unsupported:
    case K::VersionMismatch: return ErrorCode::Unsupported;
    case K::ModelNotFound: return ErrorCode::NotFound;
    case K::ModelLoad: return ErrorCode::Corrupt;
    case K::OutOfMemory: return ErrorCode::OutOfMemory;
    case K::Backend: return ErrorCode::Unavailable;
    case K::AbiMismatch: return ErrorCode::Internal;
    case K::Aborted: return ErrorCode::Cancelled;
    case K::Truncated:
    case K::Repetition: return ErrorCode::Incomplete;
    case K::ModelBusy: return ErrorCode::Busy;
    case K::Other: return ErrorCode::Unknown;
  }
  // Reached only by a value outside the enumerators. With no default label above, compilers can
  // warn when a new kind is not handled.
  return ErrorCode::Unknown;
}

std::string_view engine_status_text(int32_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "invalid argument";
    case 2: return "not implemented";
    case 3: return "file not found";
    case 4: return "gguf load error";
    case 5: return "unsupported architecture";
    case 6: return "unsupported variant";
    case 7: return "out of memory";
    case 8: return "backend error";
    case 9: return "sample rate mismatch";
    case 10: return "unsupported language";
    case 11: return "unsupported task";
    case 12: return "unsupported timestamp granularity";
    case 13: return "aborted by callback";
    case 14: return "caller-owned struct missing or has bad struct_size";
    case 15: return "model does not support runtime PNC control (reserved; not currently returned)";
    case 16: return "model does not support runtime ITN control (reserved; not currently returned)";
    case 17: return "input audio too long for model context";
    case 18: return "output truncated: decode hit the context/generation cap before end-of-stream";
    case 19: return "output repetition: decode stopped when the output began repeating itself";
    default: return "unknown status";
  }
}

// Status 4 with context "load x" and a null text gives kind ModelLoad and the message "load x:
// status 4 (status 4)". Status 0 is not treated as success here: it falls to Other, so callers
// must test for it first.
BindingError status_error(int32_t status, std::string_view context, const char* status_text) {
  using K = BindingErrorKind;
  K kind;
  switch (status) {
    case 1: case 9: kind = K::InvalidArgument; break;
    case 2: kind = K::NotImplemented; break;
    case 3: kind = K::ModelNotFound; break;
    // An unsupported architecture or variant concerns the model file and counts as a load failure,
    // while 10 to 12, 15 and 16 concern what was asked of the model and become Unsupported.
    case 4: case 5: case 6: kind = K::ModelLoad; break;
    case 7: kind = K::OutOfMemory; break;
    case 8: kind = K::Backend; break;
    case 10: case 11: case 12: case 15: case 16: kind = K::Unsupported; break;
    case 13: kind = K::Aborted; break;
    case 14: kind = K::AbiMismatch; break;
    case 17: kind = K::InputTooLong; break;
    case 18: kind = K::Truncated; break;
    case 19: kind = K::Repetition; break;
    default: kind = K::Other;
  }
  // The null test must come first, since building a std::string from a null pointer is undefined.
  std::string text = status_text ? std::string(status_text) : fmt::format("status {}", status);
  std::string message = context.empty() ? fmt::format("{} (status {})", text, status)
                                        : fmt::format("{}: {} (status {})", context, text, status);
  return BindingError{kind, std::move(message), std::nullopt};
}

std::optional<BindingError> interior_nul_error(std::string_view text) {
  // The position reported is a zero-based byte offset, not a character count.
  size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return BindingError{BindingErrorKind::InteriorNul,
                      fmt::format("nul byte found in provided data at position: {}", at), std::nullopt};
}

std::optional<BindingError> length_error(uint64_t length) {
  // The limit itself is accepted: 2147483647 passes and 2147483648 is refused.
  if (length <= 2'147'483'647) return std::nullopt;
  return BindingError{BindingErrorKind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", length),
                      std::nullopt};
}

}  // namespace velto::engine_supervisor
