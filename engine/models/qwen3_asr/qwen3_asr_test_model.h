#pragma once
// Small qwen3_asr model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The vocabulary is byte-level (the 256 byte pieces, one merge) with the chat pieces, the audio
// ids, "<asr_text>" and a few whole-word pieces. Weights are random except for a programmed
// lookup in the last decoder layer's feed-forward: it maps the last prompt piece (the line feed
// after "assistant", or "<asr_text>" after a forced language) along the chain
//   "language" → "ĠEnglish" → "<asr_text>" → "Ġhello" → ending
// with wide head margins, so greedy tokens are exact on every weight type while the random
// part still moves the logits (the numpy reference checks those numbers).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct Qwen3AsrSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_ffn = 32;
  uint32_t num_mels = 16;
  uint32_t conv_channels = 4;
  uint32_t n_window = 8;  // chunks of 16 frames, 2 tokens each
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  // What follows "Ġhello": "eos", or "loop" (hello again, so the output repeats).
  std::string ending = "eos";
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection matrix and the embedding
  bool program_chain = true;
  // The decoder's RMS-norm epsilon. Activations of about unit size hide the real models' 1e-6;
  // a larger one makes the epsilon the decoder reads matter to its numbers.
  float rms_eps = 1e-6f;
  // Scales the decoder layers' output projections. Above 1 the layers outweigh a token's own
  // embedding in the residual, so a random decoder (tied head) does not just repeat its input.
  float layer_gain = 1.0f;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 7;
};

// The test vocabulary's pieces, in id order (with `extra` filler pieces at the end).
std::vector<std::string> qwen3_asr_test_pieces(uint32_t extra = 0);
// The id of a piece of the test vocabulary (-1 when absent).
int32_t qwen3_asr_test_id(const std::string& piece);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as
// NAME.f32 with a manifest.txt line "NAME ne0 ne1 ...", hparams.txt holds "key value" lines and
// mel_config.json the front end's settings, for the numpy reference.
void fill_qwen3_asr_model(GgufBuilder& b, const Qwen3AsrSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
