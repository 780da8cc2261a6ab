// The canary_qwen runs: one utterance (front end, encoder graph, the fixed chat prompt around the
// audio frames, prefill, greedy steps) and a batch (front ends in parallel, encoders one after
// another, one padded batched prefill and the core's lock-step greedy decoder).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "engine/blocks/conformer.h"
#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/env.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/decoding/speech_lm.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/canary_qwen/decoder.h"
#include "engine/models/canary_qwen/encoder.h"
#include "engine/models/canary_qwen/model.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {
namespace {

// Each graph gets a fresh context of its size, and making it frees the one before, so whatever a
// later stage needs from a graph must be copied to host memory first.
constexpr size_t kCqEncoderMiB = 32;
constexpr size_t kCqPrefillMiB = 32;
constexpr size_t kCqStepMiB = 16;
// Tokens of room a prompt has to leave in the context. A longer prompt is refused, and the same
// number goes into the generation budget.
constexpr int32_t kCqMinOutput = 256;
constexpr const char* kCqRunLabel = "canary_qwen run";

// Atomic because a test may set it from a thread other than the one inside run_batch.
std::atomic<bool> g_batch_while_dumping{false};

// The session's scheduler (made on first use) with `graph` allocated: 8 when the scheduler
// cannot be made, 7 after `oom` when the graph does not fit.
transcribe_status cq_allocate(CanaryQwenSession* s, ggml_cgraph* graph, const char* oom) {
  const transcribe_status st = allocate_graph(s, graph, {.new_scheduler = "canary_qwen run: ggml_backend_sched_new"});
  if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", oom);
  return st;
}

// A per-run context of `mib` MiB, or 7 after `message`.
transcribe_status cq_context(CanaryQwenSession* s, size_t mib, const char* message) {
  const transcribe_status st = reset_compute_context(s, mib);
  if (st != TRANSCRIBE_OK) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return st;
}

// The session's result: the decoded text of `tokens` (one trailing end token dropped) in one
// segment over the whole utterance.
UtteranceResult cq_result(const CanaryQwenModel* m, std::vector<int32_t> tokens, int32_t n_samples) {
  // Only one end token goes: a list ending in two keeps the first of them for the decoder. An
  // empty list gives empty text but still one segment.
  if (!tokens.empty() && tokens.back() == m->hparams.eos_id) tokens.pop_back();
  UtteranceResult r;
  r.text = m->vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  r.raw_text = r.text;
  r.timestamp_kind = 0;
  r.has_result = true;
  SegmentResult seg;
  seg.text = r.text;
  seg.t0_ms = 0;
  // Widened before the multiplication: 3,000,000 samples times 1000 is past the 32-bit range. At
  // 16000 Hz, 40000 samples give 40000 * 1000 / 16000 = 2500 ms. A rate of 0 gives 0 instead of a
  // division by zero.
  seg.t1_ms = m->hparams.sample_rate > 0 ? int64_t{n_samples} * 1000 / m->hparams.sample_rate : 0;
  r.segments.push_back(seg);
  return r;
}

// Carries only the text fields and the segment; run writes the timings and truncation flags to the
// session itself.
void cq_publish(transcribe_session* s, const UtteranceResult& r) {
  s->text = r.text;
  s->raw_text = r.raw_text;
  s->timestamp_kind = r.timestamp_kind;
  s->segments = r.segments;
  s->has_result = true;
}

// The encoder over one utterance's mel rows (`n_frames` frames): its projected frames into
// `enc_out`, their count into *n_audio, the compute time added to *enc_us.
transcribe_status cq_encode(CanaryQwenSession* s, const CanaryQwenModel* m, const std::vector<float>& mel,
                            int32_t n_frames, bool dumping, std::vector<float>* enc_out, int32_t* n_audio,
                            int64_t* enc_us) {
  // Uses the session's one compute context, scheduler and pos_table, so two calls on a session
  // must not overlap. The output goes to the caller's vector because the next context reset drops
  // the graph's tensors.
  const Hparams& hp = m->hparams;
  if (transcribe_status st = cq_context(s, kCqEncoderMiB, "canary_qwen run: ggml_init failed (encoder)");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The graph is shaped for exactly n_frames, so it is rebuilt for each utterance.
  const EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp, n_frames, kFlashKvTypeAuto,
                                              s->encoder_flash, m->backend_name.c_str());
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = cq_allocate(s, eg.graph, "canary_qwen run: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Inputs can be written only now: before cq_allocate the tensors are descriptions without
  // memory.
  set_f32(eg.mel_in, mel);
  if (dumping) {
    const int64_t shape[2] = {hp.num_mels, n_frames};
    dump_host_f32(names::kDumpMelIn, mel.data(), int64_t{hp.num_mels} * n_frames, shape, 2, "frontend.mel.norm");
  }
  if (eg.pos_in != nullptr) {
    // The table has 2T' - 1 rows, one for each relative offset from -(T' - 1) to T' - 1, so T' is
    // recovered from the row count: 199 rows give (199 + 1) / 2 = 100 encoder frames.
    const int32_t t_enc = static_cast<int32_t>((eg.pos_in->ne[1] + 1) / 2);
    compute_rel_pos_table(&s->pos_table, hp.enc_d_model, t_enc);
    set_f32(eg.pos_in, s->pos_table);
    if (dumping) dump_rows(names::kDumpPosEmb, s->pos_table.data(), 2 * t_enc - 1, hp.enc_d_model, "encoder.pos_emb");
  }
  if (transcribe_status st = compute_graph(s, eg.graph, {.compute = "canary_qwen run: encoder compute"}, enc_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The taps hold values only after the compute and only until the next context reset, so they are
  // dumped here and not by the caller.
  if (dumping) {
    dump_tensor(names::kDumpPreEncode, eg.tap_pre_encode, "encoder.pre_encode");
    char name[64];
    // The stage labels are fixed, while the dump name is read from the tensor, since the layer
    // index in it varies with the model. A tap the graph did not make is null and is skipped.
    const std::pair<ggml_tensor*, const char*> blocks[] = {
        {eg.tap_block0, "encoder.block0"}, {eg.tap_block_mid, "encoder.block_mid"}, {eg.tap_block_last, "encoder.block_last"}};
    for (const auto& [t, stage] : blocks) {
      if (t == nullptr) continue;
      std::snprintf(name, sizeof name, "%s", ggml_get_name(t));
      dump_tensor(name, t, stage);
    }
    dump_tensor(names::kDumpEncoderFinal, eg.tap_final, "encoder.final");
    dump_tensor(names::kDumpProjected, eg.tap_proj, "perception.proj.out");
  }
  // Sized in elements but filled in bytes, which agree only while the output is 32-bit float. A
  // different output type would need a conversion here.
  enc_out->resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, enc_out->data(), 0, ggml_nbytes(eg.out));
  *n_audio = static_cast<int32_t>(eg.out->ne[1]);
  return TRANSCRIBE_OK;
}

// Single and batched caches both take their shape from here, so the session's precision choice
// applies to both alike.
speech_lm::KvShape cq_kv_shape(const CanaryQwenSession* s, const Hparams& hp) {
  return speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
}

// The session's single-lane cache holding at least n positions, cleared.
transcribe_status cq_ensure_kv(CanaryQwenSession* s, const CanaryQwenModel* m, int32_t n) {
  return speech_lm::ensure_run_kv_cache(s->kv, m->backend, n, cq_kv_shape(s, m->hparams), names::kArchitecture);
}

// The step graph's nodes by operation kind, at most twelve kinds.
void cq_log_step_ops(ggml_cgraph* graph) {
  // Kinds are listed in the order of the ggml enum, not by frequency, so when there are more than
  // twelve the ones with higher enum values are left out.
  const int n = ggml_graph_n_nodes(graph);
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  int counts[101] = {};
  for (int i = 0; i < n; ++i) {
    const int op = static_cast<int>(ggml_graph_node(graph, i)->op);
    if (op >= 0 && op <= 100) ++counts[op];
  }
  int lines = 0;
  // Both bounds matter: 100 is the last slot of counts, and GGML_OP_COUNT keeps ggml_op_name from
  // being asked about a value that is not an operation.
  for (int op = 0; op <= 100 && op < GGML_OP_COUNT && lines < 12; ++op) {
    if (counts[op] == 0) continue;
    transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
                   counts[op]);
    ++lines;
  }
}

// The inputs are microseconds, hence the last division. An empty list gives 0 instead of dividing
// by its size.
double cq_mean_ms(const std::vector<int64_t>& v) {
  if (v.empty()) return 0.0;
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  return sum / static_cast<double>(v.size()) / 1000.0;
}

void cq_log_profile(int32_t t_prompt, int32_t max_n_kv, int32_t steps, bool flash, int64_t prefill_us,
                    const speech_lm::StepTimes& times) {
  // Indexed by compute_us, so the other two lists must be at least as long as it.
  int64_t input = 0, compute = 0, argmax = 0;
  for (size_t i = 0; i < times.compute_us.size(); ++i) {
    input += times.input_us[i];
    compute += times.compute_us[i];
    argmax += times.argmax_us[i];
  }
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt,
                 max_n_kv, steps, flash ? 1 : 0);
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", prefill_us / 1000.0);
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                 input / 1000.0, compute / 1000.0, argmax / 1000.0);
  // With no steps there is no distribution to report; going on would make size() - 1 wrap around
  // and front() read an empty vector.
  if (times.compute_us.empty()) return;
  std::vector<int64_t> sorted = times.compute_us;
  std::sort(sorted.begin(), sorted.end());
  const size_t last = sorted.size() - 1;
  // Takes the sorted value at floor((n - 1) * q) without interpolating. For 5 steps the last index
  // is 4: p50 reads index 2, and p90 (3.6) and p99 (3.96) both read index 3, so in a short run p99
  // can lie below the maximum.
  const auto quantile = [&](double q) {
    return sorted[std::min(last, static_cast<size_t>(std::floor(static_cast<double>(last) * q)))] / 1000.0;
  };
  transcribe_log(TRANSCRIBE_LOG_DEBUG,
                 "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                 compute / 1000.0 / static_cast<double>(sorted.size()), quantile(0.5), quantile(0.9), quantile(0.99),
                 sorted.front() / 1000.0, sorted.back() / 1000.0);
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", cq_mean_ms(times.input_us));
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f",
                 cq_mean_ms(times.argmax_us));
}

// The eighth step's logits, for dumps.
void cq_dump_gen8(void*, int32_t step, const speech_lm::Step& g) {
  // The prefill yields token 0 and step 0 yields token 1, so step 7 is the one behind token 8,
  // which gives the dump its gen8 name.
  if (step == 7) dump_tensor(names::kDumpLogitsGen8, g.logits, "decoder.logits.gen8");
}

}  // namespace

// Runs three graphs in turn: encoder, prefill, and one step graph used for the whole greedy loop.
// Host copies link them, namely enc_out and the first token, while the KV cache carries the
// prompt's state from prefill to steps. Output cut short by the budget or by repetition is still
// published, with a non-zero status; earlier failures return before anything is published.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The casts are unchecked, so the session and its model must be the ones this family made.
  auto* s = static_cast<CanaryQwenSession*>(session);
  const auto* m = static_cast<const CanaryQwenModel*>(session->model);
  if (!m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Hparams& hp = m->hparams;
  // Tested before reset_result, so a call aborted here leaves the session's previous result as it
  // was.
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  s->reset_result();
  const bool dumping = dump_enabled();

  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  const transcribe_status fst =
      m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel_buf, n_mels, n_frames, s->n_threads, 0);
  if (fst != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)",
                   transcribe_status_string(fst));
    return fst;
  }
  s->mel_us = now_us() - t0;
  int32_t n_audio = 0;
  // Zeroed because cq_encode adds to the counter; run_batch relies on that adding to total several
  // utterances.
  s->encode_us = 0;
  if (transcribe_status st = cq_encode(s, m, s->mel_buf, n_frames, dumping, &s->enc_out, &n_audio, &s->encode_us);
      st != TRANSCRIBE_OK) {
    return st;
  }

  // One placeholder per encoder frame: the prefill graph is given n_audio as well, and the count
  // in the prompt has to agree with it.
  const std::vector<int32_t> prompt = assemble_prompt(m->prefix_tokens, hp.audio_locator_id, n_audio, m->suffix_tokens);
  const int32_t t_prompt = static_cast<int32_t>(prompt.size());
  s->t_prompt = t_prompt;
  const int32_t context = effective_context(s, hp);
  // Checked before any cache is sized. With a context of 1024, a prompt of 768 tokens passes (768
  // + 256 = 1024) and one of 769 is refused.
  if (t_prompt + kCqMinOutput > context) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                   "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
                   "it into segments.",
                   n_audio, t_prompt - n_audio, context, t_prompt + kCqMinOutput);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The check above guarantees that the last argument, the room left after the prompt, is at least
  // kCqMinOutput.
  const int32_t max_new = speech_lm::generation_budget(n_audio, m->context_budget.audio_ms_per_token, kCqMinOutput,
                                                       context - t_prompt);
  const int32_t n_kv = speech_lm::kv_size_pow2(t_prompt + max_new, context);
  if (transcribe_status st = cq_ensure_kv(s, m, n_kv); st != TRANSCRIBE_OK) return st;
  // Decode time starts after the cache is ready and runs to the published result, so it includes
  // building the graphs and the prefill as well as the steps.
  const int64_t t_decode = now_us();

  // Prefill.
  if (transcribe_status st =
          cq_context(s, kCqPrefillMiB, "canary_qwen run: prefill compute context allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Also the position of the first audio frame, because the prompt opens with the prefix.
  const int32_t prefix_len = static_cast<int32_t>(m->prefix_tokens.size());
  const PrefillGraph pg =
      build_decoder_prefill_graph(s->compute_ctx.get(), m->weights, hp, s->kv, t_prompt, n_audio, prefix_len,
                                  static_cast<int32_t>(m->suffix_tokens.size()), s->decoder_flash, !dumping);
  if (pg.g.graph == nullptr || pg.g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Listed once and walked twice: before allocation to mark the tensors, and after the compute to
  // dump them. Those the graph lacks are null and skipped both times.
  const std::pair<ggml_tensor*, const char*> prefill_taps[] = {
      {pg.g.audio_injected, "decoder.audio_injected"}, {pg.g.block0, "decoder.block0"},
      {pg.g.block_mid, "decoder.block_mid"},           {pg.g.block_last, "decoder.block_last"},
      {pg.g.before_head, "decoder.out_before_head"},   {pg.g.logits, "decoder.logits.gen0"}};
  // Has to come before allocation. A tensor not marked as an output may have its memory reused by
  // later nodes, and the dump would then show other values.
  if (dumping) {
    for (const auto& [t, stage] : prefill_taps) {
      if (t != nullptr) ggml_build_forward_expand(pg.g.graph, dump_mark_output(t));
    }
  }
  const std::string prefill_oom = "canary_qwen run: prefill graph allocation failed (T_prompt=" +
                                  std::to_string(t_prompt) +
                                  ") — out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
  if (transcribe_status st = cq_allocate(s, pg.g.graph, prefill_oom.c_str()); st != TRANSCRIBE_OK) return st;
  // The prefill starts from an empty cache, so positions count from 0 to t_prompt - 1.
  std::vector<int32_t> positions(static_cast<size_t>(t_prompt));
  for (int32_t i = 0; i < t_prompt; ++i) positions[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  if (pg.g.audio != nullptr) set_f32(pg.g.audio, s->enc_out);
  ggml_backend_tensor_set(pg.g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  // Half-precision values copied as raw bytes, so the element type here and that of the graph's
  // mask tensor have to stay the same.
  const std::vector<ggml_fp16_t> mask = speech_lm::causal_mask(t_prompt);
  ggml_backend_tensor_set(pg.g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  const bool profiling = env_flag("TRANSCRIBE_PERF_DEBUG");
  int64_t prefill_us = 0;
  if (transcribe_status st = compute_graph(s, pg.g.graph, {.compute = "canary_qwen run: prefill compute"}, &prefill_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Moved only after the compute succeeded, since until then the cache does not hold the prompt's
  // keys and values.
  s->kv.n_past = s->kv.n_cached = t_prompt;
  s->prefill_us = prefill_us;
  if (dumping) {
    for (const auto& [t, stage] : prefill_taps) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
    }
  }
  // Read now because the step context below replaces the one these logits live in.
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.g.logits)));
  ggml_backend_tensor_get(pg.g.logits, logits.data(), 0, ggml_nbytes(pg.g.logits));
  // The first token is picked on the host; the later ones come from the step graph's own argmax.
  // Seeding the list with it gives greedy_decode the token to continue from.
  std::vector<int32_t> generated{argmax_first(logits.data(), static_cast<int32_t>(logits.size()))};

  // Greedy steps.
  const int32_t max_n_kv = speech_lm::kv_size_pow2(t_prompt + max_new, s->kv.capacity);
  if (transcribe_status st =
          cq_context(s, kCqStepMiB, "canary_qwen step: compute context allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Built once for the full max_n_kv range and handed to greedy_decode, so no graph is built or
  // allocated per step here.
  const speech_lm::Step sg = build_decoder_step_graph(s->compute_ctx.get(), m->weights, hp, s->kv, max_n_kv,
                                                      s->decoder_flash);
  if (profiling && sg.graph != nullptr) cq_log_step_ops(sg.graph);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dumping && sg.logits != nullptr) dump_mark_output(sg.logits);
  if (transcribe_status st = cq_allocate(s, sg.graph,
                                         "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                                         "transcribe_session_params.n_ctx or shorten the audio.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  speech_lm::StepTimes times;
  // Both hooks stay null in an ordinary run, so timing and logit dumps are requested only when
  // their switches are on.
  const speech_lm::GreedyHooks hooks{.times = profiling ? &times : nullptr,
                                     .after_step = dumping ? &cq_dump_gen8 : nullptr};
  speech_lm::DecodeResult dr;
  const int64_t t_steps = now_us();
  if (transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), sg, t_prompt, max_n_kv, hp.eos_id, max_new,
                                                      kCqRunLabel, generated, &dr, &hooks);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->steps_us = now_us() - t_steps;
  s->steps = dr.steps;
  // Repetition sets both flags and an exhausted budget only truncated, which is why the returns
  // below test repetition first: the other order would report every repetition as plain
  // truncation.
  if (dr.stop == speech_lm::DecodeStop::repetition) s->truncated = s->repetition_stopped = true;
  if (dr.stop == speech_lm::DecodeStop::budget) s->truncated = true;
  if (profiling) cq_log_profile(t_prompt, max_n_kv, dr.steps, s->decoder_flash, prefill_us, times);
  cq_publish(s, cq_result(m, std::move(generated), n_samples));
  s->decode_us = now_us() - t_decode;
  if (s->repetition_stopped) return TRANSCRIBE_ERR_OUTPUT_REPETITION;
  if (s->truncated) return TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
  return TRANSCRIBE_OK;
}

namespace {

// Each utterance goes through run in full, so this path has its checks, its dumps and its
// single-lane cache.
transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* x, int32_t count) {
    return run(session, x, count, params);
  });
}

// One utterance's state through the batch, kept at its input index throughout. ok turns true only
// once the audio is encoded and the prompt fits; until then the default status stands as the
// utterance's result. The encoder output is held per item because all lanes are needed at once for
// the prefill.
struct CqBatchItem {
  bool ok = false;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t n_audio = 0;
  std::vector<int32_t> prompt;
  std::vector<float> mel;
  int32_t n_frames = 0;
  std::vector<int32_t> tokens;
  uint8_t stop = kStopEnded;
};

// The padded batched prefill: every ok item's first token into its token list.
transcribe_status cq_prefill_batched(CanaryQwenSession* s, const CanaryQwenModel* m, std::vector<CqBatchItem>& items,
                                     int32_t T, int32_t A) {
  // Failed items keep a lane too, so lane b is always utterance b and no index mapping is needed.
  const int32_t n = static_cast<int32_t>(items.size());
  const Hparams& hp = m->hparams;
  const size_t E = static_cast<size_t>(hp.dec_hidden_size);
  if (reset_compute_context(s, kCqPrefillMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::PrefillBatched pg = build_decoder_prefill_graph_batched(s->compute_ctx.get(), m->weights, hp,
                                                                           s->kv_batched, T, A, n, s->decoder_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = cq_allocate(s, pg.graph, "canary_qwen run_batch: prefill graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t prefix = static_cast<int32_t>(m->prefix_tokens.size());
  // T and A are the longest prompt and audio among the ok items, and shorter lanes are padded up
  // to them. The audio starts at the same position in each lane because the prefix is the same for
  // all. The lanes point into items, which must not be resized during this call.
  speech_lm::set_prefill_batched_inputs(pg, T, n, static_cast<int32_t>(E), [&](int32_t b) {
    const CqBatchItem& it = items[static_cast<size_t>(b)];
    return speech_lm::PrefillLane{
        .active = it.ok, .prompt = &it.prompt, .audio = it.enc.data(), .n_audio = it.n_audio, .audio_start = prefix};
  });
  int64_t unused_us = 0;
  if (transcribe_status st =
          compute_graph(s, pg.graph, {.compute = "canary_qwen run_batch: prefill compute"}, &unused_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  if (dump_enabled()) dump_tensor(ggml_get_name(pg.logits), pg.logits, "decoder");
  const std::vector<int32_t> first = speech_lm::prefill_batched_first(pg, n);
  for (int32_t b = 0; b < n; ++b) {
    CqBatchItem& it = items[static_cast<size_t>(b)];
    // An inactive lane also gets an argmax, but it means nothing and is dropped.
    if (it.ok) it.tokens.assign(1, first[static_cast<size_t>(b)]);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

void set_batch_while_dumping_for_testing(bool on) { g_batch_while_dumping.store(on); }

// Appends one entry to utterances per input, in input order, with its own status. On the lock-step
// path a failure that concerns the whole batch, such as a cache or graph that does not fit,
// returns its status before any entry is added.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || n < 1 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<CanaryQwenSession*>(session);
  const auto* m = static_cast<const CanaryQwenModel*>(session->model);
  if (!m->mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const bool dumping = dump_enabled();
  // Goes one by one without decoder flash, for a single utterance, or while dumping unless the
  // test hook is on.
  if (!s->decoder_flash || n == 1 || (dumping && !g_batch_while_dumping.load())) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const Hparams& hp = m->hparams;
  const int32_t context = effective_context(s, hp);

  // Front ends in parallel, each into its own item.
  std::vector<CqBatchItem> items(static_cast<size_t>(n));
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);
  const int64_t t_mel = now_us();
  // Sized beforehand and touched only at index i, items needs no lock. Each front end gets one
  // thread, since the parallelism is across utterances. A null, empty or failing input also
  // returns true and merely leaves n_frames at 0, which the encoder loop skips.
  run_parallel(n, threads, [&](int32_t i) {
    CqBatchItem& it = items[static_cast<size_t>(i)];
    if (samples[i] == nullptr || n_samples[i] < 1) return true;
    int32_t n_mels = 0, frames = 0;
    if (m->mel->compute(samples[i], static_cast<size_t>(n_samples[i]), it.mel, n_mels, frames, 1, 0) == TRANSCRIBE_OK) {
      it.n_frames = frames;
    }
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;

  // Encoders one after another; an utterance that cannot be encoded keeps status 1.
  int64_t enc_us = 0;
  int32_t T = 0, A = 0, n_ok = 0;
  // Sequential because cq_encode uses the session's shared context and scheduler. An abort between
  // utterances ends the batch with no entries added.
  for (int32_t j = 0; j < n; ++j) {
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    CqBatchItem& it = items[static_cast<size_t>(j)];
    // The encoder's own status is not kept: one failed utterance must not end the batch, and its
    // entry reports the item's default status.
    if (it.n_frames < 1 ||
        cq_encode(s, m, it.mel, it.n_frames, false, &it.enc, &it.n_audio, &enc_us) != TRANSCRIBE_OK) {
      continue;
    }
    it.prompt = assemble_prompt(m->prefix_tokens, hp.audio_locator_id, it.n_audio, m->suffix_tokens);
    const int32_t len = static_cast<int32_t>(it.prompt.size());
    // The same limit as in run, but here it only takes this utterance out; the others go on.
    if (len + kCqMinOutput > context) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                     "for output within the %d-token context (need %d). Shorten the audio (see "
                     "transcribe_capabilities.max_audio_ms) or split it.",
                     j, it.n_audio, len - it.n_audio, context, len + kCqMinOutput);
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      continue;
    }
    it.ok = true;
    ++n_ok;
    // Only accepted lanes count, so an overlong utterance does not widen the padding. Prompts of
    // 40 and 90 tokens give T = 90.
    T = std::max(T, len);
    A = std::max(A, it.n_audio);
  }
  // Stage times are measured for the whole batch and split evenly over the ok utterances: 900 us
  // over 3 gives 300 each. The lower bound of 1 keeps the division valid when none is ok. Failed
  // entries carry only their status.
  const auto append_results = [&](int64_t decode_us) {
    const int64_t share = std::max(n_ok, 1);
    for (int32_t j = 0; j < n; ++j) {
      CqBatchItem& it = items[static_cast<size_t>(j)];
      UtteranceResult r;
      if (it.ok) {
        r = cq_result(m, std::move(it.tokens), n_samples[j]);
        it.status = it.stop == kStopRepetition ? TRANSCRIBE_ERR_OUTPUT_REPETITION
                    : it.stop == kStopBudget   ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED
                                               : TRANSCRIBE_OK;
        // Set for either early stop, in any lane, so the session flag says that some utterance was
        // cut short; the entries tell which.
        if (it.stop != kStopEnded) s->truncated = true;
        r.mel_us = mel_us / share;
        r.encode_us = enc_us / share;
        r.decode_us = decode_us / share;
      }
      r.status = it.status;
      s->utterances.push_back(std::move(r));
    }
  };
  // With no usable lane T and A are 0, so the statuses are reported and no cache or graph is made.
  if (n_ok == 0) {
    append_results(0);
    return TRANSCRIBE_OK;
  }

  // One budget for all lanes, taken from the longest audio and the longest prompt. Since each ok
  // lane passed the length check, context - T is still at least kCqMinOutput.
  const int32_t max_new = speech_lm::generation_budget(std::max(A, 1), m->context_budget.audio_ms_per_token,
                                                       kCqMinOutput, context - T);
  const int32_t n_kv = speech_lm::kv_size_pow2(T + max_new, context);
  const int64_t t_decode = now_us();
  // Cleared first and set again only after success, so a failed allocation does not leave the
  // fields describing a cache that is not there.
  s->kv_batched_n = s->kv_batched_ctx = 0;
  if (transcribe_status st = speech_lm::ensure_batch_kv_cache(s->kv_batched, m->backend, n_kv, n, cq_kv_shape(s, hp),
                                                             names::kArchitecture);
      st != TRANSCRIBE_OK) {
    return st;
  }
  s->kv_batched_n = n;
  s->kv_batched_ctx = n_kv;
  if (transcribe_status st = cq_prefill_batched(s, m, items, T, A); st != TRANSCRIBE_OK) return st;

  // Frees the prefill graph, which is fine at this point because the first tokens are already in
  // the items and the rest of the state is in kv_batched.
  if (reset_compute_context(s, kCqStepMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const speech_lm::Step sg = build_decoder_step_graph_batched(s->compute_ctx.get(), m->weights, hp, s->kv_batched,
                                                              n_kv, n, s->decoder_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = cq_allocate(s, sg.graph, "canary_qwen run_batch: step graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  speech_lm::StepLanes lanes(n);
  for (int32_t j = 0; j < n; ++j) {
    const CqBatchItem& it = items[static_cast<size_t>(j)];
    // Each lane continues from its own prompt length, not from the padded T. A failed lane has no
    // token list to read, so it is seeded with the end token and marked inactive.
    lanes.after_prefill(j, it.ok, it.prompt.size(), it.ok ? it.tokens.front() : hp.eos_id, hp.eos_id);
  }
  CausalDecodeTiming timing;
  std::vector<uint8_t> reasons;
  if (transcribe_status st = speech_lm::decode_lanes(s, sg, n_kv, hp.eos_id, max_new, lanes, &timing, &reasons);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Replaces the single prefill token with the lane's whole output. This has to precede
  // append_results, which picks each status from stop and moves the tokens away.
  for (int32_t j = 0; j < n; ++j) {
    items[static_cast<size_t>(j)].tokens = std::move(lanes.tokens[static_cast<size_t>(j)]);
    items[static_cast<size_t>(j)].stop = reasons[static_cast<size_t>(j)];
  }
  // Covers cache setup, prefill and steps, whereas the step loop figure logged below comes from
  // the decoder's own timer.
  append_results(now_us() - t_decode);
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "canary_qwen run_batch: n=%d ok=%d T=%d max_n_kv=%d steps=%d front ends=%.1fms encoders=%.1fms "
                   "step loop=%.1fms",
                   n, n_ok, T, n_kv, timing.n_computes, mel_us / 1000.0, enc_us / 1000.0,
                   timing.elapsed_us / 1000.0);
  }
  // Success here means the batch ran; whether an utterance failed or was cut short is told by its
  // entry's status alone.
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen
