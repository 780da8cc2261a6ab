#pragma once
// Small random-weight canary model files for tests and benchmarks, written with ggml's GGUF
// writer: 128 mel bins, subsampling 8, either prompt format, an optional aggregate tokenizer and
// encoder-to-decoder projection. Every tensor can also be written as raw float32 with a manifest
// for the numpy reference (canary_reference.py).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

// The fixture's vocabulary ids.
struct CanaryIds {
  static constexpr int32_t kUnk = 0, kEndOfText = 1, kStartOfTranscript = 2, kPad = 3, kStartOfContext = 4,
                           kPnc = 5, kNoPnc = 6, kNoItn = 7, kNoTimestamp = 8, kNoDiarize = 9, kTranscribe = 10,
                           kTranslate = 11, kEmotion = 12, kEn = 13, kDe = 14, kFr = 15, kWordBoundary = 16, kThe = 17,
                           kCat = 18, kDie = 29;
};

// A decoder that says `ids` whatever the audio: the position after a prompt of `prompt_length`
// tokens scores ids[0] highest, the next ids[1], and so on, each by a wide margin (end the list
// with the end token for a run that ends on its own). The ids must differ, at most d_dec / 2 of
// them. The encoder keeps its random weights, so the audio still flows through every graph.
struct DecoderScript {
  int32_t prompt_length = 0;
  std::vector<int32_t> ids;
};

struct CanarySpec {
  std::string prompt_format = "canary";
  bool single_sp = false;
  bool aggregate = false;  // en and de sub-vocabularies
  bool projection = false;
  uint32_t enc_layers = 2;
  uint32_t d_enc = 16;
  uint32_t enc_heads = 2;
  uint32_t enc_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  uint32_t dec_layers = 2;
  uint32_t d_dec = 16;
  uint32_t dec_heads = 2;
  uint32_t dec_ff = 32;
  uint32_t max_position = 32;
  uint32_t pos_emb_max_len = 5000;
  std::string activation = "relu";
  std::vector<std::string> languages = {"en", "de", "fr"};
  std::vector<std::string> pairs;  // advertised translation pairs; empty allows all
  int32_t eos_id = CanaryIds::kEndOfText;  // the tokenizer's end id; -1 leaves it to endoftext_id
  uint32_t extra_pieces = 0;  // plain pieces "v0", "v1", ... after the fixture's own
  float head_scale = 3.0f;                 // widens the logit margins of the head
  uint32_t seed = 11;
  ggml_type large_type = GGML_TYPE_F32;  // storage of matrices above 64 Ki elements
  DecoderScript script;                  // empty: the random decoder's own text
};

// The vocabulary pieces, id order.
std::vector<std::string> canary_pieces();

// Fills `b` with the keys and tensors of a valid model. With `dump_dir` every tensor is also
// written there as NAME.f32 with a manifest.txt line "NAME ne0 ne1 ...", and names.txt holds the
// family's name table for the numpy reference.
void fill_canary_model(GgufBuilder& b, const CanarySpec& spec, const std::filesystem::path& dump_dir = {});

// "the cat sat" as espeak-ng speaks it, resampled by sox to 16 kHz mono float samples in `dir`;
// empty when either tool fails.
std::vector<float> spoken_test_audio(const std::filesystem::path& dir);

// A cohere file: the same network (projection always, head tied to the embedding) under cohere's
// keys and names, over the canary vocabulary.
struct CohereSpec {
  uint32_t enc_layers = 2;
  uint32_t d_enc = 24;
  uint32_t enc_heads = 2;
  uint32_t enc_ff = 32;
  uint32_t conv_kernel = 3;
  uint32_t channels = 4;
  uint32_t dec_layers = 2;
  uint32_t d_dec = 16;
  uint32_t dec_heads = 2;
  uint32_t dec_ff = 32;
  uint32_t max_seq_len = 32;
  uint32_t pos_emb_max_len = 5000;
  std::string activation = "relu";
  int64_t embedding_rows = 33;  // fewer than the tokenizer's pieces leaves some without a row
  int32_t eos_id = CanaryIds::kEndOfText;
  float embedding_scale = 2.0f;  // the tied head: widens the logit margins
  uint32_t seed = 31;
  ggml_type large_type = GGML_TYPE_F32;
  DecoderScript script;
};

void fill_cohere_model(GgufBuilder& b, const CohereSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
