/*
 * Turns a run's parameters into the token ids that the decoder is prefilled with.
 * build_instruction_text decides which builder fits: true means there is instruction text to
 * encode, false means a transcription prompt. Both builders write the shared head first, then
 * their own suffix, and last derive suffix_len from the final length, so the closing step has to
 * come after every push. A builder that fails to encode its text returns early and leaves the
 * prompt half built.
 */
#include "engine/models/voxtral/prompt.h"

#include <utility>

#include "engine/core/log.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral/model.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::voxtral {
namespace {

const std::pair<const char*, const char*> kVoxLanguageNames[] = {
    {"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
    {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"},
};

// bos, "[INST]", "[BEGIN_AUDIO]" and the placeholders.
void vox_prompt_head(const VoxtralModel& m, int32_t n_audio, VoxtralPrompt* out) {
  out->ids.clear();
  out->ids.push_back(m.special.bos);
  out->ids.push_back(m.special.inst);
  speech_lm::append_audio_span(out->ids, m.special.begin_audio, m.hparams.audio_token_id, -1, n_audio, nullptr);
  // bos, inst and begin_audio are the three ids before the placeholders, so kAudioStart has to
  // change together with the pushes above.
  out->audio_start = kAudioStart;
}

void vox_prompt_close(int32_t n_audio, VoxtralPrompt* out) {
  // With 375 audio tokens and a 5-token instruction, ids holds 3 + 375 + 5 + 1 = 384 entries and
  // suffix_len becomes 384 - 375 - 3 = 6.
  out->suffix_len = static_cast<int32_t>(out->ids.size()) - n_audio - kAudioStart;
}

}  // namespace

std::string language_name(const std::string& code) {
  for (const auto& [c, name] : kVoxLanguageNames) {
    if (code == c) return name;
  }
  return code;
}

bool build_instruction_text(const transcribe_run_params* params, std::string* out) {
  if (params == nullptr) return false;
  if (params->task == TRANSCRIBE_TASK_INSTRUCT) {
    // *out stays untouched here, and run() then falls back to the transcription prompt.
    if (params->prompt == nullptr) return false;
    *out = params->prompt;
    return true;
  }
  if (params->task != TRANSCRIBE_TASK_TRANSLATE) return false;
  const bool named = params->target_language != nullptr && params->target_language[0] != '\0';
  *out = "Translate this to " + (named ? language_name(params->target_language) : std::string("English")) + ".";
  return true;
}

transcribe_status build_instruction_prompt(const VoxtralModel& m, const std::string& text, int32_t n_audio,
                                           VoxtralPrompt* out) {
  vox_prompt_head(m, n_audio, out);
  std::vector<int32_t> ids;
  if (transcribe_status st = encode_prompting_text(m.vocab, text, ids, "prompt"); st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
    return st;
  }
  out->ids.insert(out->ids.end(), ids.begin(), ids.end());
  out->ids.push_back(m.special.inst_end);
  vox_prompt_close(n_audio, out);
  return TRANSCRIBE_OK;
}

transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             VoxtralPrompt* out) {
  vox_prompt_head(m, n_audio, out);
  out->ids.push_back(m.special.inst_end);
  // Null and "" both mean no language, which leaves "[/INST]" directly followed by "[TRANSCRIBE]".
  if (language != nullptr && language[0] != '\0') {
    const std::string text = std::string("lang:") + language;
    std::vector<int32_t> ids;
    if (transcribe_status st = m.vocab.encode(text, ids); st != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return st;
    }
    out->ids.insert(out->ids.end(), ids.begin(), ids.end());
  }
  out->ids.push_back(m.special.transcribe);
  vox_prompt_close(n_audio, out);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral
