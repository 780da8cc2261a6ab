/*
 * Turns encoder frames into tokens on the CPU, greedily, for CTC, RNN-T and TDT heads.
 * decoder_init copies the weights out of the ggml tensors into plain float vectors and checks
 * their sizes, and the decode functions then read only those. Both transducer heads share one loop
 * over a per-call Transducer, which projects all frames once and then alternates predictor and
 * joint steps; the streaming entry carries predictor state and last token from chunk to chunk. CTC
 * needs no state and picks one class per frame. Tokens are appended to the caller's list.
 */
#include "engine/models/parakeet/decoder.h"

#include <algorithm>
#include <cmath>

#include <ggml-backend.h>

#include "engine/core/decode_loop.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/weights.h"

namespace transcribe::parakeet {
namespace {

// A bound on the loop's iterations far above any real decode (a few symbols per frame); a loop
// that reaches it is stuck on pathological logits and fails instead of running on.
int32_t iteration_cap(int32_t T) { return 16 * T + 1024; }

// The size check matters because the decode loops index these vectors by H, J and N without
// further bounds tests.
bool read_sized(const ggml_tensor* t, size_t want, std::vector<float>* out) {
  return read_tensor_to_f32(t, out) && out->size() == want;
}

// The per-call working state of the transducer decoders.
struct Transducer {
  // Held by reference, so the decoder must outlive this object.
  const ParakeetDecoder& dec;
  std::vector<float> enc_proj;  // T rows of J
  std::vector<float> g;         // predictor output, H
  std::vector<float> p;         // projected predictor output, J
  std::vector<float> logits;    // N
  std::vector<float> a;         // joint hidden activation, J
  LstmScratch lstm;
  // Passed on to the matrix products and the LSTM step; the caller chooses it per call.
  int32_t n_threads = 1;  // the products split their rows (the projection its frames) over these
  int64_t proj_us = 0, pred_us = 0, joint_us = 0, conf_us = 0;

  Transducer(const ParakeetDecoder& d, int32_t threads)
      : dec(d),
        g(static_cast<size_t>(d.H)),
        p(static_cast<size_t>(d.joint.J)),
        logits(static_cast<size_t>(d.joint.N)),
        a(static_cast<size_t>(d.joint.J)),
        n_threads(threads) {}

  // Projects all T frames up front, since the encoder side of the joint does not depend on the
  // tokens. joint_step then only picks row t, even when several symbols are tried on the same
  // frame.
  void project(const float* frames, int32_t T) {
    const int64_t t0 = now_us();
    const JointWeights& j = dec.joint;
    enc_proj.resize(static_cast<size_t>(T) * j.J);
    matvec_each(j.enc_w, frames, T, j.J, j.d_enc, j.enc_b.data(), enc_proj.data(), n_threads);
    proj_us += now_us() - t0;
  }

  // Candidate state and g from (token, committed state).
  void predict(int32_t token, const PredictorState& in, PredictorState* cand) {
    const int64_t t0 = now_us();
    const int32_t H = dec.H;
    std::vector<float> x(static_cast<size_t>(H), 0.0f);
    // A token outside the vocabulary, such as the -1 that marks the start of a decode, leaves x at
    // zero and so acts as the start symbol.
    if (token >= 0 && token < dec.V) {
      std::copy_n(dec.embed.data() + static_cast<size_t>(token) * H, H, x.begin());
    }
    const JointWeights& j = dec.joint;
    // The joint's projection of the prediction rides in the stack's step, on the same threads.
    const LstmTail projection{.w = &j.pred_w, .rows = j.J, .b = j.pred_b.data(), .y = p.data()};
    // The fused step fills p while it runs the stack, which works only if there is a layer to
    // attach to and the projection's input width equals the stack's output width. Otherwise p is
    // computed by a separate product below; either way p is current on return.
    const bool fused = !dec.layers.empty() && j.H == H;
    lstm_stack_step(dec.layers, H, in, &x, cand, &lstm, n_threads, fused ? &projection : nullptr);
    g = x;
    if (!fused) matvec(j.pred_w, g.data(), j.J, j.H, j.pred_b.data(), p.data(), n_threads);
    pred_us += now_us() - t0;
  }

  // Adds the projected frame t to the projected predictor output, applies the activation and fills
  // all N logits. It relies on project having run and on p from the latest predict. An activation
  // name other than relu or sigmoid is run as tanh.
  void joint_step(int32_t t) {
    const int64_t t0 = now_us();
    const JointWeights& j = dec.joint;
    const float* e = enc_proj.data() + static_cast<size_t>(t) * j.J;
    // The activation is chosen once per step, not compared per element.
    const bool relu = j.activation == "relu", sigmoid = !relu && j.activation == "sigmoid";
    for (int32_t k = 0; k < j.J; ++k) {
      const float v = e[k] + p[static_cast<size_t>(k)];
      a[static_cast<size_t>(k)] = relu ? std::max(v, 0.0f) : sigmoid ? sigmoidf(v) : std::tanh(v);
    }
    matvec(j.out_w, a.data(), j.N, j.J, j.out_b.data(), logits.data(), n_threads);
    joint_us += now_us() - t0;
  }

  // Looks at the first V logits only, so the duration logits behind them do not affect a token's
  // confidence. It must be called before the next joint_step overwrites the logits.
  float confidence() {
    const int64_t t0 = now_us();
    const float c = token_confidence(logits.data(), dec.V);
    conf_us += now_us() - t0;
    return c;
  }
};

// N must be at least V because the loop takes its argmax over the first V logits. A decoder set up
// for a CTC head has no predictor layers and is refused here.
bool transducer_ready(const ParakeetDecoder& dec) {
  return dec.H > 0 && !dec.layers.empty() && dec.joint.J > 0 && dec.joint.N >= dec.V && !dec.joint.out_w.empty();
}

transcribe_status check_input(const ParakeetDecoder& dec, const float* frames, int32_t T, int32_t d, const char* tag) {
  if (frames == nullptr || T < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The expected width sits in a different field per head, since decoder_init fills only the
  // fields of the head it loads.
  const int32_t want = dec.head_kind == kHeadCtc ? dec.ctc_d_enc : dec.joint.d_enc;
  if (d != want) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: enc d_model mismatch (got %d, expected %d)", tag, d, want);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out) {
  return transcribe::read_tensor_to_f32(t, out, "parakeet decoder");
}

transcribe_status decoder_init(const ParakeetHParams& hp, const ParakeetWeights& w, ParakeetDecoder* dec) {
  // Stored before any weight is read, because the decode functions use it to choose the width
  // check and to refuse the wrong head.
  dec->head_kind = hp.head_kind;
  if (hp.head_kind == kHeadCtc) {
    const int32_t C = hp.ctc_n_classes;
    dec->ctc_classes = C;
    dec->ctc_d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, &dec->ctc_w) || !read_tensor_to_f32(w.ctc_b, &dec->ctc_b)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const size_t want = static_cast<size_t>(C) * hp.d_model;
    if (dec->ctc_w.size() != want) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                     dec->ctc_w.size(), want);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (dec->ctc_b.size() != static_cast<size_t>(C)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d",
                     dec->ctc_b.size(), C);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // A CTC head has neither durations nor a symbol limit. Its blank is the last class: with 1025
    // classes, blank_id is 1024.
    dec->durations.clear();
    dec->max_symbols = 0;
    dec->blank_id = C - 1;
    return TRANSCRIBE_OK;
  }
  const int32_t H = hp.predictor_hidden, V = hp.predictor_vocab;
  dec->H = H;
  dec->V = V;
  if (!read_tensor_to_f32(w.pred_embed, &dec->embed)) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (dec->embed.size() != static_cast<size_t>(V) * H) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                   dec->embed.size(), static_cast<size_t>(V) * H);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  dec->layers.assign(static_cast<size_t>(hp.predictor_n_layers), PredictorLayer{});
  for (int32_t il = 0; il < hp.predictor_n_layers; ++il) {
    PredictorLayer& L = dec->layers[static_cast<size_t>(il)];
    const LstmLayerWeights& lw = w.lstm[static_cast<size_t>(il)];
    // Both matrices hold four H x H blocks, one for each of the LSTM's three gates and its
    // candidate value. With H = 640 that is 4 * 640 * 640 = 1638400 floats.
    if (!read_sized(lw.wx, size_t{4} * H * H, &L.wx) || !read_sized(lw.wh, size_t{4} * H * H, &L.wh)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d Wx/Wh wrong size", il);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!read_sized(lw.bias, size_t{4} * H, &L.bias)) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: pred.lstm.%d bias wrong size", il);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  JointWeights& j = dec->joint;
  j.d_enc = hp.d_model;
  j.H = H;
  j.J = hp.joint_hidden;
  // The outputs beyond the vocabulary are the duration classes. With V = 1025 and 5 extra outputs,
  // N is 1030 and logits 1025 to 1029 score durations.
  j.N = V + hp.joint_num_extra_outputs;
  j.activation = hp.joint_activation;
  if (!read_tensor_to_f32(w.joint_enc_w, &j.enc_w) || !read_tensor_to_f32(w.joint_enc_b, &j.enc_b) ||
      !read_tensor_to_f32(w.joint_pred_w, &j.pred_w) || !read_tensor_to_f32(w.joint_pred_b, &j.pred_b) ||
      !read_tensor_to_f32(w.joint_out_b, &j.out_b)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Tested before the shape check below, which reads the tensor's fields.
  if (w.joint_out_w == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // In ggml ne[0] is the row length, so this is N rows of J values, the layout matvec is given in
  // joint_step. Comparing the two dimensions also catches a transposed matrix, which a check of
  // the total size would let through.
  if (w.joint_out_w->ne[0] != j.J || w.joint_out_w->ne[1] != j.N) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                   static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), j.J, j.N);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!read_tensor_to_f32(w.joint_out_w, &j.out_w)) return TRANSCRIBE_ERR_GGUF_LOAD;
  dec->durations = hp.tdt_durations;
  dec->max_symbols = hp.max_symbols;
  // The blank is the last vocabulary entry, not the last logit: duration logits may follow it.
  dec->blank_id = V - 1;
  return TRANSCRIBE_OK;
}

namespace {

// The shared transducer loop; `tdt` selects the duration rules. Returns the iteration count in
// *iters.
transcribe_status transducer_loop(Transducer& tr, bool tdt, int32_t T, int64_t frame_offset, PredictorState* committed,
                                  int32_t* last_token, std::vector<DecodedToken>* out, int32_t* iters) {
  const DecodeLoop decode_loop;
  const ParakeetDecoder& dec = tr.dec;
  // Starts as a copy so that it already has the committed state's shape. The predictor writes its
  // result here, and it replaces the committed state only when a token is emitted.
  PredictorState cand = *committed;
  const int32_t cap = iteration_cap(T);
  const int32_t max_symbols = dec.max_symbols;  // per frame; 0 = no limit
  const int32_t V = dec.V, N = dec.joint.N;     // vocabulary (blank last); logits with durations
  int32_t frame = 0, symbols = 0, iter = 0;     // symbols: emitted on this frame so far
  // The predictor runs again only after an emitted token. A blank changes neither the last token
  // nor the committed state, so p from the previous run still holds for the next frame.
  bool pred_due = true;
  while (frame < T && iter < cap) {
    if (pred_due) tr.predict(*last_token, *committed, &cand);
    tr.joint_step(frame);
    const int32_t token = argmax_first(tr.logits.data(), V);
    int32_t duration = 1;
    if (tdt) {
      // With fewer than two duration logits there is nothing to choose, and class 0 is taken. The
      // class is an index into dec.durations, not a number of frames: with durations {0, 1, 2, 3,
      // 4}, class 3 means a jump of 3 frames.
      const int32_t duration_class = N - V >= 2 ? argmax_first(tr.logits.data() + V, N - V) : 0;
      duration = dec.durations.empty() ? 1 : dec.durations[static_cast<size_t>(duration_class)];
    }
    const bool blank = token == dec.blank_id;
    if (blank) {
      pred_due = false;
    } else {
      // Taken while the logits still belong to this token.
      const float conf = tr.confidence();
      // The offset turns a frame of this call into a frame of the whole stream: frame 3 of a chunk
      // with offset 56 is recorded as 59.
      out->push_back({token, conf, static_cast<int32_t>(frame + frame_offset), tdt ? duration : 1});
      *committed = cand;
      *last_token = token;
      pred_due = true;
    }
    ++iter;
    // RNN-T rules: a blank moves on one frame, while a token stays on the frame so that more can
    // follow. The symbol limit forces a move: with max_symbols = 10, the first nine tokens raise
    // `symbols` to 9 and the tenth advances the frame.
    if (!tdt) {
      if (blank) {
        frame += 1;
        symbols = 0;
      } else if (max_symbols >= 1 && symbols + 1 >= max_symbols) {
        frame += 1;
        symbols = 0;
      } else {
        symbols += 1;
      }
      continue;
    }
    // TDT rules: the predicted duration moves the frame for blanks and tokens alike. A jump may
    // land beyond T, which simply ends the loop.
    if (duration > 0) {
      frame += duration;
      symbols = 0;
    } else {
      // A zero duration stays on the frame, and blanks count towards the limit here too, unlike in
      // the RNN-T branch.
      const int32_t emitted = symbols + 1;
      if (max_symbols >= 1 && emitted >= max_symbols) {
        symbols = 0;
        frame += 1;
      } else if (blank && max_symbols >= 1 && iter + max_symbols - emitted < cap) {
        // The next max_symbols - emitted iterations would repeat this one exactly.
        iter += max_symbols - emitted;
        // With max_symbols = 10 and a blank seen at symbols = 2, `emitted` is 3: the seven repeats
        // are added to `iter` at once and the frame moves on, as it would after running them.
        // Counting them keeps the iteration total and the cap unchanged by the shortcut.
        symbols = 0;
        frame += 1;
      } else {
        symbols = emitted;
      }
    }
  }
  *iters = iter;
  // Reaching the cap counts as failure even if the last frame was just finished. For T = 100 the
  // cap is 16 * 100 + 1024 = 2624. Tokens emitted up to then remain in `out`.
  return iter >= cap ? TRANSCRIBE_ERR_BACKEND : TRANSCRIBE_OK;
}

// Decodes one complete utterance: the predictor starts from its initial state and no token, and
// nothing is carried over to a later call.
transcribe_status greedy(const ParakeetDecoder& dec, bool tdt, const float* frames, int32_t T, int32_t d,
                         int32_t n_threads, std::vector<DecodedToken>* out) {
  const char* tag = tdt ? "parakeet decoder" : "parakeet decoder (rnnt)";
  if (transcribe_status st = check_input(dec, frames, T, d, tag); st != TRANSCRIBE_OK) return st;
  if (!transducer_ready(dec)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const int64_t t0 = now_us();
  Transducer tr(dec, n_threads);
  tr.project(frames, T);
  PredictorState committed;
  init_predictor_state(&committed, static_cast<int32_t>(dec.layers.size()), dec.H);
  int32_t last = -1, iters = 0;
  // The list may already hold tokens, so the logged count is the difference.
  const size_t before = out->size();
  const transcribe_status st = transducer_loop(tr, tdt, T, 0, &committed, &last, out, &iters);
  const double total = static_cast<double>(now_us() - t0) / 1000.0;
  const int32_t n_tok = static_cast<int32_t>(out->size() - before);
  if (tdt) {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
                   "total=%.1f ms  per_iter=%.0f us",
                   iters, n_tok, T, tr.proj_us / 1000.0, tr.pred_us / 1000.0, tr.joint_us / 1000.0,
                   tr.conf_us / 1000.0, total,
                   iters > 0 ? static_cast<double>(tr.pred_us + tr.joint_us) / iters : 0.0);
  } else {
    transcribe_log(TRANSCRIBE_LOG_DEBUG,
                   "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
                   "conf=%.1f ms  total=%.1f ms",
                   iters, n_tok, T, tr.proj_us / 1000.0, tr.pred_us / 1000.0, tr.joint_us / 1000.0,
                   tr.conf_us / 1000.0, total);
  }
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: hit iteration cap (%d) — pathological logits or loop bug", tag,
                   iteration_cap(T));
  }
  return st;
}

}  // namespace

transcribe_status tdt_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                    int32_t n_threads, std::vector<DecodedToken>* out) {
  return greedy(dec, true, frames, T_enc, d, n_threads, out);
}

transcribe_status rnnt_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                     int32_t n_threads, std::vector<DecodedToken>* out) {
  return greedy(dec, false, frames, T_enc, d, n_threads, out);
}

transcribe_status rnnt_stream_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                     PredictorState* state, int32_t* last_token, int64_t frame_offset,
                                     int32_t n_threads, std::vector<DecodedToken>* out) {
  // The state pointers are tested here because check_input knows only about the frames.
  if (frames == nullptr || T_enc < 1 || d < 1 || state == nullptr || last_token == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (dec.head_kind != kHeadRnnt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head is not "
                   "RNN-T");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  if (transcribe_status st = check_input(dec, frames, T_enc, d, "parakeet decoder (rnnt-stream)"); st != TRANSCRIBE_OK) {
    return st;
  }
  if (!transducer_ready(dec)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder: ggml decode graph build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const size_t n_layers = dec.layers.size();
  // A state whose layer count or widths do not match, such as an empty one, is treated as the
  // start of a stream: it is set up anew and the last token goes back to -1. A matching state
  // continues where the previous chunk stopped.
  bool sized = state->h.size() == n_layers && state->c.size() == n_layers;
  for (size_t l = 0; sized && l < n_layers; ++l) {
    sized = state->h[l].size() == static_cast<size_t>(dec.H) && state->c[l].size() == static_cast<size_t>(dec.H);
  }
  if (!sized) {
    init_predictor_state(state, static_cast<int32_t>(n_layers), dec.H);
    *last_token = -1;
  }
  Transducer tr(dec, n_threads);
  tr.project(frames, T_enc);
  // The loop works on copies, written back only on success, so a failed decode does not leave the
  // caller with a half-advanced state.
  PredictorState committed = *state;
  int32_t last = *last_token, iters = 0;
  const transcribe_status st = transducer_loop(tr, false, T_enc, frame_offset, &committed, &last, out, &iters);
  if (st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)",
                   iteration_cap(T_enc));
    return st;
  }
  *state = std::move(committed);
  *last_token = last;
  return TRANSCRIBE_OK;
}

// The unnamed parameter is the thread count, which this decoder ignores.
transcribe_status ctc_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d, int32_t,
                                    std::vector<DecodedToken>* out) {
  if (transcribe_status st = check_input(dec, frames, T_enc, d, "parakeet decoder (ctc)"); st != TRANSCRIBE_OK) {
    return st;
  }
  const int64_t t0 = now_us();
  const int32_t C = dec.ctc_classes;
  std::vector<float> row(static_cast<size_t>(C));
  const size_t before = out->size();
  // No class has index -1, so the first frame's class always counts as new.
  int32_t prev = -1;
  double proj_ms = 0.0;
  for (int32_t j = 0; j < T_enc; ++j) {
    matvec(dec.ctc_w, frames + static_cast<size_t>(j) * d, C, d, dec.ctc_b.data(), row.data());
    // Turns the row into log-probabilities. The maximum is subtracted before the exponentials, so
    // the largest term is exp(0) = 1 and large logits cannot overflow. For the row {2, 0}: m = 2,
    // sum = 1 + 0.135, corr = 2 + 0.127, and the top entry becomes -0.127, a probability of about
    // 0.88.
    float m = row[0];
    for (float v : row) m = std::max(m, v);
    double sum = 0.0;
    for (float v : row) sum += std::exp(static_cast<double>(v - m));
    const float corr = m + static_cast<float>(std::log(sum));
    for (float& v : row) v -= corr;
    const int32_t g = argmax_first(row.data(), C);
    // Repeats collapse into one token unless a blank lies between them: the classes 7, 7, blank, 7
    // give two tokens, at frames 0 and 3. The confidence is that of the run's first frame.
    if (g != prev && g != dec.blank_id) out->push_back({g, std::exp(row[static_cast<size_t>(g)]), j, 1});
    // Updated for blanks too, as that is what lets the same class be emitted again after one.
    prev = g;
  }
  proj_ms = static_cast<double>(now_us() - t0) / 1000.0;
  transcribe_log(TRANSCRIBE_LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T_enc, proj_ms,
                 static_cast<int32_t>(out->size() - before));
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
