#pragma once
// The granite_nar graphs and the host steps between them: granite's conformer encoder with the
// family's captures and CTC heads, the greedy draft read off the pooled BPE CTC logits, the
// windowed cross-attention projector, and one bidirectional pass of granite's decoder layers
// over the audio embeddings and the draft spread over slots. A record without a graph means
// failure (logged).

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/granite/encoder.h"
#include "engine/models/granite_nar/hparams.h"
#include "engine/models/granite_nar/weights.h"

namespace transcribe::granite_nar {

struct EncoderGraph {
  granite::EncoderInputs in;
  ggml_tensor* cat_out = nullptr;      // F32 [H · captures, T]
  ggml_tensor* ctc_logits = nullptr;   // F32 [C, T]; null without a mid-depth block
  ggml_tensor* mid_blank = nullptr;    // F32 [T]: the mid-depth CTC's probability of class 0
  ggml_tensor* bpe_logits = nullptr;   // F32 [Cb, T]; null without the BPE head
  granite::DumpList dumps;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T);

// The draft tokens of the BPE CTC logits [Cb × T] (frame major) pooled over windows of `window`
// frames, each frame weighted by its importance (how likely it is not blank).
void bpe_ctc_draft(const std::vector<float>& importance, const std::vector<float>& logits, int32_t Cb, int32_t T,
                   int32_t window, int32_t blank_id, std::vector<int32_t>* draft);

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;    // F32 [Ed · Ln, T]
  ggml_tensor* pad_zero = nullptr;  // F32 [P, Nb · Bs − T]; null when Bs divides T
  ggml_tensor* out = nullptr;       // F32 [Dl, Nb · Bs / R]
  ggml_tensor* qformer_out = nullptr;
  int32_t n_blocks = 0;
  int32_t per_block = 0;
  int32_t n_tokens = 0;
  ggml_cgraph* graph = nullptr;
};

ProjectorGraph build_projector(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T);

// The draft at slots 1, 3, … of a list of `fill` ids, 2n + 1 long (8 for fewer than 4 tokens).
void interleave_slots(const std::vector<int32_t>& draft, int32_t fill, std::vector<int32_t>* slots);

struct DecoderGraph {
  ggml_tensor* audio_in = nullptr;   // F32 [D, n_audio]
  ggml_tensor* text_ids = nullptr;   // I32 [slots]
  ggml_tensor* positions = nullptr;  // I32 [n_audio + slots]
  ggml_tensor* flat_embeds = nullptr;
  ggml_tensor* logits = nullptr;     // F32 [V, slots]
  ggml_cgraph* graph = nullptr;
};

DecoderGraph build_decoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t n_audio,
                           int32_t n_slots);

// Each slot's arg-max, collapsed like a CTC path with the end-of-sequence id as its blank.
void collapse_slot_logits(const std::vector<float>& logits, int32_t V, int32_t n_slots, int32_t eos_id,
                          std::vector<int32_t>* tokens);

}  // namespace transcribe::granite_nar
