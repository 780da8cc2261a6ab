#pragma once
// Small funasr_nano model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The vocabulary is byte-level (the 256 byte pieces, one merge) with the chat pieces, the end
// token "<|endoftext|>" and the whole-word pieces "hello" and "Ġworld". Weights are random except
// for a programmed lookup in the last decoder layer's feed-forward: it maps the prompt's last piece
// (the line feed after "assistant") along "hello" → "Ġworld" → ending with wide head margins, so
// the greedy text is exactly "hello world" on every weight type, while the random part still
// moves the logits (the numpy reference checks those numbers).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct FunasrNanoSpec {
  // SAN-M encoder.
  uint32_t n_blocks = 2;
  uint32_t tp_blocks = 1;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t d_ff = 32;
  uint32_t kernel = 3;
  // Front end: 8 mel bins stacked three at a time every second frame.
  uint32_t num_mels = 8;
  uint32_t lfr_m = 3;
  uint32_t lfr_n = 2;
  // Adaptor.
  uint32_t adaptor_blocks = 2;
  uint32_t pre_ffn = 24;
  uint32_t block_ffn = 32;
  uint32_t adaptor_heads = 4;
  bool low_frame_rate = true;
  // Decoder (its width is also the adaptor's llm_dim).
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  // What follows "Ġworld": "eos"; "loop" (hello again, so the output repeats); "eos first" makes
  // the end token the very first one.
  std::string ending = "eos";
  bool program_chain = true;
  // The decoder's RMS-norm epsilon; a larger one makes the epsilon the decoder reads matter to its
  // numbers.
  float rms_eps = 1e-6f;
  // Scales the decoder layers' output projections (above 1 a random decoder does not just repeat
  // its input).
  float layer_gain = 1.0f;
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection matrix and the embedding
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 11;
};

// The test vocabulary's pieces, in id order (with `extra` filler pieces at the end).
std::vector<std::string> funasr_nano_test_pieces(uint32_t extra = 0);
// The id of a piece of the test vocabulary (-1 when absent).
int32_t funasr_nano_test_id(const std::string& piece);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as NAME.f32
// with a manifest.txt line "NAME ne0 ne1 ...", names.txt holds the family's name table and
// params.txt the sizes, for the numpy reference.
void fill_funasr_nano_model(GgufBuilder& b, const FunasrNanoSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
