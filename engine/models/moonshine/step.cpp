/*
 * Builds the ggml graphs that decode one token for one utterance or for B at once over a fixed
 * window of the key/value cache. Both builders check their arguments and go through step_graph,
 * which creates the inputs, stores the new keys and values, attends over the window and outputs
 * the best token. The caller allocates a graph once and refills its inputs before every compute;
 * the cache tensors carry the state from step to step. The row index says where a step writes and
 * the self mask which rows it sees, so the two must advance together.
 */
#include "engine/models/moonshine/step.h"

#include <atomic>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine/model.h"

namespace transcribe::moonshine {
namespace {

// Node capacity of the graphs. Every decoder layer adds nodes, so a deeper decoder may need more.
constexpr size_t kStepNodes = 8192;
constexpr size_t kBatchedStepNodes = 16384;

// Relaxed access is enough because the flag guards no other data.
std::atomic<bool> g_step_graphs_for_testing{false};

ggml_tensor* new_input(ggml_context* ctx, ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Heads of B one-token columns: [hd·H, B] → [hd, 1, H, B].
ggml_tensor* column_heads(ggml_context* ctx, ggml_tensor* heads3, int32_t hd, int32_t H, int64_t B) {
  // The copy makes the data contiguous for the reshape. With hd 36, H 8 and B 2, [288, 2] becomes
  // [36, 8, 1, 2], and swapping the middle axes gives [36, 1, 8, 2].
  ggml_tensor* x = ggml_reshape_4d(ctx, ggml_cont(ctx, heads3), hd, H, 1, B);
  return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// Rows [0, n) of every utterance's block of layer l: heads [hd, n, H, B].
ggml_tensor* block_heads(ggml_context* ctx, ggml_tensor* cache, int64_t D, int64_t rows, int64_t B, int32_t l,
                         int64_t n, int32_t hd, int32_t H) {
  const size_t es = ggml_element_size(cache);
  // A view, not a copy. Heads lie side by side within a row, so the next row is D elements on and
  // the next head hd. With D 288, 100 rows and B 2, utterance 1 starts 28800 elements into its
  // layer and layer 1 starts at 57600. rows must be the cache's real row count, even when n is
  // smaller.
  return ggml_view_4d(ctx, cache, hd, n, H, B, static_cast<size_t>(D) * es, static_cast<size_t>(hd) * es,
                      static_cast<size_t>(D * rows) * es, static_cast<size_t>(l * D * rows * B) * es);
}

StepGraph step_graph(ggml_context* ctx, const DecoderSpec& spec, const MoonshineKvCache& kv, int32_t n_kv, int32_t T,
                     int32_t B, bool batched, bool flash, size_t nodes) {
  StepGraph sg;
  const int32_t H = spec.n_heads, hd = spec.head_dim, D = H * hd;
  sg.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (sg.graph == nullptr) return sg;
  sg.token_ids = new_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), batched ? "step.token_ids" : "step.token_id");
  sg.pos_ids = new_input(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), batched ? "step.pos_ids" : "step.pos_id");
  sg.kv_idx = new_input(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  sg.self_mask = new_input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B),
                           batched ? "step.self_mask" : "step.mask");
  if (batched) {
    // Utterances shorter than T_max have unused cross rows that must be hidden. A single run has
    // none, so its cross_mask stays null.
    sg.cross_mask = new_input(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, 1, 1, B), "step.cross_mask");
    // Uploaded once for all steps, while the driver refills its own inputs before each one: kept
    // as an output, its memory is never handed to a later node of the graph.
    ggml_set_output(sg.cross_mask);
  }
  // Offsets follow the cache's full row count, not n_kv: the window limits what is read, not how
  // the blocks are laid out.
  const int64_t self_rows = kv.n_ctx, cross_rows = T;
  const size_t self_es = ggml_element_size(kv.self_k);

  const LayerAttention attention{
      .self =
          [&](int32_t l, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v) {
            // Each utterance's new key and value go to its own row of its own block.
            const size_t block_offset = static_cast<size_t>(l * D * self_rows * B) * self_es;
            // The view spans one layer, with a block per utterance. With kv_idx {5, 3}, utterance
            // 0 writes row 5 of its block and utterance 1 row 3.
            ggml_tensor* k_dst = ggml_view_3d(ctx, kv.self_k, D, self_rows, B, static_cast<size_t>(D) * self_es,
                                              static_cast<size_t>(D * self_rows) * self_es, block_offset);
            ggml_tensor* v_dst = ggml_view_3d(ctx, kv.self_v, D, self_rows, B, static_cast<size_t>(D) * self_es,
                                              static_cast<size_t>(D * self_rows) * self_es, block_offset);
            // The writes are put in the graph before attention is built. The views read below
            // depend on the cache tensor and not on these writes, so this order alone ensures that
            // a token sees its own key and value.
            ggml_build_forward_expand(
                sg.graph, ggml_set_rows(ctx, k_dst, ggml_reshape_3d(ctx, ggml_cont(ctx, k), D, 1, B), sg.kv_idx));
            ggml_build_forward_expand(sg.graph,
                                      ggml_set_rows(ctx, v_dst, ggml_reshape_3d(ctx, v, D, 1, B), sg.kv_idx));
            // Reads all n_kv rows, filled or not, which keeps the graph's shape constant; the mask
            // hides the rest.
            ggml_tensor* keys = block_heads(ctx, kv.self_k, D, self_rows, B, l, n_kv, hd, H);
            ggml_tensor* values = block_heads(ctx, kv.self_v, D, self_rows, B, l, n_kv, hd, H);
            return attend_heads(ctx, column_heads(ctx, q, hd, H, B), keys, values, sg.self_mask, hd, spec.pad_multiple,
                                flash);
          },
      .cross =
          [&](int32_t l, ggml_tensor* cq) {
            ggml_tensor* ck = block_heads(ctx, kv.cross_k, D, cross_rows, B, l, T, hd, H);
            ggml_tensor* cv = block_heads(ctx, kv.cross_v, D, cross_rows, B, l, T, hd, H);
            return attend_heads(ctx, column_heads(ctx, ggml_reshape_3d(ctx, cq, hd, H, B), hd, H, B), ck, cv,
                                sg.cross_mask, hd, spec.pad_multiple, flash);
          }};
  ggml_tensor* x = ggml_get_rows(ctx, spec.token_embd, sg.token_ids);  // [D, B]
  for (int32_t l = 0; l < static_cast<int32_t>(spec.layers->size()); ++l) {
    x = decoder_layer(ctx, spec, l, x, sg.pos_ids, attention);
  }
  x = layer_norm_1e5(ctx, x, spec.final_norm, nullptr);
  // One index per column, so each of the B utterances gets its own token.
  sg.argmax = ggml_argmax(ctx, ggml_mul_mat(ctx, spec.head, x));
  ggml_set_name(sg.argmax, "step.argmax");
  ggml_set_output(sg.argmax);
  ggml_build_forward_expand(sg.graph, sg.argmax);
  return sg;
}

}  // namespace

StepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& kv, int32_t n_kv, int32_t T, bool flash) {
  if (ctx == nullptr || n_kv <= 0 || T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", n_kv, T);
    return {};
  }
  // A wider window would read past the utterance's rows into the next block.
  if (n_kv > kv.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, kv.n_ctx);
    return {};
  }
  StepGraph sg = step_graph(ctx, decoder_spec(w, hp), kv, n_kv, T, 1, false, flash, kStepNodes);
  if (sg.graph == nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
  return sg;
}

StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderSpec& spec, const MoonshineKvCache& kv,
                                   int32_t n_kv, int32_t T_max, int32_t B) {
  // Returns an empty StepGraph without logging, so the caller must test graph.
  if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || B <= 0 || n_kv > kv.n_ctx) return {};
  return step_graph(ctx, spec, kv, n_kv, T_max, B, true, true, kBatchedStepNodes);
}

// Doubles from 64: 194 goes through 128 to 256, while 64 or less gives 64.
int32_t step_window(int32_t positions) {
  int32_t n = 64;
  while (n < positions) n *= 2;
  return n;
}

// An unknown device kind counts as a CPU and takes the per-token graphs.
bool use_step_graphs(const BackendSelection& selection) {
  if (g_step_graphs_for_testing.load(std::memory_order_relaxed)) return true;
  const int32_t kind = selection.primary_kind;
  return kind != kKindUnknown && kind != kKindCpu && kind != kKindAccel;
}

namespace internal {
void set_step_graphs_for_testing(bool on) { g_step_graphs_for_testing.store(on, std::memory_order_relaxed); }
}  // namespace internal

}  // namespace transcribe::moonshine
