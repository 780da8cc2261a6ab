#pragma once
// Reader of the legacy whisper model file format (magic "lmgg"): header, mel filters,
// vocabulary and tensor directory. The whisper family's legacy loader builds on it.

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"

namespace transcribe {

inline constexpr uint32_t kLegacyWhisperMagic = 0x67676D6C;

struct LegacyTensorInfo {
  std::string name;
  int32_t type = 0;
  int32_t n_dims = 0;
  int64_t ne[4] = {1, 1, 1, 1};
  uint64_t offset = 0;  // file position of the data
  uint64_t nbytes = 0;
};

struct LegacyWhisperHeader {
  std::string path;
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t n_mel = 0;
  int32_t n_fft = 0;
  std::vector<float> mel_filters;  // n_mel x n_fft
  std::vector<std::string> vocab;
  std::vector<LegacyTensorInfo> tensors;
};

// Reads and checks the whole directory of a legacy file (tensor data is skipped, not read).
// 1 null path, 3 missing file, 5 not a known whisper geometry, 4 any other defect.
transcribe_status read_legacy_whisper_header(const char* path, LegacyWhisperHeader* out);

struct LegacyTensorSlot {
  ggml_tensor* dst = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

// Copies each slot's bytes from the file into its destination tensor. 0 or 4.
transcribe_status read_legacy_tensor_data(const char* path, const std::vector<LegacyTensorSlot>& slots,
                                          const char* label);

// Hands a legacy file to the whisper family's loader, which builds the same model a GGUF
// file gives.
transcribe_status legacy_whisper_load(const char* path, const transcribe_model_load_params* params,
                                      transcribe_model** out);

}  // namespace transcribe
