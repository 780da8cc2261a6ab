#pragma once
// The gigaam heads on the host: greedy CTC over a linear head, and greedy RNN-T with an LSTM
// predictor and a ReLU joint, over F32 copies of the weights made once at load.

#include <cstdint>
#include <vector>

#include "engine/decoding/lstm_predictor.h"
#include "engine/include/transcribe.h"
#include "engine/models/gigaam/hparams.h"
#include "engine/models/gigaam/weights.h"

namespace transcribe::gigaam {

// Symbols one encoder frame may emit before the transducer moves on.
inline constexpr int32_t kMaxSymbolsPerFrame = 10;

// Row-major host matrices: row u holds output unit u's weights. Only the model's head is filled.
struct GigaamHostDecoder {
  int32_t d_model = 0, H = 0, J = 0, V = 0;  // V: the head's classes, blank last
  std::vector<float> embed;                  // V rows of H
  std::vector<LstmLayer> first_layer;        // the predictor layer decoding feeds (one entry)
  std::vector<LstmLayer> further_layers;     // converted, but not chained by the decoder
  std::vector<float> joint_enc_w, joint_enc_b;    // J rows of d_model, J
  std::vector<float> joint_pred_w, joint_pred_b;  // J rows of H, J
  std::vector<float> joint_out_w, joint_out_b;    // V rows of J, V
  std::vector<float> ctc_w, ctc_b;                // V rows of d_model, V
};

struct GigaamToken {
  int32_t id = 0;
  int32_t frame = 0;  // encoder frame of emission
};

// Converts the head's tensors (any admitted storage type) from their back end. 0, or 4 after an
// error line naming the tensor.
transcribe_status decoder_init(const GigaamHParams& hp, const GigaamWeights& w, GigaamHostDecoder* dec);

// `enc` is T rows of d_model floats. The token list is replaced. CTC: 1 for an empty input or
// head, or host arrays of the wrong size (after an error line).
transcribe_status ctc_greedy_decode(const GigaamHostDecoder& dec, const float* enc, int32_t T,
                                    std::vector<GigaamToken>* out);
transcribe_status rnnt_greedy_decode(const GigaamHostDecoder& dec, const float* enc, int32_t T, int32_t max_symbols,
                                     std::vector<GigaamToken>* out);

}  // namespace transcribe::gigaam
