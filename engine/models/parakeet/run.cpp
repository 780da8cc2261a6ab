/*
 * Runs speech through the encoder and a greedy decoder and turns the tokens into text, words and
 * segments. A single run computes mel features, builds and allocates a graph, fills its inputs,
 * computes it and copies the output out; a batch does the same with one padded graph, or falls
 * back to single runs. Both end in decode_encoder_output and build_result, which pass tokens on
 * through the session's decoded list. Results are appended to the session, so it has to be reset
 * between utterances.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "engine/core/backend.h"
#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/thread_count.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/models/parakeet/encoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kComputeCtxBytes = 4u << 20;

constexpr ComputeSteps kRunSteps{.new_context = "parakeet run: ggml_init for compute_ctx",
                                 .new_scheduler = "parakeet run: ggml_backend_sched_new",
                                 .allocate = "parakeet run: ggml_backend_sched_alloc_graph",
                                 .compute = "parakeet run: ggml_backend_sched_graph_compute"};
// A batch logs only a failed computation.
constexpr ComputeSteps kBatchSteps{.compute = "parakeet run_batch: graph_compute"};

// The additive attention bias of a padding frame: far below any real score, yet finite so a
// row's softmax never divides by zero.
constexpr float kPaddingBias = -1e30f;

// Fills the relative-position input and keeps the table in the session.
void upload_pos_emb(ParakeetSession* s, const ParakeetHParams& hp, ggml_tensor* pos_in) {
  if (pos_in == nullptr) return;
  const int32_t E = static_cast<int32_t>(pos_in->ne[1]);
  fill_rel_pos_table(&s->pos_table, E, hp.d_model, pos_table_centre(hp, E));
  set_f32(pos_in, s->pos_table);
  dump_rows(names::kDumpPosEmb, s->pos_table.data(), E, hp.d_model, "encoder.pos_emb");
}

// Does nothing when the graph has no prompt input. A language the model does not list is reported
// as unsupported, while a listed one whose index is num_prompts or more is a load error, since
// both numbers come from the model.
transcribe_status upload_prompt(const ParakeetHParams& hp, ggml_tensor* in, const char* language, int32_t batch,
                                const char* tag) {
  if (in == nullptr) return TRANSCRIBE_OK;
  const int32_t id = prompt_id_for_language(hp, language);
  if (id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: language %s%s%s not in prompt dictionary", tag, language ? "\"" : "",
                   language ? language : "<null>", language ? "\"" : "");
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  std::vector<float> one_hot;
  if (!fill_prompt_one_hot(&one_hot, hp.num_prompts, static_cast<int32_t>(in->ne[1]), batch, {id})) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: prompt_id %d out of range [0, %d)", tag, id, hp.num_prompts);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  set_f32(in, one_hot);
  return TRANSCRIBE_OK;
}

void upload_chunked_mask(const ParakeetHParams& hp, ggml_tensor* in) {
  if (in == nullptr) return;
  std::vector<float> mask;
  const int32_t T = static_cast<int32_t>(in->ne[0]);
  fill_chunked_mask(&mask, T, hp.att_context_left, hp.att_context_right);
  set_f32(in, mask);
  dump_rows(names::kDumpChunkedMask, mask.data(), T, T, "encoder.attn.chunked_mask");
}

}  // namespace

void dump_encoder_stages(const EncoderGraph& eg) {
  if (!dump_enabled()) return;
  dump_encoder_taps(eg.taps, names::kDumpEncoderPrefix);
  if (eg.prompt_out != nullptr) dump_tensor(names::kDumpPrompted, eg.prompt_out, "encoder.prompted");
}

// Transcribes one utterance into the session. Supervision, when given, works in one of two ways:
// kernel mode feeds activity masks and kept frames to the graph, while any other mode masks the
// mel features beforehand. The compute context stays in the session on return, so the caller
// releases it, as run_serial does with free_run_resources.
transcribe_status run_offline(ParakeetSession* s, const ParakeetModel* m, const float* samples, int32_t n_samples,
                              const transcribe_run_params* params, const SpeakerSupervision* sup) {
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }
  dump_init();
  if (!m->mel.has_value()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const ParakeetHParams& hp = m->hparams;
  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->mel, n_mels, n_frames, 0, 0);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t0;
  warn_past_trained_positions(hp, n_frames, "parakeet run");
  const bool kernel_pass = sup != nullptr && sup->mode == SpeakerSupervision::Mode::kSpeakerKernels;
  if (sup != nullptr && !kernel_pass) mask_speaker_features(s->mel, n_mels, n_frames, hp.subsampling_factor, *sup);

  if ((st = new_compute_context(s, kComputeCtxBytes, kRunSteps)) != TRANSCRIBE_OK) return st;
  // The kept frames that exist in this utterance's encoder output.
  const int32_t L = encoder_length(hp, n_frames);
  // Frame numbers outside 0 to L - 1 are dropped: with L = 10, frame 9 stays and 10 goes. The list
  // must be final before the graph is built, because its size is one of the graph's parameters.
  std::vector<int32_t> kept;
  if (kernel_pass) {
    std::copy_if(sup->kept_frames.begin(), sup->kept_frames.end(), std::back_inserter(kept),
                 [L](int32_t u) { return u >= 0 && u <= L - 1; });
  }
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp,
                                        {.n_mel_frames = n_frames,
                                         .flash_kv_type = encoder_kv_type(s->kv_type),
                                         .device_name = m->backend_name.c_str(),
                                         .speaker_masked = kernel_pass,
                                         .kept_frames = static_cast<int32_t>(kept.size())});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (kernel_pass && (eg.spk_mask_in == nullptr || eg.bg_mask_in == nullptr)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Inputs have no memory until this call, so every upload comes after it.
  if ((st = allocate_graph(s, eg.graph, kRunSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, s->mel);
  dump_tensor(names::kDumpMelIn, eg.mel_in, "encoder.mel");
  // A mask no kernel reads (a file without a background kernel) was never allocated.
  if (sup != nullptr && eg.spk_mask_in != nullptr && eg.spk_mask_in->buffer != nullptr) {
    set_f32(eg.spk_mask_in, speaker_activity_input(sup->target_activity, 1.0f, L, kept, eg.spk_mask_in->ne[1]));
  }
  if (sup != nullptr && eg.bg_mask_in != nullptr && eg.bg_mask_in->buffer != nullptr) {
    set_f32(eg.bg_mask_in, speaker_activity_input(sup->background_activity, 0.0f, L, kept, eg.bg_mask_in->ne[1]));
  }
  if (eg.mt_keep_in != nullptr) ggml_backend_tensor_set(eg.mt_keep_in, kept.data(), 0, ggml_nbytes(eg.mt_keep_in));
  if ((st = upload_prompt(hp, eg.prompt_one_hot_in, params->language, 1, "parakeet run")) != TRANSCRIBE_OK) return st;
  upload_pos_emb(s, hp, eg.pos_emb_in);
  upload_chunked_mask(hp, eg.chunked_mask_in);
  s->encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kRunSteps, &s->encode_us)) != TRANSCRIBE_OK) return st;
  s->decode_us = 0;
  dump_encoder_stages(eg);
  dump_tensor(names::kDumpEncoderFinal, eg.encoder_out, "encoder.final");

  const int32_t D = static_cast<int32_t>(eg.out->ne[0]), T = static_cast<int32_t>(eg.out->ne[1]);
  if (T < 1 || D < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet run: encoder output has degenerate shape [%d, %d]", D, T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  s->enc_out.resize(static_cast<size_t>(T) * D);
  ggml_backend_tensor_get(eg.out, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  const bool prompted = eg.prompt_out != nullptr;
  if (prompted && dump_enabled()) {
    // What the decoder would have seen without the prompt.
    std::vector<float> plain(s->enc_out.size());
    ggml_backend_tensor_get(eg.encoder_out, plain.data(), 0, plain.size() * sizeof(float));
    dump_rows(names::kDumpDecoderInput, plain.data(), T, D, "decoder.enc_out");
  }
  return decode_encoder_output(
      s, m, params,
      {.data = s->enc_out.data(),
       .n_frames = T,
       .width = D,
       .dump_name = prompted ? names::kDumpDecoderInputPrompted : names::kDumpDecoderInput});
}

// The shared end of single and batched runs: decodes T frames of D floats with the model's head,
// replacing the decoded list, and builds the session's result from it. A decoding error returns
// before decode_us and the result are touched; the time covers decoding without the result
// building.
transcribe_status decode_encoder_output(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params,
                                        const EncoderFrames& frames) {
  const float* enc = frames.data;
  const int32_t T = frames.n_frames, D = frames.width;
  if (dump_enabled()) {
    char name[64];
    // A batch index from 0 on adds a suffix, such as .b2 for the third utterance, so that the
    // dumps of a batch keep separate names.
    if (frames.batch_index >= 0) {
      std::snprintf(name, sizeof name, "%s.b%d", frames.dump_name, frames.batch_index);
    } else {
      std::snprintf(name, sizeof name, "%s", frames.dump_name);
    }
    dump_rows(name, enc, T, D, "decoder.enc_out");
  }
  s->decoded.clear();
  const int64_t t0 = now_us();
  transcribe_status st = TRANSCRIBE_OK;
  {
    // The decoder's products split over the loop's own count (its default one; the session's
    // count of 0 would have kept them on one thread).
    const DecodeLoop decode_loop;
    const int32_t threads = resolve_thread_count(s->n_threads);
    const ThreadLease lease(threads);
    switch (m->decoder.head_kind) {
      case kHeadTdt: st = tdt_greedy_decode(m->decoder, enc, T, D, threads, &s->decoded); break;
      case kHeadRnnt: st = rnnt_greedy_decode(m->decoder, enc, T, D, threads, &s->decoded); break;
      case kHeadCtc: st = ctc_greedy_decode(m->decoder, enc, T, D, threads, &s->decoded); break;
      default: break;
    }
  }
  if (st != TRANSCRIBE_OK) return st;
  s->decode_us = now_us() - t0;
  return build_result(s, m, params);
}

// Appends one TokenResult per kept token. all_ids receives every id, while language tags go into
// neither the tokens nor the returned ids unless keep_special_tags is set. Starting from empty
// tokens, s->tokens[i] and entry i of the returned ids therefore describe the same token, which
// build_result depends on.
std::vector<int32_t> append_token_results(ParakeetSession* s, const ParakeetModel* m, bool keep_special_tags,
                                          int64_t max_t1_ms, std::vector<int32_t>* all_ids) {
  const Tokenizer& tok = m->vocab;
  const double fms = frame_ms(m->hparams);
  std::vector<int32_t> kept_ids;
  for (const DecodedToken& d : s->decoded) {
    all_ids->push_back(d.id);
    if (!keep_special_tags && is_language_tag(tok, d.id)) continue;
    TokenResult t;
    t.id = d.id;
    t.text = tok.decode(&d.id, 1);
    t.p = d.confidence;
    t.t0_ms = std::llround(fms * d.frame);
    t.t1_ms = std::llround(fms * (d.frame + d.duration));
    // A negative limit means none. The end is cut first and the start then held to it, so that a
    // token does not start after its end: 400 to 560 becomes 400 to 500 under a limit of 500, and
    // 300 to 300 under one of 300.
    if (max_t1_ms >= 0) {
      t.t1_ms = std::min(t.t1_ms, max_t1_ms);
      t.t0_ms = std::min(t.t0_ms, t.t1_ms);
    }
    t.seg_index = 0;
    t.word_index = -1;
    s->tokens.push_back(std::move(t));
    kept_ids.push_back(d.id);
  }
  return kept_ids;
}

// Groups the tokens into words, makes one segment of the utterance and then drops the detail finer
// than the requested timestamps. The session's tokens, words and segments must be empty on entry,
// because the indices here count from 0. When no token is kept, it returns OK with has_result and
// the texts untouched.
transcribe_status build_result(ParakeetSession* s, const ParakeetModel* m, const transcribe_run_params* params) {
  const Tokenizer& tok = m->vocab;
  std::vector<int32_t> all_ids;
  const std::vector<int32_t> kept_ids = append_token_results(s, m, params->keep_special_tags, -1, &all_ids);
  if (kept_ids.empty()) return TRANSCRIBE_OK;

  static constexpr const char kWordStart[] = "\xE2\x96\x81";
  // A piece that begins with the word mark opens a word and others join the current one: ▁the,
  // ▁cat, s gives two words, with 1 and 2 tokens. The first token opens one even without the mark,
  // so words.back() below has an element.
  for (size_t i = 0; i < s->tokens.size(); ++i) {
    const std::string& piece = tok.token_to_piece(s->tokens[i].id);
    if (i == 0 || piece.rfind(kWordStart, 0) == 0) {
      WordResult w;
      w.first_token = static_cast<int32_t>(i);
      s->words.push_back(w);
    }
    WordResult& w = s->words.back();
    w.n_tokens += 1;
    s->tokens[i].word_index = static_cast<int32_t>(s->words.size() - 1);
  }
  // Done in a second pass because the token counts are final only now. A word runs from its first
  // token's start to its last token's end.
  for (WordResult& w : s->words) {
    w.text = tok.decode(kept_ids.data() + w.first_token, w.n_tokens);
    if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    w.t0_ms = s->tokens[static_cast<size_t>(w.first_token)].t0_ms;
    w.t1_ms = s->tokens[static_cast<size_t>(w.first_token + w.n_tokens - 1)].t1_ms;
  }
  s->text = collapse_spaces(tok.decode(kept_ids.data(), static_cast<int64_t>(kept_ids.size())));
  s->raw_text = tok.decode(all_ids.data(), static_cast<int64_t>(all_ids.size()));
  SegmentResult seg;
  seg.text = s->text;
  seg.t0_ms = s->tokens.front().t0_ms;
  seg.t1_ms = s->tokens.back().t1_ms;
  seg.n_words = static_cast<int32_t>(s->words.size());
  seg.n_tokens = static_cast<int32_t>(s->tokens.size());
  s->segments.push_back(seg);

  // Trimming comes last, since word and segment times were read from the tokens. Each coarser kind
  // removes more: word timestamps drop the tokens, segment ones the words too, and none also
  // zeroes the segment's times, while the text stays. Ranges into a cleared list are set to 0 so
  // that they do not refer to removed entries.
  int32_t kind = params->timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? m->capabilities.max_timestamp_kind : params->timestamps;
  if (kind == TRANSCRIBE_TIMESTAMPS_WORD) {
    s->tokens.clear();
    for (WordResult& w : s->words) w.first_token = w.n_tokens = 0;
    s->segments[0].first_token = s->segments[0].n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
    s->tokens.clear();
    s->words.clear();
    s->segments[0].first_word = s->segments[0].n_words = s->segments[0].first_token = s->segments[0].n_tokens = 0;
  } else if (kind == TRANSCRIBE_TIMESTAMPS_NONE) {
    s->tokens.clear();
    s->words.clear();
    SegmentResult& sg = s->segments[0];
    sg.t0_ms = sg.t1_ms = 0;
    sg.first_word = sg.n_words = sg.first_token = sg.n_tokens = 0;
  }
  s->timestamp_kind = kind;
  s->has_result = true;
  return TRANSCRIBE_OK;
}

// Tells whether an id is a special token or a piece shaped like <en-US>: two or three lowercase
// letters, a dash, then two to four letters of either case. By shape, <blank> fails for lack of a
// dash and <es-419> because of its digits.
bool is_language_tag(const Tokenizer& tok, int32_t id) {
  if (tok.is_special(id)) return true;
  const std::string& p = tok.token_to_piece(id);
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  const size_t dash = p.find('-');
  if (dash == std::string::npos) return false;
  // Letter counts before and after the dash: <en-US> has 7 characters and its dash at 3, so a = 2
  // and b = 2. Neither subtraction can wrap, as the brackets at both ends keep the dash between
  // them.
  const size_t a = dash - 1, b = p.size() - 2 - dash;
  if (a < 2 || a > 3 || b < 2 || b > 4) return false;
  for (size_t i = 1; i < dash; ++i) {
    if (p[i] < 'a' || p[i] > 'z') return false;
  }
  for (size_t i = dash + 1; i + 1 < p.size(); ++i) {
    const char c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Returns -1 when the model has no prompt or does not list the language. Without a language the
// automatic id wins, then the first listed index. Locales are compared exactly, so en-us does not
// find en-US, and prompt_indices must have an entry for each locale.
int32_t prompt_id_for_language(const ParakeetHParams& hp, const char* language) {
  if (!hp.prompt_enabled) return -1;
  if (language == nullptr || language[0] == '\0') {
    if (hp.prompt_auto_id >= 0) return hp.prompt_auto_id;
    return hp.prompt_indices.empty() ? -1 : hp.prompt_indices.front();
  }
  for (size_t i = 0; i < hp.prompt_locales.size(); ++i) {
    if (hp.prompt_locales[i] == language) return hp.prompt_indices[i];
  }
  return -1;
}

// Fills n blocks of T rows with P values, a single 1 in each row. A list shorter than n repeats
// its last id. For n above 0, an empty list or an id outside 0 to P - 1 returns false, possibly
// with earlier blocks already filled.
bool fill_prompt_one_hot(std::vector<float>* out, int32_t P, int32_t T, int32_t n, const std::vector<int32_t>& ids) {
  out->assign(static_cast<size_t>(std::max(n, 0)) * std::max(T, 0) * std::max(P, 0), 0.0f);
  for (int32_t j = 0; j < n; ++j) {
    const int32_t id = ids.empty() ? -1 : ids[std::min<size_t>(static_cast<size_t>(j), ids.size() - 1)];
    if (id < 0 || id >= P) return false;
    // With T = 3, P = 4 and id 1, row 2 of utterance 1 sets element (1 * 3 + 2) * 4 + 1 = 21.
    for (int32_t t = 0; t < T; ++t) (*out)[(static_cast<size_t>(j) * T + t) * P + id] = 1.0f;
  }
  return true;
}

namespace {

// Every utterance on its own, in order; each keeps its own result and status.
transcribe_status run_serial(ParakeetSession* s, const ParakeetModel* m, const float* const* samples,
                             const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    // Asked before each utterance; an abort keeps the results already stored and adds none for the
    // rest.
    if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    UtteranceResult u;
    s->reset_result();
    // Bad input costs just this utterance, which gets an entry with its status, so entries stay
    // aligned with the inputs.
    if (samples[i] == nullptr || n_samples[i] < 1) {
      u.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s->utterances.push_back(std::move(u));
      continue;
    }
    const transcribe_status st = run_offline(s, m, samples[i], n_samples[i], params);
    free_run_resources(s);
    s->utterances.push_back(take_utterance_result(s, st));
  }
  return TRANSCRIBE_OK;
}

// Writes 1 for the valid frames of each utterance and 0 for its padding: lengths 3 and 5 at width
// 5 give 1 1 1 0 0 and 1 1 1 1 1. The lengths need an entry per utterance, and one longer than the
// width is cut to it.
void fill_stage_mask(ggml_tensor* t, const std::vector<int32_t>& lengths) {
  if (t == nullptr) return;
  const int64_t width = t->ne[1], B = t->ne[3];
  std::vector<float> v(static_cast<size_t>(width * B), 0.0f);
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t i = 0; i < std::min<int64_t>(width, lengths[static_cast<size_t>(b)]); ++i) {
      v[static_cast<size_t>(b * width + i)] = 1.0f;
    }
  }
  set_f32(t, v);
}

}  // namespace

// One zero-padded graph encodes every utterance; per-utterance masks keep the padding out of
// the subsampling, attention and convolutions, so each result equals its single run.
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n_utterances, const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples == nullptr || session->model == nullptr ||
      n_utterances < 1 || session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  if (!m->mel.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ParakeetHParams& hp = m->hparams;
  s->utterances.clear();
  const int32_t n = n_utterances;

  int64_t t0 = now_us();
  std::vector<std::vector<float>> mels(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  bool failed = false;
  int32_t T = 0, n_bins = 0;
  for (int32_t i = 0; i < n && !failed; ++i) {
    int32_t bins = 0;
    failed = samples[i] == nullptr || n_samples[i] < 1 ||
             m->mel->compute(samples[i], static_cast<size_t>(n_samples[i]), mels[static_cast<size_t>(i)], bins,
                             frames[static_cast<size_t>(i)], s->n_threads, 0) != TRANSCRIBE_OK ||
             frames[static_cast<size_t>(i)] < 1;
    T = std::max(T, frames[static_cast<size_t>(i)]);
    n_bins = std::max(n_bins, bins);
  }
  const int64_t mel_us = now_us() - t0;
  // One bad utterance sends the whole batch through single runs, where each gets a status of its
  // own, and a batch of one goes the same way. The features computed above are not reused.
  if (failed || n == 1) {
    const transcribe_status st = run_serial(s, m, samples, n_samples, n, params);
    s->reset_result();
    return st;
  }
  for (int32_t f : frames) warn_past_trained_positions(hp, f, "parakeet run_batch");
  bool need_mask = false;
  for (int32_t f : frames) need_mask = need_mask || f < T;
  // [T, n_bins, 1, n]: each utterance's bins, frames contiguous, zero padded.
  std::vector<float> packed(static_cast<size_t>(n) * n_bins * T, 0.0f);
  // Each bin's row is copied on its own because the row length changes from f to T. With 80 bins,
  // f = 60 and T = 100, bin 3 of utterance 1 moves from offset 180 to (80 + 3) * 100 = 8300.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t f = frames[static_cast<size_t>(i)];
    for (int32_t b = 0; b < n_bins; ++b) {
      std::copy_n(mels[static_cast<size_t>(i)].data() + static_cast<size_t>(b) * f, f,
                  packed.data() + (static_cast<size_t>(i) * n_bins + b) * T);
    }
  }
  transcribe_status st = new_compute_context(s, kComputeCtxBytes, kBatchSteps);
  if (st != TRANSCRIBE_OK) return st;
  EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp,
                                        {.n_mel_frames = T,
                                         .flash_kv_type = encoder_kv_type(s->kv_type),
                                         .device_name = m->backend_name.c_str(),
                                         .batch = n,
                                         .padding_masks = need_mask});
  if (!eg.ok()) return TRANSCRIBE_ERR_GGUF_LOAD;
  if ((st = allocate_graph(s, eg.graph, kBatchSteps)) != TRANSCRIBE_OK) return st;
  set_f32(eg.mel_in, packed);

  const int32_t Tp = static_cast<int32_t>(eg.out->ne[1]), D = static_cast<int32_t>(eg.out->ne[0]);
  if (Tp < 1 || D < 1) return TRANSCRIBE_ERR_GGUF_LOAD;
  std::vector<int32_t> enc_len(static_cast<size_t>(n), Tp);
  if (need_mask) {
    // Each utterance's valid frames after each subsampling stage.
    std::vector<int32_t> l1(static_cast<size_t>(n)), l2(static_cast<size_t>(n)), l3(static_cast<size_t>(n));
    // Lengths are carried through the stages one by one because each rounds on its own: under
    // symmetric padding 100 frames become 50, 25 and 13, whereas 100 / 8 gives 12. The last is
    // capped at Tp, the length the graph really has.
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      l1[i] = stage_length(hp, frames[i]);
      l2[i] = stage_length(hp, l1[i]);
      l3[i] = stage_length(hp, l2[i]);
      enc_len[i] = std::min(Tp, l3[i]);
    }
    fill_stage_mask(eg.pre_encode_masks.s1, l1);
    fill_stage_mask(eg.pre_encode_masks.s2, l2);
    fill_stage_mask(eg.pre_encode_masks.s3, l3);
    // The same validity in two forms: attention adds its mask to the scores, so valid frames get 0
    // and padding a hugely negative bias, while the convolution mask holds 1 and 0.
    std::vector<float> additive(static_cast<size_t>(n) * Tp), binary(static_cast<size_t>(n) * Tp);
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t t = 0; t < Tp; ++t) {
        const bool valid = t < enc_len[static_cast<size_t>(i)];
        additive[static_cast<size_t>(i) * Tp + t] = valid ? 0.0f : kPaddingBias;
        binary[static_cast<size_t>(i) * Tp + t] = valid ? 1.0f : 0.0f;
      }
    }
    if (eg.attn_pad_mask_in != nullptr) set_f32(eg.attn_pad_mask_in, additive);
    if (eg.conv_pad_mask_in != nullptr) set_f32(eg.conv_pad_mask_in, binary);
  }
  upload_pos_emb(s, hp, eg.pos_emb_in);
  if ((st = upload_prompt(hp, eg.prompt_one_hot_in, params->language, n, "parakeet run_batch")) != TRANSCRIBE_OK) {
    return st;
  }
  upload_chunked_mask(hp, eg.chunked_mask_in);
  int64_t encode_us = 0;
  if ((st = compute_graph(s, eg.graph, kBatchSteps, &encode_us)) != TRANSCRIBE_OK) return st;
  std::vector<float> out(static_cast<size_t>(n) * Tp * D);
  ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
  const bool prompted = eg.prompt_out != nullptr;
  if (prompted && dump_enabled()) {
    std::vector<float> plain(out.size());
    ggml_backend_tensor_get(eg.encoder_out, plain.data(), 0, plain.size() * sizeof(float));
    for (int32_t i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s.b%d", names::kDumpDecoderInput, i);
      dump_rows(name, plain.data() + static_cast<size_t>(i) * Tp * D, enc_len[static_cast<size_t>(i)], D,
                "decoder.enc_out");
    }
  }
  // Only the first enc_len frames of each block are decoded, so padding yields no tokens. A
  // decoding error goes into that utterance's entry and the loop carries on.
  for (int32_t i = 0; i < n; ++i) {
    s->reset_result();
    const transcribe_status st = decode_encoder_output(
        s, m, params,
        {.data = out.data() + static_cast<size_t>(i) * Tp * D,
         .n_frames = enc_len[static_cast<size_t>(i)],
         .width = D,
         .batch_index = i,
         .dump_name = prompted ? names::kDumpDecoderInputPrompted : names::kDumpDecoderInput});
    UtteranceResult u = take_utterance_result(s, st);
    u.mel_us = mel_us;  // the whole batch's times
    u.encode_us = encode_us;
    s->utterances.push_back(std::move(u));
  }
  s->reset_result();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
