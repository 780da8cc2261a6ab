#pragma once
// Small random-weight moonshine_streaming model files for tests and benchmarks, written with
// ggml's GGUF writer; every tensor can also be written as raw float32 with a manifest, for the
// numpy reference (moonshine_streaming_reference.py).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct MoonshineStreamingSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_head_dim = 6;  // attention narrower than the encoder width
  uint32_t enc_ffn = 32;
  uint32_t frame_len = 80;    // 5 ms frames: 1 s gives 50 encoder frames
  std::vector<int32_t> windows = {3, 2, 2, 1};  // left, right per layer
  uint32_t dec_layers = 2;
  uint32_t dec_heads = 2;
  uint32_t dec_head_dim = 6;  // decoder width 12, reached through the adapter's projection
  uint32_t dec_ffn = 16;      // SwiGLU half width
  bool adapter_proj = true;
  uint32_t max_positions = 64;
  uint32_t pad_head_dim = 0;
  float partial_rotary = 0.8f;
  // Pieces after "<unk>", "<s>", "</s>" (ids 0, 1, 2: pad, start and end).
  std::vector<std::string> pieces = {"\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81" "sat",
                                     "\xE2\x96\x81" "on", "\xE2\x96\x81" "a", "\xE2\x96\x81" "mat", "t",
                                     "\xE2\x96\x81" "dog", "ing", "\xE2\x96\x81" "ran", "ed"};
  int32_t eos_id = 2;
  // Spreads the logits: the output head's scale sets the margins between the best and the
  // second-best token.
  float head_scale = 5.0f;
  // How much the audio moves the decoder: small values give text that hardly changes as a
  // stream's frames arrive.
  float cross_out_scale = 0.3f;
  uint32_t seed = 7;
  ggml_type large_type = GGML_TYPE_F32;  // storage of tensors above 64 Ki elements
};

// Fills `b` with the keys and tensors of a valid model. With `dump_dir` every tensor is also
// written there as NAME.f32 with a manifest, and names.txt holds the family's name table.
void fill_moonshine_streaming_model(GgufBuilder& b, const MoonshineStreamingSpec& spec,
                                    const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
