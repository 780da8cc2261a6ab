/*
 * Builds the ggml graphs of a causal language model whose prompt mixes token embeddings with audio
 * rows, and runs greedy decoding on them. Weights are bound and their gate/up pairs packed first;
 * a key/value cache is then sized, a prefill graph runs the prompt, and a step graph extends it
 * one token per lane. A graph builder reports failure through a null `graph` in the struct it
 * returns, so callers test that field before computing. Single sequences go through greedy_decode
 * and batches through decode_lanes, and both feed the argmax of one step into the next. The step
 * observer is the one piece of process-wide state.
 */
#include "engine/decoding/speech_lm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"

namespace transcribe::speech_lm {
namespace {

// Node capacities handed to ggml_new_graph_custom. ggml asserts when a graph outgrows its
// capacity, so a deeper model or more nodes per layer may need larger values. The verify graph
// uses the step capacity too.
constexpr int kSlmPrefillNodes = 16384;
constexpr int kSlmStepNodes = 8192;

// Null means no observer. The release store in set_step_observer pairs with the acquire load in
// greedy_decode, so whatever the setter prepared beforehand is visible to the decoding thread.
std::atomic<StepObserver> g_step_observer{nullptr};

// The input flag makes ggml's graph allocator place these tensors at the start in memory that does
// not overlap, so they can be filled one after another before the compute.
ggml_tensor* slm_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Hands the tensor back so that naming can wrap an expression. A null tensor or a null name passes
// through without effect.
ggml_tensor* slm_named(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

// A graph of `nodes` nodes in `ctx`, or null after logging `failed` (when given) or "<label>
// <stage>: ggml_new_graph_custom failed". ggml_new_graph_custom itself has no failure: a context
// without room for the graph aborts it or has it read a null object, so the room is checked first.
ggml_cgraph* slm_new_graph(ggml_context* ctx, size_t nodes, const char* failed, const char* label, const char* stage) {
  // Used memory cannot exceed the context size, so the unsigned subtraction does not wrap. `false`
  // asks for a graph without gradients, and the creation call below must pass the same value for
  // the sizes to agree.
  if (ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(nodes, false)) {
    if (failed != nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", failed);
    } else {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", label, stage);
    }
    return nullptr;
  }
  return ggml_new_graph_custom(ctx, nodes, false);
}

// `fmt` needs exactly one int conversion, which receives the layer index. Results longer than 63
// characters are cut.
std::string slm_block_name(const char* fmt, int32_t il) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, il);
  return buf;
}

}  // namespace

// Looks up the decoder's tensors in `ctx` and checks their kinds and shapes against `shape`. An
// error can leave `w` and `gate_up` partly filled, so they are usable only after TRANSCRIBE_OK.
// `mismatch_layer` is written solely when a layer's gate and up types differ; that case logs
// nothing here, which lets the caller word its own message.
transcribe_status bind_decoder(ggml_context* ctx, const DecoderTensorNames& names, const DecoderShape& shape,
                               const char* label, DecoderWeights* w, std::vector<GateUp>* gate_up,
                               int32_t* mismatch_layer) {
  if (ctx == nullptr || w == nullptr || gate_up == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using K = TensorKind;
  const int64_t H = shape.hidden, hd = shape.head_dim, I = shape.intermediate;
  // The attention width comes from head_dim and need not equal the hidden size: 16 heads of 128
  // give q_out = 2048 even if H is 1024. That is why wq and wo are not assumed square.
  const int64_t q_out = hd * shape.n_heads, kv_out = hd * shape.n_kv_heads;
  ggml_tensor* emb = find_weight(ctx, names.token_embd);
  if (emb == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing tensor \"%s\"", label, names.token_embd);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!check_tensor_type(emb, TensorKind::rows, label)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // ggml lists the row length first, so ne[0] is the embedding width and ne[1] the number of
  // vocabulary rows.
  const int64_t want[2] = {H, shape.vocab};
  for (int d = 0; d < 2; ++d) {
    if (emb->ne[d] != want[d]) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: %s ne[%d]=%lld, expected %lld", label, names.token_embd, d,
                     static_cast<long long>(emb->ne[d]), static_cast<long long>(want[d]));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  w->token_embd = emb;
  WeightBinder b(ctx, label);
  // A negative layer count is treated as zero. `gate_up` gets the same length because both vectors
  // are indexed by layer, here and when packing.
  w->layers.assign(static_cast<size_t>(std::max(shape.n_layers, 0)), {});
  gate_up->assign(w->layers.size(), {});
  for (int il = 0; il < shape.n_layers; ++il) {
    CausalLmLayerWeights& l = w->layers[static_cast<size_t>(il)];
    GateUp& f = (*gate_up)[static_cast<size_t>(il)];
    b.bind(&l.attn_norm, K::vector, {H}, names.norm_attn, il);
    b.bind(&l.ffn_norm, K::vector, {H}, names.norm_ffn, il);
    b.bind(&l.wq, K::matrix, {H, q_out}, names.q, il);
    b.bind(&l.wk, K::matrix, {H, kv_out}, names.k, il);
    b.bind(&l.wv, K::matrix, {H, kv_out}, names.v, il);
    b.bind(&l.wo, K::matrix, {q_out, H}, names.o, il);
    b.bind(&l.q_norm, K::vector, {hd}, names.q_norm, il);
    b.bind(&l.k_norm, K::vector, {hd}, names.k_norm, il);
    b.bind(&f.gate, K::matrix, {H, I}, names.gate, il);
    b.bind(&f.up, K::matrix, {H, I}, names.up, il);
    b.bind(&l.ffn_down, K::matrix, {I, H}, names.down, il);
    // Has to come before the type comparison, which dereferences both gate and up.
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    // The two matrices are later packed as one entry per layer, so a pair of different types is
    // refused here.
    if (f.gate->type != f.up->type) {
      if (mismatch_layer != nullptr) *mismatch_layer = il;
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // `w->head` is not touched by this function; lm_head falls back to the token embedding when it
  // is null.
  b.bind(&w->output_norm, K::vector, {H}, names.output_norm);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// Fills each layer's ffn_gate_up from the pair that bind_decoder collected, so it runs after a
// successful bind.
transcribe_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape& shape,
                                       const std::vector<GateUp>& gate_up, DecoderWeights* w, PackedWeights& packed,
                                       const char* label) {
  std::vector<PackGateUpEntry> entries;
  for (size_t i = 0; i < gate_up.size() && i < w->layers.size(); ++i) {
    // Stores the address of a field inside w->layers, so that vector must not be resized until
    // pack_gate_up has returned.
    entries.push_back({gate_up[i].gate, gate_up[i].up, &w->layers[i].ffn_gate_up});
  }
  const transcribe_status st = pack_gate_up(backend, shape.hidden, shape.intermediate, entries, packed, label);
  // A failure part of the way through must not leave some layers packed, so the whole storage is
  // given up.
  if (st != TRANSCRIBE_OK) packed.release();
  return st;
}

// Applies the final RMS norm, scaled by output_norm, and projects to the vocabulary. It works row
// by row, so callers that need one row cut `x` down first and save the projection of the others.
// `normed`, when given, receives the tensor just before the projection.
ggml_tensor* lm_head(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, ggml_tensor* x,
                      ggml_tensor** normed) {
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.rms_eps), w.output_norm);
  if (normed != nullptr) *normed = h;
  // Without a separate output matrix the embedding table doubles as the head; its shape [H, vocab]
  // already fits the projection.
  ggml_tensor* head = w.head != nullptr ? w.head : w.token_embd;
  return linear(ctx, head, h, nullptr);
}

namespace {

// The layers, the last row and the head over the prompt rows x [H, T]; fills g.block*, g.before_head,
// g.logits and g.graph (null, logged, when a layer is refused).
void slm_prefill_layers(ggml_context* ctx, ggml_cgraph* gf, const DecoderWeights& w, const CausalLmHparams& hp,
                        const CausalLmKvCache& kv, ggml_tensor* x, int32_t n_tokens, bool flash, bool last_only,
                        int32_t lane, int32_t n_lanes, const PrefillNames& names, const char* label,
                        const PrefillExtras& extras, Prefill& g) {
  const int64_t H = w.token_embd->ne[0];
  const int32_t n_layers = static_cast<int32_t>(w.layers.size());
  const uint64_t base = (flash ? kCausalFlash : 0) | kCausalPromptMask | causal_lane_flag(lane);
  for (int32_t il = 0; il < n_layers; ++il) {
    // Only the final layer may drop the other rows: each layer before it feeds the next one, which
    // needs all prompt rows for its keys and values.
    const uint64_t flags = base | (last_only && il == n_layers - 1 ? kCausalLastTokenOnly : 0);
    x = causal_lm::build_prefill(ctx, gf, x, w.layers[static_cast<size_t>(il)], hp, kv, il, n_tokens, g.mask,
                                 g.positions, flags, n_lanes);
    // Returning here leaves g.graph null, which is how the callers learn of the refusal.
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder: block %d failed", label, il);
      return;
    }
    slm_named(x, slm_block_name(names.block_fmt, il).c_str());
    if (il == 0) g.block0 = x;
    // With 28 layers this is block 14. A single layer has no middle block, and with two layers the
    // middle and last tensors are the same.
    if (il == n_layers / 2 && il > 0) g.block_mid = x;
    g.block_last = x;
  }
  // If the last layer already returned a single row, there is nothing left to cut. Otherwise the
  // view starts at row T - 1, so T = 100 skips 99 row strides.
  if (x->ne[1] > 1 && !extras.all_logits) {
    x = ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]);
  }
  ggml_tensor* logits = lm_head(ctx, w, hp, x, &g.before_head);
  slm_named(g.before_head, names.before_head);
  // A single row of logits is flattened to [vocab]; all_logits keeps the rows as a second
  // dimension.
  g.logits = slm_named(extras.all_logits ? logits : ggml_reshape_1d(ctx, logits, logits->ne[0]), names.logits);
  // The output flag keeps the allocator from reusing the logits' memory for another node before
  // they are read.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
}

}  // namespace

// Builds the prompt graph for one contiguous audio span. The prompt is prefix, audio, suffix, and
// the suffix length is what remains: 20 tokens with a prefix of 4 and 10 audio rows leave 6,
// starting at row 14. The token ids still cover all 20 rows, placeholders included. If the graph
// cannot be created, the inputs are set but `graph` stays null.
Prefill build_prefill(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                      int32_t n_tokens, int32_t n_audio, int32_t prefix_len, bool flash, bool last_only, int32_t lane,
                      int32_t n_lanes, const PrefillNames& names, const char* label, const PrefillExtras& extras) {
  Prefill g;
  const int64_t H = w.token_embd->ne[0];
  const int32_t suffix_len = n_tokens - prefix_len - n_audio;
  g.input_ids = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, names.input_ids);
  // A null audio tensor doubles as the sign of a text-only prompt below.
  if (n_audio > 0) g.audio = slm_input(ctx, GGML_TYPE_F32, {H, n_audio}, names.audio);
  g.positions = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, names.positions);
  g.mask = slm_input(ctx, GGML_TYPE_F16, {n_tokens, n_tokens}, names.mask);
  ggml_cgraph* gf = slm_new_graph(ctx, kSlmPrefillNodes, extras.graph_failed, label, "decoder");
  if (gf == nullptr) return g;
  g.token_emb = slm_named(ggml_get_rows(ctx, w.token_embd, g.input_ids), names.token_emb);  // [H, T]
  const size_t row = g.token_emb->nb[1];
  // The placeholders' own embeddings never reach the layers: the audio rows take their place.
  ggml_tensor* x = g.audio;
  if (x == nullptr) {
    // Without audio the embeddings already cover the whole prompt, so neither prefix nor suffix is
    // cut out.
    x = g.token_emb;
  } else if (prefix_len > 0) {
    x = ggml_concat(ctx, ggml_view_2d(ctx, g.token_emb, H, prefix_len, row, 0), x, 1);
  }
  // Skipped for text-only prompts, where the suffix rows are already part of `x`.
  if (suffix_len > 0 && g.audio != nullptr) {
    x = ggml_concat(ctx, x,
                    ggml_view_2d(ctx, g.token_emb, H, suffix_len, row,
                                 static_cast<size_t>(prefix_len + n_audio) * row),
                    1);
  }
  g.audio_injected = slm_named(x, names.audio_injected);
  slm_prefill_layers(ctx, gf, w, hp, kv, x, n_tokens, flash, last_only, lane, n_lanes, names, label, extras, g);
  return g;
}

// Variant of build_prefill for audio at arbitrary rows. The graph depends on the prompt length but
// not on where the audio sits, because the placement lies entirely in the input data.
Prefill build_prefill_dense(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                            const CausalLmKvCache& kv, int32_t n_tokens, bool flash, bool last_only,
                            const PrefillNames& names, const char* label, const PrefillExtras& extras) {
  Prefill g;
  const int64_t H = w.token_embd->ne[0];
  g.input_ids = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, names.input_ids);
  g.audio = slm_input(ctx, GGML_TYPE_F32, {H, n_tokens}, names.audio);
  g.keep_mask = slm_input(ctx, GGML_TYPE_F32, {1, n_tokens}, names.keep_mask);
  g.positions = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, names.positions);
  g.mask = slm_input(ctx, GGML_TYPE_F16, {n_tokens, n_tokens}, names.mask);
  ggml_cgraph* gf = slm_new_graph(ctx, kSlmPrefillNodes, extras.graph_failed, label, "decoder");
  if (gf == nullptr) return g;
  g.token_emb = slm_named(ggml_get_rows(ctx, w.token_embd, g.input_ids), names.token_emb);  // [H, T]
  // keep_mask has one value per row and is broadcast over H. A row with keep 0 becomes its audio
  // row; a row with keep 1 and zero audio stays the token embedding. The caller must therefore
  // zero the audio rows at text positions, or both are summed.
  ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, g.token_emb, g.keep_mask), g.audio);
  g.audio_injected = slm_named(x, names.audio_injected);
  slm_prefill_layers(ctx, gf, w, hp, kv, x, n_tokens, flash, last_only, 0, 1, names, label, extras, g);
  return g;
}

// Builds the graph that feeds one token per lane and attends over `n_kv` cache rows. The inputs
// hold one position, one cache row and one mask row for each lane, so the same graph can be
// computed again and again with new inputs as long as n_kv and n_batch stay the same.
Step build_step(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                int32_t n_kv, int32_t n_batch, bool flash, const char* label, bool with_audio,
                const char* graph_failed) {
  Step g;
  g.input_ids = slm_input(ctx, GGML_TYPE_I32, {n_batch}, "step.input_ids");
  if (with_audio) g.audio = slm_input(ctx, GGML_TYPE_F32, {w.token_embd->ne[0], n_batch}, "step.audio_in");
  g.positions = slm_input(ctx, GGML_TYPE_I32, {n_batch}, "step.position");
  g.kv_idx = slm_input(ctx, GGML_TYPE_I64, {1, n_batch}, "step.kv_idx");
  g.mask = slm_input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n_batch}, "step.mask");
  ggml_cgraph* gf = slm_new_graph(ctx, kSlmStepNodes, graph_failed, label, "step");
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);  // [H, B]
  // Here the audio is added to the token embedding, not put in its place; there is no keep mask as
  // in the dense prefill.
  if (g.audio != nullptr) x = ggml_add(ctx, x, g.audio);
  const uint64_t flags = flash ? kCausalFlash : 0;
  for (int32_t il = 0; il < static_cast<int32_t>(w.layers.size()); ++il) {
    const CausalLmLayerWeights& lw = w.layers[static_cast<size_t>(il)];
    // A single lane takes the unbatched layer builder. Both builders get the same inputs and
    // differ in the shapes they expect, which the reshapes provide without copying data.
    x = n_batch == 1
            ? causal_lm::build_step(ctx, gf, x, lw, hp, kv, il, n_kv,
                                    ggml_reshape_2d(ctx, g.mask, n_kv, 1), g.positions,
                                    ggml_reshape_1d(ctx, g.kv_idx, 1), flags)
            : causal_lm::build_step_batched(ctx, gf, x, lw, hp, kv, il, n_kv, n_batch,
                                            ggml_reshape_2d(ctx, g.mask, n_kv, n_batch), g.positions,
                                            ggml_reshape_1d(ctx, g.kv_idx, n_batch), flags);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step(batched): block %d build failed", label, il);
      return g;
    }
  }
  g.logits = dump_mark_output(slm_named(lm_head(ctx, w, hp, x, nullptr), "step.logits"));
  // Taking the argmax inside the graph means that one int32 per lane is read back instead of a
  // whole row of logits.
  g.argmax = slm_named(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Runs several tokens of one sequence in a single pass and yields the argmax after each of them.
// Where the batched step has one row per lane, this has one row per token, each with its own cache
// row and its own mask row over `n_kv` columns.
Verify build_verify(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                    int32_t n_tokens, int32_t n_kv, bool flash, const char* label, bool with_audio,
                    const char* graph_failed) {
  Verify g;
  g.input_ids = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, "verify.input_ids");
  if (with_audio) g.audio = slm_input(ctx, GGML_TYPE_F32, {w.token_embd->ne[0], n_tokens}, "verify.audio");
  g.positions = slm_input(ctx, GGML_TYPE_I32, {n_tokens}, "verify.positions");
  g.kv_idx = slm_input(ctx, GGML_TYPE_I64, {n_tokens}, "verify.kv_idx");
  g.mask = slm_input(ctx, GGML_TYPE_F16, {n_kv, n_tokens}, "verify.mask");
  ggml_cgraph* gf = slm_new_graph(ctx, kSlmStepNodes, graph_failed, label, "verify");
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.input_ids);  // [H, T]
  if (g.audio != nullptr) x = ggml_add(ctx, x, g.audio);
  const uint64_t flags = flash ? kCausalFlash : 0;
  for (int32_t il = 0; il < static_cast<int32_t>(w.layers.size()); ++il) {
    x = causal_lm::build_verify(ctx, gf, x, w.layers[static_cast<size_t>(il)], hp, kv, il, n_tokens, n_kv, g.mask,
                                g.positions, g.kv_idx, flags);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s verify: block %d build failed", label, il);
      return g;
    }
  }
  // No row is picked out before the head, so the logits are [vocab, T] and the argmax holds T ids.
  g.logits = dump_mark_output(slm_named(lm_head(ctx, w, hp, x, nullptr), "verify.logits"));
  g.argmax = slm_named(ggml_argmax(ctx, g.logits), "verify.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Builds one prompt pass for n_batch lanes padded to n_tokens rows each. Token and audio rows are
// mixed as in build_prefill_dense, on the flattened T·B rows, and only then split into lanes.
// set_prefill_batched_inputs supplies the matching data.
PrefillBatched build_prefill_batched(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                                     const CausalLmKvCache& kv, int32_t n_tokens, int32_t n_batch, bool flash,
                                     const char* label, const char* graph_failed) {
  PrefillBatched g;
  const int64_t H = w.token_embd->ne[0];
  const int64_t rows = static_cast<int64_t>(n_tokens) * n_batch;
  g.input_ids = slm_input(ctx, GGML_TYPE_I32, {n_tokens, n_batch}, "prefill.input_ids");
  g.audio_dense = slm_input(ctx, GGML_TYPE_F32, {H, rows}, "prefill.audio_dense");
  g.keep_mask = slm_input(ctx, GGML_TYPE_F32, {1, rows}, "prefill.keep_mask");
  // The layer builders rotate every row of every lane, so positions come per row.
  g.positions = slm_input(ctx, GGML_TYPE_I32, {rows}, "prefill.positions");
  // One mask serves all lanes. Prompts start at row 0 and padding follows them, so causal order
  // alone hides the padding from a prompt's real rows.
  g.mask = slm_input(ctx, GGML_TYPE_F16, {n_tokens, n_tokens}, "prefill.mask");
  g.kv_idx = slm_input(ctx, GGML_TYPE_I64, {n_tokens, n_batch}, "prefill.kv_idx");
  g.last_idx = slm_input(ctx, GGML_TYPE_I32, {1, n_batch}, "prefill.last_idx");
  ggml_cgraph* gf = slm_new_graph(ctx, kSlmPrefillNodes, graph_failed, label, "prefill(batched)");
  if (gf == nullptr) return g;
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, rows));  // [H, T·B]
  x = ggml_add(ctx, ggml_mul(ctx, x, g.keep_mask), g.audio_dense);
  // The mixing needed flat rows to match keep_mask and audio_dense; the layer builder takes lanes
  // as the third dimension.
  x = ggml_reshape_3d(ctx, x, H, n_tokens, n_batch);
  // Every lane's rows 0 .. n_tokens - 1 under causal_mask (set_prefill_batched_inputs).
  const uint64_t flags = (flash ? kCausalFlash : 0) | kCausalPromptMask;
  for (int32_t il = 0; il < static_cast<int32_t>(w.layers.size()); ++il) {
    x = causal_lm::build_prefill_batched(ctx, gf, x, w.layers[static_cast<size_t>(il)], hp, kv, il, n_tokens, n_batch,
                                         g.mask, g.positions, g.kv_idx, flags);
    if (x == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): block %d failed", label, il);
      return g;
    }
  }
  // Row last_idx[b] of lane b: offset the per-lane index into the flattened rows.
  ggml_tensor* flat = ggml_reshape_2d(ctx, x, H, rows);
  // The values in last_idx already include the lane offset when set_prefill_batched_inputs writes
  // them, so nothing is added in the graph.
  ggml_tensor* picked = ggml_get_rows(ctx, flat, ggml_reshape_1d(ctx, g.last_idx, n_batch));  // [H, B]
  g.logits = dump_mark_output(slm_named(lm_head(ctx, w, hp, picked, nullptr), "prefill.logits"));
  g.argmax = slm_named(ggml_argmax(ctx, g.logits), "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(gf, g.argmax);
  g.graph = gf;
  return g;
}

// Continues one sequence after its prompt pass. On entry `tokens` must hold at least the token
// that pass chose, because its last element is the first input; `n_past` is the cache row that
// token will take. New tokens are appended, including the end token. `result` is written only on
// TRANSCRIBE_OK; on an abort or a failed compute the tokens gathered so far stay in the vector.
transcribe_status greedy_decode(transcribe_session* session, ggml_backend_sched_t sched, const Step& step_graph,
                                int32_t n_past, int32_t n_kv, int32_t eos_id, int32_t max_new_tokens,
                                const char* label, std::vector<int32_t>& tokens, DecodeResult* result,
                                const GreedyHooks* hooks) {
  const DecodeLoop decode_loop;
  // The loop's thread count, not the one its prompt pass took.
  if (session != nullptr) set_session_threads(session);
  DecodeResult r;
  StepTimes* times = hooks != nullptr ? hooks->times : nullptr;
  // A local copy, since `widen` may swap in a graph for a larger cache.
  Step g = step_graph;
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(std::max(n_kv, 0)), closed);
  // If the prompt pass already chose the end token, no step runs and no truncation warning is
  // logged.
  bool ended = !tokens.empty() && tokens.back() == eos_id;
  bool first = true;
  const bool guarded = hooks == nullptr || hooks->repetition_guard;
  const bool peek_past_budget = hooks != nullptr && hooks->end_may_follow_budget;
  const bool widens = hooks != nullptr && hooks->widen != nullptr;
  // `i` is both the position and the cache row of the token being fed. With n_past 10, n_kv 12 and
  // no `widen`, rows 10 and 11 are used, so at most two steps run.
  for (int32_t i = n_past; !ended && (widens || i < n_kv); ++i) {
    // The budget counts the token from the prompt pass too: starting with one token and
    // max_new_tokens 5, four steps fill it.
    const bool at_budget = static_cast<int32_t>(tokens.size()) >= max_new_tokens;
    if (at_budget && !peek_past_budget) break;
    // Polled once per step before the inputs are written, so an abort waits at most for the step
    // in progress.
    if (session != nullptr && session->abort_callback != nullptr && session->abort_callback(session->abort_user_data)) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (i >= n_kv) {
      const int32_t before = n_kv;
      // Must be decided before the call: once `widen` has replaced the session's scheduler,
      // comparing it with the old pointer would no longer tell whether this loop was using it.
      const bool own_scheduler = session != nullptr && session->sched.get() == sched;
      if (transcribe_status st = hooks->widen(hooks->user, i, &n_kv, &g); st != TRANSCRIBE_OK) return st;
      // A step graph that outgrew the session's scheduler was allocated on a new one.
      if (own_scheduler && session->sched != nullptr) sched = session->sched.get();
      // A hook that succeeds without making room for row `i` ends the loop normally, and the stop
      // reason is settled after it.
      if (n_kv <= before || i >= n_kv) break;
      // Has to precede the mask writes below, which index column `i`. Columns already open stay
      // open and the added ones start closed.
      mask.resize(static_cast<size_t>(n_kv), closed);
    }
    if (first) {
      // The first step opens the whole prompt and the token's own row: n_past 10 opens columns 0
      // to 10. Later steps add one column each, so the mask is not rebuilt.
      for (int32_t c = 0; c <= i; ++c) mask[static_cast<size_t>(c)] = open;
      first = false;
    } else {
      mask[static_cast<size_t>(i)] = open;
    }
    const int32_t token = tokens.back();
    // The cache row input is 64-bit while the position input is 32-bit; both carry the same
    // number.
    const int64_t row = i;
    const int64_t t0 = now_us();
    ggml_backend_tensor_set(g.input_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.positions, &i, 0, sizeof i);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The whole mask is uploaded each step, so its length, n_kv, must match the width the current
    // step graph was built with.
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (g.audio != nullptr && hooks != nullptr && hooks->audio_rows != nullptr) {
      const size_t width = static_cast<size_t>(g.audio->ne[0]);
      // Audio is indexed by cache row, not by step: with n_past 10 the first step reads row 10, so
      // the array must also span the prompt rows.
      ggml_backend_tensor_set(g.audio, hooks->audio_rows + static_cast<size_t>(i) * width, 0, width * sizeof(float));
    }
    const int64_t t1 = times != nullptr ? now_us() : 0;
    const ggml_status gs = ggml_backend_sched_graph_compute(sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
      if (hooks != nullptr && hooks->compute_step != nullptr) {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s failed (%d)", hooks->compute_step, static_cast<int>(gs));
      } else {
        transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: graph compute failed (%d)", label, static_cast<int>(gs));
      }
      return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t t2 = times != nullptr ? now_us() : 0;
    // Dumps are numbered from 1, whereas the after_step hook below gets an index starting at 0.
    dump_step_logits(g.logits, r.steps + 1);
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // Taken after the argmax is read back, so the observed time covers input upload, compute and
    // readback. t0 and t3 are measured even without `times`, because an observer may be set.
    const int64_t t3 = now_us();
    if (const StepObserver observe = g_step_observer.load(std::memory_order_acquire); observe != nullptr) {
      observe(t3 - t0);
    }
    if (times != nullptr) {
      times->input_us.push_back(t1 - t0);
      times->compute_us.push_back(t2 - t1);
      times->argmax_us.push_back(t3 - t2);
    }
    // Runs before the new token is appended, so the hook sees the graph's outputs while `tokens`
    // still ends with the token just fed.
    if (hooks != nullptr && hooks->after_step != nullptr) hooks->after_step(hooks->user, r.steps, g);
    ++r.steps;
    // A token other than the end token is discarded here, which keeps the output within the
    // budget. If the end token came, it is appended as one entry beyond max_new_tokens and the
    // answer counts as complete.
    if (at_budget) {
      // The step after the budget only tells whether the answer ended there.
      if (next == eos_id) {
        tokens.push_back(next);
        ended = true;
      }
      break;
    }
    tokens.push_back(next);
    if (next == eos_id) {
      // The end token is tested first, so a finished answer is not passed to the guard. When the
      // guard fires it has already trimmed and logged, and returning at once avoids the truncation
      // warning.
      ended = true;
    } else if (guarded && stop_on_repetition(tokens, label, TRANSCRIBE_LOG_WARN)) {
      r.stop = DecodeStop::repetition;
      if (result != nullptr) *result = r;
      return TRANSCRIBE_OK;
    }
  }
  // Running out of cache rows counts as the end of the input only while budget remains; with the
  // budget used up, the stop is reported as truncation.
  if (!ended && hooks != nullptr && hooks->n_kv_is_input_end && static_cast<int32_t>(tokens.size()) < max_new_tokens) {
    r.stop = DecodeStop::input_end;
  } else if (!ended) {
    r.stop = DecodeStop::budget;
    transcribe_log(TRANSCRIBE_LOG_WARN,
                   "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; "
                   "the transcript may be incomplete.",
                   label, static_cast<int>(tokens.size()));
    // Comes after the warning, so the count logged there includes the repeats. The stop reason
    // remains budget even if tokens are dropped.
    if (guarded) trim_repetition_at_budget(tokens, label, TRANSCRIBE_LOG_WARN);
  }
  if (result != nullptr) *result = r;
  return TRANSCRIBE_OK;
}

// Appends start marker, `n` placeholders and end marker; a negative marker id leaves that marker
// out. `positions` collects the prompt index of each placeholder: with 3 tokens already present, a
// start marker and n = 2, it gains 4 and 5.
void append_audio_span(std::vector<int32_t>& prompt, int32_t start, int32_t placeholder, int32_t end, int32_t n,
                       std::vector<int64_t>* positions) {
  if (start >= 0) prompt.push_back(start);
  for (int32_t i = 0; i < n; ++i) {
    if (positions != nullptr) positions->push_back(static_cast<int64_t>(prompt.size()));
    prompt.push_back(placeholder);
  }
  if (end >= 0) prompt.push_back(end);
}

// Fills the inputs of a build_prefill_batched graph, asking `lane` once per lane in order. The
// sizes must equal those the graph was built with. An active lane's prompt must hold 1 to n_tokens
// ids, as it is copied into a block of n_tokens rows without a check.
void set_prefill_batched_inputs(const PrefillBatched& g, int32_t n_tokens, int32_t n_batch, int32_t hidden,
                                const std::function<PrefillLane(int32_t)>& lane) {
  const size_t T = static_cast<size_t>(std::max(n_tokens, 0));
  const size_t H = static_cast<size_t>(std::max(hidden, 0));
  const size_t rows = T * static_cast<size_t>(std::max(n_batch, 0));
  // Padding rows keep token id 0, a valid embedding row, and the defaults below give them keep 1
  // and zero audio.
  std::vector<int32_t> ids(rows, 0), positions(rows), last(static_cast<size_t>(std::max(n_batch, 0)), 0);
  std::vector<float> dense(rows * H, 0.0f), keep(rows, 1.0f);
  std::vector<int64_t> cache_rows(rows);
  for (int32_t b = 0; b < n_batch; ++b) {
    const PrefillLane it = lane(b);
    const size_t base = static_cast<size_t>(b) * T;
    for (size_t t = 0; t < T; ++t) {
      positions[base + t] = static_cast<int32_t>(t);
      cache_rows[base + t] = static_cast<int64_t>(t);
    }
    // An idle lane points at its own first row, which keeps the row lookup in range; after_prefill
    // replaces the token that comes out.
    last[static_cast<size_t>(b)] = static_cast<int32_t>(base);
    if (!it.active || it.prompt == nullptr) continue;
    // The index is absolute over all lanes: with 100 rows per lane, lane 2 and a prompt of 40
    // tokens, it is 200 + 39 = 239.
    last[static_cast<size_t>(b)] += static_cast<int32_t>(it.prompt->size()) - 1;
    std::copy(it.prompt->begin(), it.prompt->end(), ids.begin() + static_cast<ptrdiff_t>(base));
    for (int32_t a = 0; a < it.n_audio; ++a) {
      // Audio rows are relative to the lane, either listed one by one or contiguous from
      // audio_start.
      const int32_t at = it.audio_rows != nullptr ? (*it.audio_rows)[static_cast<size_t>(a)] : it.audio_start + a;
      const size_t row = base + static_cast<size_t>(at);
      // Cancels the placeholder's embedding so that the audio row copied next stands alone after
      // the addition in the graph.
      keep[row] = 0.0f;
      std::copy_n(it.audio + static_cast<size_t>(a) * H, H, dense.begin() + static_cast<ptrdiff_t>(row * H));
    }
  }
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  set_f32(g.audio_dense, dense);
  set_f32(g.keep_mask, keep);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  const std::vector<ggml_fp16_t> mask = causal_mask(n_tokens);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(g.kv_idx, cache_rows.data(), 0, cache_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

// Reads the first generated token of each lane, so the prefill graph must have been computed.
// `n_batch` must not exceed the graph's. Entries of idle lanes come from padding and carry no
// meaning.
std::vector<int32_t> prefill_batched_first(const PrefillBatched& g, int32_t n_batch) {
  std::vector<int32_t> first(static_cast<size_t>(std::max(n_batch, 0)));
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return first;
}

// Turns a lane's prefill result into its starting state for decode_lanes. The first token has not
// been through the layers yet, so n_past is the prompt length: after 40 prompt tokens in rows 0 to
// 39, it goes into row 40. An idle lane gets a filler token, and its output vector is left as it
// was.
void StepLanes::after_prefill(int32_t b, bool active, size_t prompt_len, int32_t first, int32_t idle_token) {
  start[static_cast<size_t>(b)] = {.last_token = active ? first : idle_token,
                                   .n_past = active ? static_cast<int32_t>(prompt_len) : 0,
                                   .active = active};
  if (active) tokens[static_cast<size_t>(b)].assign(1, first);
}

// Maps a step graph's tensors onto the shared batched loop and runs it on the session's scheduler.
// The lane count is taken from lanes.start, so the graph must have been built with that n_batch,
// and with the same n_kv.
transcribe_status decode_lanes(transcribe_session* s, const Step& g, int32_t n_kv, int32_t eos_id,
                               int32_t max_new_tokens, StepLanes& lanes, CausalDecodeTiming* timing,
                               std::vector<uint8_t>* stops, const CausalDecodeHooks* hooks) {
  const EncDecStepIO io{.tokens = g.input_ids,
                        .positions = g.positions,
                        .positions_i64 = g.kv_idx,
                        .mask = g.mask,
                        .out_tokens = g.argmax,
                        .graph = g.graph,
                        .logits = g.logits};
  return batched_decode_causal(s, s->sched.get(), io, static_cast<int32_t>(lanes.start.size()), n_kv, eos_id,
                               max_new_tokens, lanes.start, lanes.tokens, timing, stops, hooks);
}

// Returns an emptied single-sequence cache with room for at least `n` rows. A larger one is kept:
// a capacity of 4096 serves a request for 1500, so the real capacity can exceed `n`. After a false
// return the former cache is gone.
bool ensure_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape) {
  if (cache.k != nullptr && cache.n_seq == 1 && cache.capacity >= n) {
    ggml_backend_buffer_clear(cache.buffer.get(), 0);
    // The counters must be reset along with the buffer, or the cache would still claim rows whose
    // contents were just zeroed.
    cache.n_past = cache.n_cached = 0;
    return true;
  }
  // Released before the new allocation so that the old and new buffers need not fit in memory
  // together.
  cache.release();
  return causal_lm::kv_init(cache, backend, n, shape.head_dim, shape.n_kv_heads, shape.n_layers, shape.element_type);
}

// Unlike the single-sequence version this needs an exact match: a cache of 4096 rows per lane is
// rebuilt for a request of 2048, and so is one with a different lane count.
bool ensure_batched_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, int32_t n_seq,
                             const KvShape& shape) {
  if (cache.k != nullptr && cache.n_seq == n_seq && cache.capacity == n) {
    ggml_backend_buffer_clear(cache.buffer.get(), 0);
    cache.n_past = cache.n_cached = 0;
    return true;
  }
  cache.release();
  return causal_lm::kv_init_batched(cache, backend, n, shape.head_dim, shape.n_kv_heads, shape.n_layers, n_seq,
                                    shape.element_type);
}

// Allocates directly, without the reuse check of ensure_run_kv_cache, and turns a failure into a
// logged status.
transcribe_status init_session_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape,
                                        const char* label) {
  if (causal_lm::kv_init(cache, backend, n, shape.head_dim, shape.n_kv_heads, shape.n_layers, shape.element_type)) {
    return TRANSCRIBE_OK;
  }
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                 "of memory.",
                 label, n, shape.n_kv_heads, shape.head_dim, shape.n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// Prepares the cache for one run, reusing it when large enough. The cache comes back empty, so the
// prompt has to be run again.
transcribe_status ensure_run_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape,
                                      const char* label) {
  if (ensure_kv_cache(cache, backend, n, shape)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                 "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                 label, n, shape.n_kv_heads, shape.head_dim, shape.n_layers);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

// `n` counts rows per utterance, so memory grows with n times n_seq; hence the advice to lower
// either one.
transcribe_status ensure_batch_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, int32_t n_seq,
                                        const KvShape& shape, const char* label) {
  if (ensure_batched_kv_cache(cache, backend, n, n_seq, shape)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR,
                 "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                 "transcribe_session_params.n_ctx or the batch size.",
                 label, n, n_seq);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

transcribe_status check_tokenizer(const char* label, int32_t n_tokens, int32_t vocab_size, int32_t eos_id) {
  // Token ids index the embedding rows and argmax results are turned back into tokens, so the two
  // counts must agree exactly.
  if (n_tokens != vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: tokenizer vocab (%d) != decoder vocab_size (%d)", label, n_tokens,
                   vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // An argmax is not negative, so with a negative end id no step could match it and decoding would
  // run on to another stop.
  if (eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: GGUF tokenizer has no eos_token_id", label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Row r opens columns 0 to r with 0 and closes the rest with minus infinity, which are added to
// attention scores. For n = 3 the open counts are 1, 2 and 3. The column index varies fastest,
// matching ne[0] of the mask inputs, and the size grows with the square of the prompt length.
std::vector<ggml_fp16_t> causal_mask(int32_t n_tokens) {
  const size_t n = static_cast<size_t>(std::max(n_tokens, 0));
  std::vector<ggml_fp16_t> m(n * n, ggml_fp32_to_fp16(-INFINITY));
  for (size_t r = 0; r < n; ++r) {
    for (size_t c = 0; c <= r; ++c) m[r * n + c] = ggml_fp32_to_fp16(0.0f);
  }
  return m;
}

// Allows 12 tokens per second of audio, or one per audio row when the row duration is unknown. 250
// rows of 80 ms are 20 seconds, giving 240.
int32_t generation_budget(int32_t n_audio, double ms_per_token, int32_t floor, int32_t room) {
  int64_t r = 0;
  if (n_audio >= 1) {
    if (ms_per_token > 0) {
      const double d = ms_per_token * n_audio / 1000.0 * 12.0;
      // Limited before the cast, because converting a double beyond the integer range is
      // undefined. A NaN fails the comparison and gives 0.
      r = d > 0 ? static_cast<int64_t>(std::min(d, static_cast<double>(std::numeric_limits<int32_t>::max()))) : 0;
    } else {
      r = n_audio;
    }
  }
  r = std::max<int64_t>(r, floor);
  // Applied after the floor, so the room wins: a budget of 240 with floor 256 and room 200 becomes
  // 256 and then 200. Negative room ends as 0.
  r = std::min<int64_t>(r, room);
  return static_cast<int32_t>(std::max<int64_t>(r, 0));
}

// Null removes the observer. A step that has already loaded the old pointer may still call it once
// after this returns, so it must stay callable. It runs on the decoding thread.
void set_step_observer(StepObserver observer) { g_step_observer.store(observer, std::memory_order_release); }

// Doubles from 1024 until `n` fits, then caps at `limit`: 1500 gives 2048, or 1800 with a limit of
// 1800. The result can thus be no power of two, and less than `n` when the limit is lower.
int32_t kv_size_pow2(int32_t n, int32_t limit) {
  // 64-bit, so that the doubling can pass the int32 range for a very large `n` without overflow.
  int64_t size = 1024;
  while (size < n) size *= 2;
  return static_cast<int32_t>(std::min<int64_t>(size, limit));
}

}  // namespace transcribe::speech_lm
