#pragma once
// Small voxtral model files for tests and benchmarks, written with ggml's GGUF writer.
//
// Windows are short (3200 samples, 20 mel frames, 10 encoder frames stacked in pairs into 5
// audio tokens) unless a spec asks for more. The vocabulary is byte-level (the 256 byte pieces,
// one merge) with "<s>", "</s>", the four bracket pieces of the prompt, the "[AUDIO]"
// placeholder and a few whole words. Weights are random except for a programmed lookup in the
// last decoder layer (the test kit's Qwen-style decoder, without query and key norms and with a
// head of its own): a transcription prompt, which ends in "[TRANSCRIBE]", is answered
// "Ġhello Ġworld" and an instruction prompt, which ends in "[/INST]", "Ġbonjour", each then
// "</s>", with wide margins, while the random part still moves the logits for the numpy
// reference to check.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct VoxtralSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_ffn = 32;
  uint32_t num_mels = 16;
  uint32_t window_samples = 3200;  // "stt.frontend.n_samples"; 0 leaves the key out
  uint32_t hop = 160;
  bool store_nb_max_frames = true;  // "stt.frontend.nb_max_frames" = window_samples / hop
  uint32_t downsample = 2;          // encoder frames per audio token
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  // How the answers end: "eos"; "loop" (after "Ġworld" and "Ġbonjour" the same word again, so
  // the output repeats); "at_once" ("</s>" is the first token of every answer).
  std::string ending = "eos";
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection matrix and the embedding
  bool program_chain = true;
  float rms_eps = 1e-5f;
  // Scales the decoder layers' output projections (see QwenDecoderSpec::layer_gain).
  float layer_gain = 1.0f;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 11;
};

// The test vocabulary's pieces in id order (with `extra` filler pieces at the end), and the id of
// one piece (-1 when absent).
std::vector<std::string> voxtral_test_pieces(uint32_t extra = 0);
int32_t voxtral_test_id(const std::string& piece);

// Encoder frames of a window: the mel frames halved.
uint32_t voxtral_test_positions(const VoxtralSpec& spec);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as NAME.f32
// with a manifest.txt line "NAME ne0 ne1 ..." and hparams.txt holds "key value" lines, for the
// numpy reference.
void fill_voxtral_model(GgufBuilder& b, const VoxtralSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
