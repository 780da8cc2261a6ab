#include "notetaker/process/meeting_model.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "utils/utf8.h"

namespace velto::notetaker {

namespace {

bool downloaded(transcription::ModelCatalog& models, const std::string& id) {
  auto info = models.get_model_info(id);
  return info && info->is_downloaded;
}

bool word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isalnum(cp) || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_charType(cp) == U_LETTER_NUMBER ||
         u_charType(cp) == U_OTHER_NUMBER;
}

// The 1000 ms of slack is strict on both sides.
bool near_in_time(const notes::TranscriptSegment& s, const notes::TranscriptSegment& o) {
  return o.start_ms < s.end_ms + 1000 && s.start_ms < o.end_ms + 1000;
}

bool words_repeat(const std::vector<std::u32string>& ws, const std::vector<std::u32string>& wo) {
  if (ws.empty() || wo.empty()) return false;
  const auto& shorter = wo.size() < ws.size() ? wo : ws;
  const auto& longer = wo.size() < ws.size() ? ws : wo;
  size_t matches = 0;
  for (const auto& w : shorter)
    if (std::find(longer.begin(), longer.end(), w) != longer.end()) ++matches;
  return static_cast<float>(matches) / static_cast<float>(shorter.size()) >= 0.6f;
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
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<notes::TranscriptSegment> drop_echoed_segments(const std::vector<notes::TranscriptSegment>& me,
                                                           const std::vector<notes::TranscriptSegment>& them) {
  std::vector<std::vector<std::u32string>> them_words;
  them_words.reserve(them.size());
  for (const auto& o : them) them_words.push_back(segment_words(o.text));
  std::vector<notes::TranscriptSegment> kept;
  for (const auto& s : me) {
    const auto ws = segment_words(s.text);
    bool echo = false;
    for (size_t i = 0; i < them.size() && !echo; ++i) echo = near_in_time(s, them[i]) && words_repeat(ws, them_words[i]);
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
