/*
 * Builds the diarisation network's graphs and runs them chunk by chunk over a mel spectrogram.
 * run_streaming clears the state, cuts the input into windows and gives each to sortformer_chunk,
 * which computes two graphs: the pre-encode of the window, then the encoder layers and the head
 * over cache, FIFO and new frames joined. Each graph gets a new compute context in the session, so
 * its result is copied into the state's scratch vectors before the next one starts. The state
 * updated after one chunk is input to the next, so the chunks must run in order.
 */
#include "engine/models/sortformer/graph.h"

#include <cmath>
#include <cstring>

#include "engine/blocks/attention.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {
namespace {

// Room for one chunk graph's tensor headers (no data).
constexpr size_t kSortformerChunkCtxBytes = 32u << 20;

// The two tables differ only in their allocate and compute texts, which tell a chunk's two graphs
// apart.
constexpr ComputeSteps kSortformerPreEncodeSteps{.new_context = "sortformer streaming: chunk context",
                                                 .new_scheduler = "sortformer streaming: scheduler",
                                                 .allocate = "sortformer streaming: pre_encode allocation",
                                                 .compute = "sortformer streaming: pre_encode compute"};
constexpr ComputeSteps kSortformerInferSteps{.new_context = "sortformer streaming: chunk context",
                                             .new_scheduler = "sortformer streaming: scheduler",
                                             .allocate = "sortformer streaming: infer allocation",
                                             .compute = "sortformer streaming: infer compute"};

// Without a session or a callback nothing can abort. A true answer is also kept in s->aborted, so
// the session still shows it after the pass has returned.
bool sortformer_aborted(transcribe_session* s) {
  if (s == nullptr || s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

// The chunk's mel window (columns [begin, end) of every row) into a [w, n_mels] layout.
void sortformer_copy_window(const float* features, int32_t n_mels, int64_t n_frames, const ChunkWindow& c,
                            std::vector<float>* out) {
  const int64_t w = c.end - c.begin;
  out->resize(static_cast<size_t>(w * n_mels));
  // Each mel row is contiguous and n_frames long, so one copy per row is enough. With n_frames =
  // 100 and the window [10, 30), row 2 is copied from index 210 to index 40, 20 floats long.
  for (int32_t m = 0; m < n_mels; ++m) {
    std::memcpy(out->data() + m * w, features + m * n_frames + c.begin, static_cast<size_t>(w) * sizeof(float));
  }
}

// Pre-encode of one chunk window into state->chunk_scratch; *w receives its frame count.
transcribe_status sortformer_pre_encode(SortformerStreamState* state, const SortformerDiarizer& d,
                                        const ConvImplFlags& flags, transcribe_session* s, int32_t n_mels,
                                        int64_t window, int32_t* w) {
  transcribe_status st = new_compute_context(s, kSortformerChunkCtxBytes, kSortformerPreEncodeSteps);
  if (st != TRANSCRIBE_OK) return st;
  ggml_context* ctx = s->compute_ctx.get();
  ggml_tensor* mel = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, window, n_mels, 1, 1);
  ggml_set_name(mel, "chunk.mel.in");
  ggml_set_input(mel);
  ggml_tensor* out = conformer_pre_encode(ctx, d.encoder.pre_encode, mel, flags, "chunk.pre_encode",
                                          names::kArchitecture, nullptr);
  if (out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The result is read back below as one flat block, so it must be contiguous. Marking it as an
  // output keeps the allocator from reusing its memory.
  out = ggml_cont(ctx, out);
  ggml_set_output(out);
  ggml_cgraph* graph = new_graph_for(ctx, kGraphNodes);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_build_forward_expand(graph, out);
  if ((st = allocate_graph(s, graph, kSortformerPreEncodeSteps)) != TRANSCRIBE_OK) return st;
  // The context holds tensor headers only; the input has memory to write to only once the graph is
  // allocated.
  set_f32(mel, state->mel_scratch);
  int64_t elapsed = 0;
  if (compute_graph(s, graph, kSortformerPreEncodeSteps, &elapsed) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer streaming: pre_encode compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The output is [D, w], so the flat copy holds one frame of D floats after another. The dropping
  // and joining of frames in sortformer_chunk rely on that layout.
  const int64_t D = out->ne[0];
  *w = static_cast<int32_t>(out->ne[1]);
  state->chunk_scratch.resize(static_cast<size_t>(D * *w));
  ggml_backend_tensor_get(out, state->chunk_scratch.data(), 0, state->chunk_scratch.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The network over cache + FIFO + chunk frames (state->concat_scratch, E frames) into
// state->step_scratch.
transcribe_status sortformer_infer(SortformerStreamState* state, const SortformerDiarizer& d,
                                   const ConvImplFlags& flags, transcribe_session* s, int32_t E) {
  const SortformerHParams& hp = d.hparams;
  const int32_t D = hp.enc_d_model, S = hp.max_speakers;
  transcribe_status st = new_compute_context(s, kSortformerChunkCtxBytes, kSortformerInferSteps);
  if (st != TRANSCRIBE_OK) return st;
  ggml_context* ctx = s->compute_ctx.get();
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, E);
  ggml_set_name(in, "stream.concat.in");
  ggml_set_input(in);
  // Relative offsets between E frames run from E - 1 down to -(E - 1), which makes 2E - 1 columns.
  // With E = 4 there are 7, and the centre, offset 0, is at index 3 = E - 1, the value passed to
  // fill_rel_pos_table below.
  ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * int64_t{E} - 1);
  ggml_set_name(pos, "stream.pos_emb.in");
  ggml_set_input(pos);
  // encoder_layers expects scaled input. The scaling is done inside the graph, so the joined
  // embeddings in concat_scratch stay unscaled and cached frames are not scaled again on each
  // pass. For D = 512 the factor is about 22.6.
  ggml_tensor* x = encoder_layers(ctx, d, ggml_scale(ctx, in, std::sqrt(static_cast<float>(D))), pos, flags);
  if (x == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_tensor* probs = ggml_cont(ctx, diarisation_head(ctx, d, x));
  ggml_set_output(probs);
  ggml_cgraph* graph = new_graph_for(ctx, kGraphNodes);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  ggml_build_forward_expand(graph, probs);
  if ((st = allocate_graph(s, graph, kSortformerInferSteps)) != TRANSCRIBE_OK) return st;
  set_f32(in, state->concat_scratch);
  fill_rel_pos_table(&state->pos, 2 * E - 1, D, E - 1);
  set_f32(pos, state->pos);
  int64_t elapsed = 0;
  if (compute_graph(s, graph, kSortformerInferSteps, &elapsed) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer streaming: infer compute failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  // The probabilities cover all E frames, those of the cache and the FIFO included, with S values
  // per frame: S = 4 and E = 150 give 600 floats.
  state->step_scratch.resize(static_cast<size_t>(S) * E);
  ggml_backend_tensor_get(probs, state->step_scratch.data(), 0, state->step_scratch.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

// The pass's chunk loop, between the scope push and pop of each chunk.
transcribe_status sortformer_chunk(SortformerStreamState* state, const SortformerDiarizer& d,
                                   const ConvImplFlags& flags, transcribe_session* s,
                                   const SortformerStreamSettings& st, const float* features, int32_t n_mels,
                                   int64_t n_frames, const ChunkWindow& c) {
  const int32_t D = d.hparams.enc_d_model, S = d.hparams.max_speakers;
  const int64_t t0 = now_us();
  sortformer_copy_window(features, n_mels, n_frames, c, &state->mel_scratch);
  int32_t w = 0;
  transcribe_status status = sortformer_pre_encode(state, d, flags, s, n_mels, c.end - c.begin, &w);
  if (status != TRANSCRIBE_OK) return status;
  // Removes the leading encoder frames that the window marks for dropping. The vector and w must
  // shrink together: with w = 14, drop = 1 and D = 512, 512 floats go and 13 frames remain.
  if (c.drop > 0) {
    // Nothing would be left to infer, so the cache and the FIFO stay as they are and no entry is
    // added to chunk_inputs or chunk_us.
    if (c.drop >= w) return TRANSCRIBE_OK;  // the chunk contributes nothing
    state->chunk_scratch.erase(state->chunk_scratch.begin(), state->chunk_scratch.begin() + int64_t{c.drop} * D);
    w -= c.drop;
  }
  // E must match the frames joined below, so cache_emb and fifo_emb have to hold exactly cache_len
  // and fifo_len frames of D floats. A cache of 100, a FIFO of 40 and 13 new frames give E = 153.
  // The probabilities come back in this same order.
  const int32_t E = state->cache_len + state->fifo_len + w;
  state->concat_scratch.clear();
  state->concat_scratch.insert(state->concat_scratch.end(), state->cache_emb.begin(), state->cache_emb.end());
  state->concat_scratch.insert(state->concat_scratch.end(), state->fifo_emb.begin(), state->fifo_emb.end());
  state->concat_scratch.insert(state->concat_scratch.end(), state->chunk_scratch.begin(), state->chunk_scratch.end());
  if ((status = sortformer_infer(state, d, flags, s, E)) != TRANSCRIBE_OK) return status;
  state->chunk_inputs.push_back(E);
  // The time covers the window copy and both graphs, but not the state update that follows.
  state->chunk_us.push_back(now_us() - t0);
  update_stream_state(state, st, state->chunk_scratch.data(), w, state->step_scratch.data(), c.lc_e, c.rc_e, S, D);
  return TRANSCRIBE_OK;
}

}  // namespace

// Each sublayer adds its result to its input and then normalises the sum: norm1 closes the
// attention, norm2 the feed-forward. Moving a norm ahead of its sublayer would still run but give
// different numbers from the same weights.
ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int32_t n_heads) {
  const MhaWeights mha{.q_w = w.q_w, .q_b = w.q_b, .k_w = w.k_w, .k_b = w.k_b, .v_w = w.v_w, .v_b = w.v_b,
                       .out_w = w.out_w, .out_b = w.out_b};
  ggml_tensor* a = multi_head_attention(ctx, x, x, mha, n_heads, nullptr, false);
  x = layer_norm_1e5(ctx, ggml_add(ctx, x, a), w.norm1_w, w.norm1_b);
  ggml_tensor* f = linear(ctx, w.ff_out_w, ggml_relu(ctx, linear(ctx, w.ff_in_w, x, w.ff_in_b)), w.ff_out_b);
  return layer_norm_1e5(ctx, ggml_add(ctx, x, f), w.norm2_w, w.norm2_b);
}

ggml_tensor* diarisation_head(ggml_context* ctx, const SortformerDiarizer& d, ggml_tensor* enc, ggml_tensor** proj_out,
                              ggml_tensor** tf_out) {
  const SortformerHeadWeights& h = d.head;
  ggml_tensor* x = linear(ctx, h.proj_w, enc, h.proj_b);
  if (proj_out != nullptr) *proj_out = x;
  for (const TransformerLayerWeights& l : h.layers) x = transformer_layer(ctx, l, x, d.hparams.tf_n_heads);
  if (tf_out != nullptr) *tf_out = x;
  // The transformer output passes through a ReLU before fc1 and fc1's result through another;
  // tf_out was taken before both.
  x = ggml_relu(ctx, linear(ctx, h.fc1_w, ggml_relu(ctx, x), h.fc1_b));
  // A sigmoid rates each speaker separately, so a frame's values need not sum to 1: overlapping
  // speakers can have 0.9 and 0.8 at once.
  return ggml_sigmoid(ctx, linear(ctx, h.single_spk_w, x, h.single_spk_b));
}

ggml_tensor* encoder_layers(ggml_context* ctx, const SortformerDiarizer& d, ggml_tensor* x, ggml_tensor* pos,
                            const ConvImplFlags& flags) {
  // Flash attention starts as on, and the environment can change it. The helper sets two switches;
  // the second plays no part here.
  bool flash = true, unused = false;
  apply_flash_attn_env(&flash, &unused);
  const ConformerLayerOptions o{.d_model = d.hparams.enc_d_model,
                                .n_heads = d.hparams.enc_n_heads,
                                .conv_kernel_size = d.hparams.conv_kernel,
                                .flash_kv_type = kFlashKvTypeAuto,
                                .flash_attn = flash,
                                .conv_impl = flags,
                                .pos_emb_centred = true};  // offline and streaming tables alike
  for (const SortformerLayerWeights& l : d.encoder.layers) {
    // A refused block ends the build at once, and sortformer_infer turns the null into a load
    // error.
    if ((x = conformer_block(ctx, x, pos, l.block, o)) == nullptr) return nullptr;
  }
  return x;
}

ConvImplFlags sortformer_conv_flags(const char* backend_name) {
  ConvImplFlags f;
  f.pointwise_direct = use_direct_pointwise_conv(backend_name);
  f.conv2d_direct = true;
  f.depthwise_direct = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  // strstr is case-sensitive, hence the two spellings. A null name counts as not Metal.
  const bool metal = backend_name != nullptr &&
                     (std::strstr(backend_name, "Metal") != nullptr || std::strstr(backend_name, "metal") != nullptr);
  // The same two variables steer both depthwise flags; only the default differs. With neither set,
  // a Metal back end gets the direct kernel in the conformer blocks but not in the subsampling,
  // and other back ends get it in both.
  f.subsampling_depthwise_direct = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", !metal);
  return f;
}

transcribe_status run_streaming(SortformerStreamState* state, const SortformerDiarizer& d, const char* backend_name,
                                transcribe_session* session, const SortformerStreamSettings& st,
                                const float* features, int32_t n_mels, int64_t n_frames) {
  const int32_t sub = d.hparams.subsampling_factor;
  if (state == nullptr || session == nullptr || sub < 1 || features == nullptr || st.chunk_len < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The reset comes before the remaining checks, so a call with refused settings or no frames
  // still clears the results of an earlier pass.
  reset_stream_state(state, d.hparams.enc_d_model);
  // A separate first chunk size is accepted only when left and right context are both zero.
  if (st.first_chunk_frames >= 1 && (st.lc != 0 || st.rc != 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (n_frames < 1) return TRANSCRIBE_OK;
  const ConvImplFlags flags = sortformer_conv_flags(backend_name);
  for (const ChunkWindow& c : chunk_windows(st, sub, n_frames)) {
    // Asked once before each chunk, so this check does not interrupt a graph already running.
    // Chunks finished before the abort stay in the state.
    if (sortformer_aborted(session)) return TRANSCRIBE_ERR_ABORTED;
    const transcribe_status status = sortformer_chunk(state, d, flags, session, st, features, n_mels, n_frames, c);
    if (status != TRANSCRIBE_OK) return status;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
