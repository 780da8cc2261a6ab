#pragma once
// Small granite model files for tests and benchmarks, written with ggml's GGUF writer.
//
// The vocabulary is byte-level (the 256 byte pieces) with the family's special pieces and the
// whole-word pieces of the answer the model is to give. Weights are random except for a
// programmed lookup in the last decoder layer (the test kit's Qwen-style decoder): the last
// prompt token ("<|end_of_role|>" of the chat form, the ":" of the plain form, or an "x" ending
// a transcript prefix) leads to the answer's pieces one after another and then the end token,
// with wide margins, so greedy tokens are exact while the random part still moves the logits
// (the numpy reference checks those numbers). With `dump_dir`, the tensors are also written for
// granite_reference.py (NAME.f32 and manifest.txt, names.txt, params.txt).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/models/granite/names.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

// The conformer encoder both granite families share, under either family's block names.
struct GraniteEncoderSpec {
  uint32_t layers = 2;
  uint32_t hidden = 16;
  uint32_t heads = 2;
  uint32_t head_dim = 8;
  uint32_t num_mels = 16;
  uint32_t ctc_classes = 6;
  uint32_t ff_mult = 2;
  uint32_t conv_kernel = 5;
  uint32_t conv_expansion = 2;
  uint32_t max_pos_emb = 8;
  uint32_t context_size = 4;
};

// The encoder of the 2B catalogue model, which both families' benchmarks time.
inline GraniteEncoderSpec granite_catalogue_encoder() {
  return {.layers = 16,
          .hidden = 1024,
          .heads = 8,
          .head_dim = 128,
          .num_mels = 80,
          .ctc_classes = 348,
          .ff_mult = 4,
          .conv_kernel = 15,
          .conv_expansion = 2,
          .max_pos_emb = 512,
          .context_size = 200};
}

// The storage type a matrix of rows `ne0` long can take: a quantised type whose blocks do not
// divide the rows falls back to Q8_0, or to F16 (as a converter keeps such tensors).
ggml_type granite_fit_type(ggml_type type, int64_t ne0);

// The input layer, the CTC head and bypass, and every block, in that order; matrices are stored
// as `matrix_type` where their rows allow it (granite_fit_type).
void write_granite_encoder(TensorWriter& w, const GraniteEncoderSpec& e,
                           const transcribe::granite::names::EncoderBlockNames& names, ggml_type matrix_type);

struct GraniteSpec {
  GraniteEncoderSpec enc;
  std::vector<int32_t> cat_hidden_layers = {1};
  uint32_t prj_layers = 1;
  uint32_t prj_hidden = 16;
  uint32_t prj_intermediate = 32;
  uint32_t prj_heads = 2;
  uint32_t window_size = 6;
  uint32_t downsample_rate = 2;
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  float embedding_multiplier = 1.5f;
  float attention_multiplier = 0.3f;
  float residual_multiplier = 0.5f;
  float logits_scaling = 2.0f;
  float rms_eps = 1e-6f;
  std::string variant;  // empty: no stt.variant key
  bool chat = true;     // a chat template and the role pieces
  // What the model says, one vocabulary piece each ("Ġ" is a leading blank).
  std::vector<std::string> answer = {"\xC4\xA0hello", "\xC4\xA0world"};
  std::string ending = "eos";  // or "loop": the last piece leads back to the first
  bool program_chain = true;
  bool word_timestamps = false;
  bool diarization = false;
  bool vocabulary = true;
  bool transcript_prefix = true;
  bool tied = true;  // false: a separate dec.output.weight head
  float layer_gain = 1.0f;
  ggml_type matrix_type = GGML_TYPE_F32;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... for a vocabulary of real size
  uint32_t seed = 11;
};

// The test vocabulary's pieces in id order.
std::vector<std::string> granite_test_pieces(const GraniteSpec& spec);
// The id of a piece of the spec's vocabulary (-1 when absent).
int32_t granite_test_id(const GraniteSpec& spec, const std::string& piece);

void fill_granite_model(GgufBuilder& b, const GraniteSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
