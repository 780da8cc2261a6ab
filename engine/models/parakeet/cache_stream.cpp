/*
 * Runs the Parakeet encoder on a live stream chunk by chunk, carrying each layer's attention and
 * convolution history in tensors that outlive the chunk's graph. cache_stream_begin fixes the
 * chunk sizes and empties the history, cache_stream_feed turns pending audio into mel frames and
 * encodes every chunk whose frames are settled, and cache_stream_finalize encodes what is left.
 * Both go through run_chunk and encode_stream_chunk to encode_stream_chunk_batch, which builds the
 * graph, fills its inputs, computes it and reads the frames back for decoding. Positions are
 * counted in absolute mel frames (mel_consumed) and dropped samples (samples_dropped), and the two
 * must stay in step for the mel window to line up. The projected position table is kept between
 * chunks and is rebuilt when the chunk geometry changes.
 */
#include "engine/models/parakeet/cache_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/blocks/concat_runs.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_ext.h"

namespace transcribe::parakeet {
namespace {

constexpr ComputeSteps kChunkSteps{.new_context = "parakeet stream: ggml_init compute_ctx",
                                   .new_scheduler = "parakeet stream: sched_new",
                                   .allocate = "parakeet stream: alloc_graph",
                                   .compute = "parakeet stream: graph_compute"};
// Tensor metadata of one chunk's graph (every layer adds its cache inputs and outputs).
constexpr size_t kChunkCtxBytes = size_t{16} << 20;

// The number of past frames a causal convolution needs. A given left context wins, 0 included;
// otherwise it is the kernel less the current frame, so a kernel of 9 keeps 8 frames.
int32_t conv_cache_width(const ParakeetHParams& hp) {
  return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

}  // namespace

// Builds the graph only; the caller allocates it and then fills mel_in, the mask, and pos_emb_in
// where there is one. Each failure returns a record without out and mel_in, which the caller tests
// with ok(). Nothing is written to the caches until the graph is computed.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                        StreamCacheIO* io, const StreamChunkOptions& options) {
  const int32_t n_mel = options.n_mel, drop_extra = options.drop_extra;
  EncoderGraph g;
  if (ctx == nullptr || n_mel < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), n_mel);
    return g;
  }
  if (hp.subsampling_factor != 8) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
    return g;
  }
  if (hp.att_context_style != kAttChunkedLimited) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
    return g;
  }
  const size_t n_layers = static_cast<size_t>(hp.n_layers);
  // The layer loop indexes both lists without further checks, so their lengths are settled here.
  if (io->last_channel.size() != n_layers || io->last_time.size() != n_layers) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                   "time=%zu)",
                   hp.n_layers, io->last_channel.size(), io->last_time.size());
    return g;
  }
  // A batch below 1 counts as one stream. Caches carry the batch on axis 2, and a plain 2-D cache
  // has 1 there, so a single session's own tensors fit without a reshape.
  const int64_t B = std::max(options.batch, 1);
  if (n_layers == 0 || io->last_channel[0]->ne[2] != B || io->last_time[0]->ne[2] != B) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: caches hold %lld streams, the chunk %lld",
                   static_cast<long long>(io->last_channel[0]->ne[2]), static_cast<long long>(B));
    return g;
  }
  // Mel frames lie on axis 0 and bins on axis 1. Several streams go on axis 3, so each member's
  // mel is one contiguous block that the caller can upload by byte offset.
  ggml_tensor* mel = B == 1 ? ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel, hp.num_mels)
                            : ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n_mel, hp.num_mels, 1, B);
  ggml_set_name(mel, "stream.mel.in");
  ggml_set_input(mel);

  const ConvImplFlags flags = conv_flags(hp, options.device_name);
  ggml_tensor* x = conformer_pre_encode(ctx, w.pre_encode, mel, flags, "stream.enc.pre_encode", "parakeet stream", nullptr);
  if (x == nullptr) return g;
  g.taps.pre_encode_out = x;
  if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  // The chunk began with mel frames of earlier audio, which only give the subsampling its left
  // context. Their encoder frames are already in the caches and would be counted twice if kept.
  // With 4 frames and a drop of 2, the view starts 2 rows in and keeps frames 2 and 3; ggml_cont
  // makes them contiguous for later steps.
  if (drop_extra > 0) {
    if (drop_extra >= x->ne[1]) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                     static_cast<long long>(x->ne[1]));
      return g;
    }
    x = ggml_cont(ctx, ggml_view_3d(ctx, x, x->ne[0], x->ne[1] - drop_extra, x->ne[2], x->nb[1], x->nb[2],
                                    drop_extra * x->nb[1]));
  }
  // After the drop: the masks weigh the chunk's own frames.
  if (hp.spk_kernel_enabled) {
    speaker_mask_inputs(ctx, options.speaker_masked, x->ne[1], "stream.", &g, B);
    x = inject_speaker_kernels(ctx, x, w.spk_kernels, true, g.spk_mask_in, g.bg_mask_in);
  }
  // T is the chunk's own frames after the drop and C the cache slots in front of them. Every
  // length below follows from these two: C + T keys, T queries.
  const int64_t T = x->ne[1];
  const int64_t C = io->last_channel[0]->ne[1];
  // Dumps read the channel caches, so they keep the mode that fills them.
  const bool kv_mode = !dump_enabled() && io->last_k.size() == n_layers && io->last_v.size() == n_layers;
  // Query q sits at key C + q, so its distance to a key runs from C + T - 1 down to -(T - 1),
  // which is C + 2T - 1 positions. With C = 4 and T = 2 that is 5 to -1, 7 in all. The stored
  // projections serve only a chunk with exactly this length.
  const bool memo = io->pos_proj.size() == n_layers && io->pos_proj_len == C + 2 * T - 1;
  if (!memo) {
    g.pos_emb_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.d_model, C + 2 * T - 1);
    ggml_set_name(g.pos_emb_in, "stream.pos_emb.in");
    ggml_set_input(g.pos_emb_in);
  }
  // Axis 0 is the keys, cache first and then chunk, and axis 1 the queries. Each stream has its
  // own plane because streams can differ in how much history they hold.
  g.chunked_mask_in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C + T, T, 1, B);
  ggml_set_name(g.chunked_mask_in, "stream.attn.chunked_mask.in");
  ggml_set_input(g.chunked_mask_in);
  // The graph has to exist before the layers, since they receive it along with the tensors that
  // take their next caches.
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, /*grads=*/false);
  if (g.graph == nullptr) return EncoderGraph{};

  ConformerLayerOptions o = layer_options(hp, options.flash_kv_type, flags);
  // The layers get no context limits of their own: the block structure and the unfilled cache
  // slots are both expressed by the mask input.
  o.att_context_left = -1;
  o.att_context_right = -1;
  o.att_mask_mode = 1;
  o.att_mask = g.chunked_mask_in;
  o.graph = g.graph;
  // A list of the wrong length (or an empty one) writes nothing back.
  const auto outs = [&](const StreamCacheIO::PerStream& list, size_t il) {
    return list.size() == n_layers && static_cast<int64_t>(list[il].size()) == B ? std::span<ggml_tensor* const>(list[il])
                                                                                 : std::span<ggml_tensor* const>();
  };
  // Exactly one kind of attention history is written back: keys and values in kv_mode, channel
  // inputs otherwise. A stream must therefore stay in one mode, or it would read caches that
  // earlier chunks never filled. The convolution cache is written in both.
  for (size_t il = 0; il < n_layers; ++il) {
    o.att_cache = io->last_channel[il];
    if (kv_mode) {
      o.k_cache = io->last_k[il];
      o.v_cache = io->last_v[il];
      o.k_cache_out = outs(io->k_out, il);
      o.v_cache_out = outs(io->v_out, il);
    } else {
      o.att_cache_out = outs(io->channel_out, il);
    }
    // With the memo, the layer takes its ready projection and pos_emb_in stays null; without it,
    // the pointer is null and the layer projects the table itself.
    o.pos_proj = memo ? io->pos_proj[il] : nullptr;
    o.conv_cache = io->last_time[il];
    o.conv_cache_out = outs(io->time_out, il);
    x = conformer_block(ctx, x, g.pos_emb_in, w.layers[il].block, o, nullptr);
    if (x == nullptr) return EncoderGraph{};
  }
  g.encoder_out = x;
  ggml_set_name(x, names::kDumpEncoderFinal);
  g.out = x;
  ggml_set_output(g.out);
  ggml_build_forward_expand(g.graph, g.out);
  g.mel_in = mel;
  return g;
}

// Chooses the left and right attention context of a stream. The model's defaults are stored first
// and remain when there is no extension or it asks for -1. A request names only the right context,
// and the left one comes from the same menu entry: with choices (70,0) and (56,3), a request of 3
// gives 56 and 3.
transcribe_status cache_aware_config(const ParakeetModel* m, const transcribe_stream_params* params, int32_t* left,
                                     int32_t* right) {
  const ParakeetHParams& hp = m->hparams;
  *left = hp.att_context_left;
  *right = hp.att_context_right;
  const void* ext = params != nullptr ? params->ext : nullptr;
  if (ext == nullptr) return TRANSCRIBE_OK;
  // The extension arrives as an untyped pointer, so its type and size are checked before the cast
  // reads a field.
  if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE, 24); st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t want = static_cast<const transcribe_parakeet_stream_ext*>(ext)->att_context_right;
  if (want == -1) return TRANSCRIBE_OK;
  if (want < -1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an entry "
                   "from the model's training menu",
                   want);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The first entry with the wanted right context wins, so an entry listed later with the same
  // right and another left can't be reached this way.
  for (const auto& [l, r] : hp.att_context_size_choices) {
    if (r == want) {
      *left = l;
      *right = r;
      return TRANSCRIBE_OK;
    }
  }
  std::string menu;
  for (const auto& pair : hp.att_context_size_choices) menu += std::to_string(pair.second) + " ";
  transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: requested att_context_right=%d not in model's training menu; available: %s",
                 want, menu.c_str());
  return TRANSCRIBE_ERR_INVALID_ARGUMENT;
}

}  // namespace transcribe::parakeet

namespace transcribe::parakeet {

// Creates the session's cache tensors once; later streams on the session reuse them. Their length
// comes from the model's default left context, not from the entry a stream picked. The contents
// aren't set here: cache_stream_begin clears them.
transcribe_status stream_cache_init(ParakeetSession* s, const ParakeetModel* m) {
  if (s->cache_ctx != nullptr) return TRANSCRIBE_OK;
  const ParakeetHParams& hp = m->hparams;
  const int32_t n = hp.n_layers, d = hp.d_model, tc = hp.att_context_left, wc = conv_cache_width(hp);
  if (n < 1 || d < 1 || tc < 1 || wc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, d,
                   tc, wc);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The context holds tensor records only (no_alloc), four per layer and a few spare. The data
  // goes into one backend buffer further down.
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(4 * n + 8), nullptr, true};
  s->cache_ctx.reset(ggml_init(ip));
  if (s->cache_ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  char name[64];
  const auto cache = [&](const char* format, int32_t il, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ggml_new_tensor_2d(s->cache_ctx.get(), GGML_TYPE_F32, ne0, ne1);
    std::snprintf(name, sizeof name, format, il);
    ggml_set_name(t, name);
    return t;
  };
  for (int32_t il = 0; il < n; ++il) {
    // Attention caches hold one frame per row, [d, tc]. The convolution cache is turned round,
    // [wc, d], with time on axis 0.
    s->cache_channel.push_back(cache("stream.cache.last_channel.%d", il, d, tc));
    s->cache_time.push_back(cache("stream.cache.last_time.%d", il, wc, d));
    s->cache_k.push_back(cache("stream.cache.last_k.%d", il, d, tc));
    s->cache_v.push_back(cache("stream.cache.last_v.%d", il, d, tc));
  }
  s->cache_buffer.reset(ggml_backend_alloc_ctx_tensors(s->cache_ctx.get(), s->backends.primary));
  if (s->cache_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    // cache_ctx is what marks the caches as present, so it is reset along with the lists; the next
    // call then starts afresh instead of returning OK with tensors that have no memory.
    s->cache_ctx.reset();
    s->cache_channel.clear();
    s->cache_time.clear();
    s->cache_k.clear();
    s->cache_v.clear();
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->cache_fill = 0;
  return TRANSCRIBE_OK;
}

// Computes each layer's projection of the position table once and keeps it on the backend for
// later chunks with E positions. pos_table must already hold E rows of d values, which the chunk's
// encoding leaves there when it ran without the memo.
transcribe_status fill_pos_proj_cache(ParakeetSession* s, const ParakeetModel* m, int32_t E) {
  const ParakeetHParams& hp = m->hparams;
  const int32_t n = hp.n_layers, d = hp.d_model, H = hp.n_heads;
  if (E < 1 || H < 1 || s->pos_table.size() < static_cast<size_t>(E) * d) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                   s->pos_table.size(), E, d);
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The old tensors go before the new ones are made, and the length becomes -1, which no chunk can
  // ask for. A failure at any later step therefore leaves the memo off, and the next chunk takes
  // the table again.
  s->pos_proj.clear();
  s->pos_proj_len = -1;
  s->pos_proj_buffer.reset();
  s->pos_proj_ctx.reset(ggml_init({ggml_tensor_overhead() * static_cast<size_t>(n + 2), nullptr, true}));
  if (s->pos_proj_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  char name[64];
  for (int32_t il = 0; il < n; ++il) {
    ggml_tensor* t = ggml_new_tensor_3d(s->pos_proj_ctx.get(), GGML_TYPE_F32, d / H, E, H);
    std::snprintf(name, sizeof name, "stream.pos_proj.%d", il);
    ggml_set_name(t, name);
    s->pos_proj.push_back(t);
  }
  s->pos_proj_buffer.reset(ggml_backend_alloc_ctx_tensors(s->pos_proj_ctx.get(), s->backends.primary));
  // Undoes a partial fill: the pointers first, then the buffer and the context they point into.
  const auto release = [s](transcribe_status st) {
    s->pos_proj.clear();
    s->pos_proj_buffer.reset();
    s->pos_proj_ctx.reset();
    return st;
  };
  if (s->pos_proj_buffer == nullptr) return release(TRANSCRIBE_ERR_OUT_OF_MEMORY);
  constexpr ComputeSteps kMemoSteps{};  // the caller reports a failure
  // This takes over the session's compute context, the same one the chunk's graph was built in, so
  // the chunk's results must have been copied out before this function is called.
  transcribe_status st = new_compute_context(s, size_t{4} << 20, kMemoSteps);
  if (st != TRANSCRIBE_OK) return release(st);
  ggml_context* ctx = s->compute_ctx.get();
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, static_cast<size_t>(16 * n + 64), /*grads=*/false);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, E);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  for (int32_t il = 0; il < n; ++il) {
    // The product the chunk's own attention would take, so the memo holds the same values.
    ggml_tensor* p = linear(ctx, m->weights.layers[static_cast<size_t>(il)].block.pos_w, in, nullptr);  // [d, E]
    // Splits the width into heads and brings the heads last: d = 8, H = 2, E = 7 goes from [8,7]
    // to [4,2,7] to [4,7,2]. The permute is only a view, so ggml_cont lays the values out in that
    // order before the copy.
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, d / H, H, E), 0, 2, 1, 3));            // [dh, E, H]
    ggml_build_forward_expand(graph, ggml_cpy(ctx, p, s->pos_proj[static_cast<size_t>(il)]));
  }
  if ((st = allocate_graph(s, graph, kMemoSteps)) != TRANSCRIBE_OK) return release(st);
  // The input has memory only after the graph is allocated, so the table is uploaded here and not
  // where the tensor is made.
  ggml_backend_tensor_set(in, s->pos_table.data(), 0, ggml_nbytes(in));
  if ((st = compute_graph(s, graph, kMemoSteps, &s->encode_us)) != TRANSCRIBE_OK) return release(st);
  // Set last: a matching length is what lets the next chunk use the memo, and the values exist
  // only now.
  s->pos_proj_len = E;
  return TRANSCRIBE_OK;
}

namespace {

// Each layer's caches of every member side by side on a batch axis, as graph nodes: [.., .., B].
std::vector<ggml_tensor*> batched_caches(ggml_context* ctx, const std::vector<StreamChunkMember>& members,
                                         const std::vector<ggml_tensor*>* StreamChunkMember::*list) {
  // A single member gets its own tensors back and adds no node to the graph. Further members are
  // appended one by one on axis 2, so their order there is their order in the batch. All must have
  // the same layer count and cache shape.
  const std::vector<ggml_tensor*>& first = *(members[0].*list);
  std::vector<ggml_tensor*> out(first);
  for (size_t b = 1; b < members.size(); ++b) {
    const std::vector<ggml_tensor*>& own = *(members[b].*list);
    for (size_t il = 0; il < out.size(); ++il) out[il] = concat_runs(ctx, out[il], own[il], 2);
  }
  return out;
}

// Per layer, each member's own cache tensors: where the chunk's graph leaves the next caches.
StreamCacheIO::PerStream member_caches(const std::vector<StreamChunkMember>& members,
                                       const std::vector<ggml_tensor*>* StreamChunkMember::*list) {
  StreamCacheIO::PerStream out((members[0].*list)->size());
  for (const StreamChunkMember& mb : members) {
    for (size_t il = 0; il < out.size(); ++il) out[il].push_back((*(mb.*list))[il]);
  }
  return out;
}

// A member's attention mask over [cache | chunk] keys: query q is key T_k - T_q + q. Attention
// runs in blocks of right + 1 frames: a query sees its own block and `left / block` blocks before
// it, but no cache slot that holds no history yet.
void fill_stream_mask(float* mask, const StreamChunkMember& mb, int32_t T_cache, int32_t T_k, int32_t T_q) {
  std::fill(mask, mask + static_cast<size_t>(T_q) * T_k, -std::numeric_limits<float>::infinity());
  if (mb.ctx_right < 0) return;
  // Example: left 4 and right 1 give blocks of 2 and 2 blocks back. With 4 cache slots and 2 new
  // frames, query 0 is key 4 in block 2 and may see keys 0 to 5. If only 1 slot is filled, keys
  // below 4 - 1 = 3 drop out and it sees 3, 4 and 5.
  const int32_t block = mb.ctx_right + 1, blocks_back = mb.ctx_left / block;
  for (int32_t q = 0; q < T_q; ++q) {
    const int32_t own_block = (T_k - T_q + q) / block;
    for (int32_t key = 0; key < T_k; ++key) {
      // The cache fills from its right end, so the valid slots are the last cache_fill ones. The
      // max keeps the block range from starting below the first key. Query 0 may see key 5 in the
      // example because attention is open to the end of its own block.
      if (key >= T_cache - mb.cache_fill && key >= std::max(own_block - blocks_back, 0) * block &&
          key < (own_block + 1) * block) {
        mask[static_cast<size_t>(q) * T_k + key] = 0.0f;
      }
    }
  }
}

// A speaker member's weights for the chunk's encoder frames: its diarizer frames, and for frames
// past them (the recording's last encoder frame) `fill`, which counts them as the target's and
// as nobody else's, as in an offline pass.
void fill_speaker_weights(float* out, int64_t n, const ChunkSpeakerInput& speaker, const std::vector<float>& activity,
                          float fill) {
  std::fill(out, out + n, fill);
  for (int32_t i = 0; i < speaker.n_frames && i < n; ++i) {
    // The activity is indexed by absolute diarizer frame. An index outside it, on either side,
    // keeps the fill value.
    const int64_t a = int64_t{speaker.first_frame} + i;
    if (a >= 0 && a < static_cast<int64_t>(activity.size())) out[i] = activity[static_cast<size_t>(a)];
  }
}

}  // namespace

// Encodes one chunk for several streams in a single graph. All members must share n_in and drop;
// their contexts and fills may differ. enc_out receives n_frames x d_model floats per member, in
// member order. The cache tensors are updated by the computation, but cache_fill and the chunk
// counters are left to the caller.
transcribe_status encode_stream_chunk_batch(ParakeetSession* s, const ParakeetModel* m,
                                            const std::vector<StreamChunkMember>& members, int32_t n_in, int32_t drop,
                                            std::vector<float>* enc_out, int32_t* n_frames) {
  const ParakeetHParams& hp = m->hparams;
  const int32_t B = static_cast<int32_t>(members.size());
  if (B < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The first member decides whether the graph has speaker inputs. As one graph serves the whole
  // batch, a mixed batch is refused before anything is built.
  const bool speakers = members[0].speaker != nullptr;
  bool key_caches = true;
  for (const StreamChunkMember& mb : members) {
    if ((mb.speaker != nullptr) != speakers) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet stream: a chunk batch mixes speaker and plain streams");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // One member without complete key and value caches moves the whole batch to the channel
    // caches.
    key_caches = key_caches && mb.cache_k != nullptr && mb.cache_v != nullptr &&
                 mb.cache_k->size() == mb.cache_channel->size() && mb.cache_v->size() == mb.cache_channel->size();
  }
  transcribe_status st = new_compute_context(s, kChunkCtxBytes, kChunkSteps);
  if (st != TRANSCRIBE_OK) return st;
  // The graph reads every member's caches where they lie and writes the next ones over them.
  StreamCacheIO io;
  ggml_context* ctx = s->compute_ctx.get();
  // Inputs are the members' caches joined along the batch; outputs are the separate tensors, so
  // every stream's next history lands back in its own memory.
  io.last_channel = batched_caches(ctx, members, &StreamChunkMember::cache_channel);
  io.last_time = batched_caches(ctx, members, &StreamChunkMember::cache_time);
  io.channel_out = member_caches(members, &StreamChunkMember::cache_channel);
  io.time_out = member_caches(members, &StreamChunkMember::cache_time);
  if (key_caches) {
    io.last_k = batched_caches(ctx, members, &StreamChunkMember::cache_k);
    io.last_v = batched_caches(ctx, members, &StreamChunkMember::cache_v);
    io.k_out = member_caches(members, &StreamChunkMember::cache_k);
    io.v_out = member_caches(members, &StreamChunkMember::cache_v);
  }
  io.pos_proj = s->pos_proj;
  io.pos_proj_len = s->pos_proj_len;
  EncoderGraph eg = build_stream_encoder_graph(s->compute_ctx.get(), m->weights, hp, &io,
                                               {.n_mel = n_in,
                                                .drop_extra = drop,
                                                .flash_kv_type = encoder_kv_type(s->kv_type),
                                                .device_name = m->backend_name.c_str(),
                                                .speaker_masked = speakers,
                                                .batch = B});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (speakers && (eg.spk_mask_in == nullptr || eg.bg_mask_in == nullptr)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if ((st = allocate_graph(s, eg.graph, kChunkSteps)) != TRANSCRIBE_OK) return st;
  // Each member's mel vector must hold n_in frames for every bin, as exactly that many bytes are
  // read from it.
  const size_t mel_bytes = ggml_nbytes(eg.mel_in) / static_cast<size_t>(B);
  for (int32_t b = 0; b < B; ++b) {
    ggml_backend_tensor_set(eg.mel_in, members[static_cast<size_t>(b)].mel->data(), b * mel_bytes, mel_bytes);
  }
  if (speakers) {
    // A mask no kernel reads (a file without a background kernel) was never allocated.
    const int64_t n = eg.spk_mask_in->ne[1];
    std::vector<float> target(static_cast<size_t>(n * B)), background(static_cast<size_t>(n * B));
    for (int32_t b = 0; b < B; ++b) {
      const ChunkSpeakerInput& sp = *members[static_cast<size_t>(b)].speaker;
      // Frames without diarizer data weigh 1 for the target and 0 for the background.
      fill_speaker_weights(target.data() + b * n, n, sp, *sp.target, 1.0f);
      fill_speaker_weights(background.data() + b * n, n, sp, *sp.background, 0.0f);
    }
    if (eg.spk_mask_in->buffer != nullptr) set_f32(eg.spk_mask_in, target);
    if (eg.bg_mask_in->buffer != nullptr) set_f32(eg.bg_mask_in, background);
  }
  // The sizes are read back from the graph's tensors, since the number of encoder frames is known
  // only once the subsampling and the drop have been built.
  const int32_t T_cache = static_cast<int32_t>(io.last_channel[0]->ne[1]);
  const int32_t T_k = static_cast<int32_t>(eg.chunked_mask_in->ne[0]);
  const int32_t T_q = static_cast<int32_t>(eg.chunked_mask_in->ne[1]);
  // Without the memo of the positional projection the graph takes the position table itself.
  const int32_t E = eg.pos_emb_in != nullptr ? static_cast<int32_t>(eg.pos_emb_in->ne[1]) : io.pos_proj_len;
  if (eg.pos_emb_in != nullptr) {
    // The table starts at the greatest distance, from the newest query to the oldest key, T_k - 1.
    // It stays in the session because the memo fill further down reads it again.
    fill_rel_pos_table(&s->pos_table, E, hp.d_model, T_k - 1);
    ggml_backend_tensor_set(eg.pos_emb_in, s->pos_table.data(), 0, ggml_nbytes(eg.pos_emb_in));
  }
  std::vector<float> mask(static_cast<size_t>(T_q) * T_k * B);
  for (int32_t b = 0; b < B; ++b) {
    // Each stream's mask is T_q x T_k floats, one after the other, matching the mask tensor's
    // batch axis.
    fill_stream_mask(mask.data() + static_cast<size_t>(b) * T_q * T_k, members[static_cast<size_t>(b)], T_cache, T_k,
                     T_q);
  }
  set_f32(eg.chunked_mask_in, mask);
  if ((st = compute_graph(s, eg.graph, kChunkSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  const int32_t D = hp.d_model, Y = T_k - T_cache;  // Y: the chunk's encoder frames
  enc_out->resize(static_cast<size_t>(Y) * D * B);
  // The frames are copied out before the memo fill, which reuses the compute context this graph
  // lives in.
  ggml_backend_tensor_get(eg.out, enc_out->data(), 0, enc_out->size() * sizeof(float));
  *n_frames = Y;
  // The next chunk of this geometry reads the positions' projections from the memo.
  if (eg.pos_emb_in != nullptr && E != s->pos_proj_len) {
    // The chunk is already encoded at this point, so a failed fill only costs speed: it is logged,
    // and the next chunk projects the table in its own graph.
    if (const transcribe_status fill = fill_pos_proj_cache(s, m, E); fill != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_WARN, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                     transcribe_status_string(fill));
    }
  }
  return TRANSCRIBE_OK;
}

// The single-stream path: the session is wrapped as a batch of one whose caches are its own
// tensors, then its counters move on and the new frames are decoded. Bookkeeping happens only
// after a successful encode.
transcribe_status encode_stream_chunk(ParakeetSession* s, const ParakeetModel* m, const std::vector<float>& mel,
                                      int32_t n_in, int32_t drop, const ChunkSpeakerInput* speaker,
                                      int32_t* n_encoded) {
  const StreamChunkMember me{.mel = &mel,
                             .cache_channel = &s->cache_channel,
                             .cache_time = &s->cache_time,
                             .cache_k = &s->cache_k,
                             .cache_v = &s->cache_v,
                             .cache_fill = s->cache_fill,
                             .ctx_left = s->ctx_left,
                             .ctx_right = s->ctx_right,
                             .speaker = speaker};
  int32_t Y = 0;
  transcribe_status st = encode_stream_chunk_batch(s, m, {me}, n_in, drop, &s->enc_out, &Y);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t T_cache = static_cast<int32_t>(s->cache_channel[0]->ne[1]);
  // The fill stops at the cache length: with 70 slots, 69 filled and 2 new frames it becomes 70,
  // and the oldest frame has moved out.
  s->cache_fill = std::min(s->cache_fill + Y, T_cache);
  s->chunk_counter += 1;
  if (n_encoded != nullptr) *n_encoded = Y;
  return decode_stream_frames(s, m, s->enc_out.data(), Y, m->hparams.d_model);
}

namespace {

// Encodes and decodes one chunk of the session's own stream.
transcribe_status run_chunk(ParakeetSession* s, const ParakeetModel* m, const std::vector<float>& mel, int32_t n_in,
                            int32_t drop, int32_t chunk) {
  if (transcribe_status st = encode_stream_chunk(s, m, mel, n_in, drop, nullptr, nullptr); st != TRANSCRIBE_OK) {
    return st;
  }
  // Advances by the new frames only, not by n_in, which also counts the repeated frames before
  // them. Since it comes after the error return, a failed chunk isn't counted as consumed.
  s->mel_consumed += chunk;
  return TRANSCRIBE_OK;
}

// [n_mels x (pre + n)] chunk input: `pre` frames of pre-encode cache before absolute mel frame
// `start` (zeros before the stream start), then n frames from `start`. `mel` holds `n_frames`
// frames per bin, its frame j being absolute frame `mel_origin` + j.
std::vector<float> chunk_input(const std::vector<float>& mel, int32_t n_mels, int32_t n_frames, int64_t mel_origin,
                               int64_t start, int32_t pre, int32_t n) {
  // Example: start 16, pre 9 and n 16 give 25 columns, absolute frames 7 to 31. With a mel_origin
  // of 5, frame 7 is read from column 2 of the mel. Frames before 0 or outside the held range stay
  // zero.
  const int32_t width = pre + n;
  std::vector<float> out(static_cast<size_t>(n_mels) * width, 0.0f);
  for (int32_t b = 0; b < n_mels; ++b) {
    for (int32_t i = 0; i < width; ++i) {
      const int64_t abs = start - pre + i, j = abs - mel_origin;
      if (abs >= 0 && j >= 0 && j < n_frames) {
        out[static_cast<size_t>(b) * width + i] = mel[static_cast<size_t>(b) * n_frames + j];
      }
    }
  }
  return out;
}

}  // namespace

// Starts a stream on the session. The requested context is checked before anything changes, so a
// bad request leaves the session's caches and counters as they were.
transcribe_status cache_stream_begin(ParakeetSession* s, const ParakeetModel* m, const transcribe_stream_params* params) {
  int32_t left = 0, right = 0;
  if (transcribe_status st = cache_aware_config(m, params, &left, &right); st != TRANSCRIBE_OK) return st;
  if (transcribe_status st = stream_cache_init(s, m); st != TRANSCRIBE_OK) return st;
  // Resetting cache_fill hides old attention slots through the mask, but the convolution caches
  // have no mask. They must really be zero, or the first chunk would take in the end of the
  // previous stream.
  ggml_backend_buffer_clear(s->cache_buffer.get(), 0);
  s->cache_fill = 0;
  s->mel_consumed = 0;
  s->samples_dropped = 0;
  s->frames_decoded = 0;
  const ParakeetHParams& hp = m->hparams;
  // Sizes in mel frames, the file's streaming numbers where it gives them: a chunk is one block
  // of right + 1 encoder frames (the first one starts with `first_frames` instead of a whole
  // subsampling step), and every chunk but the first is preceded by `cache` mel frames of the
  // previous audio, whose encoder frames are dropped again after the subsampling.
  const int32_t sf = hp.subsampling_factor;
  // Without a value from the file the history is one subsampling step plus one frame, 9 for a
  // factor of 8.
  const int32_t cache = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sf + 1;
  const int32_t first_frames = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sf;
  s->ctx_left = left;
  s->ctx_right = right;
  // With a factor of 8, right 1 and first_frames 1, the first chunk is 1 + 8 = 9 mel frames and
  // later ones are 8 + 8 = 16. With 9 frames of history in front, a later chunk's input is 25.
  s->first_chunk = first_frames + sf * right;
  s->steady_chunk = sf + sf * right;
  s->first_input = s->first_chunk;
  s->steady_input = s->steady_chunk + cache;
  s->first_drop = 0;
  // The fallback counts the encoder frames that the history produces: 9 mel frames at a factor of
  // 8 give 8 / 8 + 1 = 2 frames to drop. The first chunk has no history and drops none.
  s->steady_drop = hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (cache - 1) / std::max(sf, 1) + 1;
  s->first_chunk_pending = true;
  s->chunk_counter = 0;
  return TRANSCRIBE_OK;
}

// Encodes as many chunks as the pending audio allows, then trims audio that is no longer needed.
// The mel is computed anew over all pending samples on each call, so the trimming also bounds the
// work per call. changed tells whether decoding added anything.
transcribe_status cache_stream_feed(ParakeetSession* s, const ParakeetModel* m, bool* changed) {
  const ParakeetHParams& hp = m->hparams;
  const size_t before = s->decoded.size();
  // The features of everything still pending; its frame j is absolute frame `origin` + j.
  int32_t n_mels = 0, n_frames = 0;
  int64_t t0 = now_us();
  transcribe_status st =
      m->mel->compute(s->pending.data(), s->pending.size(), s->mel, n_mels, n_frames, s->n_threads, 0);
  s->mel_us += now_us() - t0;
  if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT) {
    *changed = false;
    return TRANSCRIBE_OK;  // not one frame of audio yet
  }
  if (st != TRANSCRIBE_OK) return st;
  const int64_t hop = hp.hop_length, half_window = hp.n_fft / 2;
  // The last frames' windows reach past the audio received so far: they change with the next
  // samples, so a chunk waits until its frames are this far from the end.
  const int64_t unsettled = (half_window + hop - 1) / hop;
  while (true) {
    // Asked before every chunk, so an abort takes effect between chunks and those already decoded
    // stay.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    // Both are absolute frame numbers. The division is exact because samples are dropped in whole
    // hops.
    const int64_t start = s->mel_consumed, origin = s->samples_dropped / hop;
    const int32_t chunk = s->first_chunk_pending ? s->first_chunk : s->steady_chunk;
    const int32_t input = s->first_chunk_pending ? s->first_input : s->steady_input;
    const int32_t drop = s->first_chunk_pending ? s->first_drop : s->steady_drop;
    // Example: 20 frames, chunk 16 and 2 unsettled frames. The first pass has 20 >= 18 and runs;
    // then start is 16, only 4 frames are left, and the loop ends until more audio comes.
    if (origin + n_frames - start < chunk + unsettled) break;
    const std::vector<float> in = chunk_input(s->mel, n_mels, n_frames, origin, start, input - chunk, chunk);
    // The sizes for this chunk were read above, so the flag can change now; from the next pass on
    // the steady sizes apply.
    s->first_chunk_pending = false;
    if ((st = run_chunk(s, m, in, input, drop, chunk)) != TRANSCRIBE_OK) return st;
  }
  *changed = s->decoded.size() != before;
  // Drop audio no later chunk needs (whole hops, so mel frames stay aligned).
  const int64_t need = hop * (s->mel_consumed + s->steady_chunk - s->steady_input) - half_window;
  if (s->samples_dropped < need) {
    // Rounded down to whole hops: 14304 gives 89 hops or 14240 samples, so the kept audio starts
    // slightly before the needed sample. A partial hop would shift every later mel frame against
    // its absolute number.
    const int64_t more = hop * ((need - s->samples_dropped) / hop);
    if (more > 0 && more <= static_cast<int64_t>(s->pending.size())) {
      s->pending.erase(s->pending.begin(), s->pending.begin() + more);
      s->samples_dropped += more;
    }
  }
  // Counts encoded audio only, not what is still waiting: 100 frames at a hop of 160 and 16000
  // samples per second are 1000000 microseconds.
  s->audio_committed_us = s->mel_consumed * 1000000 * hop / hp.sample_rate;
  return TRANSCRIBE_OK;
}

// Encodes the end of the stream. No more samples will come, so the frames feed held back as
// unsettled are taken as they are. With no audio, or too little for one frame, there is nothing to
// do and the result is OK.
transcribe_status cache_stream_finalize(ParakeetSession* s, const ParakeetModel* m) {
  const ParakeetHParams& hp = m->hparams;
  if (s->pending.empty()) return TRANSCRIBE_OK;
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st =
      m->mel->compute(s->pending.data(), s->pending.size(), s->mel, n_mels, n_frames, s->n_threads, 0);
  if (st == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
  if (st != TRANSCRIBE_OK) return st;
  // Every frame not yet encoded goes into one last chunk.
  const int64_t start = s->mel_consumed, origin = s->samples_dropped / hp.hop_length;
  // Feed stops below chunk + unsettled, so the last chunk may be shorter than a normal one or
  // slightly longer: up to 17 frames for a chunk of 16 with 2 unsettled.
  const int32_t remaining = static_cast<int32_t>(origin + n_frames - start);
  if (remaining <= 0) return TRANSCRIBE_OK;
  const int32_t chunk = s->first_chunk_pending ? s->first_chunk : s->steady_chunk;
  const int32_t input = s->first_chunk_pending ? s->first_input : s->steady_input;
  const int32_t drop = s->first_chunk_pending ? s->first_drop : s->steady_drop;
  // The history and the drop keep their usual sizes and only the new part varies. A stream that
  // ends before its first full chunk still uses the first chunk's values, without history.
  const int32_t pre = input - chunk;
  const std::vector<float> in = chunk_input(s->mel, n_mels, n_frames, origin, start, pre, remaining);
  s->first_chunk_pending = false;
  // The changed length can give another number of encoder frames; mask and position sizes follow
  // from the graph, so no special case is needed.
  return run_chunk(s, m, in, pre + remaining, drop, remaining);
}

}  // namespace transcribe::parakeet
