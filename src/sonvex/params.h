#pragma once
// The engine's run and stream parameter records built from the protocol's options, together with
// everything their pointers point into. Built for one call; the engine reads them only during it.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine_supervisor/binding_error.h"
#include "engine_supervisor/protocol.h"
#include "sonvex/ext_records.h"

namespace velto::sonvex {

struct RunParamsHolder {
  transcribe_run_params params{};
  // Owned storage behind the record's pointers; the holder is never copied or moved once built.
  std::optional<std::string> language, target_language, prompt, prefix, initial_prompt;
  std::vector<std::string> vocabulary;
  std::vector<const char*> vocabulary_ptrs;
  std::variant<std::monostate, transcribe_whisper_run_ext, transcribe_sortformer_stream_ext> ext;
};

struct StreamParamsHolder {
  transcribe_stream_params params{};
  std::variant<std::monostate, transcribe_parakeet_stream_ext, transcribe_parakeet_buffered_stream_ext,
               transcribe_moonshine_streaming_stream_ext, transcribe_voxtral_realtime_stream_ext>
      ext;
};

// Fills the engine's run record from the options; an interior NUL or an oversized vocabulary is
// refused before the engine is called.
engine_supervisor::BindingResult<std::unique_ptr<RunParamsHolder>> build_run_params(
    const engine_supervisor::RunOptions& options);

// Fills the engine's stream record and its family extension.
std::unique_ptr<StreamParamsHolder> build_stream_params(const engine_supervisor::StreamOptions& options);

}  // namespace velto::sonvex
