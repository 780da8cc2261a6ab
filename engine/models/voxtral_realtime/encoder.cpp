/*
 * Builds the graphs that turn mel frames into audio tokens: a causal convolution stem, transformer
 * layers with rotary positions, a final norm and the stacking projector. The offline builders,
 * single and batched, take whole clips through all of it. For streaming the path is split: the
 * embedder chunk graph runs the stem on new mel frames plus a few carried ones, and the encoder
 * chunk graph runs the layers on its output against a key/value cache. Both ways share stem_conv
 * and encoder_layer, with CacheUse choosing between fresh and cached keys. The caller fills the
 * inputs, including positions and a mask such as sliding_window_mask makes, once a graph is
 * allocated.
 */
#include "engine/models/voxtral_realtime/encoder.h"

#include <cmath>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/blocks/stacking_projector.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/models/voxtral_realtime/names.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr int kVrtEncoderNodes = 8192;
constexpr int kVrtStemNodes = 2048;

// The input flag tells ggml's allocator that the caller writes this tensor before the graph runs;
// the name lets it be found in the graph.
ggml_tensor* vrt_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Time-major x [frames, c_in, B] through one unpadded stem convolution, its bias and the exact
// GELU: [frames', D, B], still time-major.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int stride) {
  // No padding is added here, so the output is shorter than the input and callers must put the
  // left context in front themselves. The bias is shaped [1, D] to broadcast over frames and
  // sequences.
  ggml_tensor* y = conv1d_im2col(ctx, w, x, stride, /*padding=*/0, /*dilation=*/1);
  y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
  return gelu_exact(ctx, y);
}

// [frames, D, B] → [D, frames, B] (2-D for one sequence).
ggml_tensor* channels_first(ggml_context* ctx, ggml_tensor* y) {
  // A permuted tensor is not contiguous, and the reshape below needs it to be, hence the
  // ggml_cont.
  ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
  return t->ne[2] == 1 ? ggml_reshape_2d(ctx, t, t->ne[0], t->ne[1]) : t;
}

// The offline stem over mel [M, T, B]: two zero frames before the first convolution and one
// before the second make both causal. → [D, T_enc, B].
ggml_tensor* offline_stem(ggml_context* ctx, const Weights& w, ggml_tensor* mel) {
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [T, M, B]
  // Padding on the left only keeps a frame from seeing later ones. For T = 8 the first convolution
  // goes from 10 frames back to 8, and the second from 9 to 4 with its stride of 2, which agrees
  // with encoder_frames(8).
  x = ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y0 = stem_conv(ctx, x, w.conv0_w, w.conv0_b, 1);  // [T, D, B]
  y0 = ggml_pad_ext(ctx, y0, 1, 0, 0, 0, 0, 0, 0, 0);
  return channels_first(ctx, stem_conv(ctx, y0, w.conv1_w, w.conv1_b, 2));
}

// Where a layer's keys and values go: nowhere (the offline graph attends to the fresh ones) or
// into the encoder cache, then read back from a window of it.
struct CacheUse {
  // Slots count frames within one layer's part of the cache. New frames fill cells from write_slot
  // on, and attention reads read_len cells from read_start, so the window must include the written
  // cells if new frames are to attend to themselves.
  const CausalLmKvCache* cache = nullptr;
  int32_t write_slot = 0;
  int32_t read_start = 0;
  int32_t read_len = 0;
};

// One layer over x [D, T · B] (B sequences of T frames, sharing positions and mask).
// `gf` takes the cache writes, and is only read when `use` names a cache.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_cgraph* gf, ggml_tensor* x, const EncoderLayer& l,
                           const Hparams& hp, int32_t il, int64_t T, int64_t B, ggml_tensor* positions,
                           ggml_tensor* mask, bool flash, const CacheUse& use) {
  const int64_t H = hp.enc_n_heads, hd = hp.enc_head_dim, kw = H * hd;
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_attn);
  auto heads = [&](ggml_tensor* t) { return ggml_reshape_4d(ctx, t, hd, H, T, B); };
  // Keys are rotated before they are cached, so cached ones carry their positions and are not
  // rotated again. A stream must therefore give positions that go on from chunk to chunk and don't
  // restart at 0. `positions` has T entries, shared by the B sequences.
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.enc_max_position_embeddings, hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q = rope(heads(linear(ctx, l.q_w, h, l.q_b)));  // [hd, H, T, B]
  ggml_tensor* k = rope(heads(linear(ctx, l.k_w, h, nullptr)));
  ggml_tensor* v = heads(linear(ctx, l.v_w, h, l.v_b));
  auto heads_major = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };  // [hd, T, H, B]
  ggml_tensor* kr = heads_major(k);
  ggml_tensor* vr = heads_major(v);
  if (use.cache != nullptr) {
    const CausalLmKvCache& c = *use.cache;
    const size_t es = ggml_element_size(c.k);
    // The cache holds `capacity` rows of kw values per layer, one layer after another. With
    // capacity 100, layer 2 and write_slot 5, the write starts at row 205. The element size is
    // taken from c.k and used for c.v too, so both must have the same type.
    const size_t layer0 = static_cast<size_t>(il) * static_cast<size_t>(c.capacity);
    for (auto [src, dst] : {std::pair{k, c.k}, std::pair{v, c.v}}) {
      ggml_tensor* block = ggml_view_1d(ctx, dst, kw * T, (layer0 + static_cast<size_t>(use.write_slot)) * kw * es);
      // The copy is put into the graph at once because the window below views the cache tensor and
      // not the copy's result. Nothing else would make the write run before the attention that
      // reads it.
      ggml_build_forward_expand(gf, ggml_cpy(ctx, contiguous(ctx, src), block));
    }
    auto window = [&](ggml_tensor* t) {
      // Shaped for a single sequence, so a layer that uses the cache must be built with B = 1.
      ggml_tensor* w4 = ggml_view_4d(ctx, t, hd, H, use.read_len, 1, hd * es, kw * es,
                                     static_cast<size_t>(use.read_len) * kw * es,
                                     (layer0 + static_cast<size_t>(use.read_start)) * kw * es);
      return heads_major(w4);
    };
    kr = window(c.k);
    vr = window(c.v);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* attn = attention_core(ctx, heads_major(q), kr, vr, mask, scale, flash);  // [hd, H, T, B]
  // Attention keeps frames and sequences apart, while the linear layers and norms work on rows
  // alone, so the two are flattened again to match x.
  attn = ggml_reshape_2d(ctx, attn, kw, T * B);
  x = ggml_add(ctx, x, linear(ctx, l.out_w, attn, l.out_b));
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), l.norm_ffn);
  // SwiGLU: the gate half goes through SiLU and multiplies the up half.
  ggml_tensor* g = ggml_swiglu_split(ctx, linear(ctx, l.gate, f, nullptr), linear(ctx, l.up, f, nullptr));
  return ggml_add(ctx, x, linear(ctx, l.down_w, g, l.down_b));
}

ggml_tensor* final_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.enc_rms_norm_eps), w.enc_final_norm);
}

}  // namespace

// Equals half the mel frames rounded down: 8 give 4 and 7 give 3. Fewer than 2 give none.
int32_t encoder_frames(int32_t n_mel_frames) { return n_mel_frames < 2 ? 0 : (n_mel_frames - 2) / 2 + 1; }

// An incomplete group at the end is dropped: 30 mel frames make 15 encoder frames, and with ds = 4
// that is 3 tokens. A ds below 1 yields 0 and avoids the division.
int32_t audio_tokens(int32_t n_mel_frames, int32_t ds) {
  return ds < 1 ? 0 : encoder_frames(n_mel_frames) / ds;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || T <= 4) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", T);
    return g;
  }
  const int32_t t_enc = encoder_frames(T), n_audio = t_enc / hp.downsample_factor;
  // Even a clip that passes the length check can be too short for one token: 6 mel frames give 3
  // encoder frames, which is none at a factor of 4.
  if (n_audio < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", t_enc);
    return g;
  }
  g.mel = vrt_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, T}, names::kMelIn);
  g.positions = vrt_input(ctx, GGML_TYPE_I32, {t_enc}, names::kEncPositions);
  // Dimension 0 runs over keys and dimension 1 over queries, the layout and half-float type that
  // sliding_window_mask produces.
  g.mask = vrt_input(ctx, GGML_TYPE_F16, {t_enc, t_enc}, names::kEncMask);
  g.embedder_out = set_name_if(offline_stem(ctx, w, g.mel), names::kEmbedderOut);
  ggml_tensor* x = g.embedder_out;
  // Without a cache the layers write nothing into the graph themselves: it is made once they are
  // built, as big as they came out for this clip.
  for (int32_t il = 0; il < static_cast<int32_t>(w.enc_layers.size()); ++il) {
    x = encoder_layer(ctx, nullptr, x, w.enc_layers[static_cast<size_t>(il)], hp, il, t_enc, 1, g.positions, g.mask,
                      flash, {});
    g.blocks.push_back(set_name_if(x, names::indexed(names::kEncBlockOut, il).c_str()));
  }
  g.enc_out = set_name_if(final_norm(ctx, w, hp, x), names::kEncOut);
  g.proj_out = stacking_projector(ctx, g.enc_out, w.proj, hp.downsample_factor);
  ggml_set_name(g.proj_out, names::kProjOut);
  ggml_set_output(g.proj_out);
  ggml_cgraph* gf = new_graph_for(ctx, kVrtEncoderNodes);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(gf, g.proj_out);
  ggml_build_forward_expand(gf, dump_mark_output(g.embedder_out));
  ggml_build_forward_expand(gf, dump_mark_output(g.enc_out));
  for (ggml_tensor* b : g.blocks) ggml_build_forward_expand(gf, dump_mark_output(b));
  g.graph = gf;
  g.t_enc = t_enc;
  g.n_audio = n_audio;
  g.n_batch = 1;
  return g;
}

EncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t T,
                                         int32_t n_batch, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || T <= 4 || n_batch <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   T, n_batch);
    return g;
  }
  const int32_t t_enc = encoder_frames(T), n_audio = t_enc / hp.downsample_factor;
  if (n_audio < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", t_enc);
    return g;
  }
  g.mel = vrt_input(ctx, GGML_TYPE_F32, {hp.enc_num_mel_bins, T, n_batch}, names::kMelInBatched);
  g.positions = vrt_input(ctx, GGML_TYPE_I32, {t_enc}, names::kEncPositionsBatched);
  g.mask = vrt_input(ctx, GGML_TYPE_F16, {t_enc, t_enc}, names::kEncMaskBatched);
  ggml_tensor* stem = offline_stem(ctx, w, g.mel);  // [D, T_enc, B] (2-D for B = 1)
  const int64_t D = hp.enc_d_model;
  // The clips are laid end to end as one run of frames. encoder_layer splits them again for
  // attention, so clips don't attend to each other. They share T, the positions and the mask.
  ggml_tensor* x = ggml_reshape_2d(ctx, stem, D, static_cast<int64_t>(t_enc) * n_batch);
  for (int32_t il = 0; il < static_cast<int32_t>(w.enc_layers.size()); ++il) {
    x = encoder_layer(ctx, nullptr, x, w.enc_layers[static_cast<size_t>(il)], hp, il, t_enc, n_batch, g.positions,
                      g.mask, flash, {});
  }
  // The clip dimension is restored before stacking, so that frames are grouped within a clip and
  // not counted on across its end.
  x = ggml_reshape_3d(ctx, final_norm(ctx, w, hp, x), D, t_enc, n_batch);
  g.proj_out = stacking_projector(ctx, x, w.proj, hp.downsample_factor);
  // Gives the caller a last dimension of n_batch even when the projector returns a tensor without
  // it.
  if (g.proj_out->ne[2] != n_batch) {
    g.proj_out = ggml_reshape_3d(ctx, g.proj_out, g.proj_out->ne[0], n_audio, n_batch);
  }
  ggml_set_name(g.proj_out, names::kProjOutBatched);
  ggml_set_output(g.proj_out);
  ggml_cgraph* gf = new_graph_for(ctx, kVrtEncoderNodes);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return {};
  }
  ggml_build_forward_expand(gf, g.proj_out);
  g.graph = gf;
  g.t_enc = t_enc;
  g.n_audio = n_audio;
  g.n_batch = n_batch;
  return g;
}

EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                              int32_t n_new_mel) {
  EmbedderChunkGraph g;
  // The count must be even because the second convolution has a stride of 2: each chunk then
  // yields exactly n / 2 frames and the next one starts in step.
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return g;
  }
  const int64_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
  g.mel = vrt_input(ctx, GGML_TYPE_F32, {M, n_new_mel}, names::kMelChunkIn);
  // These stand in for the offline stem's left padding: the two mel frames before this chunk, and
  // the first convolution's last output after its GELU. Zeros in both for the first chunk
  // reproduce the offline start. Only the second needs a graph output for the next chunk, since
  // the caller already has the mel.
  g.conv0_cache = vrt_input(ctx, GGML_TYPE_F32, {M, 2}, names::kConv0Cache);
  g.conv1_cache = vrt_input(ctx, GGML_TYPE_F32, {D, 1}, names::kConv1Cache);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kVrtStemNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return {};
  }
  ggml_tensor* frames = ggml_concat(ctx, g.conv0_cache, g.mel, 1);           // [M, n + 2]
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, frames));               // [n + 2, M]
  ggml_tensor* y0 = stem_conv(ctx, x, w.conv0_w, w.conv0_b, 1);               // [n, D]
  const size_t es = ggml_element_size(y0);
  // y0 is time-major, so the last frame is one value from each channel: start n - 1 elements in
  // and step by nb[1]. The ggml_cont below packs these scattered values.
  ggml_tensor* last = ggml_view_2d(ctx, y0, 1, D, y0->nb[1], static_cast<size_t>(n_new_mel - 1) * es);  // [1, D]
  g.conv1_next = ggml_reshape_2d(ctx, ggml_cont(ctx, last), D, 1);
  ggml_set_name(g.conv1_next, names::kConv1CacheNext);
  ggml_set_output(g.conv1_next);
  ggml_tensor* before = ggml_reshape_2d(ctx, g.conv1_cache, 1, D);             // [1, D], time-major
  // With n = 4 the stride-2 windows cover frames 0 to 2 and 2 to 4 of these five. The next chunk's
  // first window begins at frame 4, which is the one handed on as conv1_next.
  ggml_tensor* y1_in = ggml_concat(ctx, before, y0, 0);                        // [n + 1, D]
  g.out = channels_first(ctx, stem_conv(ctx, y1_in, w.conv1_w, w.conv1_b, 2));  // [D, n / 2]
  ggml_set_name(g.out, names::kEmbedderChunkOut);
  ggml_set_output(g.out);
  ggml_build_forward_expand(gf, g.out);
  // g.out doesn't depend on conv1_next, so without its own expand it would not be computed.
  ggml_build_forward_expand(gf, g.conv1_next);
  g.graph = gf;
  g.n_frames = n_new_mel / 2;
  return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                            const CausalLmKvCache& cache, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
  EncoderChunkGraph g;
  const int32_t ds = hp.downsample_factor;
  const int64_t cap = cache.capacity;
  // Both ranges must lie within the cache, as a graph doesn't wrap around: with capacity 1000, 16
  // frames at slot 990 would end at 1006 and are refused. The sums are made in 64 bits so that
  // they can't overflow. n_new must be a multiple of ds because the projector can only make tokens
  // from whole groups.
  if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 || ds < 1 ||
      n_new % ds != 0 || cache.k == nullptr || cap < static_cast<int64_t>(read_start) + read_len ||
      cap < static_cast<int64_t>(write_slot) + n_new) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)",
                   n_new, write_slot, read_start, read_len, cache.capacity);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.embed_in = vrt_input(ctx, GGML_TYPE_F32, {D, n_new}, names::kChunkEmbedIn);
  g.positions = vrt_input(ctx, GGML_TYPE_I32, {n_new}, names::kChunkPositions);
  // The keys are the cached window and the queries the new frames, so the mask's key base is the
  // stream position held in cell read_start.
  g.mask = vrt_input(ctx, GGML_TYPE_F16, {read_len, n_new}, names::kChunkMask);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kVrtEncoderNodes, false);
  if (gf == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return {};
  }
  const CacheUse use{.cache = &cache, .write_slot = write_slot, .read_start = read_start, .read_len = read_len};
  ggml_tensor* x = g.embed_in;
  for (int32_t il = 0; il < static_cast<int32_t>(w.enc_layers.size()); ++il) {
    // Unlike the offline builders this passes gf, as each layer adds its cache writes while it is
    // built. Running the graph therefore changes the cache, and later chunks read these frames
    // from it.
    x = encoder_layer(ctx, gf, x, w.enc_layers[static_cast<size_t>(il)], hp, il, n_new, 1, g.positions, g.mask, flash,
                      use);
  }
  g.enc_out = set_name_if(final_norm(ctx, w, hp, x), names::kChunkEncOut);
  g.proj_out = stacking_projector(ctx, g.enc_out, w.proj, ds);
  ggml_set_name(g.proj_out, names::kChunkProjOut);
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(gf, g.proj_out);
  ggml_build_forward_expand(gf, dump_mark_output(g.enc_out));
  g.graph = gf;
  g.n_new = n_new;
  g.read_len = read_len;
  g.n_tokens = n_new / ds;
  return g;
}

// Row i belongs to query query_base + i and column j to key key_base + j, both stream positions.
// An open entry adds 0 to the attention score, and a closed one adds minus infinity, which the
// softmax turns into a weight of 0.
std::vector<ggml_fp16_t> sliding_window_mask(int32_t n_keys, int32_t n_queries, int64_t key_base, int64_t query_base,
                                             int32_t window) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n_keys) * static_cast<size_t>(n_queries), closed);
  for (int32_t i = 0; i < n_queries; ++i) {
    const int64_t q = query_base + i;
    for (int32_t j = 0; j < n_keys; ++j) {
      const int64_t k = key_base + j;
      // A query sees itself and the window - 1 frames before it. With window = 3, key_base = 2 and
      // 4 keys, query 5 has key 2 closed and keys 3, 4 and 5 open.
      if (k <= q && q - k < window) m[static_cast<size_t>(i) * n_keys + j] = open;
    }
  }
  return m;
}

}  // namespace transcribe::voxtral_realtime
