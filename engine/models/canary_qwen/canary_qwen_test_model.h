#pragma once
// Small canary_qwen model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The encoder is parakeet's FastConformer writer (every bias, batch-norm convolutions, 128 mel
// bands); the decoder is the test kit's Qwen-style decoder over a byte-level vocabulary with the
// chat pieces, the audio locator and two whole words. Its programmed lookup maps the prompt's last
// piece (the line feed after "assistant") along "Ġhello" → "Ġworld" → the ending, with wide head
// margins, so greedy tokens are exact on every weight type while the random part still moves the
// logits (the numpy reference checks those numbers).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct CanaryQwenSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  float bn_var = 1.0f;  // running variance of the convolution batch norms (see ParakeetSpec)
  bool output_dim_key = true;  // false leaves "perception.output_dim" out of the file
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  // What follows "Ġworld": "eos"; "loop" ("Ġhello" again, so the output repeats); "silent" makes
  // the end token the very first one.
  std::string ending = "eos";
  bool program_chain = true;
  // The decoder's RMS-norm epsilon: a large one makes the epsilon the decoder reads matter to its
  // numbers (activations of about unit size hide 1e-6).
  float rms_eps = 1e-6f;
  // Scales the decoder layers' output projections (see QwenDecoderSpec::layer_gain): a random
  // decoder above 1 does not just repeat its input.
  float layer_gain = 1.0f;
  // Storage of the linear weights (matrices and the embedding) and of the convolution kernels.
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 5;
};

// The test vocabulary's pieces, in id order (with `extra` filler pieces at the end).
std::vector<std::string> canary_qwen_test_pieces(uint32_t extra = 0);
// The id of a piece of the test vocabulary (-1 when absent).
int32_t canary_qwen_test_id(const std::string& piece);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as NAME.f32
// with a manifest.txt line "NAME ne0 ne1 ...", names.txt holds the family's name table and
// params.txt "key value" lines of the sizes, for the numpy reference.
void fill_canary_qwen_model(GgufBuilder& b, const CanaryQwenSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
