/*
 * Converts protocol options into the engine's flat parameter records. Each builder fills a
 * heap-allocated holder that keeps the engine's record together with the extension it points to,
 * and for runs also copies of the texts. The pointers therefore stay good when the holder's
 * unique_ptr is moved, but only while the holder lives, so a caller must keep it until the engine
 * is done with the record. Engine initialisers run first and present options then overwrite their
 * defaults.
 */
#include "sonvex/params.h"

namespace velto::sonvex {

using engine_supervisor::BindingError;
using engine_supervisor::interior_nul_error;
using engine_supervisor::length_error;

// Returns an error before anything is allocated if a text or the vocabulary is refused; otherwise
// the finished holder. A NUL inside a text would cut it short once it is passed as a C string.
engine_supervisor::BindingResult<std::unique_ptr<RunParamsHolder>> build_run_params(
    const engine_supervisor::RunOptions& o) {
  // Refusals in a fixed order of precedence: NULs first, then the vocabulary's length.
  const std::optional<std::string>* texts[] = {&o.language, &o.target_language};
  for (const auto* t : texts) {
    if (*t) {
      if (auto e = interior_nul_error(**t)) return *e;
    }
  }
  if (o.family) {
    if (const auto* w = std::get_if<engine_supervisor::WhisperRunOptions>(&*o.family); w && w->initial_prompt) {
      if (auto e = interior_nul_error(*w->initial_prompt)) return *e;
    }
  }
  for (const auto& word : o.vocabulary) {
    if (auto e = interior_nul_error(word)) return *e;
  }
  for (const auto* t : {&o.prompt, &o.prefix}) {
    if (*t) {
      if (auto e = interior_nul_error(**t)) return *e;
    }
  }
  // Checked before the count is narrowed to int32_t below.
  if (auto e = length_error(o.vocabulary.size())) return *e;

  auto h = std::make_unique<RunParamsHolder>();
  transcribe_run_params_init(&h->params);
  auto& p = h->params;
  p.task = static_cast<int32_t>(o.task);
  p.timestamps = static_cast<int32_t>(o.timestamps);
  p.pnc = static_cast<int32_t>(o.pnc);
  p.itn = static_cast<int32_t>(o.itn);
  p.diarize = static_cast<int32_t>(o.diarize);
  // The texts are copied into the holder before their pointers are taken, so the record does not
  // depend on the caller's options staying alive.
  h->language = o.language;
  h->target_language = o.target_language;
  h->prompt = o.prompt;
  h->prefix = o.prefix;
  // Absent becomes null while an empty string becomes a pointer to "", so the engine can tell the
  // two apart.
  p.language = h->language ? h->language->c_str() : nullptr;
  p.target_language = h->target_language ? h->target_language->c_str() : nullptr;
  p.keep_special_tags = o.keep_special_tags;
  p.spec_k_drafts = o.spec_k_drafts;
  p.prompt = h->prompt ? h->prompt->c_str() : nullptr;
  p.prefix = h->prefix ? h->prefix->c_str() : nullptr;

  h->vocabulary = o.vocabulary;
  // Pointers are collected only once the vector of copies is complete. Short strings can keep
  // their characters inside the string object, so growing or changing the vector afterwards would
  // leave these pointers dangling.
  for (const auto& word : h->vocabulary) h->vocabulary_ptrs.push_back(word.c_str());
  p.vocabulary = h->vocabulary_ptrs.empty() ? nullptr : h->vocabulary_ptrs.data();
  p.n_vocabulary = static_cast<int32_t>(h->vocabulary_ptrs.size());

  p.ext = nullptr;
  if (o.family) {
    if (const auto* w = std::get_if<engine_supervisor::WhisperRunOptions>(&*o.family)) {
      // The extension is built in place in the holder, so its address remains valid after this
      // block.
      auto& ext = h->ext.emplace<transcribe_whisper_run_ext>();
      transcribe_whisper_run_ext_init(&ext);
      if (w->initial_prompt) {
        h->initial_prompt = w->initial_prompt;
        ext.initial_prompt = h->initial_prompt->c_str();
      }
      // Only present values replace the defaults: with just a temperature of 0.5 given,
      // temperature_inc keeps its 0.2.
      if (w->condition_on_prev_tokens) ext.condition_on_prev_tokens = *w->condition_on_prev_tokens;
      if (w->max_prev_context_tokens) ext.max_prev_context_tokens = *w->max_prev_context_tokens;
      if (w->temperature) ext.temperature = *w->temperature;
      if (w->temperature_inc) ext.temperature_inc = *w->temperature_inc;
      if (w->compression_ratio_thold) ext.compression_ratio_thold = *w->compression_ratio_thold;
      if (w->logprob_thold) ext.logprob_thold = *w->logprob_thold;
      if (w->no_speech_thold) ext.no_speech_thold = *w->no_speech_thold;
      if (w->seed) ext.seed = *w->seed;
      if (w->max_initial_timestamp) ext.max_initial_timestamp = *w->max_initial_timestamp;
      p.ext = &ext;
    } else {
      // Relies on the variant having just these two alternatives; std::get would throw for a
      // third.
      const auto& sf = std::get<engine_supervisor::SortformerStreamOptions>(*o.family);
      auto& ext = h->ext.emplace<transcribe_sortformer_stream_ext>();
      transcribe_sortformer_stream_ext_init(&ext);
      if (sf.preset) ext.preset = static_cast<uint32_t>(*sf.preset);
      p.ext = &ext;
    }
  }
  return h;
}

// Nothing here can be refused, so the holder is returned without a result wrapper. Values are
// copied as given, and judging them is left to the engine.
std::unique_ptr<StreamParamsHolder> build_stream_params(const engine_supervisor::StreamOptions& o) {
  auto h = std::make_unique<StreamParamsHolder>();
  transcribe_stream_params_init(&h->params);
  h->params.commit_policy = static_cast<int32_t>(o.commit_policy);
  h->params.stable_prefix_agreement_n = static_cast<int32_t>(o.stable_prefix_agreement_n);
  h->params.ext = nullptr;
  if (!o.family) return h;
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        // The branch is chosen at compile time for each alternative. The last one is a plain else,
        // so a new family needs its own branch ahead of it.
        if constexpr (std::is_same_v<T, engine_supervisor::ParakeetStreamOptions>) {
          auto& ext = h->ext.emplace<transcribe_parakeet_stream_ext>();
          transcribe_parakeet_stream_ext_init(&ext);
          if (f.att_context_right) ext.att_context_right = *f.att_context_right;
          h->params.ext = &ext;
        } else if constexpr (std::is_same_v<T, engine_supervisor::ParakeetBufferedStreamOptions>) {
          auto& ext = h->ext.emplace<transcribe_parakeet_buffered_stream_ext>();
          transcribe_parakeet_buffered_stream_ext_init(&ext);
          // Each field is tested for presence, not value, so an explicit 0 is passed on and an
          // absent one keeps the initialiser's -1.
          if (f.left_ms) ext.left_ms = *f.left_ms;
          if (f.chunk_ms) ext.chunk_ms = *f.chunk_ms;
          if (f.right_ms) ext.right_ms = *f.right_ms;
          h->params.ext = &ext;
        } else if constexpr (std::is_same_v<T, engine_supervisor::MoonshineStreamingOptions>) {
          auto& ext = h->ext.emplace<transcribe_moonshine_streaming_stream_ext>();
          transcribe_moonshine_streaming_stream_ext_init(&ext);
          if (f.min_decode_interval_ms) ext.min_decode_interval_ms = *f.min_decode_interval_ms;
          h->params.ext = &ext;
        } else {
          auto& ext = h->ext.emplace<transcribe_voxtral_realtime_stream_ext>();
          transcribe_voxtral_realtime_stream_ext_init(&ext);
          if (f.num_delay_tokens) ext.num_delay_tokens = *f.num_delay_tokens;
          if (f.min_decode_interval_ms) ext.min_decode_interval_ms = *f.min_decode_interval_ms;
          h->params.ext = &ext;
        }
      },
      *o.family);
  return h;
}

}  // namespace velto::sonvex
