#pragma once
// Hyper-parameters of a parakeet model file ("stt.parakeet.*" and "stt.frontend.*"), read and
// checked once at load; read-only afterwards.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gguf.h>

#include "engine/core/file_parts.h"
#include "engine/include/transcribe.h"

struct transcribe_model;

namespace transcribe::parakeet {

enum ParakeetHeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttContextStyle : int32_t { kAttRegular = 0, kAttChunkedLimited = 1, kAttChunkedLimitedWithRc = 2 };
enum ConvNormType : int32_t { kConvBatchNorm = 0, kConvLayerNorm = 1 };

// Symbols a transducer may emit on one encoder frame before it is moved on, when the file does
// not say (RNN-T heads always use it).
inline constexpr int32_t kDefaultMaxSymbols = 10;

struct ParakeetHParams {
  int32_t head_kind = kHeadTdt;  // ParakeetHeadKind
  // Encoder.
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t conv_kernel = 0;           // depthwise kernel of the convolution module
  int32_t subsampling_factor = 0;    // mel frames per encoder frame
  int32_t subsampling_channels = 0;  // channels of the pre-encode convolutions
  int32_t pos_emb_max_len = 0;
  bool use_bias = false;             // linear and convolution biases present
  bool xscaling = false;             // pre-encode output scaled by sqrt(d_model)
  int32_t att_context_left = -1;     // -1 unlimited
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;  // training menu (left, right)
  std::vector<int32_t> att_chunk_left_choices;   // buffered-streaming menus, encoder frames
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = kAttRegular;  // AttContextStyle
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_type = kConvBatchNorm;  // ConvNormType
  int32_t pre_encode_cache_size = 0;        // cache-aware streaming numbers (0 = derived)
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  // Predictor and joint (transducer heads).
  int32_t predictor_hidden = 0;
  int32_t predictor_n_layers = 0;
  int32_t predictor_vocab = 0;  // including the blank, its last id
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;  // TDT: duration classes
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;  // one per duration class
  int32_t max_symbols = 0;             // symbols per frame before a forced advance
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  int32_t ctc_n_classes = 0;  // vocabulary plus blank; set by bind_weights
  // Language prompt.
  bool prompt_enabled = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;  // prompt slot of each locale
  int32_t prompt_auto_id = -1;          // slot when no locale is chosen
  // Speaker kernels.
  bool spk_kernel_enabled = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// Capability defaults set before any key is read; cannot fail.
void set_capabilities(transcribe_model* model);

// Reads and checks every key. 1 for a null context; 4 after one error line for anything else
// wrong; 0 on success. Fields read before a failure keep their values.
transcribe_status read_hparams(const gguf_context* ctx, ParakeetHParams* hp);

// The file's numbered parts and the settings that count them, as `hp` holds them: the encoder's
// layers and the predictor's LSTM layers (none promised by a CTC head). The load checks the file
// holds them before it sizes a table by them.
std::array<PartCount, 2> part_counts(const ParakeetHParams& hp);

// Milliseconds per encoder frame.
double frame_ms(const ParakeetHParams& hp);

// The pre-encode subsampling: three stride-2 stages (subsampling_factor 8).
inline constexpr int kSubsamplingStages = 3;

// Frames after one stride-2 stage of n frames.
int32_t stage_length(const ParakeetHParams& hp, int32_t n);

// Encoder frames of m mel frames after the three stride-2 stages.
int32_t encoder_length(const ParakeetHParams& hp, int32_t m);

// The audio the encoder's positions were made for: pos_emb_max_len encoder frames, in
// milliseconds (0 when the file names none).
int64_t max_audio_ms(const ParakeetHParams& hp);

// Warns (under `label`) when an utterance of `n_mel_frames` runs past max_audio_ms: the run goes
// on, its text may be worse past there.
void warn_past_trained_positions(const ParakeetHParams& hp, int32_t n_mel_frames, const char* label);

}  // namespace transcribe::parakeet
