// The voxtral_realtime offline runs: one utterance played through the padded timeline a stream
// would see (front end, encoder, time conditioning, prefill, then greedy steps or speculative
// draft-and-verify cycles), and a batch that advances every utterance in lock step.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "engine/core/decode_loop.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/batch_helpers.h"
#include "engine/decoding/speech_lm.h"
#include "engine/models/voxtral_realtime/decoder.h"
#include "engine/models/voxtral_realtime/encoder.h"
#include "engine/models/voxtral_realtime/graph_steps.h"
#include "engine/models/voxtral_realtime/model.h"
#include "engine/models/voxtral_realtime/names.h"

namespace transcribe::voxtral_realtime {
namespace {

// The most drafts a caller can ask for; each one adds a column to the verify graph.
constexpr int32_t kMaxDrafts = 8;
// The filler of the teacher-forced dump pass past the decoded tokens.
constexpr int32_t kTeacherPadToken = 11;
constexpr const char* kVrtRunLabel = "voxtral_realtime run";

// One flag for every session in the process, read at the start of run_batch.
bool g_batch_while_dumping = false;

// The signal a clip of n samples is heard as with delay d: 32 tokens of silence, the clip,
// silence to the next whole token and d + 11 tokens more.
std::vector<float> padded_timeline(const Hparams& hp, const float* samples, int64_t n, int32_t delay) {
  // With 1280 samples per token, a clip of 16000 samples rounds up to 13 tokens; a delay of 30
  // then gives 32 + 13 + 30 + 11 = 86 tokens, or 110080 samples. The vector starts as zeros, so
  // whatever the copy does not cover is silence.
  const int64_t e = samples_per_token(hp);
  const int64_t tokens = kLeftPadTokens + (n + e - 1) / e + delay + 11;
  std::vector<float> x(static_cast<size_t>(tokens * e), 0.0f);
  std::copy(samples, samples + n, x.begin() + static_cast<ptrdiff_t>(kLeftPadTokens * e));
  return x;
}

// The bos id, then a pad id for each remaining position. At the offline delay P is 63: bos and 62
// pads, as many as the 32 silent tokens and the 30 of the delay. The lower bound of 1 keeps
// prompt[0] writable.
std::vector<int32_t> stream_prompt(const Model& m, int32_t P) {
  std::vector<int32_t> prompt(static_cast<size_t>(std::max(P, 1)), m.streaming_pad_id);
  prompt[0] = m.bos_id;
  return prompt;
}

void upload_mask(ggml_tensor* t, const std::vector<ggml_fp16_t>& m) {
  ggml_backend_tensor_set(t, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

std::vector<int32_t> iota(int32_t n, int32_t from = 0) {
  std::vector<int32_t> v(static_cast<size_t>(std::max(n, 0)));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
  return v;
}

// The mel of the padded timeline into s->mel_buf; *frames gets its frame count.
transcribe_status timeline_mel(Session* s, const Model& m, const std::vector<float>& timeline, int32_t* frames) {
  const Hparams& hp = m.hparams;
  int32_t n_mels = 0;
  const transcribe_status st = m.mel->compute(timeline.data(), timeline.size(), s->mel_buf, n_mels, *frames,
                                              s->n_threads, 0);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  // The encoder's first convolution has a fixed input width, so a mel with another number of bands
  // cannot be fed to it.
  if (n_mels != hp.enc_num_mel_bins) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// The encoder over s->mel_buf (n_frames frames) into s->audio_embeddings; *n_audio gets the token
// count. Up to kOfflineEncoderMaxFrames encoder frames in one graph, longer clips through the
// streaming graphs.
transcribe_status encode_offline(Session* s, const Model& m, int32_t n_frames, bool dumping, int32_t* n_audio) {
  const Hparams& hp = m.hparams;
  const int32_t E = hp.dec_hidden_size;
  s->audio_embeddings.clear();
  // At the default limit of 4096 frames the single graph's mask has 4096 × 4096 half floats, 32
  // MiB; a clip of exactly that length still takes the single graph.
  if (encoder_frames(n_frames) > s->offline_encoder_max_frames) {
    // The long-clip path borrows the session's stream encoder state, so whatever a stream left
    // there is lost.
    if (transcribe_status st = reset_encoder_state(
            m, &s->encoder, "voxtral_realtime run: encoder KV cache allocation failed — out of memory.");
        st != TRANSCRIBE_OK) {
      return st;
    }
    // Mel frames rounded down to whole tokens: with a factor of 4 a token takes 8 frames, so of
    // 10003 frames 10000 are encoded and the last 3 left out.
    const int32_t u = n_frames / (2 * hp.downsample_factor) * (2 * hp.downsample_factor);
    // Every two mel frames make an encoder frame and every downsample_factor of those a token: the
    // rows are held from the start, where growing them copied the lot to ever larger blocks that
    // the allocator kept after.
    s->audio_embeddings.reserve(static_cast<size_t>(u / (2 * hp.downsample_factor)) * E);
    int32_t tokens = 0;
    EncodeTimes times;
    const transcribe_status st =
        encode_new_frames(s, m, &s->encoder, s->mel_buf, n_frames, 0, u, &s->audio_embeddings, &tokens, &times);
    // Released before the status is tested, so a failed encode frees the cache as well, and the
    // decoder's cache does not have to share memory with it.
    s->encoder.cache.release();
    if (st != TRANSCRIBE_OK) return st;
    if (dumping) {
      const int64_t shape[2] = {E, tokens};
      dump_host_f32(names::kProjOut, s->audio_embeddings.data(), static_cast<int64_t>(tokens) * E, shape, 2, "proj");
    }
    *n_audio = tokens;
    return TRANSCRIBE_OK;
  }
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const EncoderGraph g = build_encoder_graph(s->compute_ctx.get(), m.weights, hp, n_frames, s->encoder_flash);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, g.graph, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  std::vector<float> frames;
  // Inputs are written after the allocation, since a graph's tensors have no memory before it.
  frames_of(s->mel_buf, hp.enc_num_mel_bins, n_frames, 0, n_frames, &frames);
  set_f32(g.mel, frames);
  const std::vector<int32_t> positions = iota(g.t_enc);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  upload_mask(g.mask, sliding_window_mask(g.t_enc, g.t_enc, 0, 0, hp.enc_sliding_window));
  if (transcribe_status st = compute(s, g.graph, "voxtral_realtime run: encoder compute failed"); st != TRANSCRIBE_OK) {
    return st;
  }
  if (dumping) {
    for (ggml_tensor* b : g.blocks) dump_tensor(ggml_get_name(b), b, "enc.block");
    dump_tensor(names::kEmbedderOut, g.embedder_out, "enc");
    dump_tensor(names::kEncOut, g.enc_out, "enc");
    dump_tensor(names::kProjOut, g.proj_out, "proj");
  }
  s->audio_embeddings.resize(static_cast<size_t>(g.n_audio) * E);
  ggml_backend_tensor_get(g.proj_out, s->audio_embeddings.data(), 0, s->audio_embeddings.size() * sizeof(float));
  *n_audio = g.n_audio;
  return TRANSCRIBE_OK;
}

// The prompt's P positions into the session's decoder cache; *first gets the prefill's token.
transcribe_status prefill(Session* s, const Model& m, const std::vector<int32_t>& prompt, int32_t* first) {
  const int32_t P = static_cast<int32_t>(prompt.size());
  const int32_t E = m.hparams.dec_hidden_size;
  // This graph fills the cache from position 0, so nothing of an earlier run may remain: the
  // buffer is zeroed and both counters start over.
  ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
  s->kv.n_past = s->kv.n_cached = 0;
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const speech_lm::Prefill g =
      build_decoder_prefill_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, P, s->decoder_flash, false);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, g.graph, "voxtral_realtime run: prefill graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  // Reads the first P rows of the audio embeddings; run_offline has made sure that P is below the
  // number of rows.
  ggml_backend_tensor_set(g.audio, s->audio_embeddings.data(), 0, static_cast<size_t>(P) * E * sizeof(float));
  set_prefill_keep(g);
  const std::vector<int32_t> positions = iota(P);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  upload_mask(g.mask, speech_lm::causal_mask(P));
  if (transcribe_status st = compute(s, g.graph, "voxtral_realtime run: prefill compute failed", &s->prefill_us);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The counters move only once the compute has succeeded, so they do not count positions that
  // were not written.
  s->kv.n_past = s->kv.n_cached = P;
  // Built with its last argument false, the graph returns the logits of the last position alone,
  // so an index into them is a token id. The teacher-forced pass sets it to true and gets every
  // row.
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  *first = argmax_first(logits.data(), logits.size());
  return TRANSCRIBE_OK;
}

// One step per position after the prompt, feeding each position's audio row, until the end
// token or the last audio token.
transcribe_status decode_greedy(Session* s, const Model& m, int32_t P, int32_t n_audio, std::vector<int32_t>* tokens) {
  // One graph with room for n_audio positions serves all the steps: it is built and allocated once
  // and only its inputs change.
  const speech_lm::Step g =
      build_decoder_step_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, n_audio, s->decoder_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = allocate(s, g.graph, "voxtral_realtime run: step graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  // Each step adds the audio row of its own position. With the repetition guard off, as in
  // run_batch, what ends the text is the end token or the end of the audio.
  const speech_lm::GreedyHooks hooks{.compute_step = "voxtral_realtime run: step compute",
                                     .audio_rows = s->audio_embeddings.data(),
                                     .repetition_guard = false,
                                     .n_kv_is_input_end = true};
  speech_lm::DecodeResult r;
  // The prefill's token is already in the list, so the length before the steps tells an end token
  // that a step appended from one that was there.
  const size_t before = tokens->size();
  const transcribe_status st = speech_lm::greedy_decode(s, s->sched.get(), g, P, n_audio, m.eos_id, INT_MAX,
                                                        kVrtRunLabel, *tokens, &r, &hooks);
  if (st != TRANSCRIBE_OK) return st;
  s->steps = r.steps;
  // A step's end token ends the text without being part of it.
  if (tokens->size() > before && tokens->back() == m.eos_id) tokens->pop_back();
  return TRANSCRIBE_OK;
}

// One verify cycle's ids, positions and logits, "<name>.<cycle>": every column, drafts the cycle
// rejects included, can then be held against a causal pass over the same tokens.
void dump_verify_cycle(int32_t cycle, const speech_lm::Verify& g, const std::vector<int32_t>& ids,
                       const std::vector<int32_t>& positions) {
  const std::string at = "." + std::to_string(cycle);
  const int64_t shape[1] = {static_cast<int64_t>(ids.size())};
  // The dump takes floats, which hold whole numbers up to 16777216 exactly, far above these ids
  // and positions.
  const std::vector<float> id_values(ids.begin(), ids.end()), position_values(positions.begin(), positions.end());
  dump_host_f32((names::kVerifyInputIds + at).c_str(), id_values.data(), shape[0], shape, 1, "dec.verify");
  dump_host_f32((names::kVerifyPositions + at).c_str(), position_values.data(), shape[0], shape, 1, "dec.verify");
  dump_tensor((names::kVerifyLogits + at).c_str(), g.logits, "dec.verify");
}

// Draft-and-verify cycles: the last token and k drafts (what followed the last token's latest
// earlier occurrence) go through one verify graph; the leading drafts the graph agrees with are
// committed with its next prediction. The tokens are those of the greedy steps.
transcribe_status decode_speculative(Session* s, const Model& m, const std::vector<int32_t>& prompt, int32_t n_audio,
                                     int32_t k, bool dumping, std::vector<int32_t>* tokens) {
  const DecodeLoop decode_loop;
  // The graph has T columns: the last committed token, then the k drafts. With k = 1 each cycle
  // feeds two tokens and commits at most two.
  const int32_t E = m.hparams.dec_hidden_size, eos = m.eos_id, T = k + 1;
  const speech_lm::Verify g =
      build_decoder_verify_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, T, n_audio, s->decoder_flash);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, g.graph, "voxtral_realtime run: verify graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  // Drafts reach k positions past the audio: they read zero rows there, from a cycle's own copy of
  // its rows (padding the audio's rows instead could copy all of them to a larger block).
  std::vector<float> last_rows;
  // history[i] is the token at position i, prompt included. At the head of each cycle cur is the
  // position of the last token, history.size() - 1, and that token has not been through the
  // decoder yet.
  std::vector<int32_t> history = prompt;
  history.push_back(tokens->back());
  std::unordered_map<int32_t, int32_t> last_seen;
  last_seen.max_load_factor(1.0f);
  last_seen.reserve(static_cast<size_t>(n_audio));
  // Later positions replace earlier ones: after a 63-token prompt the pad id maps to 62.
  for (int32_t i = 0; i < static_cast<int32_t>(prompt.size()); ++i) last_seen[prompt[static_cast<size_t>(i)]] = i;
  int32_t cur = static_cast<int32_t>(prompt.size());
  int32_t last = history.back();
  std::vector<int32_t> ids(static_cast<size_t>(T)), positions(static_cast<size_t>(T)), drafts(static_cast<size_t>(k));
  std::vector<int64_t> slots(static_cast<size_t>(T));
  std::vector<int32_t> predicted(static_cast<size_t>(T));
  // The mask is added to the attention scores, so 0 keeps a cache position and minus infinity
  // removes it.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), closed = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * T, closed);
  while (last != eos && cur < n_audio) {
    // Polled once a cycle, so an abort takes effect between two graphs, not inside one.
    if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
    const auto found = last_seen.find(last);
    const int32_t index = found != last_seen.end() ? found->second : -1;
    // Where the history has no token to offer, the default draft fills the column. A poor draft
    // costs speed only: nothing is committed that the graph did not predict itself.
    for (int32_t j = 0; j < k; ++j) {
      const int32_t at = index + 1 + j;
      drafts[static_cast<size_t>(j)] =
          index >= 0 && at < static_cast<int32_t>(history.size()) ? history[static_cast<size_t>(at)] : kDefaultDraftToken;
    }
    // Column j sees the cache up to its own position. Near the end a column can lie past the
    // mask's last entry, and its row then stops there: with n_audio 100, cur 98 and k 2 the
    // columns stand at 98, 99 and 100, and the third row is open up to 99. The position test
    // further down keeps that column's prediction from being committed.
    for (int32_t j = 0; j < T; ++j) {
      ids[static_cast<size_t>(j)] = j == 0 ? last : drafts[static_cast<size_t>(j - 1)];
      positions[static_cast<size_t>(j)] = cur + j;
      slots[static_cast<size_t>(j)] = cur + j;
      ggml_fp16_t* row = mask.data() + static_cast<size_t>(j) * n_audio;
      const int32_t visible = std::min(cur + j, n_audio - 1);
      for (int32_t c = 0; c < n_audio; ++c) row[c] = c <= visible ? open : closed;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    const float* rows = s->audio_embeddings.data() + static_cast<size_t>(cur) * E;
    // In the same case, cur 98 and T 3 with 100 audio rows, two real rows are copied and the third
    // stays zero.
    if (cur + T > n_audio) {
      last_rows.assign(static_cast<size_t>(T) * E, 0.0f);
      std::copy(rows, rows + static_cast<size_t>(n_audio - cur) * E, last_rows.begin());
      rows = last_rows.data();
    }
    ggml_backend_tensor_set(g.audio, rows, 0, static_cast<size_t>(T) * E * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    // The cycle writes cache slots cur to cur + k, rejected drafts included. No rollback is
    // needed: the next cycle starts at the first slot holding a rejected draft, overwrites all of
    // them, and its mask hides from each column whatever lies after it.
    ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
    upload_mask(g.mask, mask);
    if (transcribe_status st = compute(s, g.graph, "voxtral_realtime run: verify compute failed"); st != TRANSCRIBE_OK) {
      return st;
    }
    ++s->spec_cycles;
    if (dumping) dump_verify_cycle(s->spec_cycles, g, ids, positions);
    ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
    // predicted[j] is the graph's choice after column j, so it is compared with draft j, which
    // sits in column j + 1. The first mismatch ends the count, because later columns were computed
    // behind a wrong token. With drafts 5, 9, 7 and predictions 5, 9, 2, 4, two drafts are
    // accepted and 5, 9, 2 are committed.
    int32_t accepted = 0;
    while (accepted < k && predicted[static_cast<size_t>(accepted)] == drafts[static_cast<size_t>(accepted)] &&
           cur + 2 + accepted <= n_audio) {
      ++accepted;
    }
    const size_t grown_from = history.size();
    bool ended = false;
    // Runs one past the accepted drafts: the prediction at the first mismatch follows only
    // confirmed tokens, so it is as good as a greedy step's. With no draft accepted, a cycle still
    // moves on by one token.
    for (int32_t r = 0; r <= accepted; ++r) {
      const int32_t t = predicted[static_cast<size_t>(r)];
      const int32_t at = cur + 1 + r;
      // A token may land on position n_audio itself, as it is predicted from the last audio row;
      // the loop's condition then ends the decode.
      if (at > n_audio) break;
      // The end token is not stored, which matches the greedy path, where it is popped off again.
      if (t == eos) {
        ended = true;
        break;
      }
      history.push_back(t);
      tokens->push_back(t);
      last_seen[t] = at;
    }
    last_seen[last] = cur;
    if (history.size() > grown_from) {
      // The cache counters take the position of the new last token: everything before it is in the
      // cache and confirmed, and the token itself enters with the next cycle.
      cur = static_cast<int32_t>(history.size()) - 1;
      last = history.back();
      s->kv.n_past = s->kv.n_cached = cur;
    }
    if (ended) break;
    // As cur is below n_audio, position cur + 1 passes the test above, so a cycle either commits a
    // token or ends. This exit keeps the loop from repeating the same cycle forever if that ever
    // stops being true.
    if (history.size() == grown_from) {
      transcribe_log(TRANSCRIBE_LOG_INFO,
                     "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", cur,
                     n_audio, predicted[0]);
      break;
    }
  }
  return TRANSCRIBE_OK;
}

// The dumps of a teacher-forced pass over every audio position: the prompt and the decoded
// tokens (cut or padded to n_audio) in one prefill with the logits of every row.
transcribe_status teacher_forced_dumps(Session* s, const Model& m, const std::vector<int32_t>& prompt,
                                       const std::vector<int32_t>& tokens, int32_t n_audio) {
  const int32_t P = static_cast<int32_t>(prompt.size()), V = m.hparams.dec_vocab_size;
  std::vector<int32_t> seq = prompt;
  seq.insert(seq.end(), tokens.begin(), tokens.end());
  // A decode that ran to the end of the audio leaves one token more than there are positions, and
  // the resize cuts it; a text that ended early is filled up with the pad token.
  seq.resize(static_cast<size_t>(n_audio), kTeacherPadToken);
  // Takes over the decoder cache and overwrites what the decode left in it, so this pass has to
  // come after the decoding.
  ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
  s->kv.n_past = s->kv.n_cached = 0;
  if (transcribe_status st = new_context(s, kContext256); st != TRANSCRIBE_OK) return st;
  const speech_lm::Prefill g =
      build_decoder_prefill_graph(s->compute_ctx.get(), m, s->kv, s->ada_scale, n_audio, s->decoder_flash, true);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The inner results are marked before the allocation, as the allocator may otherwise give their
  // memory to later nodes before they are read. A tap the graph did not build is null and skipped.
  const ggml_tensor* taps[] = {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.before_head};
  for (const ggml_tensor* t : taps) {
    if (t != nullptr) ggml_build_forward_expand(g.graph, dump_mark_output(const_cast<ggml_tensor*>(t)));
  }
  if (transcribe_status st =
          allocate(s, g.graph, "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  ggml_backend_tensor_set(g.input_ids, seq.data(), 0, seq.size() * sizeof(int32_t));
  set_prefill_keep(g);
  ggml_backend_tensor_set(g.audio, s->audio_embeddings.data(), 0,
                          static_cast<size_t>(n_audio) * m.hparams.dec_hidden_size * sizeof(float));
  const std::vector<int32_t> positions = iota(n_audio);
  ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  upload_mask(g.mask, speech_lm::causal_mask(n_audio));
  if (transcribe_status st = compute(s, g.graph, "voxtral_realtime run: teacher-forced dump compute failed");
      st != TRANSCRIBE_OK) {
    return st;
  }
  for (const ggml_tensor* t : taps) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, "dec");
  }
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
  const int64_t shape[1] = {V};
  // Row P - 1 predicts the first decoded token, the same prediction the prefill made. Row P + 7 is
  // written only when the audio reaches that far.
  dump_host_f32(names::kDecLogitsRaw, logits.data() + static_cast<size_t>(P - 1) * V, V, shape, 1, "dec");
  if (P + 7 < n_audio) {
    dump_host_f32(names::kDecLogitsGen8, logits.data() + static_cast<size_t>(P + 7) * V, V, shape, 1, "dec");
  }
  return TRANSCRIBE_OK;
}

// Used for both the single and the batched cache, so the two agree in shape and precision.
speech_lm::KvShape decoder_kv_shape(const Session* s, const Model& m) {
  return {.head_dim = m.hparams.dec_head_dim,
          .n_kv_heads = m.hparams.dec_n_kv_heads,
          .n_layers = m.hparams.dec_n_layers,
          .element_type = cache_type_for(s->kv_type)};
}

// The decoder cache holding `slots` positions: the session's while it does, else 2048 doubled
// until it does.
transcribe_status ensure_decoder_cache(Session* s, const Model& m, int64_t slots) {
  int64_t capacity = slots;
  // A cache that is large enough is asked for only what the clip needs. Otherwise the size doubles
  // from 2048, so 3000 positions get 4096; counting in 64 bits lets the doubling pass INT32_MAX
  // and be caught below instead of wrapping.
  if (s->kv.k == nullptr || s->kv.capacity < slots) {
    capacity = 2048;
    while (capacity < slots) capacity *= 2;
  }
  if (capacity > INT32_MAX ||
      !speech_lm::ensure_kv_cache(s->kv, m.backend, static_cast<int32_t>(capacity), decoder_kv_shape(s, m))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Takes one clip through the whole chain: padded timeline and mel, encoder, time conditioning,
// prompt prefill and one of the two decode loops. k_drafts of 0 picks the greedy steps, anything
// higher the speculative cycles. Large buffers are dropped as soon as the next stage no longer
// needs them, so the order of the steps also bounds the peak memory. It leaves the tokens, raw
// text and timings in the session; run adds the text, the segment and the result flag.
transcribe_status run_offline(Session* s, const Model& m, const float* samples, int32_t n_samples, int32_t delay,
                              bool dumping, int32_t k_drafts, std::string* text) {
  const Hparams& hp = m.hparams;
  if (!m.mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  s->spec_cycles = 0;
  s->steps = 0;
  s->prefill_us = s->steps_us = 0;
  const int64_t t_mel = now_us();
  int32_t n_frames = 0;
  {
    // The padded copy of the samples (as large as the clip) is dropped once its mel is made.
    const std::vector<float> timeline = padded_timeline(hp, samples, n_samples, delay);
    if (transcribe_status st = timeline_mel(s, m, timeline, &n_frames); st != TRANSCRIBE_OK) return st;
  }
  s->mel_us = now_us() - t_mel;
  if (dumping) {
    const int64_t shape[2] = {hp.enc_num_mel_bins, n_frames};
    dump_host_f32(names::kMelIn, s->mel_buf.data(), static_cast<int64_t>(hp.enc_num_mel_bins) * n_frames, shape, 2,
                  "frontend.mel");
  }
  // A decoder cache too small for the clip is replaced after the encoder: given up now, it does
  // not sit beside the encoder's own.
  if (s->kv.k != nullptr &&
      s->kv.capacity < static_cast<int64_t>(audio_tokens(n_frames, hp.downsample_factor)) + k_drafts + 1) {
    s->kv.release();
  }
  const int64_t t_enc = now_us();
  int32_t n_audio = 0;
  if (transcribe_status st = encode_offline(s, m, n_frames, dumping, &n_audio); st != TRANSCRIBE_OK) return st;
  s->encode_us = now_us() - t_enc;
  // A long clip's mel is tens of megabytes the decoder does not read; a stream makes its own.
  std::vector<float>().swap(s->mel_buf);
  // The decoder graphs take s->ada_scale as it stands when they are built, so it has to match this
  // delay before the prefill.
  if (transcribe_status st = ensure_ada_scale(s, m, delay); st != TRANSCRIBE_OK) return st;
  // 32 + 30 + 1 = 63 positions at the offline delay. Some audio has to remain after the prompt for
  // the decoder to write text on; the padding sees to that, as a one-sample clip already makes a
  // timeline of 32 + 1 + 30 + 11 = 74 tokens.
  const int32_t P = m.left_pad_tokens + delay + 1;
  if (P >= n_audio) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Equality is refused too: the last token can stand at position n_audio, so a clip needs n_audio
  // + 1 positions.
  if (n_audio >= hp.dec_max_position_embeddings) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                   "transcribe_capabilities.max_audio_ms.",
                   n_audio + 1, hp.dec_max_position_embeddings);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // Verify cycles write the drafts' slots up to n_audio - 1 + k.
  if (transcribe_status st = ensure_decoder_cache(s, m, static_cast<int64_t>(n_audio) + k_drafts + 1);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const int64_t t_dec = now_us();
  const std::vector<int32_t> prompt = stream_prompt(m, P);
  int32_t first = 0;
  if (transcribe_status st = prefill(s, m, prompt, &first); st != TRANSCRIBE_OK) return st;
  // The list starts with the prefill's token, and both loops append after it.
  std::vector<int32_t> tokens{first};
  // The prefill's result has been copied out into first, so its context can give way to a new one
  // for the step or verify graph.
  if (transcribe_status st = new_context(s, kContext128); st != TRANSCRIBE_OK) return st;
  const int64_t t_steps = now_us();
  // An end token straight from the prefill skips both loops and stays in the list; the step and
  // cycle counters remain 0.
  if (first != m.eos_id) {
    const transcribe_status st = k_drafts >= 1 ? decode_speculative(s, m, prompt, n_audio, k_drafts, dumping, &tokens)
                                               : decode_greedy(s, m, P, n_audio, &tokens);
    if (st != TRANSCRIBE_OK) return st;
  }
  s->steps_us = now_us() - t_steps;
  s->decode_us = now_us() - t_dec;
  // Comes after decode_us is taken, so the extra pass does not show up in the timings.
  if (dumping) {
    if (transcribe_status st = teacher_forced_dumps(s, m, prompt, tokens, n_audio); st != TRANSCRIBE_OK) return st;
  }
  *text = decode_text(m, tokens);
  s->run_tokens = tokens;
  s->raw_text = m.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr ||
      session->model->backend == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (abort_requested(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init();
  int32_t k = 1;
  // struct_size tells how much of the struct the caller filled in, so the field is read only if it
  // lies inside; a caller with a shorter struct gets one draft. A value of 0 means greedy steps,
  // 20 is cut to 8 and -3 is raised to 1.
  if (params != nullptr && params->struct_size >= offsetof(transcribe_run_params, spec_k_drafts) + sizeof(int32_t)) {
    k = params->spec_k_drafts == 0 ? 0 : std::clamp(params->spec_k_drafts, 1, kMaxDrafts);
  }
  std::string text;
  if (transcribe_status st = run_offline(s, m, samples, n_samples, kOfflineDelay, dump_enabled(), k, &text);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The result is written only after the run succeeded; on an error the earlier text, segments and
  // flag are left as they were.
  s->text = text;
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  SegmentResult seg;
  seg.text = text;
  // One segment covers the clip as given, without the padding: 40000 samples at 16 kHz end at 2500
  // ms. The product is taken in 64 bits because in 32 it would overflow after about 134 seconds at
  // that rate.
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / std::max(m.hparams.sample_rate, 1);
  s->segments = {seg};
  return TRANSCRIBE_OK;
}

void set_batch_while_dumping_for_testing(bool on) { g_batch_while_dumping = on; }

transcribe_status run_batch_serial(transcribe_session* session, const float* const* samples,
                                   const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  // Each clip goes through run with the same parameters, so the requested number of drafts applies
  // here.
  return run_utterances_serial(session, samples, n_samples, n, [&](const float* x, int32_t count) {
    return run(session, x, count, params);
  });
}

namespace {

// One utterance on its way through the batch. Clearing valid takes it out of the work but keeps
// its lane, so that lane, item and result share one index. status is what a failed utterance
// reports, an invalid argument unless the length check sets something else.
struct BatchItem {
  bool valid = true;
  int32_t status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t n_samples = 0;
  std::vector<float> mel;
  int32_t frames = 0;
  int32_t m = 0;  // audio tokens
  std::vector<float> embeddings;
  std::vector<int32_t> tokens;
};

// Used when no utterance is left to decode: each one still gets its result, in input order, while
// the batch itself returns OK.
void fail_all_utterances(transcribe_session* s, const std::vector<BatchItem>& items) {
  for (const BatchItem& it : items) {
    UtteranceResult r;
    r.status = it.status;
    s->utterances.push_back(std::move(r));
  }
}

// Each lane's audio row of its position: the position's own while it has one, else the last.
struct AudioRowFeed {
  ggml_tensor* input = nullptr;  // [E, n]
  const std::vector<BatchItem>* items = nullptr;
  int32_t E = 0;
  std::vector<float> rows;
};

// The hook called before each step with the lanes' positions. An invalid lane gets zeros. A lane
// past its audio keeps reading its last row: with 90 tokens, position 95 takes row 89, so the copy
// stays inside the lane's embeddings while longer lanes go on.
void feed_audio_rows(void* user, const int32_t* positions, int32_t n) {
  auto* f = static_cast<AudioRowFeed*>(user);
  f->rows.assign(static_cast<size_t>(n) * f->E, 0.0f);
  for (int32_t b = 0; b < n; ++b) {
    const BatchItem& it = (*f->items)[static_cast<size_t>(b)];
    if (!it.valid) continue;
    const int32_t p = positions[b];
    const int32_t row = p < it.m ? p : (it.m >= 2 ? it.m - 1 : 0);
    std::copy_n(it.embeddings.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(row) * f->E), f->E,
                f->rows.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(b) * f->E));
  }
  ggml_backend_tensor_set(f->input, f->rows.data(), 0, f->rows.size() * sizeof(float));
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || session->model == nullptr || session->model->backend == nullptr || samples == nullptr ||
      n_samples == nullptr || n <= 0) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto* s = static_cast<Session*>(session);
  const auto& m = *static_cast<const Model*>(session->model);
  if (!m.mel) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  dump_init();
  const bool dumping = dump_enabled();
  // A single clip gains nothing from lanes. The lock-step path below does not look at the run
  // parameters, so the number of drafts counts only for clips that go the serial way.
  if (!s->decoder_flash || (dumping && !g_batch_while_dumping) || n == 1) {
    return run_batch_serial(session, samples, n_samples, n, params);
  }
  const Hparams& hp = m.hparams;
  const int32_t M = hp.enc_num_mel_bins, E = hp.dec_hidden_size, ds = hp.downsample_factor;
  std::vector<BatchItem> items(static_cast<size_t>(n));
  const int64_t t_mel = now_us();
  int32_t T = 0;
  for (int32_t i = 0; i < n; ++i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    it.n_samples = n_samples[i];
    // A bad clip disables its own lane and nothing else; the others go on.
    if (samples[i] == nullptr || n_samples[i] <= 0) {
      it.valid = false;
      continue;
    }
    const std::vector<float> timeline = padded_timeline(hp, samples[i], n_samples[i], kOfflineDelay);
    int32_t n_mels = 0;
    if (m.mel->compute(timeline.data(), timeline.size(), it.mel, n_mels, it.frames, s->n_threads, 0) !=
            TRANSCRIBE_OK ||
        n_mels != M) {
      it.valid = false;
      continue;
    }
    // The longest clip's frame count sets the width of the batched encoder graph.
    T = std::max(T, it.frames);
  }
  const int64_t mel_us = now_us() - t_mel;
  // T is still 0 when every clip has failed so far, so an empty batch ends here as well. The call
  // returns OK because the errors are reported per utterance.
  if (T <= 4) {
    fail_all_utterances(session, items);
    return TRANSCRIBE_OK;
  }
  // Clips the offline encoder would need a huge mask for go one by one through the streaming
  // encoder.
  if (encoder_frames(T) > s->offline_encoder_max_frames) return run_batch_serial(session, samples, n_samples, n, params);

  const int64_t t_enc = now_us();
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const EncoderGraph eg = build_encoder_graph_batched(s->compute_ctx.get(), m.weights, hp, T, n, s->encoder_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, eg.graph, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  {
    // Each lane takes M × T floats, and a shorter clip's lane ends in zeros. The encoder is
    // causal, so frames after a clip's end cannot change those before it and no mask per lane is
    // needed.
    std::vector<float> mel_in(static_cast<size_t>(M) * T * n, 0.0f), frames;
    for (int32_t i = 0; i < n; ++i) {
      const BatchItem& it = items[static_cast<size_t>(i)];
      if (!it.valid) continue;
      frames_of(it.mel, M, it.frames, 0, it.frames, &frames);
      std::copy(frames.begin(), frames.end(), mel_in.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * M * T));
    }
    set_f32(eg.mel, mel_in);
  }
  // Every lane starts at frame 0, so one set of positions and one mask serve them all.
  const std::vector<int32_t> enc_positions = iota(eg.t_enc);
  ggml_backend_tensor_set(eg.positions, enc_positions.data(), 0, enc_positions.size() * sizeof(int32_t));
  upload_mask(eg.mask, sliding_window_mask(eg.t_enc, eg.t_enc, 0, 0, hp.enc_sliding_window));
  if (transcribe_status st = compute(s, eg.graph, "voxtral_realtime run_batch: encoder compute failed");
      st != TRANSCRIBE_OK) {
    return st;
  }
  {
    std::vector<float> proj(static_cast<size_t>(ggml_nelements(eg.proj_out)));
    ggml_backend_tensor_get(eg.proj_out, proj.data(), 0, ggml_nbytes(eg.proj_out));
    for (int32_t i = 0; i < n; ++i) {
      BatchItem& it = items[static_cast<size_t>(i)];
      if (!it.valid) continue;
      // The count comes from the clip's own frames, not from T: rows beyond it were made from
      // padding and are left behind.
      it.m = audio_tokens(it.frames, ds);
      if (it.m < 1) {
        it.valid = false;
        continue;
      }
      // Keeps the copy below inside this lane's block of n_audio rows.
      it.m = std::min(it.m, eg.n_audio);
      const auto from = proj.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(i) * eg.n_audio * E);
      it.embeddings.assign(from, from + static_cast<ptrdiff_t>(static_cast<size_t>(it.m) * E));
    }
  }
  const int64_t enc_us = now_us() - t_enc;
  if (transcribe_status st = ensure_ada_scale(s, m, kOfflineDelay); st != TRANSCRIBE_OK) return st;
  const int32_t P = m.left_pad_tokens + kOfflineDelay + 1;
  const std::vector<int32_t> prompt = stream_prompt(m, P);
  const int32_t cap = hp.dec_max_position_embeddings;
  // The largest token count among the lanes still valid. It sizes the cache and the step graph;
  // when no lane is left it stays 0, and the test after the loop ends the batch.
  int32_t o = 0;
  for (int32_t i = 0; i < n; ++i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    if (!it.valid) continue;
    if (P >= it.m) {
      it.valid = false;
      it.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      continue;
    }
    // The same limit as in run_offline, but it fails this utterance alone.
    if (cap >= 1 && it.m >= cap) {
      transcribe_log(TRANSCRIBE_LOG_ERROR,
                     "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                     "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                     "transcribe_capabilities.max_audio_ms.",
                     i, it.m, cap);
      it.status = TRANSCRIBE_ERR_INPUT_TOO_LONG;
      it.valid = false;
      continue;
    }
    o = std::max(o, it.m);
  }
  if (P >= o) {
    fail_all_utterances(session, items);
    return TRANSCRIBE_OK;
  }
  // Grows until it is above o, not just equal: 1024 tokens get 2048 positions, since a lane's last
  // token can stand one past its audio.
  int64_t capacity = 1024;
  while (capacity <= o) capacity *= 2;
  // The cap may cut the doubled size, yet it stays above o, because each lane still valid has
  // fewer tokens than the cap.
  if (cap >= 1) capacity = std::min<int64_t>(capacity, cap);
  // As the capacity is above o here, the step graph attends over o positions, however large the
  // cache itself is.
  const int32_t max_n_kv = static_cast<int32_t>(std::min<int64_t>(capacity, o));
  // The cache of an earlier batch of as many lanes serves while it holds enough.
  if (s->kv_batched.k != nullptr && s->kv_batched_n == n && s->kv_batched_capacity >= capacity) {
    capacity = s->kv_batched_capacity;
  }
  if (!speech_lm::ensure_batched_kv_cache(s->kv_batched, m.backend, static_cast<int32_t>(capacity), n,
                                          decoder_kv_shape(s, m))) {
    // The record of the old cache is cleared too, so a later batch does not take it for one that
    // still serves.
    s->kv_batched_n = s->kv_batched_capacity = 0;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->kv_batched_n = n;
  s->kv_batched_capacity = static_cast<int32_t>(capacity);

  const int64_t t_dec = now_us();
  if (transcribe_status st = new_context(s, kContext64); st != TRANSCRIBE_OK) return st;
  const speech_lm::PrefillBatched pg = build_decoder_prefill_graph_batched(s->compute_ctx.get(), m, s->kv_batched,
                                                                           s->ada_scale, P, n, s->decoder_flash);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, pg.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  {
    // The lanes lie one after another in flat rows: with P = 63, lane 2 covers rows 126 to 188,
    // while its positions and cache indices run from 0 to 62 like any other lane's.
    const size_t rows = static_cast<size_t>(P) * n;
    std::vector<int32_t> ids(rows), positions(rows), last(static_cast<size_t>(n));
    std::vector<int64_t> kv_idx(rows);
    std::vector<float> dense(rows * E, 0.0f), keep(rows, 1.0f);
    for (int32_t b = 0; b < n; ++b) {
      const size_t base = static_cast<size_t>(b) * P;
      std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<ptrdiff_t>(base));
      for (int32_t t = 0; t < P; ++t) {
        positions[base + static_cast<size_t>(t)] = t;
        kv_idx[base + static_cast<size_t>(t)] = t;
      }
      // The lane's last row in the graph's flattened [E, P · n] rows.
      last[static_cast<size_t>(b)] = static_cast<int32_t>(base) + P - 1;
      const BatchItem& it = items[static_cast<size_t>(b)];
      // An invalid lane keeps its zero rows and is computed along with the rest, because the graph
      // is built for n lanes.
      if (it.valid) {
        std::copy_n(it.embeddings.begin(), static_cast<size_t>(P) * E,
                    dense.begin() + static_cast<ptrdiff_t>(base * E));
      }
    }
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    set_f32(pg.audio_dense, dense);
    set_f32(pg.keep_mask, keep);
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    upload_mask(pg.mask, speech_lm::causal_mask(P));
    ggml_backend_tensor_set(pg.kv_idx, kv_idx.data(), 0, kv_idx.size() * sizeof(int64_t));
    ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  if (transcribe_status st = compute(s, pg.graph, "voxtral_realtime run_batch: prefill compute failed");
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Only reached with dumping on through the test switch; otherwise a dumping batch has gone the
  // serial way.
  if (dumping) dump_tensor(ggml_get_name(pg.logits), pg.logits, "dec");
  std::vector<int32_t> first(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  if (transcribe_status st = new_context(s, kContext32); st != TRANSCRIBE_OK) return st;
  const speech_lm::Step sg = build_decoder_step_graph_batched(s->compute_ctx.get(), m, s->kv_batched, s->ada_scale,
                                                              max_n_kv, n, s->decoder_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st =
          allocate(s, sg.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
      st != TRANSCRIBE_OK) {
    return st;
  }
  set_session_threads(s);
  // Every lane, an idle one too, steps on from the shared prompt's end.
  speech_lm::StepLanes lanes(n);
  // The position at which a lane stops when no end token comes: its own audio length, so short
  // clips finish before long ones. An invalid lane's limit stays 0.
  std::vector<int32_t> limits(static_cast<size_t>(n), 0);
  int32_t valid = 0;
  for (int32_t b = 0; b < n; ++b) {
    const BatchItem& it = items[static_cast<size_t>(b)];
    // All lanes share the prompt's length, so each one starts at position P with the token its
    // prefill predicted; an invalid one is entered as inactive.
    lanes.start[static_cast<size_t>(b)] = {.last_token = first[static_cast<size_t>(b)], .n_past = P, .active = it.valid};
    if (!it.valid) continue;
    lanes.tokens[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
    limits[static_cast<size_t>(b)] = it.m;
    ++valid;
  }
  AudioRowFeed feed{.input = sg.audio, .items = &items, .E = E, .rows = {}};
  const CausalDecodeHooks hooks{
      .before_step = &feed_audio_rows, .user = &feed, .repetition_guard = false, .limits = limits.data()};
  CausalDecodeTiming timing;
  if (transcribe_status st =
          speech_lm::decode_lanes(s, sg, max_n_kv, m.eos_id, INT_MAX, lanes, &timing, nullptr, &hooks);
      st != TRANSCRIBE_OK) {
    // Only a back-end failure is logged here; an abort or any other status is passed up as it is.
    // In either case no utterance result has been added yet.
    if (st == TRANSCRIBE_ERR_BACKEND) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
    }
    return st;
  }
  const int64_t dec_us = now_us() - t_dec;
  // The batch's times are split evenly over the valid lanes: 900 ms for three clips count as 300
  // ms each, however long each one was.
  const int32_t share = std::max(valid, 1);
  const int32_t rate = std::max(hp.sample_rate, 1);
  // Adds exactly one result per input, in input order, so callers can match them by index. A
  // failed utterance carries its status alone.
  for (int32_t b = 0; b < n; ++b) {
    BatchItem& it = items[static_cast<size_t>(b)];
    UtteranceResult r;
    if (it.valid) {
      std::vector<int32_t>& t = lanes.tokens[static_cast<size_t>(b)];
      // A step's end token ends the text without being part of it; the prefill's stays.
      if (t.size() > 1 && t.back() == m.eos_id) t.pop_back();
      r.status = TRANSCRIBE_OK;
      r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
      r.has_result = true;
      r.text = decode_text(m, t);
      r.raw_text = m.vocab.decode(t.data(), static_cast<int64_t>(t.size()));
      SegmentResult seg;
      seg.text = r.text;
      seg.t1_ms = static_cast<int64_t>(it.n_samples) * 1000 / rate;
      r.segments = {seg};
      r.mel_us = mel_us / share;
      r.encode_us = enc_us / share;
      r.decode_us = dec_us / share;
    } else {
      r.status = it.status;
    }
    s->utterances.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime
