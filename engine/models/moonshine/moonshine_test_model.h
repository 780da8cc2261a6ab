#pragma once
// Small random-weight moonshine model files for tests and benchmarks, written with ggml's GGUF
// writer. Every tensor can also be written as raw float32 with a manifest, for the numpy
// reference (moonshine_reference.py).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/decoding/enc_dec_cache.h"
#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

struct MoonshineSpec {
  uint32_t enc_layers = 2;
  uint32_t dec_layers = 2;
  uint32_t d_model = 16;
  uint32_t n_heads = 2;
  uint32_t enc_ffn = 32;
  uint32_t dec_ffn = 16;      // SwiGLU half width
  uint32_t stem_middle = 24;  // the stem's middle channel count, free of d_model
  std::vector<int32_t> kernels = {127, 7, 3};
  std::vector<int32_t> strides = {64, 3, 2};  // 1 s of audio gives 40 frames
  uint32_t max_positions = 12;
  uint32_t pad_head_dim = 0;
  float partial_rotary = 0.9f;
  // Pieces after "<unk>", "<s>", "</s>" (ids 0, 1, 2: pad, start and end).
  std::vector<std::string> pieces = {"\xE2\x96\x81" "the", "\xE2\x96\x81" "cat", "s", "\xE2\x96\x81" "sat",
                                     "\xE2\x96\x81" "on", "\xE2\x96\x81" "a", "\xE2\x96\x81" "mat", "t",
                                     "\xE2\x96\x81" "dog", "ing", "\xE2\x96\x81" "ran", "ed"};
  int32_t eos_id = 2;
  // Spreads the logits: the tied embedding is the head, so its scale sets the margins between
  // the best and the second-best token.
  float embedding_scale = 3.0f;
  uint32_t seed = 3;
  ggml_type large_type = GGML_TYPE_F32;  // storage of tensors above 64 Ki elements
};

// Writes a family's tensors into a GGUF builder and, with a folder, each as NAME.f32 with a
// manifest.txt line "NAME ne0 ne1 ..." for a numpy reference. Tensors above 64 Ki elements are
// stored as `large`. Shared by moonshine and its streaming sibling.
class MoonshineWriter {
 public:
  MoonshineWriter(GgufBuilder& b, const std::filesystem::path& dir, uint32_t seed, ggml_type large)
      : b_(b), dir_(dir), seed_(seed), large_(large) {
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }

  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    b_.add_tensor(name, v.size() > 65536 ? large_ : GGML_TYPE_F32, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }

  void random(const std::string& name, const std::vector<int64_t>& ne, float scale) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    put(name, ne, random_values(n, seed_++, scale));
  }

  // Norm weights near `centre` so activations keep their size through the layers.
  void around(const std::string& name, int64_t n, float centre = 1.0f) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
    for (float& x : v) x = (x + 1.0f) * centre;
    put(name, {n}, v);
  }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
  ggml_type large_;
};


// Fills `b` with the keys and tensors of a valid model. With `dump_dir` every tensor is also
// written there as NAME.f32 with a manifest.txt line "NAME ne0 ne1 ...", and names.txt holds
// the family's name table (names.h) for the numpy reference.
void fill_moonshine_model(GgufBuilder& b, const MoonshineSpec& spec, const std::filesystem::path& dump_dir = {});

// Utterance b's rows of an F32 cache of either moonshine family, layer after layer: the first
// `self_rows` self keys, then values, and the first `cross_rows` cross keys, then values. Empty
// for a cache of another element type.
std::vector<float> moonshine_cache_rows(const transcribe::EncDecKvCache& kv, int64_t D, int32_t layers, int32_t b,
                                        int32_t self_rows, int32_t cross_rows);

// What a numpy reference of either moonshine family decoded, as its tokens.txt gives it: the ids
// on the first line, then "ended 0|1" and "margin M" (the smallest gap between the best and the
// second-best logit). A file that is missing or cut short reads as no tokens and no margin.
struct MoonshineReference {
  std::vector<int32_t> tokens;
  bool ended = false;
  double margin = 0;
};
MoonshineReference read_moonshine_reference(const std::filesystem::path& path);

}  // namespace velto::engine_testing
