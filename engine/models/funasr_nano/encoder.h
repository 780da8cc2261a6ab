#pragma once
// The audio stage of funasr_nano: the SAN-M encoder graph over stacked filter-bank features, the
// adaptor graph into the decoder's width, and the run of both for one utterance.

#include <cstdint>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/models/funasr_nano/hparams.h"
#include "engine/models/funasr_nano/weights.h"

namespace transcribe::funasr_nano {

struct FunAsrNanoModel;
struct FunAsrNanoSession;

struct EncoderGraph {
  ggml_tensor* features = nullptr;   // F32 [d_input, T], "frontend.fbank.lfr.cmvn.out"
  ggml_tensor* positions = nullptr;  // F32 [d_input, T], "pe.in"
  ggml_tensor* out = nullptr;        // F32 [d_model, T]
  // The taps for dumps, in the order of encoder_taps (null when the stage is missing).
  ggml_tensor* taps[10] = {};
  ggml_cgraph* graph = nullptr;  // null: the build failed (logged)
};

struct AdaptorGraph {
  ggml_tensor* input = nullptr;  // F32 [encoder_dim, T], "adaptor.enc_in"
  ggml_tensor* out = nullptr;    // F32 [llm_dim, T], "adaptor.out"
  ggml_tensor* taps[4] = {};     // linear1, linear2, the first block, the output
  ggml_cgraph* graph = nullptr;
};

// The dump name and label of each tap, in the order of EncoderGraph::taps and AdaptorGraph::taps:
// a stack's middle and last layers are named by their index ("enc.encoders.%d.out").
struct Tap {
  std::string name;
  const char* label;
};
std::vector<Tap> encoder_taps(const Hparams& hp);
std::vector<Tap> adaptor_taps();

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames);

// Frees the session's compute context and makes one of `mib` MiB holding tensor descriptions
// only: 0, or 7 (nothing logged).
transcribe_status reset_compute_context(FunAsrNanoSession* s, int32_t mib);

// The encoder and adaptor over features [n_frames x d_input] already in s->features: fills the
// session's positions, encoder_out and adaptor_out, adds the encoder's compute time to
// *encoder_us and dumps the taps when dumping is on. 0, 4, 7 or 8 (each logged).
transcribe_status encode_features(FunAsrNanoSession* s, const FunAsrNanoModel* m, int32_t n_frames,
                                  int64_t* encoder_us);

// One utterance's whole audio stage: the front end into s->features (its time into s->mel_us),
// then encode_features; *n_audio gets the audio token count, whose embeddings are the first
// *n_audio rows of s->adaptor_out. Audio shorter than one frame gives 1.
transcribe_status encode_audio(FunAsrNanoSession* s, const FunAsrNanoModel* m, const float* samples,
                               int32_t n_samples, int32_t* n_audio);

}  // namespace transcribe::funasr_nano
