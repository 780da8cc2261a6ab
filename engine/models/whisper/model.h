#pragma once
// The whisper family as the engine core sees it: its model and session records and the
// operations registered under "whisper".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/whisper/hparams.h"
#include "engine/models/whisper/kv_cache.h"
#include "engine/models/whisper/perf.h"
#include "engine/models/whisper/weights.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::whisper {

extern const transcribe_arch_ops kWhisperOps;

struct WhisperModel : transcribe_model {
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;  // byte-level BPE
  WhisperHParams hparams;
  WhisperWeights weights;
  // The back ends come first: members go in reverse order, so the buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;  // the file's tensor descriptions
  ggml_backend_buffer_ptr weights_buffer;
  std::vector<std::string> language_codes;  // in model order
  std::vector<int32_t> language_token_ids;  // same order; empty without language detection
  std::optional<MelFrontend> mel;
  // Resolved once at load: the tokenizer's end of text (or the default), and <|startofprev|>
  // (the file's id, else the tokenizer's piece; −1 when neither has it).
  int32_t eot_id = kDefaultEndOfText;
  int32_t startofprev_id = -1;
};

struct WhisperSession : transcribe_session {
  void after_run() override;

  WhisperKvCache kv;
  WhisperEncoderOutput enc;
  std::vector<float> enc_out_host;  // the last encoder output (language detection)
  std::vector<float> mel;           // the whole utterance: frames x bins
  int32_t enc_frames = 0;           // of the last encoded window
  bool flash_enc = true;
  bool flash_dec = true;
  size_t compute_capacity = 0;  // bytes of compute_ctx; 0 makes the next run create a fresh one
  // One per decoded window of the last run; nothing reads them back yet.
  std::vector<transcribe_whisper_chunk_trace> chunk_traces;
  // Tests only: decode with the reusable step graph where the back end would rebuild a graph
  // per token, so both paths can be shown to give the same tokens.
  bool force_step_graph = false;
  WhisperPerf perf;  // of the last run
};

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Native rate 16 kHz, segment timestamps, language detection and translation, and the feature
// bits the family serves.
void set_capabilities(transcribe_model* model);

// The model's log-mel front end from its hyper-parameters and the file's optional tables
// (empty vectors: the front end computes its own). 0, or TRANSCRIBE_ERR_GGUF_LOAD after one line.
transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                 std::optional<MelFrontend>* frontend);

// The language codes of general.languages and, with language detection, each code's
// "<|code|>" token. 0, or TRANSCRIBE_ERR_GGUF_LOAD after one line naming the code.
transcribe_status build_language_table(WhisperModel* m);

// The cache element type for a session's kv_type (0 automatic, 1 F32, 2 F16); automatic follows
// the first decoder layer's self-attention query weight (F32 keeps F32, anything else F16).
ggml_type kv_cache_type(const WhisperModel& m, int32_t kv_type);

}  // namespace transcribe::whisper
