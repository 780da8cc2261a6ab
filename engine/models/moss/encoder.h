#pragma once
// The moss audio encoder and adaptor: samples cut into chunks of one fixed length (the last one
// padded with zeros), each chunk's log-mel through the shared window encoder, the frames of real
// audio kept and joined across chunks, and the adaptor merging each run of `merge` frames into
// one audio embedding of the decoder's width.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/moss/hparams.h"
#include "engine/models/moss/weights.h"

namespace transcribe::moss {

struct MossModel;
struct MossSession;

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;      // "enc.mel.in" F32 [n_frames, enc_n_mels] (a bin's frames together)
  ggml_tensor* out = nullptr;         // "enc.ln_post.out" F32 [d, n_frames / 2]
  ggml_tensor* pos_add = nullptr;     // "enc.pos_add.out": the stem plus the positions
  ggml_tensor* block0 = nullptr;      // "enc.block.0.out"
  ggml_tensor* block_last = nullptr;  // "enc.block.<last>.out"
  ggml_cgraph* graph = nullptr;       // null: refused (logged)
};

struct AdaptorGraph {
  ggml_tensor* in = nullptr;      // "enc.merge.in" F32 [d, T_trim]
  ggml_tensor* merged = nullptr;  // "enc.merge.out" F32 [merge · d, T]
  ggml_tensor* out = nullptr;     // "enc.adaptor.out" F32 [hidden, T]
  ggml_cgraph* graph = nullptr;
  int32_t n_tokens = 0;  // T
};

// Audio tokens of `n_samples` samples: ceil(n / (2 · hop · merge)); 0 for no samples or a step
// that is not positive.
int32_t audio_tokens_for_samples(int64_t n_samples, const Hparams& hp);

// One chunk of n_frames mel frames (positive and even, half of it within the position table).
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames,
                                 bool use_flash);

// The adaptor over T_trim kept frames (a positive multiple of merge).
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames_kept);

// One utterance into *out_embeddings (out_n_tokens × hidden floats, token-major); *mel_time_us
// and *encoder_time_us grow by the time spent in the front end and in the graphs. With `dump`
// (and dumping on) the first chunk's features and taps and the adaptor's are dumped. 4 for bad
// geometry, 7 for a context or allocation failure, 8 for the scheduler or a computation, the
// front end's status for its failure; nothing is kept after one.
transcribe_status encode(MossSession* s, const MossModel& m, const float* samples, int32_t n_samples, bool dump,
                         std::vector<float>* out_embeddings, int32_t* out_n_tokens, int64_t* mel_time_us,
                         int64_t* encoder_time_us);

// A fresh graph context of `mib` MiB (tensor metadata only) for the session's next graph; 7 when
// it cannot be made.
transcribe_status reset_graph_context(MossSession* s, size_t mib);

}  // namespace transcribe::moss
