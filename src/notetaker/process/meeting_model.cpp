/*
 * Chooses a meeting's speech model, splits text into words, measures loudness and filters echoed
 * microphone lines. The filter goes from cheap to costly tests: closeness in time, then shared
 * words, and only for a line that passes both, the comparison of loudness curves. Both tracks go
 * through the same word splitter, so they are cut alike, and the index of a loudness frame is time
 * in units of 10 ms from the start of the recording. TrackLoudness is the one part that keeps
 * state between calls.
 */
#include "notetaker/process/meeting_model.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "utils/utf8.h"

namespace velto::notetaker {

namespace {

bool downloaded(transcription::ModelCatalog& models, const std::string& id) {
  auto info = models.get_model_info(id);
  return info && info->is_downloaded;
}

// The alphabetic property adds marks that u_isalnum leaves out, such as Devanagari vowel signs, so
// "ते" stays one word while a virama ends one. The last two tests admit number characters that are
// not decimal digits, such as Roman numeral signs and fractions.
bool word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isalnum(cp) || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_charType(cp) == U_LETTER_NUMBER ||
         u_charType(cp) == U_OTHER_NUMBER;
}

// The 1000 ms of slack is strict on both sides.
bool near_in_time(const notes::TranscriptSegment& s, const notes::TranscriptSegment& o) {
  // With s from 10000 to 12000, an o starting at 12999 is near (12999 < 13000) and one starting at
  // 13000 is not.
  return o.start_ms < s.end_ms + 1000 && s.start_ms < o.end_ms + 1000;
}

bool words_repeat(const std::vector<std::u32string>& ws, const std::vector<std::u32string>& wo) {
  // A line without words is never an echo, and the division below never meets a size of 0.
  if (ws.empty() || wo.empty()) return false;
  const auto& shorter = wo.size() < ws.size() ? wo : ws;
  const auto& longer = wo.size() < ws.size() ? ws : wo;
  size_t matches = 0;
  // Each occurrence in the shorter line counts, even when the longer one holds the word once.
  // Three matches of five give 0.6 and pass, two of five do not.
  for (const auto& w : shorter)
    if (std::find(longer.begin(), longer.end(), w) != longer.end()) ++matches;
  return static_cast<float>(matches) / static_cast<float>(shorter.size()) >= 0.6f;
}

// Pearson's correlation of two equally long runs of loudness; 0 when either is flat.
double correlation(std::span<const float> a, std::span<const float> b) {
  // The length comes from a alone, so b must hold at least as many values.
  const size_t n = a.size();
  double ma = 0, mb = 0;
  for (size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(n);
  mb /= static_cast<double>(n);
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Whether the microphone's loudness over the line follows the other side's at some shift within
// the 1000 ms the lines' times may be apart (an echo lags its source; the two captures may be
// apart either way). A line the loudness does not cover is left to its words.
bool loudness_follows(const std::vector<float>& me, const std::vector<float>& them, const notes::TranscriptSegment& s) {
  constexpr int64_t kFrameMs = 10, kMaxShift = 1000 / kFrameMs, kLeast = 10;
  // Correlation ignores the overall level, so an echo at a third of its source's volume can still
  // pass.
  constexpr double kFollows = 0.9;
  const int64_t from = std::max<int64_t>(s.start_ms / kFrameMs, 0);
  const int64_t to = std::min<int64_t>(s.end_ms / kFrameMs, static_cast<int64_t>(me.size()));
  // True leaves the verdict of the words standing. A line that starts past the end of the track
  // makes to - from negative and ends here too, before the pointer arithmetic below.
  if (to - from < kLeast || them.empty()) return true;
  const std::span<const float> mine(me.data() + from, static_cast<size_t>(to - from));
  std::vector<float> theirs(mine.size());
  for (int64_t shift = -kMaxShift; shift <= kMaxShift; ++shift) {
    for (int64_t f = from; f < to; ++f) {
      // A positive shift means that the microphone lags: an echo 60 ms late lines up at shift 6,
      // where frame 1030 is compared with the other side's 1024.
      const int64_t o = f - shift;
      // Frames outside the other track count as silence, which keeps both runs equally long.
      theirs[static_cast<size_t>(f - from)] = o >= 0 && o < static_cast<int64_t>(them.size()) ? them[static_cast<size_t>(o)] : 0.0f;
    }
    if (correlation(mine, theirs) >= kFollows) return true;
  }
  return false;
}

}  // namespace

Result<std::string> choose_meeting_model(transcription::ModelCatalog& models, const std::string& selected_model,
                                         MeetingLanguage language) {
  switch (language) {
    case MeetingLanguage::English:
    case MeetingLanguage::French:
      if (downloaded(models, kParakeetMeetingModel)) return std::string(kParakeetMeetingModel);
      break;
    case MeetingLanguage::Hinglish:
      for (const char* id : {"velto-hinglish-accurate", "velto-hinglish-fast"})
        if (downloaded(models, id)) return std::string(id);
      // Hinglish does not fall back to the selected model, unlike English and French, which leave
      // the switch when theirs is not downloaded.
      return make_error(kNeedHinglishModel);
    case MeetingLanguage::Dictation:
      break;
  }
  if (selected_model.empty()) return make_error(kNoModelSelected);
  return selected_model;
}

std::vector<std::u32string> segment_words(std::string_view text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : utf8_decode_lossy(text)) {
    if (word_char(c)) {
      word.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
    }
  }
  // Text that ends in a word has no separator to close it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// The split into calls does not matter: 100 samples give no frame, and 60 more complete the first.
// Samples after the last whole frame stay out of frames().
void TrackLoudness::append(std::span<const float> samples) {
  for (const float x : samples) {
    partial_sum_ += static_cast<double>(x) * x;
    if (++partial_count_ == kFrame) {
      rms_.push_back(static_cast<float>(std::sqrt(partial_sum_ / kFrame)));
      partial_sum_ = 0;
      partial_count_ = 0;
    }
  }
}

std::vector<notes::TranscriptSegment> drop_echoed_segments(const std::vector<notes::TranscriptSegment>& me,
                                                           const std::vector<notes::TranscriptSegment>& them,
                                                           const EchoAudio* audio) {
  std::vector<std::vector<std::u32string>> them_words;
  them_words.reserve(them.size());
  // Split once here, not again for each pair of lines.
  for (const auto& o : them) them_words.push_back(segment_words(o.text));
  std::vector<notes::TranscriptSegment> kept;
  for (const auto& s : me) {
    const auto ws = segment_words(s.text);
    bool echo = false;
    for (size_t i = 0; i < them.size() && !echo; ++i) echo = near_in_time(s, them[i]) && words_repeat(ws, them_words[i]);
    // Loudness can only acquit a line that the words have marked; it never marks one itself.
    if (echo && audio) echo = loudness_follows(audio->me.frames(), audio->them.frames(), s);
    if (!echo) kept.push_back(s);
  }
  return kept;
}

void sort_segments(std::vector<notes::TranscriptSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
}

}  // namespace velto::notetaker
