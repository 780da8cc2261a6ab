#pragma once
// Multi-talker transcription with the embedded diarizer: the diarizer finds who speaks when,
// every active speaker gets a transcription pass conditioned on its activity (masked features,
// or speaker kernels), and the passes are merged into one result whose segments carry speaker
// ids, next to the diarizer's speaker segments.

#include <cstdint>
#include <vector>

#include <ggml-cpp.h>

#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/speaker_supervision.h"

namespace transcribe::parakeet {

// "masked" (exactly) selects masked features; anything else, or nothing, speaker kernels.
inline constexpr const char kEnvMultitalkerMode[] = "TRANSCRIBE_MULTITALKER_MODE";
// Set: each speaker is one offline pass; unset: speakers stream chunk by chunk.
inline constexpr const char kEnvMultitalkerOffline[] = "TRANSCRIBE_MULTITALKER_OFFLINE";
// Set: a stream's background activity per chunk follows the reference implementation's rule.
inline constexpr const char kEnvMultitalkerRefBgCompat[] = "TRANSCRIBE_MULTITALKER_REF_BG_COMPAT";

// The diarizer's verdict handed to the speaker passes.
struct MultitalkerInput {
  const std::vector<float>* probs = nullptr;  // frame-major [n_frames x n_speakers]
  int32_t n_frames = 0;                       // diarizer frames used
  int32_t n_speakers = 0;
  const std::vector<int32_t>* active = nullptr;  // active speaker columns, increasing
  bool kernels = true;                           // speaker kernels; else masked features
  int32_t frame_ms = 80;                         // whole milliseconds of a diarizer frame
};

// One active speaker's stream: its own caches, transducer state and tokens, the activities it
// is conditioned on, and the recording's encoder frame of every frame it decoded.
struct MultitalkerSpeakerState {
  MultitalkerSpeakerState();
  ~MultitalkerSpeakerState();
  MultitalkerSpeakerState(MultitalkerSpeakerState&&) noexcept;
  MultitalkerSpeakerState& operator=(MultitalkerSpeakerState&&) noexcept;

  int32_t speaker = 0;
  ggml_context_ptr cache_ctx;
  ggml_backend_buffer_ptr cache_buffer;
  std::vector<ggml_tensor*> cache_channel;
  std::vector<ggml_tensor*> cache_time;
  std::vector<ggml_tensor*> cache_k, cache_v;
  int32_t cache_fill = 0;
  int32_t ctx_left = 0, ctx_right = 0;
  int32_t chunk_counter = 0;
  int64_t frames_decoded = 0;
  PredictorState pred_state;
  int32_t last_token = -1;
  std::vector<DecodedToken> decoded;
  std::vector<float> target;      // per diarizer frame
  std::vector<float> background;  // per diarizer frame
  std::vector<int32_t> frame_map;
  bool initialised = false;
};

// One chunk of a multi-talker stream, in mel frames: `pre` frames of pre-encode context before
// `start`, then `frames` new frames; `drop` encoder frames are dropped after the subsampling
// (every chunk but the first).
struct MultitalkerChunk {
  int32_t start = 0;
  int32_t frames = 0;
  int32_t pre = 0;
  int32_t drop = 0;
};

// The chunks over `n_mel` frames from the file's raw streaming numbers (0 when absent): the
// first covers sampling_frames_first + s·R frames, each later one s·(R + 1), the last cut at the
// end; none once a chunk would be empty.
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams& hp, int32_t n_mel);

// The diarised run behind `diarize` on: 1 without a diarizer or front ends, 13 when aborted,
// else the diarizer's or a pass's status. No active speaker gives an empty result (kind none).
transcribe_status run_multitalker(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                                  const transcribe_run_params* params);

// The streaming form: every active speaker's stream sees the chunks around its activity. One
// result per speaker that decoded tokens, in active order; the times accumulate.
transcribe_status run_multitalker_stream(ParakeetSession* s, const ParakeetModel* m, const float* samples,
                                         int32_t n_samples, const transcribe_run_params* params,
                                         const MultitalkerInput& in, std::vector<SpeakerResult>* out,
                                         int64_t* mel_us, int64_t* encode_us, int64_t* decode_us);

}  // namespace transcribe::parakeet
