#pragma once
// The error and result types shared by every ONNX family.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "utils/expected.h"
#include "utils/result.h"

namespace orvane {

class PipelineError {
 public:
  enum class Kind { ModelNotFound, Inference, Audio, Config, Io, Other };

  static PipelineError model_not_found(std::string path) { return {Kind::ModelNotFound, std::move(path)}; }
  static PipelineError inference(std::string text) { return {Kind::Inference, std::move(text)}; }
  static PipelineError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static PipelineError config(std::string text) { return {Kind::Config, std::move(text)}; }
  // An operating-system I/O error; `text` is that error's own description.
  static PipelineError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static PipelineError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload: a path, a message or the wrapped error's text.
  const std::string& detail() const { return detail_; }

  // The text shown to the user: "model not found: <path>", "inference error: <text>", ...
  std::string to_string() const {
    switch (kind_) {
      case Kind::ModelNotFound: return fmt::format("model not found: {}", detail_);
      case Kind::Inference: return fmt::format("inference error: {}", detail_);
      case Kind::Audio: return fmt::format("audio error: {}", detail_);
      case Kind::Config: return fmt::format("config error: {}", detail_);
      case Kind::Io:
      case Kind::Other: return detail_;
    }
    return detail_;
  }

  // The application's error: the text above with the code a caller can act on.
  velto::Error to_error() const { return velto::make_error(code(), to_string()); }
  velto::ErrorCode code() const {
    using velto::ErrorCode;
    switch (kind_) {
      case Kind::ModelNotFound: return ErrorCode::NotFound;
      case Kind::Inference: return ErrorCode::Internal;
      case Kind::Audio: return ErrorCode::InvalidArgument;
      case Kind::Config: return ErrorCode::Corrupt;
      case Kind::Io: return ErrorCode::Io;
      case Kind::Other: return ErrorCode::Unknown;
    }
    return ErrorCode::Unknown;
  }

 private:
  PipelineError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// A value or a PipelineError.
template <class T>
using PipelineResult = velto::Expected<T, PipelineError>;

// Result of an operation without a value.
using PipelineStatus = PipelineResult<std::monostate>;

// One timed piece of a transcript, in seconds from the start of the recording.
struct OnnxSegment {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
};

// What one transcription returns to the transcription manager.
struct OnnxTranscription {
  std::string text;
  std::optional<std::vector<OnnxSegment>> segments;
};

}  // namespace orvane
