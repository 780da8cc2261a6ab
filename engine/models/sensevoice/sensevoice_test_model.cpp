/*
 * Fills a GGUF builder with a complete, tiny model: the metadata keys first, then random tensors
 * whose shapes follow from the same spec. The piece list sets the width of the CTC head, and
 * num_mels * lfr_m sets the encoder's input width, so keys and tensors agree. The tensors go
 * through one writer that also hands out seeds, so changing the order of the writes can change the
 * random values.
 */
#include "engine/models/sensevoice/sensevoice_test_model.h"

#include <cmath>
#include <fstream>

#include "engine/models/sensevoice/names.h"
#include "engine/testing/sanm_test_weights.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::sensevoice::names;

}  // namespace

const std::vector<std::string>& sensevoice_test_pieces() {
  // A piece's index is its token id. The marker bytes stand in a literal of their own because a
  // hex escape takes every hex digit that follows: joined to "a", the last byte would read as
  // \x81a.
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
  // The bound is exclusive: with kSenseVoiceTestTags = 10, ids 1 to 9 get type 3, while the blank
  // at id 0 and the text pieces from id 10 on keep type 1.
  for (int32_t i = 1; i < kSenseVoiceTestTags; ++i) types[static_cast<size_t>(i)] = 3;
  b.set_i32_array("tokenizer.ggml.token_type", types);
  const auto V = static_cast<int64_t>(pieces.size());
  // The defaults give 8 * 3 = 24 values per stacked input frame.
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

  TensorWriter w(b, dump_dir, s.seed);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  // Kaldi log filter banks of 16-bit audio sit near 10-20: shift and scale bring them near 0 and 1.
  const auto near = [&w, di](const char* name, float centre, float spread) {
    std::vector<float> v = random_values(static_cast<size_t>(di), w.next_seed(), spread);
    for (float& x : v) x += centre;
    w.put(name, GGML_TYPE_F32, {di}, v);
  };
  // Added first and then multiplied by 0.5, a shift of -14 takes 10 to -2 and 20 to 3.
  near(kCmvnShift, -14.0f, 1.0f);
  near(kCmvnScale, 0.5f, 0.05f);
  // 16 rows, because the prefix row numbers set above run up to 15.
  w.random(kEmbedWeight, GGML_TYPE_F32, {di, 16}, 1.0f);
  write_sanm_encoder(w, {.d_input = di,
                         .d_model = d,
                         .d_ff = s.d_ff,
                         .kernel = s.kernel,
                         .n_blocks = s.n_blocks,
                         .tp_blocks = s.tp_blocks,
                         .matrix_type = s.large_type});
  w.random(kCtcWeight, GGML_TYPE_F32, {d, V}, s.head_scale);
  std::vector<float> bias = random_values(static_cast<size_t>(V), w.next_seed(), 0.5f);
  // The blank is piece 0, so its bias is the front entry.
  bias.front() += s.blank_bias;
  w.put(kCtcBias, GGML_TYPE_F32, {V}, bias);
}

}  // namespace velto::engine_testing
