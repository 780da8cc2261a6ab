#pragma once
// Hyper-parameters of the sortformer network ("stt.sortformer.*" and "stt.frontend.*"), read
// and checked once at load, for a sortformer file and for a diarizer embedded in another family's
// file alike; read-only afterwards.

#include <cstdint>
#include <string>

#include <gguf.h>

#include "engine/include/transcribe.h"

namespace transcribe::sortformer {

struct SortformerHParams {
  int32_t max_speakers = 0;  // S, speaker outputs
  int32_t frame_hop = 0;     // audio samples per output frame: the time base of segments
  // Conformer encoder.
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;  // D
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;  // mel frames per encoder frame
  int32_t subsampling_channels = 0;
  int32_t feat_in = 0;  // required, not interpreted
  int32_t pos_emb_max_len = 0;
  std::string conv_norm_type;  // required, not interpreted: batch norm is always used
  // Post-norm transformer.
  int32_t tf_n_layers = 0;
  int32_t tf_d_model = 0;  // C
  int32_t tf_n_heads = 0;
  int32_t tf_d_ff = 0;          // F
  std::string tf_activation;    // required, not interpreted: the feed-forward uses ReLU
  bool pre_ln = false;          // true is refused
  // Front end.
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;  // required, not applied
  std::string normalize;
  float dither = 0.0f;  // required, not applied
  float pre_emphasis = 0.0f;
  // Streaming defaults.
  int32_t chunk_len = 0;
  int32_t spkcache_len = 0;
  int32_t fifo_len = 0;
  int32_t spkcache_update_period = 0;
};

// Reads every key in table order and checks the values. 1 for a null context; 4 after one
// error line for a missing or mistyped key or a refused value (no speakers, encoder or
// transformer heads that do not divide their width, a pre-norm transformer); 0 on success.
transcribe_status read_hparams(const gguf_context* ctx, SortformerHParams* hp);

}  // namespace transcribe::sortformer
