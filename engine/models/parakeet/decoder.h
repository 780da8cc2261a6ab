#pragma once
// Greedy decoders of the parakeet heads: token-and-duration transducer (TDT), plain transducer
// (RNN-T, also chunk by chunk for streams) and CTC. The prediction and joint networks are small
// enough per step that they run as host loops (engine/decoding/lstm_predictor.h) over F32
// copies made once at load, whatever device the encoder used.

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/decoding/lstm_predictor.h"
#include "engine/decoding/token_scoring.h"
#include "engine/include/transcribe.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/weights.h"

namespace transcribe::parakeet {

struct DecodedToken {
  int32_t id = 0;
  float confidence = 0.0f;  // 0..1
  int32_t frame = 0;        // encoder frame of emission
  int32_t duration = 1;     // encoder frames
};

// The prediction network's host pieces are shared with every transducer family.
using transcribe::PredictorState;
using PredictorLayer = transcribe::LstmLayer;
using transcribe::argmax_first;
using transcribe::init_predictor_state;
using transcribe::token_confidence;

struct JointWeights {
  int32_t d_enc = 0, H = 0, J = 0, N = 0;
  std::string activation;
  std::vector<float> enc_w, enc_b;    // J rows of d_enc, J
  std::vector<float> pred_w, pred_b;  // J rows of H, J
  std::vector<float> out_w, out_b;    // N rows of J, N
};

struct ParakeetDecoder {
  int32_t head_kind = kHeadTdt;
  int32_t H = 0;
  int32_t V = 0;  // predictor vocabulary, blank last
  std::vector<float> embed;  // V rows of H
  std::vector<PredictorLayer> layers;
  JointWeights joint;
  int32_t ctc_classes = 0;
  int32_t ctc_d_enc = 0;
  std::vector<float> ctc_w;  // C rows of d_enc
  std::vector<float> ctc_b;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank_id = 0;
};

// The tensor's values as floats (converted from its storage type); false after an error line
// prefixed "parakeet decoder".
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out);

// Fills the decoder from the bound weights (on their back end). 0, or 4 after an error line.
transcribe_status decoder_init(const ParakeetHParams& hp, const ParakeetWeights& w, ParakeetDecoder* dec);

// Frames are T_enc rows of d floats. Tokens are appended; the list is never cleared here.
transcribe_status tdt_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                    int32_t n_threads, std::vector<DecodedToken>* out);
transcribe_status rnnt_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                     int32_t n_threads, std::vector<DecodedToken>* out);
// One chunk of a stream: continues from `state` and `last_token` and leaves them at the end of
// the chunk (unchanged when the call fails). Emitted frames are offset by `frame_offset`.
transcribe_status rnnt_stream_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                     PredictorState* state, int32_t* last_token, int64_t frame_offset,
                                     int32_t n_threads, std::vector<DecodedToken>* out);
transcribe_status ctc_greedy_decode(const ParakeetDecoder& dec, const float* frames, int32_t T_enc, int32_t d,
                                    int32_t n_threads, std::vector<DecodedToken>* out);

}  // namespace transcribe::parakeet
