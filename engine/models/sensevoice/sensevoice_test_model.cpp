#include "engine/models/sensevoice/sensevoice_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/sensevoice/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::sensevoice::names;

class SenseVoiceWriter {
 public:
  SenseVoiceWriter(GgufBuilder& b, const std::filesystem::path& dir, uint32_t seed, ggml_type large)
      : b_(b), dir_(dir), seed_(seed), large_(large) {
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v,
           ggml_type type = GGML_TYPE_F32) {
    b_.add_tensor(name, type, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, float add_first = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = random_values(n, seed_++, scale);
    v.front() += add_first;
    put(name, ne, v);
  }
  // A layer matrix, in the storage type the test model asks for.
  void matrix(const std::string& name, const std::vector<int64_t>& ne, float scale) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    put(name, ne, random_values(n, seed_++, scale), large_);
  }
  void around(const std::string& name, int64_t n, float centre, float spread) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, spread);
    for (float& x : v) x += centre;
    put(name, {n}, v);
  }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
  ggml_type large_;
};

void sanm_layer(SenseVoiceWriter& w, const std::string& p, int64_t d_in, const SenseVoiceSpec& s) {
  using namespace names;
  const int64_t d = s.d_model, f = s.d_ff;
  w.around(p + kNormAttnWeight, d_in, 1.0f, 0.1f);
  w.random(p + kNormAttnBias, {d_in}, 0.1f);
  w.matrix(p + kAttnQkvWeight, {d_in, 3 * d}, 0.3f);
  w.random(p + kAttnQkvBias, {3 * d}, 0.1f);
  w.matrix(p + kAttnOutWeight, {d, d}, 0.3f);
  w.random(p + kAttnOutBias, {d}, 0.1f);
  w.random(p + kAttnFsmnWeight, {s.kernel, 1, d}, 0.3f);
  w.around(p + kNormFfnWeight, d, 1.0f, 0.1f);
  w.random(p + kNormFfnBias, {d}, 0.1f);
  w.matrix(p + kFfnFc1Weight, {d, f}, 0.3f);
  w.random(p + kFfnFc1Bias, {f}, 0.1f);
  w.matrix(p + kFfnFc2Weight, {f, d}, 0.3f);
  w.random(p + kFfnFc2Bias, {d}, 0.1f);
}

}  // namespace

const std::vector<std::string>& sensevoice_test_pieces() {
  static const std::vector<std::string> pieces = {
      "<blank>",  "<|zh|>",    "<|en|>",    "<|yue|>",      "<|ja|>",  "<|ko|>",
      "<|nospeech|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>", "\xE2\x96\x81" "hello", "\xE2\x96\x81" "world",
      "s",        "\xE2\x96\x81" "a", "t"};
  return pieces;
}

void fill_sensevoice_model(GgufBuilder& b, const SenseVoiceSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  const std::vector<std::string>& pieces = sensevoice_test_pieces();
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  std::vector<int32_t> types(pieces.size(), 1);
  for (int32_t i = 1; i < kSenseVoiceTestTags; ++i) types[static_cast<size_t>(i)] = 3;
  b.set_i32_array("tokenizer.ggml.token_type", types);
  const auto V = static_cast<int64_t>(pieces.size());
  const int64_t di = static_cast<int64_t>(s.num_mels) * s.lfr_m, d = s.d_model;

  b.set_u32(kEncNBlocks, s.n_blocks);
  b.set_u32(kEncTpBlocks, s.tp_blocks);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncDInput, static_cast<uint32_t>(di));
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncDFf, s.d_ff);
  b.set_u32(kEncKernelSize, s.kernel);
  b.set_u32(kEncSanmShift, 0);
  b.set_str(kEncAttentionType, "sanm");
  b.set_bool(kEncNormalizeBefore, true);
  // Prefix rows as the published model numbers them.
  b.set_u32(kSpecialLangAuto, 0);
  b.set_u32(kSpecialLangZh, 3);
  b.set_u32(kSpecialLangEn, 4);
  b.set_u32(kSpecialLangYue, 7);
  b.set_u32(kSpecialLangJa, 11);
  b.set_u32(kSpecialLangKo, 12);
  b.set_u32(kSpecialLangNospeech, 13);
  b.set_u32(kSpecialWithItn, 14);
  b.set_u32(kSpecialWoItn, 15);
  b.set_str(kFrontendType, "kaldi_fbank_lfr");
  b.set_u32(kFrontendNumMels, s.num_mels);
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNFft, 512);
  b.set_u32(kFrontendWinLength, 400);
  b.set_u32(kFrontendHopLength, 160);
  b.set_str(kFrontendWindow, "hamming");
  b.set_str(kFrontendNormalize, "per_feature");
  b.set_str(kFrontendFbankStyle, "kaldi_htk");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_u32(kFrontendLfrM, s.lfr_m);
  b.set_u32(kFrontendLfrN, s.lfr_n);

  SenseVoiceWriter w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  // Kaldi log filter banks of 16-bit audio sit near 10-20: shift and scale bring them near 0 and 1.
  w.around(kCmvnShift, di, -14.0f, 1.0f);
  w.around(kCmvnScale, di, 0.5f, 0.05f);
  w.random(kEmbedWeight, {di, 16}, 1.0f);
  sanm_layer(w, kFirstLayer, di, s);
  for (uint32_t i = 0; i + 1 < s.n_blocks; ++i) sanm_layer(w, indexed(kMainLayer, static_cast<int>(i)), d, s);
  w.around(kAfterNormWeight, d, 1.0f, 0.1f);
  w.random(kAfterNormBias, {d}, 0.1f);
  for (uint32_t i = 0; i < s.tp_blocks; ++i) sanm_layer(w, indexed(kTpLayer, static_cast<int>(i)), d, s);
  w.around(kTpNormWeight, d, 1.0f, 0.1f);
  w.random(kTpNormBias, {d}, 0.1f);
  w.random(kCtcWeight, {d, V}, s.head_scale);
  w.random(kCtcBias, {V}, 0.5f, s.blank_bias);
}

}  // namespace velto::engine_testing
