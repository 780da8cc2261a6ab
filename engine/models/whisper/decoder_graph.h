#pragma once
// The whisper decoder graphs. This one has no cache: it reads the whole token sequence and the
// encoder output at once (language detection runs it on one token).

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/whisper/hparams.h"
#include "engine/models/whisper/weights.h"

namespace transcribe::whisper {

// A masked attention entry of the F32 masks; F16 step masks use −infinity instead.
inline constexpr float kMaskedOut = -1e9f;

struct WhisperDecoderGraph {
  ggml_cgraph* graph = nullptr;
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [d, T]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n, n], only for n ≥ 2
  ggml_tensor* embed = nullptr;        // "dec.embed_sum"
  std::vector<ggml_tensor*> blocks;    // "dec.block.%d.out"
  ggml_tensor* logits_raw = nullptr;   // "dec.logits_raw" [V, n]
  ggml_tensor* logits = nullptr;       // "dec.logits" [V, n] log-probabilities; null when refused
};

struct DecoderGraphOptions {
  int32_t n_tokens = 0;
  int32_t n_enc_frames = 0;  // T
  bool flash = true;
};

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const DecoderGraphOptions& options);

// An additive [n_kv, n] mask as row-major host floats: query i sees keys 0 .. n_past + i.
std::vector<float> causal_mask_values(int32_t n_tokens, int32_t n_past, int32_t n_kv);

}  // namespace transcribe::whisper
