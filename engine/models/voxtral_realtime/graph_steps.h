#pragma once
// The steps around one graph as this family reports them: each failure is logged with the
// family's own message, word for word, and answers the status the step stands for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <ggml.h>

#include "engine/models/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

// Metadata arenas of the graphs.
inline constexpr size_t kContext64 = size_t{64} << 20;
inline constexpr size_t kContext32 = size_t{32} << 20;
inline constexpr size_t kContext128 = size_t{128} << 20;
inline constexpr size_t kContext256 = size_t{256} << 20;
inline constexpr const char* kComputeContextOom = "voxtral_realtime: compute context allocation failed — out of memory.";

// A fresh compute context of `bytes`; 7 after `message`.
transcribe_status new_context(Session* s, size_t bytes, const char* message = kComputeContextOom);
// The session's scheduler (made on first use: 8) reset, and `graph` allocated on it: 7 after
// `message`.
transcribe_status allocate(Session* s, ggml_cgraph* graph, const char* message);
// The session's threads set and `graph` computed: 8 after `message` (null: none) with the back
// end's code appended when `with_code`; the time goes to *elapsed_us when given.
transcribe_status compute(Session* s, ggml_cgraph* graph, const char* message, int64_t* elapsed_us = nullptr,
                          bool with_code = false);

// A stream's graph: allocated, its inputs uploaded by `set_inputs`, computed ("voxtral_realtime:
// stream graph allocation failed — out of memory." 7, "voxtral_realtime: stream graph compute
// failed (%d)" 8).
transcribe_status run_stream_graph(Session* s, ggml_cgraph* graph, const std::function<void()>& set_inputs,
                                   int64_t* elapsed_us);

// True (and the session marked aborted) when the abort callback asks to stop.
bool abort_requested(Session* s);

// The first maximum.
int32_t argmax_first(const float* v, size_t n);

// Copies a mel-major block (bins × n_cols) into frame-major order: `count` frames from column
// `first`, one vector of `bins` values each.
void frames_of(const std::vector<float>& mel, int32_t bins, int32_t n_cols, int32_t first, int32_t count,
               std::vector<float>* out);

// Time spent in the streaming stem and encoder.
struct EncodeTimes {
  int64_t stem_us = 0;
  int64_t encoder_wall_us = 0;
  int64_t encoder_compute_us = 0;
};

// Clears `st` for a new sequence: the stem caches zeroed, the encoder cache (encoder_cache_slots
// of the model, F32) made again and cleared, every counter 0. 7 after `message` when the cache
// cannot be made.
transcribe_status reset_encoder_state(const Model& m, EncoderState* st, const char* message);

// Runs the streaming stem over `u` new mel frames (u a multiple of 2 · ds; taken from the
// mel-major `mel` of n_cols columns, from column `first`) and the streaming encoder over the
// stem's frames in pieces of at most kEncoderPieceFrames, carrying `st`; the projector's rows
// are appended to *embeddings (E floats each) and their count added to *n_tokens. 0, 13 (abort),
// 4 (a refused graph), 7 or 8.
transcribe_status encode_new_frames(Session* s, const Model& m, EncoderState* st, const std::vector<float>& mel,
                                    int32_t n_cols, int32_t first, int32_t u, std::vector<float>* embeddings,
                                    int32_t* n_tokens, EncodeTimes* times);

}  // namespace transcribe::voxtral_realtime
