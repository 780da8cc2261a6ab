#pragma once
// Turning the parakeet decoder's emitted tokens into text and timed segments.

#include <string>
#include <vector>

#include "onnx_pipelines/session/pipeline_error.h"

namespace orvane::onnx::parakeet {

// Seconds per encoder frame.
inline constexpr float kFrameSeconds = 0.08f;
// Silence prepended to every recording, in samples and seconds.
inline constexpr size_t kPadSamples = 4000;
inline constexpr float kPadSeconds = 0.25f;

// Concatenated token texts with white space normalised: a leading white-space character
// dropped, white space not followed by a word character dropped, white space before a word
// made one space. Safe to call from any thread.
std::string clean_token_text(const std::string& concatenated);

// Sentence-like segments from token texts and their start times (seconds from the start of
// the padded input); times shifted back by the padding and clamped at 0.
std::vector<OnnxSegment> build_segments(const std::vector<std::string>& tokens, const std::vector<float>& timestamps);

}  // namespace orvane::onnx::parakeet
