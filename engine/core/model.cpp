/*
 * Keeps the pointer lists that a model publishes in its capabilities in step with the strings it
 * owns, and clears a session's result between runs.
 */
#include "engine/core/model.h"

#include "engine/core/backend.h"

namespace {

// The pointers refer into the given strings, so those must be the model's own members, moved into
// place first, and unchanged until the next call. An empty list gives a count of 0 and a null
// array.
void publish(std::vector<std::string>& strings, std::vector<const char*>& ptrs, int32_t* count,
             const char* const** array) {
  ptrs.clear();
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
  *count = static_cast<int32_t>(ptrs.size());
  *array = ptrs.empty() ? nullptr : ptrs.data();
}

}  // namespace

transcribe_model::~transcribe_model() = default;

void transcribe_model::set_languages(std::vector<std::string> list) {
  languages = std::move(list);
  publish(languages, language_ptrs, &capabilities.n_languages, &capabilities.languages);
}

void transcribe_model::set_translate_targets(std::vector<std::string> list) {
  translate_targets = std::move(list);
  publish(translate_targets, translate_target_ptrs, &capabilities.n_translate_target_languages,
          &capabilities.translate_target_languages);
}

// Runs while the session's members still exist, before their own destructors.
transcribe_session::~transcribe_session() { transcribe::free_run_resources(this); }

void transcribe_session::reset_result() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_segments.clear();
  text.clear();
  raw_text.clear();
  language.clear();
  timestamp_kind = 0;
  has_result = false;
  revision = 0;
  commit_hints[0] = commit_hints[1] = commit_hints[2] = 0;
  stream_status = 0;
  input_received_us = 0;
  audio_committed_us = 0;
  commit_policy = 0;
  stable_prefix_agreement_n = 0;
  committed.clear();
  tentative.clear();
  committed_bytes = 0;
  hypothesis_history.clear();
}
