/*
 * Turns audio samples into text with one encoder pass and a greedy CTC decode. Features go into
 * the session, encode builds and computes the graph over them, the logits are copied back into the
 * session, ctc_greedy_decode reduces them to emissions, and emit_result writes those as the
 * session's result. The batch path computes features in parallel, pads them to the longest clip
 * and makes one pass over all of them; if a frontend or the shared pass fails, it goes back to one
 * run for each clip. Both paths reuse the session's feature and logit buffers, so calls on one
 * session must not overlap.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/token_scoring.h"
#include "engine/models/granite5_ctc/encoder.h"
#include "engine/models/granite5_ctc/model.h"

namespace transcribe::granite5_ctc {
namespace {

constexpr size_t kGraniteComputeCtxBytes = 16u << 20;

constexpr ComputeSteps kGraniteEncodeSteps{
    .new_context = "granite5_ctc: compute context allocation (out of memory; split long audio into shorter segments, "
                   "or use a smaller batch)",
    .new_scheduler = "granite5_ctc: ggml_backend_sched_new",
    .allocate = "granite5_ctc: encoder graph allocation (out of memory; split long audio into shorter segments, or "
                "use a smaller batch)",
    .compute = "granite5_ctc: graph_compute"};

bool is_granite_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs of whitespace become one space; none is left at either end.
std::string collapse_whitespace(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  bool pending = false;
  for (char c : raw) {
    if (is_granite_space(c)) {
      // The flag is raised only once something has been written, which drops leading whitespace,
      // and a space is written only when another character follows, which drops trailing
      // whitespace: "  a \n b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Multiplies in 64 bits before dividing, so 560 samples at 16000 Hz give 35 ms, rounded down. A
// rate below 1 gives 0 instead of a division by zero.
int64_t audio_ms_of(int64_t n_samples, int32_t rate) { return rate < 1 ? 0 : n_samples * 1000 / rate; }

// One encoder pass over the session's feature buffer; the logits stay in the graph's tensor.
transcribe_status encode(Granite5CtcSession* s, const Granite5CtcModel& m, int32_t T_enc,
                         const std::vector<int32_t>& lengths, Granite5CtcEncoderGraph* out, int64_t* encode_us) {
  // The graph is built inside s->compute_ctx, so the context has to exist before
  // build_encoder_graph is called.
  transcribe_status st = new_compute_context(s, kGraniteComputeCtxBytes, kGraniteEncodeSteps);
  if (st != TRANSCRIBE_OK) return st;
  *out = build_encoder_graph(s->compute_ctx.get(), m.weights, m.hparams, T_enc, lengths);
  if (!out->ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, out->graph, kGraniteEncodeSteps)) != TRANSCRIBE_OK) return st;
  // Inputs are written only after allocate_graph, because the graph's tensors get their backend
  // memory there. s->features must already hold T_enc rows for each utterance.
  set_f32(out->mel_in, s->features);
  upload_encoder_inputs(*out, m.hparams, T_enc, lengths);
  if ((st = compute_graph(s, out->graph, kGraniteEncodeSteps, encode_us)) != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    for (const auto& [name, t] : out->dumps) dump_tensor(name.c_str(), t, "encoder");
  }
  return TRANSCRIBE_OK;
}

// Guards the casts and the m.frontend dereference in run and run_batch, neither of which checks
// them again.
bool usable(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return false;
  const auto* m = static_cast<const Granite5CtcModel*>(session->model);
  return m->backend != nullptr && !m->selection.backends.empty() && m->frontend.has_value();
}

}  // namespace

std::vector<CtcEmission> ctc_greedy_decode(const float* logits, int32_t frames, int32_t V, int32_t blank_id) {
  std::vector<CtcEmission> out;
  // No class index is -1, so the first frame can always emit.
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    const float* z = logits + static_cast<size_t>(t) * V;
    // With fewer than two classes the answer is class 0 without a search.
    const int32_t best = V < 2 ? 0 : argmax_first(z, V);
    if (best != prev && best != blank_id) {
      double sum = 0.0;
      // Softmax probability of the winner, as 1 / sum of exp(z[k] - z[best]). Subtracting the
      // largest logit keeps the exponents at or below 0, so exp cannot overflow; two equal logits
      // give 0.5. If the sum is NaN the comparison below is false and p is 0.
      for (int32_t k = 0; k < V; ++k) sum += std::exp(static_cast<double>(z[k]) - z[best]);
      out.push_back({best, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f, t});
    }
    // Updated on blanks too, which is what lets a token repeat: with blank 0, the frame winners 5
    // 5 0 5 emit 5 at frame 0 and again at frame 3. The probability and frame kept are those of
    // the first frame of a run.
    prev = best;
  }
  return out;
}

void emit_result(Granite5CtcSession* s, const Granite5CtcModel& m, const std::vector<CtcEmission>& emissions,
                 int64_t audio_ms) {
  s->tokens.clear();
  s->words.clear();
  s->segments.clear();
  s->text.clear();
  s->raw_text.clear();
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // Set before the empty check, so a clip in which only blanks win still counts as answered, with
  // empty text and no segment.
  s->has_result = true;
  if (emissions.empty()) return;
  std::vector<int32_t> ids;
  for (const CtcEmission& e : emissions) {
    TokenResult t;
    t.id = e.id;
    t.text = m.vocab.decode(&e.id, 1);
    t.p = e.p;
    t.seg_index = 0;
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
    ids.push_back(e.id);
  }
  // Decoded from the whole id list, not joined from the token strings above. raw_text keeps the
  // vocabulary's spacing; text is the collapsed form.
  s->raw_text = m.vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
  s->text = collapse_whitespace(s->raw_text);
  SegmentResult seg;
  seg.text = s->text;
  seg.t0_ms = 0;
  seg.t1_ms = std::max<int64_t>(audio_ms, 0);
  seg.n_tokens = static_cast<int32_t>(s->tokens.size());
  s->segments.push_back(seg);
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  if (!usable(session) || samples == nullptr || n_samples < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto* s = static_cast<Granite5CtcSession*>(session);
  const auto& m = *static_cast<const Granite5CtcModel*>(session->model);
  // Polled before the frontend, so a call that is already cancelled does no feature or graph work.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  const Granite5CtcHParams& hp = m.hparams;
  const int64_t t0 = now_us();
  int32_t T_enc = 0;
  transcribe_status st = compute_features(*m.frontend, hp, samples, n_samples, s->n_threads, &s->features, &T_enc);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite5_ctc run: frontend failed on %d samples (%.2f s) \xE2\x80\x94 the clip is too short to "
                   "produce an encoder frame.",
                   n_samples, static_cast<double>(n_samples) / (hp.sample_rate < 2 ? 1 : hp.sample_rate));
    return st;
  }
  s->mel_us = now_us() - t0;
  Granite5CtcEncoderGraph eg;
  s->encode_us = 0;
  // The empty length list stands for a single unpadded utterance; the batch path passes one length
  // for each clip.
  if ((st = encode(s, m, T_enc, {}, &eg, &s->encode_us)) != TRANSCRIBE_OK) return st;
  const int32_t L = eg.final_frames, V = hp.output_dim;
  // L is the graph's own frame count, not T_enc, and the buffer must match it because the read
  // below asks for exactly this many bytes.
  s->logits.resize(static_cast<size_t>(L) * V);
  ggml_backend_tensor_get(eg.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  dump_rows("dec.ctc_logits", s->logits.data(), L, V, "decoder.ctc_logits");
  const int64_t t1 = now_us();
  emit_result(s, m, ctc_greedy_decode(s->logits.data(), L, V, hp.blank_id), audio_ms_of(n_samples, hp.sample_rate));
  s->decode_us = now_us() - t1;
  return TRANSCRIBE_OK;
}

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (!usable(session) || samples == nullptr || n_samples == nullptr || n_utterances < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  dump_init();
  auto* s = static_cast<Granite5CtcSession*>(session);
  const auto& m = *static_cast<const Granite5CtcModel*>(session->model);
  const Granite5CtcHParams& hp = m.hparams;
  const int32_t n = n_utterances;
  const int32_t N = s->n_threads >= 1
                        ? s->n_threads
                        : std::min<int32_t>(8, static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
  const int32_t workers = std::max(1, std::min(N, n));
  // Splits the threads between clips and the work inside a clip: 8 threads for 3 clips give 3
  // workers with 2 threads each, and 4 threads for 10 clips give 4 workers with 1 each.
  const int32_t per_worker = std::max(1, N / workers);
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int64_t t0 = now_us();
  const bool all_ok = run_parallel(n, workers, [&](int32_t i) {
    const auto u = static_cast<size_t>(i);
    // One bad clip makes all_ok false and sends the whole batch to the serial path, where run
    // judges each clip by itself.
    if (samples[i] == nullptr || n_samples[i] < 1) return false;
    return compute_features(*m.frontend, hp, samples[i], n_samples[i], per_worker, &features[u], &frames[u]) ==
               TRANSCRIBE_OK &&
           frames[u] >= 1;
  });
  const int64_t mel_us = now_us() - t0;
  auto one_by_one = [&] {
    const transcribe_status st = run_utterances_serial(
        s, samples, n_samples, n, [&](const float* a, int32_t count) { return run(s, a, count, params); });
    s->reset_result();
    return st;
  };
  if (!all_ok) return one_by_one();
  const int32_t T_enc = *std::max_element(frames.begin(), frames.end());
  const size_t row = static_cast<size_t>(hp.input_dim);
  // The zero fill is the padding: with clips of 100 and 80 frames T_enc is 100, and the last 20
  // rows of the second clip stay zero. Clip i starts at float i * T_enc * row.
  s->features.assign(static_cast<size_t>(n) * T_enc * row, 0.0f);
  for (size_t i = 0; i < features.size(); ++i) {
    std::copy(features[i].begin(), features[i].end(),
              s->features.begin() + static_cast<std::ptrdiff_t>(i * static_cast<size_t>(T_enc) * row));
  }
  // The padded copy above is all the graph reads: the per-utterance features go before it runs.
  std::vector<std::vector<float>>().swap(features);
  Granite5CtcEncoderGraph eg;
  int64_t encode_us = 0;
  // A failed shared pass, for example when the padded batch does not fit in memory, is not
  // reported; each clip is run alone instead. That path computes its features again from the
  // samples, so freeing them above does no harm.
  if (encode(s, m, T_enc, frames, &eg, &encode_us) != TRANSCRIBE_OK) return one_by_one();
  const int32_t L = eg.final_frames, V = hp.output_dim;
  s->logits.resize(static_cast<size_t>(n) * L * V);
  ggml_backend_tensor_get(eg.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  const transcribe_status st = collect_utterance_results(
      s, n, s->logits.data(), static_cast<int64_t>(L) * V, encode_us, mel_us, [&](int32_t i, const float* z) {
        // Only the clip's own frames are decoded; otherwise the padding behind a short clip could
        // add tokens to its text.
        const int32_t count = std::min(L, eg.final_lengths[static_cast<size_t>(i)]);
        if (dump_enabled()) {
          char name[48];
          std::snprintf(name, sizeof name, "dec.ctc_logits.b%d", i);
          dump_rows(name, z, count, V, "decoder.ctc_logits");
        }
        auto* ss = static_cast<Granite5CtcSession*>(session);
        emit_result(ss, m, ctc_greedy_decode(z, count, V, hp.blank_id), audio_ms_of(n_samples[i], hp.sample_rate));
        return TRANSCRIBE_OK;
      });
  s->reset_result();
  return st;
}

}  // namespace transcribe::granite5_ctc
