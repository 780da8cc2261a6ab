#pragma once
// Cache-aware streaming of chunked_limited parakeet models: each chunk of mel frames is encoded
// once against per-layer caches of the previous chunks' attention inputs and convolution
// frames, then decoded by the stateful transducer.

#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/parakeet/encoder.h"

namespace transcribe::parakeet {

struct ParakeetModel;
struct ParakeetSession;

// Per-layer cache handles of one chunk graph. With key and value caches (and no tensor dumps)
// the chunk projects only its own frames' keys and values, else it projects the whole channel
// cache's again; with a positional projection made for the chunk's position count, no layer
// projects the positions. The graph writes each stream's next caches straight into that
// stream's own tensors (the `*_out` lists: per layer, one tensor per stream), so a chunk holds
// no second copy of them; a list left empty is not written.
struct StreamCacheIO {
  std::vector<ggml_tensor*> last_channel;  // in: [d_model, T_cache, B]
  std::vector<ggml_tensor*> last_time;     // in: [Wc, d_model, B]
  std::vector<ggml_tensor*> last_k, last_v;  // in, optional: [d_model, T_cache, B]
  using PerStream = std::vector<std::vector<ggml_tensor*>>;
  PerStream channel_out;   // [d_model, T_cache] (channel cache mode)
  PerStream time_out;      // [Wc, d_model]
  PerStream k_out, v_out;  // [d_model, T_cache] (key/value cache mode)
  std::vector<ggml_tensor*> pos_proj;  // optional: [d_model / n_heads, E, n_heads]
  int32_t pos_proj_len = -1;           // the position count E of pos_proj
};

// What one chunk's graph is built for.
struct StreamChunkOptions {
  int32_t n_mel = 0;       // mel frames of the chunk input, the pre-encode cache first
  int32_t drop_extra = 0;  // encoder frames dropped after subsampling (the cache's own)
  int32_t flash_kv_type = kKvAuto;
  const char* device_name = nullptr;  // the primary back end's; null when unknown
  // One speaker's stream of a multi-talker run: the speaker kernels see the chunk's frames
  // through target and background masks.
  bool speaker_masked = false;
  // Streams encoded together: inputs, caches and masks gain a batch axis (ne2; ne3 for the mel
  // input and the attention mask).
  int32_t batch = 1;
};

// One chunk against the caches in `io` (whose outputs it fills). On failure one error line is
// logged and the record lacks mel_in, out or graph.
EncoderGraph build_stream_encoder_graph(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHParams& hp,
                                        StreamCacheIO* io, const StreamChunkOptions& options);

// Context sizes: the model's defaults, or the right context picked through "PKST".
transcribe_status cache_aware_config(const ParakeetModel* m, const transcribe_stream_params* params, int32_t* left,
                                     int32_t* right);

// Allocates the session's per-layer caches unless it has them.
transcribe_status stream_cache_init(ParakeetSession* s, const ParakeetModel* m);

// Projects the session's position table (at least E rows) by every layer's position weight into
// the session's memo, [d_model / n_heads, E, n_heads] per layer, for the chunks of E positions.
transcribe_status fill_pos_proj_cache(ParakeetSession* s, const ParakeetModel* m, int32_t E);

// A speaker stream's view of one chunk: the activities per diarizer frame, and which of them
// the chunk's encoder frames are.
struct ChunkSpeakerInput {
  const std::vector<float>* target = nullptr;
  const std::vector<float>* background = nullptr;
  int32_t first_frame = 0;
  int32_t n_frames = 0;
};

// One stream's part of a chunk encoded together with other streams' chunks: its input, its
// caches and how much history they hold, its attention context, and for a speaker's stream the
// activities its speaker kernels see.
struct StreamChunkMember {
  const std::vector<float>* mel = nullptr;  // [n_mels x n_in], frames contiguous per bin
  const std::vector<ggml_tensor*>* cache_channel = nullptr;
  const std::vector<ggml_tensor*>* cache_time = nullptr;
  // Projected keys and values of the past frames; the chunk uses them when every member has them.
  const std::vector<ggml_tensor*>* cache_k = nullptr;
  const std::vector<ggml_tensor*>* cache_v = nullptr;
  int32_t cache_fill = 0;
  int32_t ctx_left = 0, ctx_right = 0;
  const ChunkSpeakerInput* speaker = nullptr;
};

// Encodes one chunk of every member's stream in one graph, so that their products share each
// read of the weights (one input width and drop for all; speaker activities for all members or
// for none). Every member's caches take the chunk (their fill is the caller's); member b's
// encoder frames land in rows [b * Y, (b + 1) * Y) of `enc_out` ([Y x d_model] each), Y in
// *n_frames.
transcribe_status encode_stream_chunk_batch(ParakeetSession* s, const ParakeetModel* m,
                                            const std::vector<StreamChunkMember>& members, int32_t n_in, int32_t drop,
                                            std::vector<float>* enc_out, int32_t* n_frames);

// Encodes one chunk input of `n_in` mel frames ([n_mels x n_in], frames contiguous per bin)
// against the session's caches, updates them and decodes the chunk's encoder frames (their count
// goes to *n_encoded when given). With `speaker`, the speaker kernels weigh the frames.
transcribe_status encode_stream_chunk(ParakeetSession* s, const ParakeetModel* m, const std::vector<float>& mel,
                                      int32_t n_in, int32_t drop, const ChunkSpeakerInput* speaker, int32_t* n_encoded);

transcribe_status cache_stream_begin(ParakeetSession* s, const ParakeetModel* m, const transcribe_stream_params* params);
// Consumes every whole chunk the pending audio allows. *changed tells whether tokens were added.
transcribe_status cache_stream_feed(ParakeetSession* s, const ParakeetModel* m, bool* changed);
// Encodes whatever remains as one last chunk.
transcribe_status cache_stream_finalize(ParakeetSession* s, const ParakeetModel* m);

}  // namespace transcribe::parakeet
