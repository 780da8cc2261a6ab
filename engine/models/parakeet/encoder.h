#pragma once
// FastConformer encoder graph builders. They only add nodes to the caller's context; the caller
// fills the input tensors that are non-null, allocates, computes and reads `out`.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/blocks/conformer.h"
#include "engine/blocks/encoder_taps.h"
#include "engine/blocks/subsampling.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/weights.h"

namespace transcribe::parakeet {

// Geometry of a buffered-streaming window, in encoder frames.
struct ChunkConfig {
  int32_t left = 0;
  int32_t chunk = 0;
  int32_t right = 0;
  int32_t valid = 0;  // encoder frames of the window holding real audio
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;             // [T_mel, n_mels, 1, B]
  ggml_tensor* pos_emb_in = nullptr;         // [d_model, P] relative position table
  ggml_tensor* chunked_mask_in = nullptr;    // additive [T, T, 1, 1]
  ggml_tensor* conv_pad_mask_in = nullptr;   // [T, 1, 1, 1] or [T, 1, B, 1]
  ggml_tensor* attn_pad_mask_in = nullptr;   // additive [T, 1, 1, B]
  ggml_tensor* prompt_one_hot_in = nullptr;  // [num_prompts, T, B, 1]
  SubsamplingMasks pre_encode_masks;
  // A speaker pass's inputs: target and background activity [1, T] (one weight per frame kept)
  // and the indices [K] of the encoder frames kept.
  ggml_tensor* spk_mask_in = nullptr;
  ggml_tensor* bg_mask_in = nullptr;
  ggml_tensor* mt_keep_in = nullptr;
  ggml_tensor* out = nullptr;  // [d_model, T, B]
  EncoderTaps taps;            // kept for dumps
  ggml_tensor* encoder_out = nullptr;  // before the prompt projection
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* prompt_out = nullptr;
  ggml_cgraph* graph = nullptr;

  bool ok() const { return mel_in != nullptr && out != nullptr && graph != nullptr; }
};

// How the encoder's flash attention stores K and V (the conformer block's flash_kv_type). 0 and
// 1 are ggml's own F32 and F16 type numbers; 43 lies outside ggml's types and lets the block
// choose: F16 unless the key weight is F32.
inline constexpr int32_t kKvKeepF32 = 0;
inline constexpr int32_t kKvF16 = 1;
inline constexpr int32_t kKvAuto = 43;

// The code for a session's kv_type: 1 keeps F32, 2 converts to F16, anything else lets the
// block choose.
int32_t encoder_kv_type(int32_t session_kv_type);

// What a whole-utterance encoder graph is built for.
struct EncoderGraphOptions {
  int32_t n_mel_frames = 0;
  int32_t flash_kv_type = kKvAuto;
  const char* device_name = nullptr;  // the primary back end's; null when unknown
  // The convolution kernels; null: conv_flags(hp, device_name).
  const ConvImplFlags* conv = nullptr;
  // A buffered-streaming window (its valid frame count masks the convolutions); null for a
  // whole utterance.
  const ChunkConfig* chunk = nullptr;
  int32_t batch = 1;
  // Per-item padding masks for a batch of utterances of different lengths (batch >= 2 only).
  bool padding_masks = false;
  // One speaker's pass of a multi-talker run (batch 1 only): the speaker kernels see the frames
  // through the target and background masks, and with `kept_frames` > 0 only that many encoder
  // frames, picked by index, go on past the subsampling.
  bool speaker_masked = false;
  int32_t kept_frames = 0;
};

// Whole-utterance (or padded batch, or buffered window) encoder. On failure one error line is
// logged and the returned record lacks mel_in, out or graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                 const EncoderGraphOptions& options);

// The convolution kernels for the primary back end's device (null: not Metal), with environment
// overrides; the subsampling is causal for chunked_limited models.
ConvImplFlags conv_flags(const ParakeetHParams& hp, const char* device_name);

// The position at row 0 of a whole-utterance graph's relative-position table of `n_pos` rows: the
// left context for a window of limited attention, else the middle row.
int32_t pos_table_centre(const ParakeetHParams& hp, int32_t n_pos);

// What every encoder block is handed whatever the graph: sizes, the flash K/V code, flash
// attention (after the environment switches), the kernels, the attention and convolution
// contexts and the convolution module's norm. Masks and caches are the graph's to add.
ConformerLayerOptions layer_options(const ParakeetHParams& hp, int32_t flash_kv_type, const ConvImplFlags& flags);

// Adds the layer-0 speaker kernels to the pre-encoded frames x [d, T, B] when `apply` is set:
// k(x) = W3 relu(W0 x + b0) + b3. Without masks every frame gets k(x) and, with a background
// kernel, the background kernel of a zero input; with a speaker mask [1, T] the kernel sees x
// times the mask, and with a background mask too the background kernel then sees the updated x
// times that mask.
ggml_tensor* inject_speaker_kernels(ggml_context* ctx, ggml_tensor* x, const std::vector<SpeakerKernelWeights>& kernels,
                                    bool apply, ggml_tensor* spk_mask, ggml_tensor* bg_mask);

// A speaker pass's activity inputs [1, n_frames, batch], named "<prefix>spk_mask.in" and
// "<prefix>bg_mask.in"; nothing unless `speaker_pass`.
void speaker_mask_inputs(ggml_context* ctx, bool speaker_pass, int64_t n_frames, const char* prefix, EncoderGraph* g,
                         int64_t batch = 1);

// Offline chunked-attention mask [T x T] for chunked_limited models.
void fill_chunked_mask(std::vector<float>* out, int32_t T, int32_t att_left, int32_t att_right);

}  // namespace transcribe::parakeet
