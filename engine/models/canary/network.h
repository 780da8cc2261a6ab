#pragma once
// The attention encoder-decoder network of the canary family, which the cohere family runs too:
// a FastConformer encoder (parakeet's graph over the same tensor names), an optional projection
// to the decoder width, and a pre-norm transformer decoder with tabled positions, self-attention
// over a key/value cache and cross-attention over the encoder's cached keys and values.
//
// The builders only add nodes to the caller's no-allocation context; the caller allocates each
// graph on the session's scheduler, fills its inputs and reads its outputs. A builder that cannot
// build logs one error line under the network's label and returns a record without a graph.
#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/blocks/subsampling.h"
#include "engine/decoding/batched_decode.h"
#include "engine/decoding/enc_dec_cache.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/weights.h"

namespace transcribe::canary {

// One decoder layer's 26 handles, in the file's order.
struct DecoderLayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_o_w = nullptr, *self_o_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_o_w = nullptr, *cross_o_b = nullptr;
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
};

// What the graphs read: the sizes and weights of either family, with the few points where the
// families differ.
struct EncDecNetwork {
  const char* label = "canary";  // prefix of the builders' messages
  // The encoder as parakeet's graph reads it: only the encoder sizes of `encoder` are set, and
  // only the pre-encode and the blocks of `encoder_weights`.
  parakeet::ParakeetHParams encoder;
  parakeet::ParakeetWeights encoder_weights;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;  // null without a projection
  int32_t d_dec = 0, h_dec = 0, ff_dec = 0, n_layers = 0, vocab = 0, max_positions = 0;
  bool relu = true;           // decoder feed-forward activation: ReLU, else SiLU
  bool log_softmax = true;    // "dec.logits" are log-probabilities, else the raw logits
  const char* proj_out_name = "enc.final";  // the encoder output's name after the projection
  const char* native_name = "enc.native";   // and before it
  ggml_tensor* token_embd = nullptr;  // [d_dec, V']: rows looked up by token id
  ggml_tensor* pos_enc = nullptr;     // [d_dec, max_positions]
  ggml_tensor *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<DecoderLayerWeights> layers;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  ggml_tensor* head_w = nullptr;  // [d_dec, V] (cohere: the token embedding)
  ggml_tensor* head_b = nullptr;  // [V]
  // Cohere's ways: the direct depth-wise kernel by default only on Vulkan and CUDA devices; the
  // middle encoder dump block one below the middle (never block 0) and dumps named by position;
  // every decoder layer's output as its one dump point.
  bool direct_depthwise_on_gpus_only = false;
  bool cohere_encoder_dumps = false;
  bool dump_layer_outputs = false;
};

// A tensor written by the developer dumps: its name and the second name it is written under.
struct EncoderDump {
  std::string name;
  ggml_tensor* tensor = nullptr;
  std::string stage;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;      // [T_mel, 128]
  ggml_tensor* pos_emb_in = nullptr;  // [d_enc, 2T' - 1], null without encoder blocks
  ggml_tensor* out = nullptr;         // [d_dec, T'] (the projection applied)
  ggml_tensor* native = nullptr;      // [d_enc, T'] before the projection
  parakeet::EncoderGraph inner;       // the FastConformer's own record (dump taps)
  std::vector<EncoderDump> dumps;     // kept only while dumping is on
  ggml_cgraph* graph = nullptr;
  bool ok() const { return mel_in != nullptr && out != nullptr && graph != nullptr; }
};

// `kv_type` is the session's key/value type choice (0 automatic, 1 F32, 2 F16).
EncoderGraph build_encoder_graph(ggml_context* ctx, const EncDecNetwork& net, int32_t n_mel_frames, int32_t kv_type,
                                 const char* device_name);

// The encoder's convolution kernels for the primary back end's device name (null: unknown).
ConvImplFlags encoder_conv_flags(const EncDecNetwork& net, const char* device_name);

// The encoder dump points of a graph with `n_layers` blocks, as (name, block index, second
// name); the pre-encode output has index -1.
struct EncoderDumpPoint {
  std::string name;
  int32_t block = -1;
  std::string stage;
};
std::vector<EncoderDumpPoint> encoder_dump_points(const EncDecNetwork& net, int32_t n_layers);

// The positional input of an encoder graph of T' frames: 2T' - 1 rows of d_enc values, row j for
// the relative position T' - 1 - j.
void fill_positional_table(std::vector<float>* out, int32_t t_enc, int32_t d_enc);

// The encoder length of n mel frames: n for a factor below 2, floor((n - 1) / 2^k) + 1 for 2^k,
// n / factor otherwise; 0 when either is not positive.
int32_t encoder_frames_for(int32_t n_mel_frames, int32_t factor);

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" [d_dec, T_enc] (batched [d_dec, T_max, B])
  ggml_cgraph* graph = nullptr;
};

// Fills the cross cache (layer blocks of T_enc rows) from the encoder output.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t t_enc);
CrossKvGraph build_batched_cross_kv_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv,
                                          int32_t t_max, int32_t batch);

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // I32 [n]
  ggml_tensor* pos_ids = nullptr;      // I32 [n]
  ggml_tensor* causal_mask = nullptr;  // F32 [n_past + n, n], only for n >= 2
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  std::vector<ggml_tensor*> dumps;  // layer dump points (layers 0, middle, last)
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // "dec.logits" [V, n]
  ggml_tensor* argmax = nullptr;      // I32 [1] of the last position, with argmax_on_device
  ggml_cgraph* graph = nullptr;
};

// Decodes n_tokens positions from n_past on against the cache, writing their keys and values.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_on_device,
                                    bool flash);

struct StepGraph {
  ggml_tensor* token_ids = nullptr;   // I32 [B]
  ggml_tensor* pos_ids = nullptr;     // I32 [B]
  ggml_tensor* kv_idx = nullptr;      // I64 [1, B]: the cache row each new key and value goes to
  ggml_tensor* self_mask = nullptr;   // F16 [n_kv, 1, 1, B]: 0 visible, -inf hidden
  ggml_tensor* cross_mask = nullptr;  // F16 [T_max, 1, 1, B], batched graphs only
  ggml_tensor* argmax = nullptr;      // I32 [B]
  ggml_cgraph* graph = nullptr;

  // The handles batched_decode drives.
  EncDecStepIO io() const {
    return {.tokens = token_ids, .positions = pos_ids, .positions_i64 = kv_idx, .mask = self_mask,
            .out_tokens = argmax, .graph = graph};
  }
};

// One token over a fixed window of max_n_kv cached positions; built once, re-run per token.
StepGraph build_step_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t max_n_kv,
                           int32_t t_enc, bool flash);
// One token for each of B utterances over windows of n_kv positions (flash attention only).
StepGraph build_batched_step_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t n_kv,
                                   int32_t t_max, int32_t batch, bool flash);

// The caches of a session: self rows of n_ctx positions, cross rows of t_enc frames, per layer
// and utterance; `type` 0 F32, 1 F16. False after one error line.
bool kv_cache_init(EncDecKvCache* kv, const EncDecNetwork& net, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t type, int32_t batch = 1);

// The cache element type code for a session's kv_type choice: 1 (F32) gives 0, anything else 1.
int32_t cache_type_for_session(int32_t session_kv_type);

}  // namespace transcribe::canary
