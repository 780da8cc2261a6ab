#pragma once
// The qwen3_asr audio encoder: log-mel chunks of 2 × n_window frames through three stride-2
// convolutions each (eight frames become one audio token), a position table that restarts in
// every chunk, transformer blocks over all tokens, a final norm and a two-layer projector.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/models/qwen3_asr/hparams.h"
#include "engine/models/qwen3_asr/weights.h"

namespace transcribe::qwen3_asr {

struct ChunkGeometry {
  int32_t frames = 0;
  int32_t chunk_frames = 0;
  int32_t n_chunks = 0;
  int32_t last_frames = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t last_aftercnn = 0;
  int32_t padded_tokens = 0;
  int32_t valid_tokens = 0;  // the audio-token count
  int32_t unchunked_tokens = 0;
};

ChunkGeometry chunk_geometry(int32_t frames, const Hparams& hp);

// Mel-major spectrogram (n_frames per bin) → chunk_frames × n_mels × n_chunks, zero-padded.
void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkGeometry& g,
                     std::vector<float>& out);

// count × width: sines in the first half, cosines in the second; zeros for an odd or too small
// width.
std::vector<float> sinusoid_positions(int32_t width, int32_t count, double base);

// valid × valid zeros: the single graph attends without restriction.
std::vector<float> encoder_attention_mask(const ChunkGeometry& g);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* mask_in = nullptr;
  ggml_tensor* out = nullptr;  // [O, valid_tokens]
  ggml_tensor* subsample = nullptr;
  ggml_tensor* pos_add = nullptr;
  ggml_tensor* block0 = nullptr;
  ggml_tensor* block_last = nullptr;
  ggml_tensor* ln_post = nullptr;
  ggml_tensor* proj = nullptr;
  ggml_cgraph* graph = nullptr;  // null: the build failed (logged)
  ChunkGeometry geometry;
};

struct EncoderGraphBatched {
  ggml_tensor* mel_in = nullptr;
  ggml_tensor* pos_in = nullptr;
  ggml_tensor* mask_in = nullptr;
  ggml_tensor* out = nullptr;  // [O, T_max, n_batch]
  ggml_cgraph* graph = nullptr;
  int32_t n_batch = 0;
  int32_t n_chunks_max = 0;
  int32_t per_chunk_aftercnn = 0;
  int32_t t_max = 0;
};

// Chunks pass through the convolution stem in groups that hold at most this many live bytes
// (64 MiB unless set); tests set a small budget so that every chunk runs alone. 0 restores it.
void set_stem_group_bytes_for_tests(size_t bytes);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& g,
                                 bool use_flash);
EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash);

}  // namespace transcribe::qwen3_asr
