#pragma once
// The canary_qwen audio encoder graph: the shared 8x convolution subsampling, the stack of shared
// conformer blocks over a relative-position table, and the projection to the language model's
// width. Built per utterance into the caller's context; nothing is allocated or computed here.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/canary_qwen/hparams.h"
#include "engine/models/canary_qwen/weights.h"

namespace transcribe::canary_qwen {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;   // "mel.in" [T, 128]: the front end's rows, one per mel band
  ggml_tensor* pos_in = nullptr;   // "pos_emb.in" [D, 2T' - 1]; null without encoder layers
  ggml_tensor* out = nullptr;      // "perception.proj.out" [P, T'], a graph output
  // Taps for dumps (each may be null): the mel input, the subsampling output, the position
  // input, the outputs of layer 0, the middle and the last layer, the transposed final output and
  // the projected output.
  ggml_tensor* tap_mel = nullptr;
  ggml_tensor* tap_pre_encode = nullptr;
  ggml_tensor* tap_pos = nullptr;
  ggml_tensor* tap_block0 = nullptr;
  ggml_tensor* tap_block_mid = nullptr;
  ggml_tensor* tap_block_last = nullptr;
  ggml_tensor* tap_final = nullptr;  // "enc.final" [T', D]
  ggml_tensor* tap_proj = nullptr;
  ggml_cgraph* graph = nullptr;
};

// The graph of one utterance of `n_mel_frames` frames. `kv_type` is the conformer block's K/V
// type under flash attention (kFlashKvTypeAuto: F16 unless the key weight is F32); `device_name`
// is the primary back end's (it chooses the convolution kernels). A failed check logs one error
// line and returns a record without a graph.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                 int32_t kv_type, bool flash, const char* device_name);

// The relative-position table of T' encoder frames: 2T' - 1 rows of D floats, row r for position
// T' - 1 - r, sines at even and cosines at odd columns (a last odd column stays 0).
void compute_rel_pos_table(std::vector<float>* table, int32_t d_model, int32_t n_frames);

}  // namespace transcribe::canary_qwen
