/*
 * Builds the token sequence for a run and the arrays that put audio embeddings into it.
 * expand_audio_tokens lays out the audio section, build_prompt sets it between the head and a
 * tail, and build_hotword_suffix can supply that tail when the run has vocabulary terms. The
 * positions recorded along the way link the stages: fill_audio_inputs uses them to place embedding
 * i at the prompt index of audio token i, so they must come from the same prompt.
 */
#include "engine/models/moss/prompt.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/tokenizer/prompting.h"

namespace transcribe::moss {
namespace {

constexpr const char* kPromptLogName = "moss run";

// Takes the position before the push, so it is the index of the placeholder itself.
void append_audio(const Hparams& hp, int32_t n, std::vector<int32_t>* tokens, std::vector<int32_t>* positions) {
  for (int32_t i = 0; i < n; ++i) {
    positions->push_back(static_cast<int32_t>(tokens->size()));
    tokens->push_back(hp.audio_token_id);
  }
}

}  // namespace

void expand_audio_tokens(const Hparams& hp, int32_t n_audio, std::vector<int32_t>* out_tokens,
                         std::vector<int32_t>* out_positions) {
  out_tokens->clear();
  out_positions->clear();
  if (n_audio < 1) return;
  const int32_t every = hp.time_marker_every_seconds;
  // The fraction is dropped once, and markers then fall at multiples of the result: 62.5 becomes
  // 62, so the marker for 10 s follows 124 audio tokens.
  const int64_t step = static_cast<int64_t>(hp.audio_tokens_per_second * static_cast<float>(every));
  const int64_t seconds = hp.audio_tokens_per_second > 0.0f
                              ? static_cast<int64_t>(static_cast<float>(n_audio) / hp.audio_tokens_per_second)
                              : 0;
  // If markers are off or cannot be formed, the section is plain placeholders. An interval longer
  // than the audio's whole seconds ends here too.
  if (!hp.enable_time_marker || every < 1 || step <= 0 || every > seconds || hp.digit_tokens.size() != 10) {
    append_audio(hp, n_audio, out_tokens, out_positions);
    return;
  }
  int64_t emitted = 0;
  for (int64_t t = every; t <= seconds; t += every) {
    const int64_t target = (t / every) * step;
    if (target - emitted >= 1) {
      append_audio(hp, static_cast<int32_t>(std::min<int64_t>(target, n_audio) - emitted), out_tokens, out_positions);
      emitted = std::min<int64_t>(target, n_audio);
    }
    char digits[24];
    std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(t));
    // t is at least 1, so the text holds digits only and each character gives an index from 0 to
    // 9.
    for (const char* c = digits; *c != '\0'; ++c) out_tokens->push_back(hp.digit_tokens[static_cast<size_t>(*c - '0')]);
  }
  if (n_audio - emitted > 0) append_audio(hp, static_cast<int32_t>(n_audio - emitted), out_tokens, out_positions);
}

void build_prompt(const Hparams& hp, int32_t n_audio, std::vector<int32_t>* out_tokens,
                  std::vector<int32_t>* out_positions, const std::vector<int32_t>* tail) {
  std::vector<int32_t> section, positions;
  expand_audio_tokens(hp, n_audio, &section, &positions);
  out_tokens->assign(hp.prefix_tokens.begin(), hp.prefix_tokens.end());
  out_positions->clear();
  const int32_t shift = static_cast<int32_t>(out_tokens->size());
  // Section positions count from 0; a head of 3 tokens moves position 0 to 3.
  for (int32_t p : positions) out_positions->push_back(p + shift);
  out_tokens->insert(out_tokens->end(), section.begin(), section.end());
  const std::vector<int32_t>& t = tail != nullptr ? *tail : hp.suffix_tokens;
  out_tokens->insert(out_tokens->end(), t.begin(), t.end());
}

const char* hotword_label(const std::string& instruction) {
  const size_t n = instruction.size();
  // Checks each byte that has two more after it, without verifying that those continue a
  // character.
  for (size_t i = 0; n >= 3 && i + 3 <= n; ++i) {
    const auto b = static_cast<unsigned char>(instruction[i]);
    if (b >= 0xE4 && b <= 0xE9) return kHotwordLabelZh;
  }
  return kHotwordLabelEn;
}

transcribe_status build_hotword_suffix(const Tokenizer& tok, const Hparams& hp, const transcribe_run_params* params,
                                       int32_t budget, std::vector<int32_t>* out_tail, int32_t* out_hotword_tokens) {
  const std::vector<std::string> terms = collect_vocabulary_terms(params);
  *out_tail = hp.suffix_tokens;
  *out_hotword_tokens = 0;
  // The tail already holds the default suffix, so this return and the later early ones leave a
  // usable prompt ending.
  if (terms.empty()) return TRANSCRIBE_OK;
  const VocabularyFormat format{.lead = hotword_label(hp.instruction), .separator = ", ", .trail = ""};
  ContextTokens ctx;
  // A negative budget is treated as zero.
  if (transcribe_status st = build_context_tokens(tok, terms, format, "", std::max(budget, 0), kPromptLogName, ctx);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out_hotword_tokens = static_cast<int32_t>(ctx.vocabulary_ids.size());
  if (ctx.terms_kept == 0) return TRANSCRIBE_OK;
  std::vector<int32_t> text;
  // Instruction and terms are encoded as one string, because tokens may span the join and separate
  // encodings could differ.
  if (transcribe_status st = tok.encode(hp.instruction + ctx.vocabulary_text, text); st != TRANSCRIBE_OK) return st;
  out_tail->assign(hp.instruction_head_tokens.begin(), hp.instruction_head_tokens.end());
  out_tail->insert(out_tail->end(), text.begin(), text.end());
  out_tail->insert(out_tail->end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
  return TRANSCRIBE_OK;
}

void fill_audio_inputs(int32_t hidden, int32_t t_prompt, const std::vector<float>& embeddings,
                       const std::vector<int32_t>& audio_positions, std::vector<float>* out_audio_rows,
                       std::vector<float>* out_keep_mask) {
  // Negative sizes are raised to 0 before the cast, which would otherwise turn them into huge
  // allocations.
  const size_t H = static_cast<size_t>(std::max(hidden, 0));
  out_audio_rows->assign(static_cast<size_t>(std::max(t_prompt, 0)) * H, 0.0f);
  out_keep_mask->assign(static_cast<size_t>(std::max(t_prompt, 0)), 1.0f);
  // Stops before an incomplete row: with 4 values a row and 10 embeddings, rows 0 and 1 are copied
  // and the last 2 values are left out.
  for (size_t i = 0; i < audio_positions.size() && (i + 1) * H <= embeddings.size(); ++i) {
    const int32_t p = audio_positions[i];
    // A position outside the prompt is skipped, but its embedding row is still used up, so later
    // rows keep their pairing.
    if (p < 0 || p >= t_prompt) continue;
    std::copy_n(embeddings.begin() + static_cast<ptrdiff_t>(i * H), H,
                out_audio_rows->begin() + static_cast<ptrdiff_t>(static_cast<size_t>(p) * H));
    (*out_keep_mask)[static_cast<size_t>(p)] = 0.0f;
  }
}

}  // namespace transcribe::moss
