#pragma once
// The moonshine decoder: the one-token (or prompt) graph over the session's key/value cache and
// the greedy step that runs it.
#include <cstdint>
#include <functional>
#include <vector>

#include <ggml.h>

#include "engine/core/session_compute.h"
#include "engine/include/transcribe.h"
#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine/weights.h"

namespace transcribe::moonshine {

struct MoonshineKvCache;
struct MoonshineModel;
struct MoonshineSession;

// What a decoder graph needs of a model: moonshine and its streaming sibling share the layer
// (partial rotary, SwiGLU, head padding) and differ in head geometry and output head.
struct DecoderSpec {
  const std::vector<MoonshineDecoderLayer>* layers = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // [D, V]: the tied embedding or a separate output head
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t ffn_dim = 0;
  int32_t n_rot = 0;
  float rope_theta = 10000.0f;
  int32_t pad_multiple = 0;
  // Dump every block output (false: only the layers of dumped_layer()).
  bool dump_every_block = true;
  // Message prefixes: the graph's ("moonshine decoder_kv") and the step's ("moonshine run").
  const char* graph_label = "moonshine decoder_kv";
  const char* step_label = "moonshine run";
  const ComputeSteps* step_steps = nullptr;  // the step's context and allocation messages
};

DecoderSpec decoder_spec(const MoonshineWeights& w, const MoonshineHParams& hp);

// Whether layer l of L has its output dumped when not every block is: all below 9 layers,
// otherwise the first, the last and the quartiles (rounded half to even).
bool dumped_layer(int32_t l, int32_t L);

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" int32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" int32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" [n_kv, n], only for n ≥ 2
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> blocks;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // log-probabilities, without want_argmax
  ggml_tensor* argmax = nullptr;      // int32 [1], with want_argmax
  ggml_cgraph* graph = nullptr;
};

// The decoder over n_tokens new tokens at positions n_past…, writing their keys and values into
// the cache. Several tokens attend under a causal mask, always through the softmax path.
DecoderGraph build_decoder_graph(ggml_context* ctx, const DecoderSpec& spec, const MoonshineKvCache& kv,
                                 int32_t n_tokens, int32_t n_past, int32_t T, bool want_argmax, bool flash);
DecoderGraph build_decoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 const MoonshineKvCache& kv, int32_t n_tokens, int32_t n_past, int32_t T,
                                 bool want_argmax, bool flash);

// fc2·(a ⊙ silu(g)) + fc2_bias with [a; g] = fc1·h + fc1_bias, each half F wide.
ggml_tensor* swiglu_feed_forward(ggml_context* ctx, ggml_tensor* h, ggml_tensor* fc1, ggml_tensor* fc1_bias,
                                 ggml_tensor* fc2, ggml_tensor* fc2_bias, int32_t F);

// How one decoder layer reads its caches. `self` gets the layer's new rotated queries and keys
// (heads [hd, H, n]) and values ([D, n]), stores the keys and values and returns the attention
// of the queries over the cached rows, heads merged ([D, n]); `cross` gets the cross queries
// ([D, n]) and returns their attention over the encoder rows ([D, n]).
struct LayerAttention {
  std::function<ggml_tensor*(int32_t layer, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v)> self;
  std::function<ggml_tensor*(int32_t layer, ggml_tensor* q)> cross;
};

// One pre-norm decoder layer over x [D, n] at positions `pos`: self-attention, cross-attention
// and the SwiGLU feed-forward, each added to x. The per-token graph and the step graphs share it.
ggml_tensor* decoder_layer(ggml_context* ctx, const DecoderSpec& spec, int32_t layer, ggml_tensor* x, ggml_tensor* pos,
                           const LayerAttention& attention);

// What the greedy steps of one run share.
struct DecodeState {
  MoonshineSession* session = nullptr;
  const DecoderSpec* spec = nullptr;
  int32_t T = 0;
  int32_t next_token = -1;
  int32_t n_past = 0;
};

// One token through the decoder at n_past; the next token goes to state->next_token and n_past
// moves on by one (also in the cache). The first step reads the arg-max of the downloaded
// log-probabilities on the host, the later ones the graph's arg-max.
transcribe_status decode_step(DecodeState* state, int32_t n_past, int32_t token, bool first, const char* dump_name);

}  // namespace transcribe::moonshine
