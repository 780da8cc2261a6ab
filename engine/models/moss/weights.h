#pragma once
// The moss weight tensors, bound by name, type and shape straight into the shared blocks'
// records: the audio half (the window encoder and the merging adaptor) and the decoder half (a
// causal language model with query and key norms whose head is its token embedding).

#include <vector>

#include <ggml.h>

#include "engine/blocks/window_encoder.h"
#include "engine/blocks/window_encoder_weights.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/moss/hparams.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {

struct AdaptorWeights {
  ggml_tensor* fc1_w = nullptr;  // [adaptor_input_dim, hidden]
  ggml_tensor* fc1_b = nullptr;  // [hidden]
  ggml_tensor* fc2_w = nullptr;  // [hidden, hidden]
  ggml_tensor* fc2_b = nullptr;
  LayerNormWeights norm_out;  // [hidden]
};

struct Weights {
  WindowEncoderWeights enc;  // final_norm is "enc.final_norm"
  AdaptorWeights adaptor;
  speech_lm::DecoderWeights dec;  // head tied to token_embd; ffn_gate_up packed at load
  std::vector<speech_lm::GateUp> dec_gate_up;
};

// The window encoder's tensors under this family's names (its weights and its test files).
inline WindowEncoderTensorNames window_encoder_names() {
  using namespace names;
  return {.conv0_w = kEncConv0W,
          .conv0_b = kEncConv0B,
          .conv1_w = kEncConv1W,
          .conv1_b = kEncConv1B,
          .pos_emb = kEncPosEmb,
          .final_norm_w = kEncFinalNormW,
          .final_norm_b = kEncFinalNormB,
          .norm_attn_w = kEncNormAttnW,
          .norm_attn_b = kEncNormAttnB,
          .q_w = kEncQW,
          .q_b = kEncQB,
          .k_w = kEncKW,
          .v_w = kEncVW,
          .v_b = kEncVB,
          .out_w = kEncOutW,
          .out_b = kEncOutB,
          .norm_ffn_w = kEncNormFfnW,
          .norm_ffn_b = kEncNormFfnB,
          .fc1_w = kEncFc1W,
          .fc1_b = kEncFc1B,
          .fc2_w = kEncFc2W,
          .fc2_b = kEncFc2B};
}

speech_lm::DecoderTensorNames decoder_names();
speech_lm::DecoderShape decoder_shape(const Hparams& hp);

// Binds the audio half in the file's order, then the decoder: 1 without a context; 4 after the
// first missing or mismatching tensor (the core's message; "moss: dec.token_embd.weight shape
// [%lld,%lld], expected [%lld,%lld]" for the embedding, "moss: ffn gate/up dtype mismatch at
// layer %d" for a layer whose gate and up differ in type).
transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w);

}  // namespace transcribe::moss
