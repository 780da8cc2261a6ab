#pragma once
// Small moss model files for tests and benchmarks, written with ggml's GGUF writer.
//
// Chunks are short (3200 samples: 20 mel frames, 10 encoder frames merged in pairs into 5 audio
// tokens, 25 a second, a time marker every second) unless a spec asks for more. The vocabulary is
// byte-level (the 256 byte pieces and one merge, "h e") with "<|endoftext|>" (the end token),
// "<|im_start|>", "<|im_end|>", "<|assistant|>", the "<|audio|>" placeholder and the pieces of the
// answer. The prompt's arrays: the head "<|im_start|>user\n"; the tail "\n", the instruction's
// bytes, "<|im_end|>\n<|im_start|><|assistant|>", stored whole as the suffix and in its two
// parts as the instruction head and tail (so the file offers hot words). Weights are random
// except for a programmed lookup in the last decoder layer (the test kit's Qwen-style decoder,
// query and key norms, head tied to the embedding): after "<|assistant|>" the answer's pieces
// follow one another, then "<|endoftext|>", with wide margins, while the random part still moves
// the logits for the numpy reference to check.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct MossSpec {
  uint32_t enc_layers = 2;
  uint32_t d_model = 32;  // the encoder's width; the adaptor's input is merge of its frames
  uint32_t enc_heads = 2;
  uint32_t enc_ffn = 48;
  uint32_t num_mels = 16;
  uint32_t chunk_samples = 3200;  // "stt.frontend.n_samples"; 0 leaves the key out (30 seconds)
  uint32_t hop = 160;
  // Shorter than the 400-point FFT, as the band is narrower than half the rate: a front end
  // that ignored either would give other features.
  uint32_t win_length = 320;
  uint32_t max_source_positions = 0;  // 0: the chunk's encoder frames
  uint32_t merge = 2;
  uint32_t dec_layers = 2;
  uint32_t hidden = 32;
  uint32_t dec_heads = 4;
  uint32_t dec_kv_heads = 2;
  uint32_t head_dim = 8;
  uint32_t intermediate = 48;
  uint32_t max_positions = 4096;
  uint32_t marker_every = 1;  // "stt.moss.time_marker_every_seconds"
  bool markers = true;        // "stt.moss.enable_time_marker"
  // The instruction inside the tail (its bytes are its tokens, "he" merged); no "h" before an "e"
  // across a word boundary.
  std::string instruction = "Transcribe with speakers and times.";
  // What the decoder says after "<|assistant|>": pieces of the vocabulary, each once.
  std::vector<std::string> answer = {"[0.00]", "[S1]", "\xC4\xA0Hello.", "[1.50]", "[S2]", "\xC4\xA0Hi!", "[2.00]"};
  // How the answer ends: "eos"; "loop" (its last piece again and again); "at_once" (the end
  // token first).
  std::string ending = "eos";
  ggml_type matrix_type = GGML_TYPE_F32;  // every projection matrix and the embedding
  bool program_chain = true;
  float layer_gain = 1.0f;  // see QwenDecoderSpec::layer_gain
  float rms_eps = 1e-6f;
  uint32_t extra_pieces = 0;  // "v0", "v1", ... after the named pieces, for vocabularies of real size
  uint32_t seed = 21;
};

// The vocabulary's pieces in id order, and the id of one piece (-1 when absent).
std::vector<std::string> moss_test_pieces(const MossSpec& spec);
int32_t moss_test_id(const MossSpec& spec, const std::string& piece);

// The ids the writer stores for the prompt's head, instruction head, instruction and tail.
std::vector<int32_t> moss_test_prefix(const MossSpec& spec);
std::vector<int32_t> moss_test_instruction_head(const MossSpec& spec);
std::vector<int32_t> moss_test_instruction_tail(const MossSpec& spec);
std::vector<int32_t> moss_test_suffix(const MossSpec& spec);

// Fills `b` with a valid model. With `dump_dir`, every tensor is also written there as NAME.f32
// with a manifest.txt line "NAME ne0 ne1 ..." and hparams.txt holds "key value" lines, for the
// numpy reference.
void fill_moss_model(GgufBuilder& b, const MossSpec& spec, const std::filesystem::path& dump_dir = {});

}  // namespace velto::engine_testing
