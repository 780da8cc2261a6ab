#pragma once
// The sortformer streaming pass's host side: settings and presets, the chunk windows over the
// log-mel features, the state that carries the speaker cache and the FIFO from chunk to chunk,
// its update after each chunk, the speaker-cache compression, and speaker segments from frame
// probabilities. All of it is plain host arithmetic; the graphs live in graph.cpp.

#include <cstdint>
#include <vector>

#include "engine/core/model.h"
#include "engine/models/sortformer/hparams.h"

namespace transcribe::sortformer {

struct SortformerStreamSettings {
  int32_t chunk_len = 188;  // encoder frames per chunk
  int32_t lc = 1;           // left context, encoder frames
  int32_t rc = 1;           // right context, encoder frames
  int32_t fifo_len = 0;
  int32_t spkcache_len = 188;
  int32_t update_period = 188;  // least frames moved from the FIFO to the cache at a time
  int32_t silence_slots_per_speaker = 3;
  float silence_threshold = 0.2f;  // a frame whose probabilities sum below this is silent
  float score_floor = 0.25f;
  float recent_bonus = 0.05f;
  float double_boost_fraction = 0.75f;
  float single_boost_fraction = 1.5f;
  float positive_quota_fraction = 0.5f;
  int32_t empty_slot_index = 99999;
  // Overlap mode (the embedding family's chunking): mel frames of the first chunk, mel frames
  // re-fed before each later chunk, encoder frames dropped from each later chunk's output.
  int32_t first_chunk_frames = 0;
  int32_t chunk_overlap_frames = 0;
  int32_t drop_frames = 0;
};
static_assert(sizeof(SortformerStreamSettings) == 17 * 4);

// The settings of a run: defaults from the file, then preset 1 "very_high_latency",
// 2 "high_latency" or 3 "low_latency" (any other number none), then the environment's preset
// and field overrides. Never fails.
SortformerStreamSettings stream_presets(const SortformerHParams& hp, int32_t preset);

// One chunk of the pass: the mel window [begin, end), encoder frames dropped from the front of
// its output, its left and right context in encoder frames, and where the next chunk starts.
struct ChunkWindow {
  int64_t begin = 0, end = 0;
  int32_t drop = 0;
  int32_t lc_e = 0, rc_e = 0;
  int64_t next = 0;
};

// The chunks over n_mel frames with subsampling factor `sub` (>= 1) and chunk_len >= 1, in
// order; empty when n_mel < 1.
std::vector<ChunkWindow> chunk_windows(const SortformerStreamSettings& st, int32_t sub, int64_t n_mel);

struct SortformerStreamState {
  SortformerStreamState() = default;
  SortformerStreamState(const SortformerStreamState&) = delete;
  SortformerStreamState& operator=(const SortformerStreamState&) = delete;
  SortformerStreamState(SortformerStreamState&&) = default;
  SortformerStreamState& operator=(SortformerStreamState&&) = default;

  // The chunk graphs live in the computing session's context, replaced per graph.
  std::vector<float> pos;       // D x (2E - 1) relative positional embeddings
  std::vector<float> inv_freq;  // D / 2
  std::vector<float> cache_emb;    // D per cache frame
  std::vector<float> cache_probs;  // S per cache frame, from the first overflow on
  int32_t cache_len = 0;
  bool cache_probs_valid = false;
  std::vector<float> fifo_emb;
  std::vector<float> fifo_probs;
  int32_t fifo_len = 0;
  std::vector<float> silence_mean;  // D
  int64_t silence_count = 0;
  std::vector<float> out_probs;  // S per output frame, in time order
  int32_t out_len = 0;
  int32_t compress_count = 0;
  std::vector<float> mel_scratch;
  std::vector<float> chunk_scratch;   // D per chunk frame
  std::vector<float> concat_scratch;  // D per network input frame
  std::vector<float> step_scratch;    // S per network input frame
  // Per chunk of the pass: the network's input frames and the chunk's compute time, which stay
  // flat once the cache and FIFO are full however long the recording is.
  std::vector<int32_t> chunk_inputs;
  std::vector<int64_t> chunk_us;
};

// Empties the cache, the FIFO and the output; the silence mean becomes D zeros.
void reset_stream_state(SortformerStreamState* s, int32_t D);

// After one chunk: `chunk` holds w frames of D values (context frames included), `probs` the
// network's S probabilities for every input frame (cache, FIFO, chunk). A chunk of fewer than
// lc_e + rc_e frames has no own frames and changes nothing.
void update_stream_state(SortformerStreamState* s, const SortformerStreamSettings& st, const float* chunk, int32_t w,
                         const float* probs, int32_t lc_e, int32_t rc_e, int32_t S, int32_t D);

// Adds scale x ln 2 to the k best scores of every speaker (ties: the lower frame first).
// `scores` is frame-major, n_frames x S.
void boost_topk_scores(std::vector<float>* scores, int32_t n_frames, int32_t S, int32_t k, float scale);

// Shrinks a cache of more than spkcache_len frames to exactly spkcache_len (the cache
// probabilities must be valid).
void compress_speaker_cache(SortformerStreamState* s, const SortformerStreamSettings& st, int32_t S, int32_t D);

// Appends one segment per run of frames above `threshold`, speaker by speaker. `probs` is
// frame-major (n_frames x S).
void append_speaker_segments(transcribe_session* session, const float* probs, int32_t n_frames, int32_t S,
                             double ms_per_frame, float threshold);

}  // namespace transcribe::sortformer
