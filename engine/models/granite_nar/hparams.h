#pragma once
// The granite_nar hyper-parameters: granite's encoder shape with a BPE CTC head and a list of
// captured layers, the windowed cross-attention projector, granite's decoder shape and the
// log-mel front end, read from the model file and checked together.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"
#include "engine/models/granite/hparams.h"

namespace transcribe::granite_nar {

struct GraniteNarHParams {
  std::string variant;
  granite::EncoderShape enc;
  int32_t bpe_output_dim = 0;
  int32_t bpe_pool_window = 0;
  int32_t bpe_blank_id = 0;
  int32_t self_cond_layer = 0;
  std::vector<int32_t> layer_indices;
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_mlp_ratio = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0;
  int32_t prj_block_size = 0;
  int32_t prj_downsample_rate = 0;
  int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 1e-6f;
  bool prj_attn_bias = true;
  bool prj_mlp_bias = true;
  bool scale_projected_embeddings = true;
  granite::DecoderShape text;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t pad_id = -1;
  granite::FrontendSettings fe;
  std::vector<std::string> ctc_chars;

  // Pooled queries per projector block (0 without a downsample rate).
  int32_t queries_per_block() const { return prj_downsample_rate > 0 ? prj_block_size / prj_downsample_rate : 0; }
};

// Reads every key in table order (a missing bpe_blank_id is logged and left 0), then checks the
// shapes together. 0, or 4 after one error line.
transcribe_status read_hparams(const gguf_context* ctx, GraniteNarHParams* hp);

// The file's numbered parts (layers, blocks) and the settings that count them, as `hp` holds
// them: what the load checks the file holds before it sizes a table by them.
std::array<PartCount, 4> part_counts(const GraniteNarHParams& hp);

// The encoder block a layer_indices entry captures: k > 0 block k − 1, k < 0 block n + k, 0 block 0.
int32_t captured_block(int32_t entry, int32_t n_layers);

}  // namespace transcribe::granite_nar
