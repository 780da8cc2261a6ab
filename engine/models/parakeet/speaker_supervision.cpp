/*
 * Turns a frame-major table of speaker probabilities into the inputs of one transcription pass per
 * speaker, then joins the passes' results. active_speakers picks the columns, the activity helpers
 * extract per-frame signals and kernel_kept_frames chooses the encoder frames to keep. That kept
 * list links the later steps: speaker_activity_input gathers values by it, and kept_start_ms and
 * kept_end_ms use it to turn times on the shortened timeline back into recording times.
 * merge_speaker_results compares start times across speakers, so they must share one timeline
 * before the merge. No state is held between calls.
 */
#include "engine/models/parakeet/speaker_supervision.h"

#include <algorithm>
#include <utility>

namespace transcribe::parakeet {

namespace {

float spk_sup_peak(const std::vector<float>& probs, int32_t n_speakers, int32_t column, int32_t from, int32_t to) {
  // An empty range returns this -1, which exceeds no threshold of 0 or more, so a speaker without
  // frames counts as inactive.
  float best = -1.0f;
  for (int32_t t = from; t < to; ++t) {
    best = std::max(best, probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(column)]);
  }
  return best;
}

}  // namespace

// Works in place and is meant for one run per mel: a second run would find the zeros written for
// inactive frames and turn them into the fill value.
void mask_speaker_features(std::vector<float>& mel, int32_t n_bins, int32_t n_frames, int32_t subsampling_factor,
                           const SpeakerSupervision& sup) {
  const int32_t factor = subsampling_factor < 1 ? 8 : subsampling_factor;
  const auto& activity = sup.target_activity;
  for (int32_t b = 0; b < n_bins; ++b) {
    float* row = mel.data() + static_cast<size_t>(b) * static_cast<size_t>(n_frames);
    for (int32_t j = 0; j < n_frames; ++j) {
      // Mel frames map to encoder frames by integer division: with a factor of 8, frames 16 to 23
      // all read activity[2].
      const size_t k = static_cast<size_t>(j / factor);
      // Tested before the activity, so an exact zero becomes the fill value even in an inactive
      // frame.
      if (row[j] == 0.0f) {
        row[j] = sup.fill;
      } else if (k >= activity.size() || !(activity[k] > sup.threshold)) {
        row[j] = 0.0f;
      }
    }
  }
}

std::vector<float> speaker_activity_input(const std::vector<float>& activity, float fill, int32_t L,
                                          const std::vector<int32_t>& kept, int64_t n_out) {
  std::vector<float> laid(static_cast<size_t>(std::max(L, 0)), fill);
  // With L = 5, an activity of 4 values leaves laid[4] at the fill, while one of 7 values gives
  // its values 2 to 6.
  if (activity.size() > laid.size()) {
    std::copy(activity.end() - static_cast<std::ptrdiff_t>(laid.size()), activity.end(), laid.begin());
  } else {
    std::copy(activity.begin(), activity.end(), laid.begin());
  }
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(n_out, 0)), fill);
  for (size_t i = 0; i < out.size(); ++i) {
    // An empty kept list means no selection, not that nothing is kept. Outputs past the end of a
    // non-empty list stay at the fill value.
    if (!kept.empty()) {
      if (i < kept.size() && kept[i] >= 0 && kept[i] < L) out[i] = laid[static_cast<size_t>(kept[i])];
    } else if (i < laid.size()) {
      out[i] = laid[i];
    }
  }
  return out;
}

std::vector<int32_t> active_speakers(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                     float threshold) {
  std::vector<int32_t> active;
  for (int32_t k = 0; k < n_speakers; ++k) {
    if (spk_sup_peak(probs, n_speakers, k, 0, n_frames) > threshold) active.push_back(k);
  }
  return active;
}

std::vector<float> speaker_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                    int32_t speaker) {
  std::vector<float> column(static_cast<size_t>(std::max(n_frames, 0)));
  for (int32_t t = 0; t < n_frames; ++t) {
    column[static_cast<size_t>(t)] =
        probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(speaker)];
  }
  return column;
}

std::vector<float> background_activity(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                       const std::vector<int32_t>& active, int32_t speaker, float threshold) {
  std::vector<float> background(static_cast<size_t>(std::max(n_frames, 0)), 0.0f);
  for (int32_t t = 0; t < n_frames; ++t) {
    for (int32_t other : active) {
      if (other == speaker) continue;
      // One other speaker above the threshold settles the frame; overlapping speakers don't add
      // up.
      if (probs[static_cast<size_t>(t) * static_cast<size_t>(n_speakers) + static_cast<size_t>(other)] > threshold) {
        background[static_cast<size_t>(t)] = 1.0f;
        break;
      }
    }
  }
  return background;
}

std::vector<int32_t> kernel_kept_frames(const std::vector<float>& probs, int32_t n_frames, int32_t n_speakers,
                                        int32_t speaker, int32_t chunk_frames, float threshold) {
  std::vector<int32_t> kept;
  if (chunk_frames < 1 || n_frames < 1) return kept;
  const int32_t H = chunk_frames;
  // Rounds up so that a short last chunk counts: 10 frames in chunks of 4 give 3 chunks, the last
  // holding frames 8 and 9. If the speaker is active only at frame 5, chunk 1 is kept for itself
  // and chunk 2 for its predecessor, giving frames 4 to 10.
  const int32_t n_chunks = (n_frames + H - 1) / H;
  for (int32_t i = 0; i < n_chunks; ++i) {
    const int32_t end = std::min(n_frames, H * (i + 1));
    // The chunk before counts too: the encoder's left context carries its speech into this one.
    if (!(spk_sup_peak(probs, n_speakers, speaker, std::max(H * (i - 1), 0), end) > threshold)) continue;
    for (int32_t f = H * i; f < end; ++f) kept.push_back(f);
    // Here end equals n_frames, an index past the probability table; it may only index data laid
    // out on the longer encoder timeline.
    if (i == n_chunks - 1) kept.push_back(end);
  }
  return kept;
}

int64_t kept_start_ms(int64_t t0_ms, const std::vector<int32_t>& kept, int32_t frame_ms) {
  const int64_t last = static_cast<int64_t>(kept.size()) - 1;
  // Times past the kept frames clamp to the last one. The offset inside a frame is dropped: with
  // 80 ms frames and kept {4, 5, 9}, a start of 100 ms falls in index 1 and gives 400 ms.
  const int64_t index = std::min(std::max<int64_t>(t0_ms, 0) / frame_ms, last);
  return static_cast<int64_t>(frame_ms) * kept[static_cast<size_t>(index)];
}

int64_t kept_end_ms(int64_t t1_ms, const std::vector<int32_t>& kept, int32_t frame_ms) {
  const int64_t last = static_cast<int64_t>(kept.size()) - 1;
  // The end is exclusive, so 1 ms is taken off to stay in the frame that ends there. With 80 ms
  // frames and kept {4, 5, 9}, an end of 160 ms gives index 1 and 480 ms; without the subtraction
  // it would jump over the gap to frame 9 and give 800 ms.
  const int64_t index = std::min((t1_ms < 2 ? 0 : t1_ms - 1) / frame_ms, last);
  return frame_ms + static_cast<int64_t>(frame_ms) * kept[static_cast<size_t>(index)];
}

namespace {

void spk_sup_join(std::string* joined, const std::string& piece) {
  if (piece.empty()) return;
  if (!joined->empty()) joined->push_back(' ');
  joined->append(piece);
}

// [first, first + count) clipped to a list of `size` entries, so a malformed range copies less
// instead of reading past the end.
std::pair<size_t, size_t> spk_sup_range(int32_t first, int32_t count, size_t size) {
  const size_t begin = std::min(static_cast<size_t>(std::max(first, 0)), size);
  const size_t end = std::min(begin + static_cast<size_t>(std::max(count, 0)), size);
  return {begin, end};
}

}  // namespace

void merge_speaker_results(const std::vector<SpeakerResult>& speakers, UtteranceResult* out) {
  out->tokens.clear();
  out->words.clear();
  out->segments.clear();
  out->text.clear();
  out->raw_text.clear();

  struct Ref {
    size_t speaker;
    size_t segment;
  };
  // Sorting index pairs leaves the input untouched and keeps each segment tied to the speaker
  // whose token and word lists its ranges refer to.
  std::vector<Ref> refs;
  for (size_t i = 0; i < speakers.size(); ++i) {
    for (size_t j = 0; j < speakers[i].segments.size(); ++j) refs.push_back({i, j});
  }
  std::stable_sort(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
    return speakers[a.speaker].segments[a.segment].t0_ms < speakers[b.speaker].segments[b.segment].t0_ms;
  });

  std::vector<bool> raw_joined(speakers.size(), false);
  for (const Ref& ref : refs) {
    const SpeakerResult& sp = speakers[ref.speaker];
    const SegmentResult& seg = sp.segments[ref.segment];
    // These three sizes are read before anything of this segment is appended, since they are its
    // base offsets in the merged lists.
    const auto seg_index = static_cast<int32_t>(out->segments.size());
    const auto words_before = static_cast<int32_t>(out->words.size());
    const auto tokens_before = static_cast<int32_t>(out->tokens.size());

    const auto [tb, te] = spk_sup_range(seg.first_token, seg.n_tokens, sp.tokens.size());
    for (size_t t = tb; t < te; ++t) {
      TokenResult tok = sp.tokens[t];
      tok.seg_index = seg_index;
      // Rebases from the speaker's word list to the merged one: with first_word 5 and 12 words
      // already merged, word_index 6 becomes 13.
      tok.word_index += words_before - seg.first_word;
      out->tokens.push_back(std::move(tok));
    }
    const auto [wb, we] = spk_sup_range(seg.first_word, seg.n_words, sp.words.size());
    for (size_t w = wb; w < we; ++w) {
      WordResult word = sp.words[w];
      word.seg_index = seg_index;
      word.first_token += tokens_before - seg.first_token;
      out->words.push_back(std::move(word));
    }
    SegmentResult merged = seg;
    merged.first_word = words_before;
    merged.first_token = tokens_before;
    // Counts come from the clipped ranges, so they match what was actually copied even when the
    // segment claimed more.
    merged.n_words = static_cast<int32_t>(we - wb);
    merged.n_tokens = static_cast<int32_t>(te - tb);
    merged.speaker_id = sp.speaker + 1;
    out->segments.push_back(std::move(merged));

    spk_sup_join(&out->text, seg.text);
    // raw_text covers a speaker's whole pass, so it is added once, at that speaker's earliest
    // segment. A speaker without segments adds no raw text.
    if (!raw_joined[ref.speaker]) {
      raw_joined[ref.speaker] = true;
      spk_sup_join(&out->raw_text, sp.raw_text);
    }
  }
}

}  // namespace transcribe::parakeet
