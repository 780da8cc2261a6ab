#pragma once
// The causal-LM decoder of the speech-LLM families around the shared layer builders: token
// embeddings with the audio embeddings spliced in (by concatenation for one prompt, by a keep
// mask and dense rows for a batch), the layer stack, the final RMS norm, a tied or separate
// head over the last row, and the arg-max on the device. Also the generation budget and cache
// size rules these families share.

#include <cstdint>
#include <functional>
#include <vector>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/include/transcribe.h"

namespace transcribe::speech_lm {

struct DecoderWeights {
  ggml_tensor* token_embd = nullptr;   // [H, V]
  ggml_tensor* output_norm = nullptr;  // [H]
  ggml_tensor* head = nullptr;         // [H, V]; null: tied to token_embd
  std::vector<CausalLmLayerWeights> layers;
};

// A causal decoder's tensor names in a family's file; the layer ones hold "%d" for the layer.
struct DecoderTensorNames {
  const char* token_embd;
  const char* output_norm;
  const char* norm_attn;
  const char* norm_ffn;
  const char* q;
  const char* k;
  const char* v;
  const char* o;
  const char* q_norm;
  const char* k_norm;
  const char* gate;
  const char* up;
  const char* down;
};

struct DecoderShape {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  int32_t vocab = 0;
};

// A layer's gate and up projections as the file stores them, packed into one tensor at load.
struct GateUp {
  ggml_tensor* gate = nullptr;  // [H, I]
  ggml_tensor* up = nullptr;
};

// Binds a decoder with query and key norms and a tied head: the token embedding by name alone
// (any type; "<label>: missing tensor \"%s\"", "<label>: %s ne[0]=%lld, expected %lld" or
// "ne[1]=..." when it is not [hidden, vocab]), then each layer's norm_attn, norm_ffn, q, k, v, o,
// q_norm, k_norm, gate, up and down in order, then the output norm, through WeightBinder. The gate
// and up halves go to *gate_up. 0, or 4 after the first failure; a layer whose gate and up differ
// in type stops the binding with *mismatch_layer set to it and nothing logged, for the family to
// word the message.
transcribe_status bind_decoder(ggml_context* ctx, const DecoderTensorNames& names, const DecoderShape& shape,
                               const char* label, DecoderWeights* w, std::vector<GateUp>* gate_up,
                               int32_t* mismatch_layer);

// Packs every layer's gate and up into the layer's ffn_gate_up (pack_gate_up); on failure the
// packed weights are released. 0, 4 or 7.
transcribe_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape& shape,
                                       const std::vector<GateUp>& gate_up, DecoderWeights* w, PackedWeights& packed,
                                       const char* label);

// Final RMS norm and the head over x [H, n]: [V, n]. *normed (when given) gets the norm's output.
ggml_tensor* lm_head(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, ggml_tensor* x,
                      ggml_tensor** normed);

// Graph input and output names of one builder; the family chooses them.
struct PrefillNames {
  const char* input_ids;
  const char* audio;
  const char* positions;
  const char* mask;
  const char* token_emb;
  const char* audio_injected;
  const char* block_fmt;  // "%d" is the layer index
  const char* before_head;
  const char* logits;
  const char* keep_mask = nullptr;  // build_prefill_dense only
};

struct Prefill {
  ggml_tensor* input_ids = nullptr;  // I32 [T]
  ggml_tensor* audio = nullptr;      // F32 [H, T_audio]; build_prefill_dense: [H, T], zero at token rows
  ggml_tensor* keep_mask = nullptr;  // F32 [1, T]: 1 keeps a row's token embedding (build_prefill_dense)
  ggml_tensor* positions = nullptr;  // I32 [T]
  ggml_tensor* mask = nullptr;       // F16 [T, T], causal: row r opens no column past r (causal_mask)
  ggml_tensor* logits = nullptr;     // F32 [V], the last row's ([V, T] with PrefillExtras::all_logits)
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_mid = nullptr;  // layer n_layers / 2 (null when that is layer 0)
  ggml_tensor* block_last = nullptr;
  ggml_tensor* before_head = nullptr;
  ggml_cgraph* graph = nullptr;  // null: the build failed (logged)
};

// What a caller may ask of a prompt pass besides the defaults.
struct PrefillExtras {
  // Logits of every row ([V, n_tokens]) instead of the last row's (last_only must be off): a
  // teacher-forced pass over a whole sequence.
  bool all_logits = false;
  // The line logged when the graph has no room in its context; null: "<label> decoder:
  // ggml_new_graph_custom failed".
  const char* graph_failed = nullptr;
};

// One prompt of `n_tokens` ids whose rows prefix_len .. prefix_len + n_audio - 1 are replaced by
// the audio rows (n_audio 0: no audio input, the plain embeddings); K and V land in `lane` of
// `n_lanes`. `last_only` cuts the last layer to the last row. `label` prefixes the messages.
Prefill build_prefill(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                      int32_t n_tokens, int32_t n_audio, int32_t prefix_len, bool flash, bool last_only, int32_t lane,
                      int32_t n_lanes, const PrefillNames& names, const char* label, const PrefillExtras& extras = {});

// One prompt whose audio rows lie anywhere in it (between time markers, say): every row is
// token_embedding(id) × keep + audio, from the inputs names.audio [H, T] and names.keep_mask
// [1, T]; the rest as build_prefill over one lane. A keep of 1 at every row adds the audio to
// every token (a decoder that hears one audio row at each position).
Prefill build_prefill_dense(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                            const CausalLmKvCache& kv, int32_t n_tokens, bool flash, bool last_only,
                            const PrefillNames& names, const char* label, const PrefillExtras& extras = {});

struct Step {
  ggml_tensor* input_ids = nullptr;  // I32 [B]
  ggml_tensor* audio = nullptr;      // F32 [H, B], added to the token embeddings ("step.audio_in"); with_audio only
  ggml_tensor* positions = nullptr;  // I32 [B]
  ggml_tensor* kv_idx = nullptr;     // I64 [1, B]
  ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;     // F32 [V, B]
  ggml_tensor* argmax = nullptr;     // I32 [B]
  ggml_cgraph* graph = nullptr;
};

// One token per lane over `n_kv` cache positions. B = 1 uses the single-lane builder (either
// attention path); B > 1 needs `flash`. `label` prefixes the messages. With dumps on, the logits
// ("step.logits") stay readable after each compute for dump_step_logits.
// `with_audio` adds an audio row per lane to its token's embedding. `graph_failed` is the line
// logged when the graph has no room in its context (null: "<label> step: ggml_new_graph_custom
// failed"), as for the builders below.
Step build_step(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                int32_t n_kv, int32_t n_batch, bool flash, const char* label, bool with_audio = false,
                const char* graph_failed = nullptr);

// T tokens of one lane checked at once (a speculative decoder's last token and its drafts): each
// column writes its K and V at its own cache slot and attends over `n_kv` slots through its mask
// row. Inputs "verify.input_ids" I32 [T], "verify.audio" F32 [H, T] (with_audio only, added to
// the embeddings), "verify.positions" I32 [T], "verify.kv_idx" I64 [T], "verify.mask" F16 [n_kv,
// T]; outputs "verify.logits" F32 [V, T] and "verify.argmax" I32 [T]. `label` prefixes the
// messages.
struct Verify {
  ggml_tensor* input_ids = nullptr;
  ggml_tensor* audio = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* kv_idx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;  // null: the build failed (logged)
};
Verify build_verify(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp, const CausalLmKvCache& kv,
                    int32_t n_tokens, int32_t n_kv, bool flash, const char* label, bool with_audio = false,
                    const char* graph_failed = nullptr);

struct PrefillBatched {
  ggml_tensor* input_ids = nullptr;    // I32 [T, B]
  ggml_tensor* audio_dense = nullptr;  // F32 [H, T · B]: audio rows in place, zeros elsewhere
  ggml_tensor* keep_mask = nullptr;    // F32 [1, T · B]: 1 keeps the token row, 0 drops it
  ggml_tensor* positions = nullptr;    // I32 [T]
  ggml_tensor* mask = nullptr;         // F16 [T, T]
  ggml_tensor* kv_idx = nullptr;       // I64 [T, B]
  ggml_tensor* last_idx = nullptr;     // I32 [1, B]: the row whose logits count per lane
  ggml_tensor* logits = nullptr;       // F32 [V, B]
  ggml_tensor* argmax = nullptr;       // I32 [B]
  ggml_cgraph* graph = nullptr;
};

// B prompts padded to n_tokens over a batched cache (fused attention only). With dumps on, the
// logits ("prefill.logits") stay readable after the compute, for the family to dump.
PrefillBatched build_prefill_batched(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                                     const CausalLmKvCache& kv, int32_t n_tokens, int32_t n_batch, bool flash,
                                     const char* label, const char* graph_failed = nullptr);

// One lane of a batched prompt pass (build_prefill_batched): its prompt, and the audio rows that
// take the places of its rows from audio_start on, or of the rows `audio_rows` names (audio
// between time markers). An idle lane keeps zero ids and no audio; its last row is its first.
struct PrefillLane {
  bool active = false;
  const std::vector<int32_t>* prompt = nullptr;  // active lanes only
  const float* audio = nullptr;                  // n_audio rows of the decoder's width
  int32_t n_audio = 0;
  int32_t audio_start = 0;
  const std::vector<int32_t>* audio_rows = nullptr;  // the prompt row of each audio row; null: contiguous
};

// Uploads the inputs of a batched prompt pass over lane(b), b in [0, n_batch), each padded to
// n_tokens rows of `hidden` values: the ids, the dense audio rows and their keep mask, each
// lane's positions and cache rows 0 .. n_tokens - 1, the causal mask, and each lane's last prompt
// row as an index into the graph's flattened [hidden, n_tokens · n_batch] rows.
void set_prefill_batched_inputs(const PrefillBatched& g, int32_t n_tokens, int32_t n_batch, int32_t hidden,
                                const std::function<PrefillLane(int32_t)>& lane);

// Each lane's arg-max once the batched prompt pass has computed: its first token.
std::vector<int32_t> prefill_batched_first(const PrefillBatched& g, int32_t n_batch);

// Where each lane of a lock-step decode starts, and the tokens it holds then (decode_lanes).
struct StepLanes {
  explicit StepLanes(int32_t n) : start(static_cast<size_t>(n)), tokens(static_cast<size_t>(n)) {}
  // Lane b as its prompt pass of prompt_len rows left it, with `first` chosen: taking part, it
  // feeds `first` at position prompt_len and holds it; idle, it feeds idle_token at position 0
  // (the step computes every lane) and holds nothing.
  void after_prefill(int32_t b, bool active, size_t prompt_len, int32_t first, int32_t idle_token);

  std::vector<CausalLaneStart> start;
  std::vector<std::vector<int32_t>> tokens;
};

// batched_decode_causal over a step graph of build_step's kind (inputs, positions, cache rows,
// mask, arg-max and logits) on the session's scheduler, up to n_kv positions: each lane's tokens
// grow in lanes.tokens, *stops (when given) gets each lane's StopReason. 0, 13 or 8.
transcribe_status decode_lanes(transcribe_session* s, const Step& g, int32_t n_kv, int32_t eos_id,
                               int32_t max_new_tokens, StepLanes& lanes, CausalDecodeTiming* timing,
                               std::vector<uint8_t>* stops, const CausalDecodeHooks* hooks = nullptr);

// How a greedy decode ended.
// input_end: the positions ran out where the family's input ends (GreedyHooks::n_kv_is_input_end).
enum class DecodeStop : uint8_t { eos = 0, budget = 1, repetition = 2, input_end = 3 };

struct DecodeResult {
  DecodeStop stop = DecodeStop::eos;
  int32_t steps = 0;
};

// Called after each step of every greedy decode in the process, outside the step's time, with
// that time from its inputs' upload to its arg-max read back (microseconds). Null by default.
// Benchmarks time a read of the weights beside each step with it, so each step is set against
// what the memory gave at that moment.
using StepObserver = void (*)(int64_t step_us);
void set_step_observer(StepObserver observer);

// Per-step times of a greedy decode (microseconds): uploading the inputs, computing, reading the
// arg-max back.
struct StepTimes {
  std::vector<int64_t> input_us;
  std::vector<int64_t> compute_us;
  std::vector<int64_t> argmax_us;
};

// What a caller may add to a greedy decode; everything off by default.
struct GreedyHooks {
  StepTimes* times = nullptr;  // filled per step when given
  // Called after each step's computation with its index (0 for the first step), while the step
  // graph's outputs are readable (for dumps).
  void (*after_step)(void* user, int32_t step, const Step& g) = nullptr;
  // Called when the position reaches n_kv: may widen *n_kv (and rebuild *g over a cache grown to
  // hold it) so decoding goes on; leaving *n_kv as it was ends the decode there. A status other
  // than 0 ends the decode with that status. Null: decoding ends at n_kv.
  transcribe_status (*widen)(void* user, int32_t position, int32_t* n_kv, Step* g) = nullptr;
  void* user = nullptr;
  // A decode that fills the budget computes one step more: when that gives eos the decode ended
  // there (eos appended), otherwise the step's token is dropped and the stop is the budget's.
  bool end_may_follow_budget = false;
  // The name a failed step computation is logged under ("<name> failed (<ggml status>)"); null:
  // "<label> step: graph compute".
  const char* compute_step = nullptr;
  // For a step graph built with audio: row i of these (g.audio's width each) goes with position i.
  const float* audio_rows = nullptr;
  // Off: no repetition guard, neither the stop nor the trim at a budget stop.
  bool repetition_guard = true;
  // Reaching n_kv is where the input ends (a decoder that reads one audio row per position), not
  // a budget: no warning, no trim, and the stop reads input_end.
  bool n_kv_is_input_end = false;
};

// Greedy decoding of one prompt over an allocated single-lane step graph: starting from the
// prefill's token at position n_past, steps while `tokens` is shorter than max_new_tokens and the
// position is below n_kv (or hooks->widen widens it); stops on eos or on the repetition guard
// (repeats dropped). A budget stop trims a trailing repeated block and warns. `label` names the
// messages. With dumps on, every step's logits are dumped ("step.logits.1", ...). 0, 13 (abort,
// checked before each step), 8, or the widen hook's status.
transcribe_status greedy_decode(transcribe_session* session, ggml_backend_sched_t sched, const Step& g,
                                int32_t n_past, int32_t n_kv, int32_t eos_id, int32_t max_new_tokens,
                                const char* label, std::vector<int32_t>& tokens, DecodeResult* result,
                                const GreedyHooks* hooks = nullptr);

// Appends an audio span to a chat prompt: `start`, `n` placeholders, `end` (a negative start or
// end id is left out). The placeholders' prompt indices are appended to *positions when given.
void append_audio_span(std::vector<int32_t>& prompt, int32_t start, int32_t placeholder, int32_t end, int32_t n,
                       std::vector<int64_t>* positions);

// The geometry a decoder's key/value caches are made with; `element_type` is causal_lm::kv_init's
// (0 F32, 1 F16).
struct KvShape {
  int32_t head_dim = 0;
  int32_t n_kv_heads = 0;
  int32_t n_layers = 0;
  int32_t element_type = 1;
};

// The single-lane cache holding at least n positions, cleared and with its counters at 0: the one
// there when it holds enough (so repeated runs of similar length reuse it), else a new one. False
// when it cannot be made (the cache is then empty; the caller words the out-of-memory message).
bool ensure_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape);

// The batched cache for exactly n_seq lanes of n positions: the one there, cleared, when it was
// made for those, else a new one. False when it cannot be made (the cache is then empty).
bool ensure_batched_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, int32_t n_seq,
                             const KvShape& shape);

// The family's word on a cache it could not make, with `label` (the family) first and the
// cache's shape: for the session's cache at init ("<label> init_context: KV cache allocation
// failed (n_ctx=.., .. kv-heads x .. head-dim x .. layers) — out of memory."), a run's cache
// ("<label> run: ..., then how to make room") and a batch's ("<label> run_batch: batched KV cache
// allocation failed (n_ctx=.. x .. utterances) — ..."). 0, or 7 (out of memory) logged so.
transcribe_status init_session_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape,
                                        const char* label);
transcribe_status ensure_run_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, const KvShape& shape,
                                      const char* label);
transcribe_status ensure_batch_kv_cache(CausalLmKvCache& cache, ggml_backend_t backend, int32_t n, int32_t n_seq,
                                        const KvShape& shape, const char* label);

// A tokenizer read beside a decoder: "<label>: tokenizer vocab (N) != decoder vocab_size (M)"
// when their sizes differ, "<label>: GGUF tokenizer has no eos_token_id" without an end token;
// 4 (a file the engine cannot load) then, else 0.
transcribe_status check_tokenizer(const char* label, int32_t n_tokens, int32_t vocab_size, int32_t eos_id);

// The decoder's shape, attention hyper-parameters and cache shape of a family whose
// hyper-parameter record names its decoder's fields dec_* (dec_n_layers, dec_hidden_size,
// dec_n_heads, dec_n_kv_heads, dec_head_dim, dec_intermediate_size, dec_vocab_size,
// dec_max_position_embeddings, dec_rms_norm_eps, dec_rope_theta).
template <class Hparams>
DecoderShape decoder_shape_of(const Hparams& hp) {
  return {.n_layers = hp.dec_n_layers,
          .hidden = hp.dec_hidden_size,
          .n_heads = hp.dec_n_heads,
          .n_kv_heads = hp.dec_n_kv_heads,
          .head_dim = hp.dec_head_dim,
          .intermediate = hp.dec_intermediate_size,
          .vocab = hp.dec_vocab_size};
}
template <class Hparams>
CausalLmHparams causal_hparams_of(const Hparams& hp) {
  return {.n_head = hp.dec_n_heads,
          .n_head_kv = hp.dec_n_kv_heads,
          .head_dim = hp.dec_head_dim,
          .rope_n_ctx_orig = hp.dec_max_position_embeddings,
          .rms_eps = hp.dec_rms_norm_eps,
          .rope_freq_base = hp.dec_rope_theta};
}
template <class Hparams>
KvShape kv_shape_of(const Hparams& hp, int32_t element_type) {
  return {.head_dim = hp.dec_head_dim,
          .n_kv_heads = hp.dec_n_kv_heads,
          .n_layers = hp.dec_n_layers,
          .element_type = element_type};
}

// Causal prefill mask [T, T] as F16: row r open on columns 0 .. r.
std::vector<ggml_fp16_t> causal_mask(int32_t n_tokens);

// Output tokens for `n_audio` audio tokens of `ms_per_token` ms each: 12 a second (n_audio when
// the rate is unknown), at least `floor`, at most room, never negative.
int32_t generation_budget(int32_t n_audio, double ms_per_token, int32_t floor, int32_t room);

// The smallest power of two from 1024 upwards holding n, at most `limit`.
int32_t kv_size_pow2(int32_t n, int32_t limit);

}  // namespace transcribe::speech_lm
