/*
 * Greedy decoding on the host, from encoder frames to tokens paired with the frame that emitted
 * them. decoder_init has to run first: it copies the head's weights into plain float vectors, for
 * either the CTC head or the transducer. ctc_greedy_decode and rnnt_greedy_decode then read those
 * vectors without changing them, and both treat the last class, V - 1, as blank.
 */
#include "engine/models/gigaam/decoder.h"

#include <algorithm>
#include <utility>

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/decoding/token_scoring.h"

namespace transcribe::gigaam {
namespace {

constexpr const char* kDecoderLabel = "gigaam decoder";

bool host_copy(const ggml_tensor* t, std::vector<float>* out) { return read_tensor_to_f32(t, out, kDecoderLabel); }

// The transducer's prediction for one input: the first LSTM layer's next state and the joint's
// predictor projection of it.
struct Prediction {
  PredictorState state;
  std::vector<float> p;  // J
};

// Runs one LSTM step and projects the new hidden state to the joint's width J. The input is copied
// because the step works on x in place, and out->state starts as a copy of from, so the caller's
// state stays as it was.
void predict(const GigaamHostDecoder& dec, const PredictorState& from, const std::vector<float>& input,
             LstmScratch* scratch, Prediction* out) {
  std::vector<float> x = input;
  out->state = from;
  lstm_stack_step(dec.first_layer, dec.H, from, &x, &out->state, scratch);
  out->p.resize(static_cast<size_t>(dec.J));
  matvec(dec.joint_pred_w, out->state.h[0].data(), dec.J, dec.H, dec.joint_pred_b.data(), out->p.data());
}

}  // namespace

transcribe_status decoder_init(const GigaamHParams& hp, const GigaamWeights& w, GigaamHostDecoder* dec) {
  dec->d_model = hp.d_model;
  dec->V = hp.n_classes();
  // The CTC head needs only its own matrix and bias, so H, J and the transducer's weights are left
  // unset on this path.
  if (hp.head_is_ctc) {
    return host_copy(w.ctc_w, &dec->ctc_w) && host_copy(w.ctc_b, &dec->ctc_b) ? TRANSCRIBE_OK
                                                                                : TRANSCRIBE_ERR_GGUF_LOAD;
  }
  dec->H = hp.pred_hidden;
  dec->J = hp.joint_hidden;
  bool ok = host_copy(w.pred_embed, &dec->embed);
  dec->first_layer.clear();
  dec->further_layers.clear();
  // ok is part of the loop condition, so copying ends at the first tensor that cannot be read.
  for (size_t i = 0; ok && i < w.lstm.size(); ++i) {
    LstmLayer l;
    ok = host_copy(w.lstm[i].wx, &l.wx) && host_copy(w.lstm[i].wh, &l.wh) && host_copy(w.lstm[i].bias, &l.bias);
    (i == 0 ? dec->first_layer : dec->further_layers).push_back(std::move(l));
  }
  ok = ok && host_copy(w.joint_enc_w, &dec->joint_enc_w) && host_copy(w.joint_enc_b, &dec->joint_enc_b) &&
       host_copy(w.joint_pred_w, &dec->joint_pred_w) && host_copy(w.joint_pred_b, &dec->joint_pred_b) &&
       host_copy(w.joint_out_w, &dec->joint_out_w) && host_copy(w.joint_out_b, &dec->joint_out_b);
  // A transducer without an LSTM layer is refused here, because predict relies on first_layer.
  return ok && dec->first_layer.size() == 1 ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status ctc_greedy_decode(const GigaamHostDecoder& dec, const float* enc, int32_t T,
                                    std::vector<GigaamToken>* out) {
  out->clear();
  const int32_t D = dec.d_model, V = dec.V;
  if (enc == nullptr || T <= 0 || D <= 0 || V <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // matvec reads D * V weights and V biases, so the sizes are checked before the first frame.
  if (dec.ctc_w.size() != static_cast<size_t>(D) * V || dec.ctc_b.size() != static_cast<size_t>(V)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                   dec.ctc_w.size(), D * V, dec.ctc_b.size(), V);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // The log-softmax keeps each frame's order, so the best class is the best logit.
  const int32_t blank = V - 1;
  std::vector<float> logits(static_cast<size_t>(V));
  // -1 equals no class, so the first frame can emit at once.
  int32_t prev = -1;
  for (int32_t t = 0; t < T; ++t) {
    matvec(dec.ctc_w, enc + static_cast<size_t>(t) * D, V, D, dec.ctc_b.data(), logits.data());
    const int32_t k = argmax_first(logits.data(), V);
    // A class is emitted when it differs from the frame before and is not blank. With V = 5 and
    // best classes 2, 2, 4, 2 the output is class 2 at frame 0 and again at frame 3: the blank
    // between them, which also becomes prev, separates the repeat.
    if (k != prev && k != blank) out->push_back({k, t});
    prev = k;
  }
  return TRANSCRIBE_OK;
}

transcribe_status rnnt_greedy_decode(const GigaamHostDecoder& dec, const float* enc, int32_t T, int32_t max_symbols,
                                     std::vector<GigaamToken>* out) {
  out->clear();
  const int32_t D = dec.d_model, H = dec.H, J = dec.J, V = dec.V;
  if (enc == nullptr || T <= 0 || V <= 0 || dec.first_layer.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t blank = V - 1;
  // The joint's encoder projection of every frame, once.
  std::vector<float> E(static_cast<size_t>(T) * J);
  for (int32_t t = 0; t < T; ++t) {
    matvec(dec.joint_enc_w, enc + static_cast<size_t>(t) * D, J, D, dec.joint_enc_b.data(), E.data() + size_t(t) * J);
  }
  PredictorState state;
  init_predictor_state(&state, 1, H);
  LstmScratch scratch;
  Prediction next;  // the prediction for the last emitted token (a zero input before the first)
  // The start input is a zero vector of length H, the same length as an embedding row.
  predict(dec, state, std::vector<float>(static_cast<size_t>(H), 0.0f), &scratch, &next);
  std::vector<float> z(static_cast<size_t>(J)), logits(static_cast<size_t>(V));
  int32_t emitted_here = 0;
  for (int32_t t = 0; t < T;) {
    const float* e = E.data() + static_cast<size_t>(t) * J;
    // The joint adds the encoder and predictor projections and applies a ReLU.
    for (int32_t j = 0; j < J; ++j) z[static_cast<size_t>(j)] = std::max(0.0f, e[j] + next.p[static_cast<size_t>(j)]);
    matvec(dec.joint_out_w, z.data(), V, J, dec.joint_out_b.data(), logits.data());
    const int32_t k = argmax_first(logits.data(), V);
    // The cap guarantees progress: without it a frame that never yields blank would loop forever.
    // With max_symbols at 3, a frame that has emitted three tokens moves on whatever its next best
    // class is. next stays as it is, since the prediction changes only when a token is emitted.
    if (k == blank || emitted_here >= max_symbols) {
      ++t;
      emitted_here = 0;
      continue;
    }
    out->push_back({k, t});
    ++emitted_here;
    // The LSTM state advances only on an emitted token. That token's embedding row, H floats from
    // k * H, is then the input for the next prediction, and the same frame is tried again.
    state = next.state;
    const float* row = dec.embed.data() + static_cast<size_t>(k) * H;
    predict(dec, state, std::vector<float>(row, row + H), &scratch, &next);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
