/*
 * Computes stacked log-mel style features, builds the CTC conformer encoder as a ggml graph, and
 * fills that graph's inputs. build_encoder_graph first walks the blocks to find the sequence
 * length at each depth and creates one set of mask inputs per distinct length, then lays out the
 * computation. upload_encoder_inputs repeats the same halving to fill those masks, so both need
 * the same T_enc, lengths and hyperparameters. The graph must be allocated between the two calls.
 * A failed build returns an empty graph object, which the caller recognises by its null graph.
 */
#include "engine/models/granite5_ctc/encoder.h"

#include <algorithm>

#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/shaw_attention.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"

namespace transcribe::granite5_ctc {
namespace {

constexpr float kGraniteEps = 1e-5f;
// The value that hides a key column of a block.
constexpr float kGraniteMasked = -1e30f;

// Marking the tensor as an input gives it memory that can be filled after allocation and before
// the graph runs.
ggml_tensor* granite_input(ggml_context* ctx, ggml_type type, int n_dims, const int64_t* ne, const char* name) {
  ggml_tensor* t = ggml_new_tensor(ctx, type, n_dims, ne);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Names the tensor and keeps it for dumping (an output only while dumping is on).
ggml_tensor* keep_for_dump(Granite5CtcEncoderGraph* g, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  // Outputs keep their memory until the run ends, so marking them costs space that normal runs
  // avoid.
  if (dump_enabled()) {
    dump_mark_output(t);
    g->dumps.emplace_back(name, t);
  }
  return t;
}

// Convolution module: pointwise GLU over 2C channels, the frame mask, the depthwise
// convolution (stride 2 in a subsampling block), the folded batch norm, SiLU and the pointwise
// projection back to the model width. y [hidden, T, B] -> [hidden, T_out, B].
ggml_tensor* granite_conv_module(ggml_context* ctx, ggml_tensor* y, const Granite5CtcBlockWeights& l, int64_t C,
                                 int32_t K, int stride, ggml_tensor* frame_mask) {
  ggml_tensor* h = linear(ctx, l.pw1_w, y, l.pw1_b);  // [2C, T, B]
  // The two views split the 2C channels into values and gate. Their rows still have the stride of
  // the full tensor, so both are made contiguous before use.
  ggml_tensor* a = ggml_view_3d(ctx, h, C, h->ne[1], h->ne[2], h->nb[1], h->nb[2], 0);
  ggml_tensor* gate = ggml_view_3d(ctx, h, C, h->ne[1], h->ne[2], h->nb[1], h->nb[2], C * h->nb[0]);
  ggml_tensor* cur = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, gate)));  // [C, T, B]
  // Padding is zeroed before the convolution, whose kernel would otherwise mix it into the last
  // real frames. The mask [1, T, B] broadcasts over the channels.
  if (frame_mask != nullptr) cur = ggml_mul(ctx, cur, frame_mask);
  // The convolution runs along the first dimension, so time is moved there and channels are moved
  // back afterwards.
  cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [T, C, B]
  const int64_t T = cur->ne[0], B = cur->ne[2];
  ggml_tensor* w4 = ggml_reshape_4d(ctx, l.dw_w, K, 1, 1, C);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, cur, T, 1, C, B);
  // Padding of (K - 1) / 2 keeps the length for an odd K at stride 1. At stride 2 the length is
  // rounded up: with K = 15, 100 frames give 50 and 101 give 51, which the caller trims to match
  // its residual.
  ggml_tensor* r = conv_depthwise_direct_f32(ctx, w4, x4, stride, 1, (K - 1) / 2, 0, 1, 1);  // [T_out, 1, C, B]
  cur = ggml_reshape_3d(ctx, ggml_cont(ctx, r), r->ne[0], C, B);
  // The folded norm is one scale and one shift per channel, so the result does not depend on the
  // other clips in the batch.
  cur = channel_scale_shift(ctx, cur, l.bn_fused.scale, l.bn_fused.shift);
  cur = ggml_silu(ctx, cur);
  cur = ggml_cont(ctx, ggml_transpose(ctx, cur));  // [C, T_out, B]
  return linear(ctx, l.pw2_w, cur, l.pw2_b);
}

// Frames [0, n) of x [d, T, B] taken every `step` frames from `first`.
ggml_tensor* frame_view(ggml_context* ctx, ggml_tensor* x, int64_t n, int64_t step, int64_t first) {
  // A view without a copy: multiplying the row stride by step skips frames. n = 3, step = 2, first
  // = 1 reads frames 1, 3 and 5; the caller must keep the last index below T.
  return ggml_view_3d(ctx, x, x->ne[0], n, x->ne[2], step * x->nb[1], x->nb[2], first * x->nb[1]);
}

}  // namespace

// Produces T mel frames, T even, and reports T / 2 encoder frames because the encoder reads them
// in pairs. Input shorter than one hop is refused.
transcribe_status compute_features(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                   int32_t n_samples, int32_t n_threads, std::vector<float>* out, int32_t* frames) {
  if (samples == nullptr || n_samples < 1 || out == nullptr || frames == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t F = n_samples / hp.hop_length;
  if (F < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Rounds up to an even count, so 101 frames become 102 and the last pair is complete.
  const int32_t T = (F + 1) / 2 * 2;
  // The front end makes n / hop + 1 frames: one more sample makes sure an odd count rounded up
  // still has its last frame.
  std::vector<float> padded;
  const float* audio = samples;
  size_t n = static_cast<size_t>(n_samples);
  const int64_t needed = static_cast<int64_t>(hp.hop_length) * (T - 1);
  // With a hop of 160, 16160 samples give F = 101 and T = 102; needed is 160 * 101 = 16160, so the
  // audio is extended with a zero to 16161 samples. With 16000 samples, T is 100, needed is 15840
  // and the caller's buffer is used directly.
  if (needed >= n_samples) {
    padded.assign(static_cast<size_t>(needed + 1), 0.0f);
    std::copy(samples, samples + n_samples, padded.begin());
    audio = padded.data();
    n = padded.size();
  }
  std::vector<float> mel;
  int32_t got_mels = 0, got_frames = 0;
  if (transcribe_status st = frontend.compute(audio, n, mel, got_mels, got_frames, n_threads, T);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The loops below index mel by M and T, so a different shape would read the wrong values or past
  // the end.
  if (got_mels != hp.num_mels || got_frames != T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %d]", got_mels,
                   got_frames, hp.num_mels, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t M = hp.num_mels, W = M * (hp.deltas ? 2 : 1);
  // Two neighbouring frames form one encoder input, so the width must be 2 * W: 80 bands with
  // deltas give W = 160 and an input of 320.
  if (2 * W != hp.input_dim) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite5_ctc: stacked width %d != encoder input_dim %d", 2 * W,
                   hp.input_dim);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  out->assign(static_cast<size_t>(T) * W, 0.0f);  // T frames of W, stacked two at a time below
  for (int32_t t = 0; t < T; ++t) {
    float* frame = out->data() + static_cast<size_t>(t) * W;
    for (int32_t m = 0; m < M; ++m) {
      // The front end stores all frames of one band together, while the output keeps all bands of
      // one frame together, so this loop also transposes. Frames 2k and 2k + 1 then lie side by
      // side and form row k without another copy.
      const float* band = mel.data() + static_cast<size_t>(m) * T;
      frame[m] = band[t];
      // First-order delta over a window of 3, the border frames repeated.
      if (hp.deltas) frame[M + m] = 0.5f * (band[std::min(t + 1, T - 1)] - band[std::max(t - 1, 0)]);
    }
  }
  *frames = T / 2;
  return TRANSCRIBE_OK;
}

// An empty lengths vector means a single clip that fills T_enc; otherwise the batch size is the
// number of lengths. Shapes depend on T_enc and the batch size, and the individual lengths decide
// whether frame masks exist, while the values arrive in upload_encoder_inputs.
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                            const Granite5CtcHParams& hp, int32_t T_enc,
                                            const std::vector<int32_t>& lengths) {
  Granite5CtcEncoderGraph g;
  if (ctx == nullptr || T_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite5_ctc encoder: invalid arg (T_enc=%d)", T_enc);
    return g;
  }
  const int64_t B = lengths.empty() ? 1 : static_cast<int64_t>(lengths.size());
  const int32_t c = hp.context_size;
  const int64_t h = hp.hidden;
  std::vector<int32_t> lens = lengths.empty() ? std::vector<int32_t>{T_enc} : lengths;
  const bool unequal = std::any_of(lens.begin(), lens.end(), [&](int32_t v) { return v != lens.front(); });

  // Buckets: one per distinct length met walking the blocks.
  int32_t L = T_enc;
  // Returns the bucket for a length and creates it on first use, so blocks between two subsampling
  // steps share the same inputs. Callers keep the index rather than a pointer, since push_back can
  // move the buckets.
  auto bucket_of = [&](int32_t T) {
    for (size_t k = 0; k < g.buckets.size(); ++k) {
      if (g.buckets[k].T == T) return static_cast<int32_t>(k);
    }
    Granite5CtcLengthBucket b;
    b.T = T;
    // Rounds up to whole attention blocks: T = 450 with c = 200 gives 3 blocks, and the zero
    // padding below supplies the missing 150 frames.
    b.n_blocks = (T + c - 1) / c;
    const size_t k = g.buckets.size();
    char name[48];
    std::snprintf(name, sizeof name, "enc.pad_mask.%zu", k);
    const int64_t ne_mask[] = {c, c, int64_t{b.n_blocks} * B};
    b.pad_mask = granite_input(ctx, GGML_TYPE_F32, 3, ne_mask, name);
    if (T % c != 0) {
      std::snprintf(name, sizeof name, "enc.zero_pad.%zu", k);
      const int64_t ne_pad[] = {h, int64_t{b.n_blocks} * c - T, B};
      b.zero_pad = granite_input(ctx, GGML_TYPE_F32, 3, ne_pad, name);
    }
    // With differing lengths some clips end in padding that the convolution has to ignore; for
    // equal lengths frame_mask stays null and the multiplications are left out.
    if (unequal) {
      std::snprintf(name, sizeof name, "enc.frame_mask.%zu", k);
      const int64_t ne_frames[] = {1, T, B};
      b.frame_mask = granite_input(ctx, GGML_TYPE_F32, 3, ne_frames, name);
    }
    g.buckets.push_back(b);
    return static_cast<int32_t>(k);
  };
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    // The bucket is recorded before the halving, because a subsampling block still runs its
    // attention at the incoming length.
    g.block_bucket.push_back(bucket_of(L));
    if (!hp.subsamples_at(i)) continue;
    // Integer division drops an odd last frame, so 7 becomes 3, the same rule that L follows
    // below.
    for (int32_t& v : lens) v /= 2;
    if (L < 2) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite5_ctc encoder: audio too short \xE2\x80\x94 the sequence collapses to 0 frames at "
                     "subsampling block %d (T_enc=%d)",
                     i, T_enc);
      return Granite5CtcEncoderGraph{};
    }
    L /= 2;
  }
  // With no layers the loop creates no bucket, yet front() is read further down, so one is made
  // here.
  if (g.buckets.empty()) bucket_of(L);
  g.final_frames = L;
  g.final_lengths = lens;
  g.batch = static_cast<int32_t>(B);

  const int64_t ne_mel[] = {hp.input_dim, T_enc, B};
  g.mel_in = keep_for_dump(&g, granite_input(ctx, GGML_TYPE_F32, 3, ne_mel, "mel.in"), "mel.in");
  // Two positions in a block of c frames differ by -(c - 1) to c - 1, which makes 2c - 1 offsets.
  const int64_t n_rows = 2 * int64_t{c} - 1;
  g.pos_rows = granite_input(ctx, GGML_TYPE_I32, 1, &n_rows, "enc.pos_rows");

  // Inner stages are kept up to the block after the last subsampling one; beyond that the tensors
  // pass through unnamed and just the block outputs are kept. If block 7 is the last to subsample,
  // the detail ends with block 8.
  const int32_t last_sub = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;
  auto stage = [&](ggml_tensor* t, int32_t i, const char* what) {
    if (i > last_sub) return t;
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.%s", i, what);
    return keep_for_dump(&g, t, name);
  };

  ggml_tensor* x = linear(ctx, w.input_w, g.mel_in, w.input_b);
  // The first bucket belongs to the input length T_enc, so its mask fits the tensor before the
  // first block.
  if (g.buckets.front().frame_mask != nullptr) x = ggml_mul(ctx, x, g.buckets.front().frame_mask);
  x = keep_for_dump(&g, x, "enc.input_linear.out");
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const Granite5CtcBlockWeights& l = w.blocks[static_cast<size_t>(i)];
    const Granite5CtcLengthBucket& bk = g.buckets[static_cast<size_t>(g.block_bucket[static_cast<size_t>(i)])];
    x = conformer_feed_forward(ctx, x, l.ff1.norm_w, l.ff1.norm_b, l.ff1.w1, l.ff1.b1, l.ff1.w2, l.ff1.b2);
    x = stage(x, i, "post_ff1");
    ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, bk.zero_pad, nullptr, bk.pad_mask, l.attn, hp.n_heads,
                                                        hp.head_dim, kGraniteEps, shaw_blocks(c, bk.n_blocks), bk.T,
                                                        g.pos_rows);
    // A null attention result abandons the build; returning the half-filled g would leave inputs
    // without a graph.
    if (a == nullptr) return Granite5CtcEncoderGraph{};
    ggml_tensor* m = stage(ggml_add(ctx, x, a), i, "post_attn");
    const bool sub = hp.subsamples_at(i);
    // The mask has the length before the stride, matching the point in the module where it is
    // applied.
    ggml_tensor* y = granite_conv_module(ctx, layer_norm_eps(ctx, m, l.norm_conv_w, l.norm_conv_b, kGraniteEps), l,
                                         hp.conv_channels(), hp.conv_kernel_size, sub ? 2 : 1, bk.frame_mask);
    if (!sub) {
      x = ggml_add(ctx, m, y);
    } else {
      // The residual of a halving block: the mean of each pair of frames, an odd last one dropped.
      const int64_t half = bk.T / 2;
      ggml_tensor* r = ggml_scale(ctx, ggml_add(ctx, frame_view(ctx, m, half, 2, 0), frame_view(ctx, m, half, 2, 1)),
                                  0.5f);
      // For an odd length the strided convolution yields one frame more than the paired mean: 101
      // frames give 51 against 50. The extra one is cut so the shapes agree for the addition.
      if (y->ne[1] != half) y = ggml_cont(ctx, frame_view(ctx, y, half, 1, 0));
      x = ggml_add(ctx, r, y);
    }
    x = stage(x, i, "post_conv");
    x = conformer_feed_forward(ctx, x, l.ff2.norm_w, l.ff2.norm_b, l.ff2.w1, l.ff2.b1, l.ff2.w2, l.ff2.b2);
    x = stage(x, i, "post_ff2");
    x = layer_norm_eps(ctx, x, l.norm_out_w, l.norm_out_b, kGraniteEps);
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    x = keep_for_dump(&g, x, name);
    // self_cond_layer counts from one, so 8 acts after block index 7, and 0 turns the step off.
    // The projection weights are the same ones the final logits use.
    if (i + 1 == hp.self_cond_layer) {
      // Self-conditioning: the intermediate CTC posterior, projected back, steers later blocks.
      ggml_tensor* z = keep_for_dump(&g, linear(ctx, w.ctc_w, x, w.ctc_b), "enc.ctc.mid_logits");
      ggml_tensor* inj = keep_for_dump(&g, linear(ctx, w.bypass_w, ggml_soft_max(ctx, z), w.bypass_b),
                                       "enc.ctc.mid_injection");
      x = ggml_add(ctx, x, inj);
    }
  }
  g.enc_out = keep_for_dump(&g, x, "enc.out");
  // Without the output mark the allocator could reuse this memory for later nodes before the
  // caller reads it.
  ggml_set_output(g.enc_out);
  g.logits = keep_for_dump(&g, linear(ctx, w.ctc_w, x, w.ctc_b), "enc.ctc_logits");
  ggml_set_output(g.logits);
  g.graph = new_graph_for(ctx, kGraphNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite5_ctc encoder: ggml_new_graph_custom failed");
    return Granite5CtcEncoderGraph{};
  }
  // Expanding from the logits pulls in every node they depend on, including enc_out.
  ggml_build_forward_expand(g.graph, g.logits);
  ggml_build_forward_expand(g.graph, g.enc_out);
  return g;
}

// Writes into backend memory, so the graph must be allocated first. T_enc and lengths must be
// those given to build_encoder_graph, because g.batch sets how many lengths are read.
void upload_encoder_inputs(const Granite5CtcEncoderGraph& g, const Granite5CtcHParams& hp, int32_t T_enc,
                           const std::vector<int32_t>& lengths) {
  const int32_t c = hp.context_size;
  std::vector<int32_t> rows(static_cast<size_t>(2 * c - 1));
  for (int32_t i = 0; i < 2 * c - 1; ++i) {
    // Shifts each offset by max_pos_emb to get a table row that is not negative. With c = 4 and
    // max_pos_emb = 10 the rows run 13, 12, 11, 10, 9, 8, 7; offset 0 is row 10.
    rows[static_cast<size_t>(i)] = hp.max_pos_emb + std::clamp(c - 1 - i, -c, c);
  }
  ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  const int32_t B = g.batch;
  for (const Granite5CtcLengthBucket& bk : g.buckets) {
    // Each utterance's length at this depth: its input length (T_enc for a single clip) halved
    // once per subsampling block above it. Starting a single clip from the bucket's own length
    // would halve it once too often and hide the later half of every shorter depth.
    std::vector<int32_t> lens(static_cast<size_t>(B));
    for (int32_t u = 0; u < B; ++u) {
      int32_t len = lengths.empty() ? T_enc : lengths[static_cast<size_t>(u)];
      // For T_enc = 100 and a bucket of 25, the depth goes 100, 50, 25, so a clip of 61 frames
      // goes 61, 30, 15. The min below keeps a length from exceeding its bucket.
      for (int32_t depth = T_enc; bk.T < depth; depth /= 2) len /= 2;
      lens[static_cast<size_t>(u)] = std::min(len, bk.T);
    }
    std::vector<float> mask(static_cast<size_t>(c) * c * bk.n_blocks * B, 0.0f);
    for (int32_t u = 0; u < B; ++u) {
      for (int32_t j = 0; j < bk.n_blocks; ++j) {
        // Counts the real frames in block j. With 250 frames and c = 100 the blocks hold 100, 100
        // and 50, and blocks beyond the clip's end get 0.
        const int32_t valid = std::clamp(lens[static_cast<size_t>(u)] - j * c, 0, c);
        // Blocks of one utterance are consecutive, so utterance u starts at block u * n_blocks,
        // matching the mask's third dimension of n_blocks * B.
        float* block = mask.data() + (static_cast<size_t>(u) * bk.n_blocks + j) * c * c;
        for (int32_t row = 0; row < c; ++row) {
          // Each row hides the same key columns, those from valid onwards. The fill value is
          // finite, so a block without real frames does not consist of minus infinities, for which
          // a softmax would give NaN.
          std::fill(block + static_cast<size_t>(row) * c + valid, block + static_cast<size_t>(row + 1) * c,
                    kGraniteMasked);
        }
      }
    }
    set_f32(bk.pad_mask, mask);
    // Allocation does not clear memory, so the padding has to be written out as zeros; it is
    // absent when the length is a multiple of c.
    if (bk.zero_pad != nullptr) set_f32(bk.zero_pad, std::vector<float>(ggml_nelements(bk.zero_pad), 0.0f));
    if (bk.frame_mask != nullptr) {
      std::vector<float> frames(static_cast<size_t>(bk.T) * B, 0.0f);
      for (int32_t u = 0; u < B; ++u) {
        // Real frames get 1 and the rest keep 0, so multiplying by the mask silences the padding
        // of shorter clips.
        std::fill_n(frames.begin() + static_cast<std::ptrdiff_t>(u) * bk.T, lens[static_cast<size_t>(u)], 1.0f);
      }
      set_f32(bk.frame_mask, frames);
    }
  }
}

}  // namespace transcribe::granite5_ctc
