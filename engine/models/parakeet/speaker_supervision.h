#pragma once
// Per-speaker conditioning of a parakeet pass: the inputs that make one transcription pass hear
// one speaker of a diarised recording, the frame bookkeeping around them and the merge of the
// speakers' results. Host logic only; the graphs read the activities and kept frames these
// helpers produce.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model.h"

namespace transcribe::parakeet {

// What a speaker pass is conditioned on. Activities hold one value per encoder frame.
struct SpeakerSupervision {
  enum class Mode : uint8_t { kMaskedFeatures = 0, kSpeakerKernels = 1 };
  Mode mode = Mode::kSpeakerKernels;
  float threshold = 0.5f;
  // The log-mel value of digital silence: masked-out frames read as silence, not as zero energy.
  float fill = -16.6355f;
  std::vector<float> target_activity;
  std::vector<float> background_activity;
  std::vector<int32_t> kept_frames;  // encoder frame indices (speaker-kernel mode)
};

// Masked-features mode: `mel` is `n_bins` rows of `n_frames` values (row-major by bin). Exact
// zeros become the fill value; a value of a frame whose encoder frame is not active above the
// threshold becomes 0. `subsampling_factor` below 1 means 8.
void mask_speaker_features(std::vector<float>& mel, int32_t n_bins, int32_t n_frames, int32_t subsampling_factor,
                           const SpeakerSupervision& sup);

// What a speaker pass's activity input of `n_out` values receives. The activity is laid onto L
// encoder frames (L = the utterance's encoder length) holding `fill`: a shorter activity fills
// the first frames (diarizer frame i is encoder frame i, as in the streaming form; the encoder's
// extra last frame keeps the fill), a longer one gives its last L values. With a kept list, input i is the value
// at kept[i] (the fill value for an index outside [0, L)); without one, the first n_out frames.
std::vector<float> speaker_activity_input(const std::vector<float>& activity, float fill, int32_t L,
                                          const std::vector<int32_t>& kept, int64_t n_out);

// The speaker columns, in increasing order, whose highest probability over the first
// `n_frames` rows of the frame-major [frames x n_speakers] table exceeds `threshold`.
std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                     float threshold = 0.5f);

// Column `speaker` of the table over `n_frames` frames.
std::vector<float> speaker_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                    int32_t speaker);

// 1 at frames where another active speaker than `speaker` is above the threshold, else 0.
std::vector<float> background_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                       const std::vector<int32_t>& active, int32_t speaker, float threshold = 0.5f);

// Speaker-kernel mode: the encoder frames a speaker's pass keeps. A chunk of `chunk_frames`
// frames is kept when the speaker is active in it or in the chunk before; the recording's last
// chunk, when kept, carries one frame more (the encoder's frame past the diarizer's last).
std::vector<int32_t> kernel_kept_frames(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                        int32_t speaker, int32_t chunk_frames, float threshold = 0.5f);

// Maps a start or end time of the kept-frame timeline back to the recording's timeline, with
// `frame_ms` the whole milliseconds of one frame. `kept` must not be empty.
int64_t kept_start_ms(int64_t t0_ms, const std::vector<int32_t>& kept, int32_t frame_ms);
int64_t kept_end_ms(int64_t t1_ms, const std::vector<int32_t>& kept, int32_t frame_ms);

// One speaker's transcription pass, with `speaker` its diarizer column.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::string text;
  std::string raw_text;
};

// Replaces the tokens, words, segments and texts of `out` with the speakers' segments in order
// of start time (equal starts keep the speakers' order, then their own), re-indexed into one
// result; a segment's speaker id is its column + 1.
void merge_speaker_results(const std::vector<SpeakerResult>& speakers, UtteranceResult* out);

}  // namespace transcribe::parakeet
