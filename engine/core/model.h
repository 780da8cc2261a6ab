#pragma once
// Base classes of every family's model and session: what the engine core reads and writes for
// all families (operations table, descriptive strings, capabilities, feature mask, and the
// family-independent result of the last run or stream).

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/backend.h"
#include "engine/core/compute_pool.h"
#include "engine/include/transcribe.h"

struct transcribe_arch_ops;

namespace transcribe {
class Tokenizer;  // owned by the tokenizer module

struct TokenResult {
  int32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t seg_index = 0;
  int32_t word_index = 0;
};

struct WordResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t seg_index = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct SegmentResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker_id = 0;
};

struct SpeakerSegmentResult {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;  // exclusive
  int32_t speaker_id = 0;
  float p = 0.0f;  // NaN when the family gives none
};

// One utterance of a batched run: a copy of the session result taken after it.
struct UtteranceResult {
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::vector<SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;
  int32_t status = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

enum StreamState : int32_t {
  kStreamIdle = 0,
  kStreamStreaming = 1,
  kStreamFinalized = 2,
  kStreamFailed = 3,
};

// What a decoder-bearing family publishes about its text context, so callers can size a run's
// output budget from the audio length. Families without a decoder leave it absent.
struct ContextBudget {
  bool present = false;
  int32_t context_length = 0;     // decoder positions
  int32_t prompt_reserve = 0;     // tokens the fixed prompt takes
  int32_t output_reserve = 0;     // minimum generation budget
  double audio_ms_per_token = 0;  // audio milliseconds per encoder frame / audio token
  int64_t kv_values_per_position = 0;
};

}  // namespace transcribe

// A loaded model. Created by a family's load; read-only afterwards, so several sessions may use
// it at once. Families derive from it; its destructor runs last.
struct transcribe_model {
  transcribe_model() { capabilities.struct_size = sizeof capabilities; }
  virtual ~transcribe_model();
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  // The family's tokenizer, or null.
  virtual const transcribe::Tokenizer* tokenizer() const { return nullptr; }

  // Publishes a list through the capabilities (pointers into the model's own strings).
  void set_languages(std::vector<std::string> list);
  void set_translate_targets(std::vector<std::string> list);
  void set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

  const transcribe_arch_ops* ops = nullptr;
  std::string variant;
  std::map<std::string, std::string> metadata;  // every STRING key of the model file
  std::string backend_name;
  ggml_backend_t backend = nullptr;  // primary compute back end (owned by the family)
  transcribe_capabilities capabilities{};
  uint64_t features = 0;
  transcribe::ContextBudget context_budget;
  int64_t load_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> translate_targets;
  std::vector<const char*> translate_target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"
};

// A session runs one model; one thread at a time. Families derive from it.
struct transcribe_session {
  transcribe_session() = default;
  virtual ~transcribe_session();
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  // Called after every offline run once `sched` and `compute_ctx` are freed.
  virtual void after_run() {}

  // Clears the result and the stream result fields; leaves utterances, stream_state and the
  // stream's copies of its parameters alone.
  void reset_result();

  const transcribe_model* model = nullptr;  // borrowed unless owns_model
  bool owns_model = false;
  int32_t n_threads = 0;
  int32_t threads_used = 0;  // the count the last graph computed with (set_session_threads)
  int32_t context_limit = 0;
  int32_t kv_type = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;

  std::vector<transcribe::TokenResult> tokens;
  std::vector<transcribe::WordResult> words;
  std::vector<transcribe::SegmentResult> segments;
  std::vector<transcribe::SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::vector<transcribe::UtteranceResult> utterances;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;

  bool (*abort_callback)(void* user_data) = nullptr;
  void* abort_user_data = nullptr;
  bool aborted = false;
  bool truncated = false;
  bool repetition_stopped = false;

  // Stream state.
  int32_t stream_state = transcribe::kStreamIdle;
  int32_t revision = 0;
  int32_t commit_hints[3] = {0, 0, 0};
  int32_t stream_status = 0;
  int64_t input_received_us = 0;
  int64_t audio_committed_us = 0;
  int32_t commit_policy = 0;
  int32_t stable_prefix_agreement_n = 0;
  std::string stream_language;
  std::string stream_target_language;
  std::vector<std::string> stream_vocabulary;
  std::vector<const char*> stream_vocabulary_ptrs;
  std::string stream_prompt;
  std::string committed;
  std::string tentative;
  size_t committed_bytes = 0;
  std::deque<std::string> hypothesis_history;

  // Why the last run or stream call failed (see transcribe_session_last_error).
  std::string last_error;

  // This session's own instances of the model's devices (session_backends): its scheduler
  // computes on them, so sessions of one model may run at the same time while the weights stay
  // shared. Declared before the per-run objects below and a family's own buffers, so it is
  // released after everything that was made for these back ends.
  transcribe::BackendSelection backends;
  // Where compute_ctx keeps its tensor metadata (compute_pool.h); declared before it, so it
  // outlives every context made over it.
  transcribe::ComputePool compute_pool;
  // Per-run compute objects, created by a family's run (session_compute.h) and freed after it.
  ggml_backend_sched_ptr sched;
  size_t sched_graph_size = 0;  // the graph size `sched` was made for
  ggml_context_ptr compute_ctx;
};

namespace transcribe {

// Shared by offline runs and streams.
transcribe_status validate_run_params(const transcribe_session* session,
                                      const transcribe_run_params& params);
void warn_unsupported_switches(const transcribe_model* model,
                               const transcribe_run_params& params);
transcribe_status sanitize_prompting(const transcribe_model* model, transcribe_run_params& params);
bool translation_pair_allowed(const transcribe_model* model, const char* source,
                              const char* target);

// The control-token check of prompting text (installed by the tokenizer module). It answers a
// status for `text` under the caller's `what` ("vocabulary", "prompt", "prefix").
using ControlTokenCheck = transcribe_status (*)(const Tokenizer* tokenizer, const char* text,
                                                const char* what);
void set_control_token_check(ControlTokenCheck check);

}  // namespace transcribe
