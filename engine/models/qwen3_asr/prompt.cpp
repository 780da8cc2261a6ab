/*
 * Builds the decoder's input ids and turns its output ids back into a transcript. The optional
 * language hint and context are tokenized separately, then assemble_prompt places them around the
 * audio span in a fixed chat layout. Hint and parser share one format, "language
 * <Name><asr_text>": with a hint that text is already in the prompt, without one the model may
 * generate it and parse_transcript reads the language from it.
 */
#include "engine/models/qwen3_asr/prompt.h"

#include <cstring>

#include "engine/core/log.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/qwen3_asr/names.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::qwen3_asr {
namespace {

// Both pointers refer to string literals, so what the lookups return stays valid for the whole
// program.
struct QwenLanguage {
  const char* code;
  const char* name;
};

// Names must match the model's own spelling exactly, as they are compared case by case in both
// directions; the row order is what language_codes returns.
constexpr QwenLanguage kQwenLanguages[] = {
    {"zh", "Chinese"},    {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},    {"de", "German"},
    {"fr", "French"},     {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},     {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},    {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},     {"sv", "Swedish"},
    {"da", "Danish"},     {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},     {"fil", "Filipino"},
    {"fa", "Persian"},    {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

// The trailing space counts: parse_transcript skips this prefix with a literal 9, so the two must
// change together.
constexpr char kQwenLanguagePrefix[] = "language ";

}  // namespace

const char* language_name(const std::string& code) {
  for (const QwenLanguage& l : kQwenLanguages) {
    if (code == l.code) return l.name;
  }
  return nullptr;
}

const char* language_code(const std::string& name) {
  for (const QwenLanguage& l : kQwenLanguages) {
    if (name == l.name) return l.code;
  }
  return nullptr;
}

std::vector<std::string> language_codes() {
  std::vector<std::string> out;
  for (const QwenLanguage& l : kQwenLanguages) out.emplace_back(l.code);
  return out;
}

// For "de" the result is the tokens of "language German" followed by the marker id. A null code is
// treated like an empty one, matches no row and returns the unsupported-language error.
transcribe_status build_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  const char* name = language_name(code != nullptr ? code : "");
  if (name == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"",
                   code != nullptr ? code : "");
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.can_encode()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t marker = tok.piece_to_id(names::kAsrText);
  if (marker < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The marker is appended by id after encoding, so it stays one token whatever the encoder would
  // make of its text.
  if (transcribe_status st = tok.encode(std::string(kQwenLanguagePrefix) + name, out); st != TRANSCRIBE_OK) return st;
  out.push_back(marker);
  return TRANSCRIBE_OK;
}

transcribe_status build_context_prompt(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                                       std::vector<int32_t>& out) {
  out.clear();
  if (params == nullptr) return TRANSCRIBE_OK;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  std::string prompt = params->prompt != nullptr ? params->prompt : "";
  // The two token lists are joined without anything between them, so the space has to be part of
  // the prompt text; otherwise the last term and the first prompt word would run together.
  if (!terms.empty() && !prompt.empty()) prompt.insert(0, " ");
  ContextTokens ctx;
  const VocabularyFormat format{.lead = "", .separator = " ", .trail = ""};
  if (transcribe_status st = build_context_tokens(tok, terms, format, prompt, std::max(budget, 0), "qwen3_asr run", ctx);
      st != TRANSCRIBE_OK) {
    return st;
  }
  out = ctx.vocabulary_ids;
  out.insert(out.end(), ctx.prompt_ids.begin(), ctx.prompt_ids.end());
  return TRANSCRIBE_OK;
}

// The context goes into the system turn, the audio into the user turn. Both outputs are cleared
// first, so p must not be the same vector as context or hint.
void assemble_prompt(const Hparams& hp, const ChatIds& c, int32_t t_enc, const std::vector<int32_t>& context,
                     const std::vector<int32_t>* hint, std::vector<int32_t>& p, std::vector<int64_t>& audio_pos) {
  p.clear();
  audio_pos.clear();
  p.insert(p.end(), {c.im_start, c.system, c.newline});
  p.insert(p.end(), context.begin(), context.end());
  p.insert(p.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline});
  speech_lm::append_audio_span(p, hp.audio_start_token_id, hp.audio_token_id, hp.audio_end_token_id, t_enc,
                               &audio_pos);
  p.insert(p.end(), {c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  // Placed after the assistant header, so generation continues from the hint. A null hint leaves
  // the language to the model.
  if (hint != nullptr) p.insert(p.end(), hint->begin(), hint->end());
}

void parse_transcript(UtteranceResult& out, const Tokenizer& tok, int32_t eos_id, int32_t sample_rate,
                      std::vector<int32_t> generated, bool has_hint, int64_t n_samples) {
  // Only one end token is dropped; generated is a copy, so the caller's ids stay as they were.
  if (!generated.empty() && generated.back() == eos_id) generated.pop_back();
  const std::string decoded = tok.decode(generated.data(), static_cast<int64_t>(generated.size()));
  std::string transcript = decoded;
  std::string language;
  const size_t marker = decoded.find(names::kAsrText);
  if (marker != std::string::npos) {
    // With a hint the language is not parsed, and out.language ends up empty. Without a marker the
    // whole decoded text becomes the transcript.
    if (!has_hint) {
      const size_t lang = decoded.find(kQwenLanguagePrefix);
      if (lang != std::string::npos && lang < marker) {
        // For "language English<asr_text>hi", lang is 0 and marker 16, so substr(9, 7) yields
        // "English". The length cannot go negative, because the prefix contains no "<" and
        // therefore ends at or before the marker.
        std::string name = decoded.substr(lang + 9, marker - (lang + 9));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
        // A name outside the table leaves the language empty instead of failing the run.
        if (const char* code = language_code(name); code != nullptr) language = code;
      }
    }
    transcript = decoded.substr(marker + std::strlen(names::kAsrText));
  }
  out.tokens.clear();
  out.words.clear();
  out.speaker_segments.clear();
  out.text = transcript;
  out.raw_text = decoded;
  out.language = language;
  out.timestamp_kind = 0;
  out.has_result = true;
  out.status = 0;
  SegmentResult seg;
  seg.text = transcript;
  seg.t0_ms = 0;
  // Multiplied first in 64 bits to keep the milliseconds: 40,000 samples at 16 kHz end at 2,500
  // ms. A rate of 0 or less gives 0 instead of a division by zero.
  seg.t1_ms = sample_rate > 0 ? n_samples * 1000 / sample_rate : 0;
  out.segments.assign(1, seg);
}

}  // namespace transcribe::qwen3_asr
