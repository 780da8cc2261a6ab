#pragma once
// Whisper models from the older single-file format: the header, filters, vocabulary and
// tensors become the same WhisperModel a GGUF file gives, so sessions and runs do not tell
// them apart.

#include <cstdint>
#include <string>

#include "engine/core/model.h"

namespace transcribe::whisper {

// Loads a legacy file (magic 0x67676D6C). 1 for a null argument; the header reader's status;
// 4 for a missing, repeated or unknown tensor or a table of the wrong size; 7 when memory
// runs out. Nothing is returned on failure.
transcribe_status load_legacy_ggml(const char* path, const transcribe_model_load_params* params,
                                   transcribe_model** out);

// The model's variant by its layer counts and mel count, ".en" appended for English-only files.
std::string legacy_variant(int32_t n_audio_layer, int32_t n_text_layer, int32_t n_mels, bool multilingual);

}  // namespace transcribe::whisper
