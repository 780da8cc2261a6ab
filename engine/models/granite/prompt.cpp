/*
 * Turns the run parameters into the two token lists that surround the audio embeddings, and
 * screens parameter combinations before a run. build_prompt picks one instruction from the task
 * and the two mode predicates, adds as many vocabulary terms as the budget admits, then writes
 * either role-tagged chat turns or a bare USER/ASSISTANT layout. The predicates
 * speaker_mode_requested and word_timestamps_requested weigh the request against what the model
 * advertises. Nothing here keeps state between calls.
 */
#include "engine/models/granite/prompt.h"

#include <cctype>
#include <cstring>

#include "engine/core/log.h"
#include "engine/models/granite/model.h"
#include "engine/models/granite/names.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::granite {
namespace {

struct TranslationTarget {
  const char* key;
  const char* name;
};

// Keys are lower case because the lookup lower-cases only its input. Several keys share one name,
// so "zh", "cmn" and "chinese" all give "Mandarin".
constexpr TranslationTarget kTargets[] = {
    {"fr", "French"},       {"fre", "French"},     {"fra", "French"},     {"french", "French"},
    {"de", "German"},       {"ger", "German"},     {"deu", "German"},     {"german", "German"},
    {"es", "Spanish"},      {"spa", "Spanish"},    {"spanish", "Spanish"}, {"pt", "Portuguese"},
    {"por", "Portuguese"},  {"portuguese", "Portuguese"}, {"ja", "Japanese"}, {"jpn", "Japanese"},
    {"japanese", "Japanese"}, {"it", "Italian"},   {"ita", "Italian"},    {"italian", "Italian"},
    {"zh", "Mandarin"},     {"zh-cn", "Mandarin"}, {"cmn", "Mandarin"},   {"mandarin", "Mandarin"},
    {"chinese", "Mandarin"}, {"en", "English"},    {"eng", "English"},    {"english", "English"},
};

constexpr size_t kChatTemplateMin = 17;

// The instruction in force; it decides whether vocabulary terms and a transcript prefix are
// accepted.
enum class Mode { plain, translate, word_timestamps, speakers };

// Appends the ids of `text` to `out`.
transcribe_status append_text(const Tokenizer& tok, const std::string& text, std::vector<int32_t>* out) {
  std::vector<int32_t> ids;
  if (transcribe_status st = tok.encode(text, ids); st != TRANSCRIBE_OK) return st;
  out->insert(out->end(), ids.begin(), ids.end());
  return TRANSCRIBE_OK;
}

}  // namespace

const char* translation_target_name(const std::string& target) {
  std::string lower = target;
  // The cast to unsigned char matters: std::tolower has undefined behaviour for negative values,
  // which a signed char holding a non-ASCII byte would produce.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TranslationTarget& t : kTargets) {
    // Only a whole-string match counts: "ZH-CN" finds "zh-cn", while "zh-tw" finds nothing and
    // yields null.
    if (lower == t.key) return t.name;
  }
  return nullptr;
}

bool speaker_mode_requested(const transcribe_model* model, const transcribe_run_params* params) {
  // The feature value is a bit index, so it is shifted into a 64-bit mask. A request for
  // diarization on a model without that bit counts as not asked for, and is no error here.
  return model != nullptr && params != nullptr &&
         (model->features & (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION)) != 0 && params->diarize == TRANSCRIBE_SWITCH_ON;
}

bool word_timestamps_requested(const transcribe_model* model, const transcribe_run_params* params) {
  // The model's maximum has to be exactly the word kind. When it is lower, a request for word
  // timestamps returns false and build_prompt stays with another instruction.
  return model != nullptr && params != nullptr && model->capabilities.max_timestamp_kind == TRANSCRIBE_TIMESTAMPS_WORD &&
         params->task == TRANSCRIBE_TASK_TRANSCRIBE && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
}

transcribe_status build_prompt(const GraniteModel& m, const transcribe_run_params* params, int32_t budget,
                               std::vector<int32_t>* prefix, std::vector<int32_t>* suffix, int32_t* keyword_tokens) {
  // The outputs are reset first, so an early error return leaves no tokens from an earlier call.
  // An error further down can still leave them partly filled.
  prefix->clear();
  suffix->clear();
  if (keyword_tokens != nullptr) *keyword_tokens = 0;
  const std::string& variant = m.hparams.variant;
  const bool plus = variant == names::kVariantPlus;
  std::string instruction = variant == names::kVariant41 ? kInstruction41 : plus ? kInstructionPlus : kInstructionDefault;
  const bool speakers = speaker_mode_requested(&m, params);
  Mode mode = Mode::plain;
  // Translation is tested first, so its instruction wins over word timestamps and speaker tags;
  // validate_run is what refuses diarization combined with translation.
  if (params != nullptr && params->task == TRANSCRIBE_TASK_TRANSLATE) {
    if (params->target_language == nullptr || params->target_language[0] == '\0') {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    const char* name = translation_target_name(params->target_language);
    if (name == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    // For the target "fr" this gives "translate the speech to French."
    instruction = std::string(kTranslatePrefix) + name + ".";
    mode = Mode::translate;
  } else if (word_timestamps_requested(&m, params)) {
    if (speakers) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    instruction = kWordTimestampsInstruction;
    mode = Mode::word_timestamps;
  } else if (speakers) {
    instruction = kSpeakerInstruction;
    mode = Mode::speakers;
  }
  const Tokenizer& tok = m.vocab;
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  // Terms that do not suit the mode are dropped with a warning and the run goes on. Only plain
  // transcription takes them, plus translation on the kVariant41 variant.
  if (!terms.empty()) {
    if (mode == Mode::translate && variant != names::kVariant41) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                     terms.size());
    } else if (mode != Mode::translate && mode != Mode::plain) {
      transcribe_log(TRANSCRIBE_LOG_WARN,
                     "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                     "attribution); ignoring %zu term(s)",
                     terms.size());
    } else {
      ContextTokens ctx;
      const VocabularyFormat format{.lead = kKeywordHeader, .separator = kKeywordSeparator, .trail = ""};
      if (transcribe_status st = build_context_tokens(tok, terms, format, "", budget, names::kLabel, ctx);
          st != TRANSCRIBE_OK) {
        return st;
      }
      // The count lets run_batch check later whether these keywords still fit beside each
      // utterance's audio.
      if (keyword_tokens != nullptr) {
        *keyword_tokens = static_cast<int32_t>(ctx.vocabulary_ids.size() + ctx.prompt_ids.size());
      }
      // With no term kept, the instruction stays as it was, so no keyword header appears without
      // keywords. On the plus variant the text is swapped before the keywords are appended, since
      // the assignment would otherwise erase them.
      if (ctx.terms_kept > 0) {
        if (plus && mode != Mode::translate) instruction = kInstructionPlusKeywords;
        instruction += ctx.vocabulary_text;
      }
    }
  }
  const GraniteSpecialTokens& sp = m.special;
  // Chat turns need both a template that mentions the role piece and valid ids for the two role
  // tokens. If one of these fails, the bare layout is used.
  const bool chat = m.chat_template.size() >= kChatTemplateMin &&
                    m.chat_template.find(names::kStartOfRolePiece) != std::string::npos && sp.start_of_role >= 0 &&
                    sp.end_of_role >= 0;
  if (!chat) {
    // The bare layout reads "USER: ", audio, instruction, then "\n ASSISTANT:", with no system
    // turn.
    if (transcribe_status st = append_text(tok, kPlainUser, prefix); st != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
      return st;
    }
    if (transcribe_status st = append_text(tok, instruction + kPlainAssistant, suffix); st != TRANSCRIBE_OK) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
      return st;
    }
    return TRANSCRIBE_OK;
  }
  // Writes a header as start id, role name, end id. The role markers are pushed as ids, not
  // encoded from text.
  auto role = [&](std::vector<int32_t>* out, const char* name) {
    out->push_back(sp.start_of_role);
    transcribe_status st = append_text(tok, name, out);
    out->push_back(sp.end_of_role);
    return st;
  };
  transcribe_status st = role(prefix, "system");
  if (st == TRANSCRIBE_OK) st = append_text(tok, plus ? kSystemPlus : kSystemDefault, prefix);
  if (st != TRANSCRIBE_OK) return st;
  prefix->push_back(sp.end_of_text);
  if ((st = append_text(tok, "\n", prefix)) != TRANSCRIBE_OK) return st;
  // The prefix stops right after the user header, so the audio comes first in the user turn and
  // the instruction follows it at the start of the suffix.
  if ((st = role(prefix, "user")) != TRANSCRIBE_OK) return st;
  if ((st = append_text(tok, instruction, suffix)) != TRANSCRIBE_OK) return st;
  suffix->push_back(sp.end_of_text);
  if ((st = append_text(tok, "\n", suffix)) != TRANSCRIBE_OK) return st;
  if ((st = role(suffix, "assistant")) != TRANSCRIBE_OK) return st;
  // The transcript prefix goes last, behind the assistant header, so that generation continues
  // from it as if the model had already written it.
  if (params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0') {
    if (mode != Mode::plain) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", kPrefixPlainOnly);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if ((st = encode_prompting_text(tok, params->prefix, ids, "prefix")) != TRANSCRIBE_OK) return st;
    suffix->insert(suffix->end(), ids.begin(), ids.end());
  }
  return TRANSCRIBE_OK;
}

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params) {
  // Null arguments pass here; run and run_batch reject a null session or model themselves.
  if (session == nullptr || params == nullptr || session->model == nullptr) return TRANSCRIBE_OK;
  const bool speakers = speaker_mode_requested(session->model, params);
  const bool has_prefix = params->prefix != nullptr && params->prefix[0] != '\0';
  // This tests the raw timestamp request, not word_timestamps_requested, so a prefix with word
  // timestamps is refused even on a model that would ignore the timestamp request.
  if (has_prefix && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || speakers)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", kPrefixPlainOnly);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (speakers && params->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The comparison relies on the enum order: segment timestamps and every kind ranked above them
  // are refused together with speaker tags.
  if (speakers && params->timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite
