/*
 * Builds the ggml graphs for the encoder, projector and decoder, and does the token work between
 * them on plain vectors. The encoder yields joined layer outputs for the projector and logits that
 * bpe_ctc_draft reduces to draft tokens. interleave_slots spreads that draft over slots, the
 * decoder reads them after the audio embeddings, and collapse_slot_logits turns the slot logits
 * into the final tokens. The builders only describe computation: the caller fills the input
 * tensors and runs the graph. On failure a builder returns a result without a graph, so that field
 * has to be tested first.
 */
#include "engine/models/granite_nar/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/granite/decoder.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite_nar/names.h"

namespace transcribe::granite_nar {
namespace {

constexpr int kNarEncoderNodes = 16384;
constexpr int kNarProjectorNodes = 4096;
constexpr int kNarDecoderNodes = 16384;
// A window whose weights add up to no more than this is treated as silent, which also keeps the
// sum from being used as a divisor near zero.
constexpr double kNarSilentWindow = 1e-9;

// The input flag makes ggml's graph allocator give the tensor storage that the caller can fill
// before the run. The name lets the tensor be found again in the graph.
ggml_tensor* nar_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// 0.5 · x · (1 + tanh(√(2/π) · (x + 0.044715 · x³))), at full precision (ggml's GELU reads a
// half-precision table).
ggml_tensor* gelu_tanh(ggml_context* ctx, ggml_tensor* x) {
  // For x = 1 the inner value is about 0.834, t about 0.841 and the result about 0.841.
  const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
  ggml_tensor* cube = ggml_mul(ctx, ggml_sqr(ctx, x), x);
  ggml_tensor* inner = ggml_scale(ctx, ggml_add(ctx, x, ggml_scale(ctx, cube, 0.044715f)), c);
  ggml_tensor* t = ggml_scale_bias(ctx, ggml_tanh(ctx, inner), 0.5f, 0.5f);  // (1 + tanh) / 2
  return ggml_mul(ctx, x, t);
}

std::string nar_block_name(int i) { return granite::names::indexed(granite::names::kEncBlockOut, i); }

}  // namespace

EncoderGraph build_encoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T) {
  EncoderGraph g;
  const granite::EncoderShape& e = hp.enc;
  if (ctx == nullptr || T < 1) return g;
  g.in = granite::encoder_inputs(ctx, e, T);
  const int32_t n = e.n_layers;
  ggml_tensor* x = granite::keep_for_dump(&g.dumps, linear(ctx, w.enc.input_w, g.in.mel_in, w.enc.input_b),
                                          granite::names::kEncInputLinearOut);
  // One place per requested layer index, null until that block has run. A place still null after
  // the loop means the index matched no block, and the build fails.
  std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
  for (int32_t i = 0; i < n; ++i) {
    x = granite::encoder_block(ctx, x, w.enc.blocks[static_cast<size_t>(i)], e, g.in, i == 0 ? &g.dumps : nullptr,
                               "enc.block.0");
    if (x == nullptr) return EncoderGraph{};
    // For 5 layers this keeps blocks 0, 1, 2 and 4. Block n/2 - 1 is recorded before the bypass
    // below changes x.
    if (i == 0 || i == n / 2 - 1 || i == n / 2 || i == n - 1) x = granite::keep_for_dump(&g.dumps, x, nar_block_name(i));
    // Runs once, after the first half of the blocks: with 5 layers, after block 1. With a single
    // layer n/2 is 0, the condition never holds, and the middle CTC outputs stay unset.
    if (i + 1 == n / 2) {
      ggml_tensor* probs = nullptr;
      x = granite::ctc_bypass(ctx, x, w.enc, &g.ctc_logits, &probs);
      ggml_set_name(g.ctc_logits, names::kEncCtcLogits);
      // The view takes one value from each row, so its elements lie a whole row apart. ggml_cont
      // packs them together, which the reshape to one dimension requires.
      ggml_tensor* blank = ggml_view_2d(ctx, probs, 1, T, probs->nb[1], 0);  // class 0 of every frame
      g.mid_blank = ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T);
      ggml_set_name(g.mid_blank, names::kEncMidBlankProbs);
    }
    // Captured after the bypass where both fall on one block; an entry may name a block twice.
    for (size_t j = 0; j < captures.size(); ++j) {
      if (captured_block(hp.layer_indices[j], n) == i) captures[j] = x;
    }
  }
  // The BPE head is optional and reads the last block's output, not the joined captures.
  if (w.ctc_bpe_w != nullptr) {
    g.bpe_logits = linear(ctx, w.ctc_bpe_w, x, w.ctc_bpe_b);
    ggml_set_name(g.bpe_logits, names::kEncCtcBpeLogits);
  }
  ggml_tensor* cat = nullptr;
  for (size_t j = 0; j < captures.size(); ++j) {
    if (captures[j] == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                     hp.layer_indices[j]);
      return EncoderGraph{};
    }
    // Joins along the feature dimension in the order of layer_indices. The projector cuts the
    // result at the same boundaries and applies norm i to slice i, so the order must not change.
    cat = cat == nullptr ? captures[j] : ggml_concat(ctx, cat, captures[j], 0);
  }
  if (cat == nullptr) return EncoderGraph{};
  // Its own tensor even for a single capture, which may be a dumped block's output.
  g.cat_out = captures.size() == 1 ? ggml_cont(ctx, cat) : cat;
  ggml_set_name(g.cat_out, names::kEncCatOut);
  g.graph = new_graph_for(ctx, kNarEncoderNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // Marking a tensor as an output stops the allocator from reusing its memory for later nodes, so
  // it can be read after the run. The null check covers a model without a BPE head or without the
  // middle bypass.
  for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.mid_blank, g.bpe_logits}) {
    if (t == nullptr) continue;
    ggml_set_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  for (const auto& [name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Averages the class logits over each window, weighted by importance, takes the best class and
// collapses the winners as CTC does. Logits hold Cb values per frame, frame after frame. The draft
// is cleared first, so unusable sizes leave it empty.
void bpe_ctc_draft(const std::vector<float>& importance, const std::vector<float>& logits, int32_t Cb, int32_t T,
                   int32_t window, int32_t blank_id, std::vector<int32_t>* draft) {
  draft->clear();
  if (Cb <= 0 || T <= 0 || window <= 0) return;
  if (importance.size() < static_cast<size_t>(T)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d",
                   importance.size(), T);
    return;
  }
  if (logits.size() < static_cast<size_t>(Cb) * static_cast<size_t>(T)) return;
  std::vector<double> vec(static_cast<size_t>(Cb));
  int32_t previous = blank_id;
  for (int32_t first = 0; first < T; first += window) {
    // The last window may be short: 10 frames with a window of 4 give frames 0-3, 4-7 and 8-9.
    const int32_t end = std::min(T, first + window);
    double sum = 0.0;
    for (int32_t t = first; t < end; ++t) sum += importance[static_cast<size_t>(t)];
    if (sum <= kNarSilentWindow) {
      // Silence acts like a blank, so the same class on both sides of it is drafted twice rather
      // than merged.
      previous = blank_id;
      continue;
    }
    std::fill(vec.begin(), vec.end(), 0.0);
    for (int32_t t = first; t < end; ++t) {
      // Dividing by the sum makes the weights add up to 1: importances 1 and 3 count as 0.25 and
      // 0.75.
      const double wt = importance[static_cast<size_t>(t)] / sum;
      const float* row = logits.data() + static_cast<size_t>(t) * static_cast<size_t>(Cb);
      for (int32_t c = 0; c < Cb; ++c) vec[static_cast<size_t>(c)] += wt * row[c];
    }
    if (Cb < 2) continue;
    // The first largest class: class 0 wins on its own value (starting from the blank id would
    // report a winning class 0 as a blank whenever the blank is another class).
    int32_t winner = 0;
    double best = vec[0];
    for (int32_t c = 1; c < Cb; ++c) {
      if (vec[static_cast<size_t>(c)] > best) {
        best = vec[static_cast<size_t>(c)];
        winner = c;
      }
    }
    // A class is kept only when it is not blank and differs from the window before. With blank 0
    // the winners 0, 2, 2, 0, 2 give tokens 1, 1: class numbers sit one above token ids because
    // the blank takes the first place. With another blank id the class number is used as the token
    // id.
    if (winner != blank_id && winner != previous) draft->push_back(blank_id == 0 ? winner - 1 : winner);
    previous = winner;
  }
}

ProjectorGraph build_projector(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T) {
  ProjectorGraph g;
  if (ctx == nullptr || T < 1) return g;
  const int32_t P = hp.prj_hidden, heads = hp.prj_n_heads;
  // Each attention head takes an equal share of the hidden width, so it must divide evenly.
  if (heads < 1 || P % heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", P, heads);
    return g;
  }
  const int32_t Ed = hp.prj_encoder_dim, Ln = hp.prj_num_encoder_layers, Bs = hp.prj_block_size;
  const int32_t R = hp.prj_downsample_rate, Q = hp.queries_per_block();
  const float eps = hp.prj_layernorm_eps;
  // Rounds up, so a partial block still counts: 10 frames in blocks of 6 make 2 blocks, and with 3
  // queries each that is 6 audio tokens.
  g.n_blocks = (T + Bs - 1) / Bs;
  g.per_block = Q;
  g.n_tokens = g.n_blocks * Q;
  const int32_t Nb = g.n_blocks;
  g.enc_in = nar_input(ctx, GGML_TYPE_F32, {int64_t{Ed} * Ln, T}, names::kPrjEncIn);
  ggml_tensor* normed = nullptr;
  for (int32_t i = 0; i < Ln; ++i) {
    // Cuts the features of captured layer i out of every frame. The row stride stays that of the
    // full input, so the slice must be made contiguous before it is normalized.
    ggml_tensor* slice = ggml_view_2d(ctx, g.enc_in, Ed, T, g.enc_in->nb[1],
                                      static_cast<size_t>(i) * Ed * ggml_element_size(g.enc_in));
    slice = layer_norm_eps(ctx, contiguous(ctx, slice), w.prj.layer_norm_w[static_cast<size_t>(i)],
                           w.prj.layer_norm_b[static_cast<size_t>(i)], eps);
    normed = normed == nullptr ? slice : ggml_concat(ctx, normed, slice, 0);
  }
  ggml_tensor* x = gelu_tanh(ctx, linear(ctx, w.prj.layer_proj_w, normed, w.prj.layer_proj_b));  // [P, T]
  // Padding is joined after the projection, so padded frames are not altered by its bias. Ten
  // frames in blocks of 6 need 2 more. Nothing here writes the values, so the caller must fill
  // this input with zeros; it exists only when T is not a multiple of the block size.
  if (T % Bs != 0) {
    g.pad_zero = nar_input(ctx, GGML_TYPE_F32, {P, int64_t{Nb} * Bs - T}, names::kPrjTPadZero);
    x = ggml_concat(ctx, x, g.pad_zero, 1);
  }
  x = ggml_reshape_3d(ctx, x, P, Bs, Nb);
  // The trailing dimension of 1 lets the same positions broadcast over every block. They go into
  // the keys and values only; the pooling below reads x without them.
  ggml_tensor* positions = ggml_reshape_3d(ctx, ggml_cast(ctx, w.prj.window_positions, GGML_TYPE_F32), P, Bs, 1);
  ggml_tensor* kv = ggml_add(ctx, x, positions);
  // The mean of each run of R consecutive frames: R strided views summed.
  const size_t es = ggml_element_size(x);
  ggml_tensor* pooled = nullptr;
  for (int32_t r = 0; r < R; ++r) {
    // With R = 2 and blocks of 6, the views pick frames 0, 2, 4 and 1, 3, 5, so their sum pairs
    // 0+1, 2+3 and 4+5. Padded frames count in the mean as zeros.
    ggml_tensor* v = ggml_view_3d(ctx, x, P, Q, Nb, static_cast<size_t>(R) * P * es, x->nb[2], static_cast<size_t>(r) * P * es);
    pooled = pooled == nullptr ? ggml_cont(ctx, v) : ggml_add(ctx, pooled, v);
  }
  pooled = ggml_scale(ctx, pooled, 1.0f / static_cast<float>(R));
  ggml_tensor* s = ggml_add(ctx, pooled, ggml_reshape_3d(ctx, ggml_cast(ctx, w.prj.query, GGML_TYPE_F32), P, Q, 1));
  // Each block normalizes before its attention and feed-forward steps and adds the result back to
  // s. The keys and values stay the same for all blocks; only the queries are refined.
  for (const ProjectorBlockWeights& l : w.prj.blocks) {
    ggml_tensor* a = layer_norm_eps(ctx, s, l.norm_attn_w, l.norm_attn_b, eps);
    s = ggml_add(ctx, s, granite::window_attention(ctx, a, kv, l.q_w, l.q_b, l.k_w, l.k_b, l.v_w, l.v_b, l.o_w, l.o_b,
                                                   heads));
    ggml_tensor* f = layer_norm_eps(ctx, s, l.norm_ffn_w, l.norm_ffn_b, eps);
    f = linear(ctx, l.fc2_w, ggml_silu(ctx, linear(ctx, l.fc1_w, f, l.fc1_b)), l.fc2_b);
    s = ggml_add(ctx, s, f);
  }
  g.qformer_out = s;
  ggml_set_name(g.qformer_out, names::kPrjQformerOut);
  ggml_tensor* h = layer_norm_eps(ctx, s, w.prj.out_norm_w, w.prj.out_norm_b, eps);
  // Folding blocks and queries into one dimension gives the audio tokens in time order, Q for each
  // block.
  g.out = linear(ctx, w.prj.out_linear_w, ggml_reshape_2d(ctx, h, P, int64_t{Nb} * Q), w.prj.out_linear_b);
  ggml_set_name(g.out, names::kPrjOut);
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kNarProjectorNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  // The intermediate result is kept as an output only for dumps; otherwise its memory may be
  // reused.
  if (dump_enabled()) ggml_build_forward_expand(g.graph, dump_mark_output(g.qformer_out));
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// Places the draft at odd positions with fill between and around, using at least 8 slots. A draft
// of 5, 7 becomes fill, 5, fill, 7 and four more fills; 4 tokens give 9 slots.
void interleave_slots(const std::vector<int32_t>& draft, int32_t fill, std::vector<int32_t>* slots) {
  const size_t n = draft.size();
  slots->assign(n < 4 ? 8 : 2 * n + 1, fill);
  for (size_t i = 0; i < n; ++i) (*slots)[2 * i + 1] = draft[i];
}

DecoderGraph build_decoder(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t n_audio,
                           int32_t n_slots) {
  DecoderGraph g;
  if (ctx == nullptr || n_audio <= 0 || n_slots <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_slots);
    return g;
  }
  const granite::DecoderShape& d = hp.text;
  const int64_t D = d.hidden_size, n = int64_t{n_audio} + n_slots;
  g.audio_in = nar_input(ctx, GGML_TYPE_F32, {D, n_audio}, names::kDecAudioIn);
  g.text_ids = nar_input(ctx, GGML_TYPE_I32, {n_slots}, names::kDecTextIds);
  // One position for every audio token and slot together, filled by the caller; audio comes first.
  g.positions = nar_input(ctx, GGML_TYPE_I32, {n}, names::kDecPositions);
  // Created before the layers because decoder_layer takes the graph as an argument.
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kNarDecoderNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: ggml_new_graph_custom failed");
    return g;
  }
  g.flat_embeds = ggml_concat(ctx, g.audio_in, ggml_get_rows(ctx, w.dec.token_embd, g.text_ids), 1);
  ggml_set_name(g.flat_embeds, names::kDecFlatEmbeds);
  // The multiplier applies to audio and text embeddings alike, while flat_embeds keeps the values
  // from before scaling.
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_scale(ctx, g.flat_embeds, d.embedding_multiplier), D, n, 1);
  // Every position sees every other: no cache, no mask, the plain softmax path.
  for (const granite::DecoderLayerWeights& l : w.dec.layers) {
    x = granite::decoder_layer(ctx, gf, x, l, d, g.positions, nullptr, granite::LayerCache{}, /*flash=*/false,
                               /*packed_ffn=*/false);
    if (x == nullptr) return DecoderGraph{};
  }
  ggml_tensor* x2 = ggml_reshape_2d(ctx, x, D, n);
  // Skips the audio rows, so the head computes logits for the slots alone and row 0 belongs to the
  // first slot.
  ggml_tensor* slots = ggml_view_2d(ctx, x2, D, n_slots, x2->nb[1], static_cast<size_t>(n_audio) * x2->nb[1]);
  g.logits = granite::decoder_head(ctx, w.dec, d, slots);
  ggml_set_name(g.logits, names::kDecTextLogits);
  ggml_set_output(g.logits);
  if (dump_enabled()) ggml_build_forward_expand(gf, dump_mark_output(g.flat_embeds));
  ggml_build_forward_expand(gf, g.logits);
  g.graph = gf;
  return g;
}

// Takes the best token for each slot, merges neighbouring repeats and drops end tokens. With end
// token 0, the slots 5, 5, 0, 5 give 5, 5, because an end token separates repeats.
void collapse_slot_logits(const std::vector<float>& logits, int32_t V, int32_t n_slots, int32_t eos_id,
                          std::vector<int32_t>* tokens) {
  tokens->clear();
  int32_t previous = -1;
  bool have_previous = false;
  for (int32_t i = 0; i < n_slots; ++i) {
    const size_t at = static_cast<size_t>(i) * static_cast<size_t>(std::max(V, 0));
    // A row that would run past the logits, or a vocabulary below 2, counts as token 0 instead of
    // being read. If 0 is the end token, such a slot adds nothing.
    const int32_t w = V < 2 || at + static_cast<size_t>(V) > logits.size() ? 0 : argmax_first(logits.data() + at, V);
    if (w == eos_id) {
      previous = w;
      have_previous = true;
      continue;
    }
    if (!have_previous || w != previous) tokens->push_back(w);
    previous = w;
    have_previous = true;
  }
}

}  // namespace transcribe::granite_nar
