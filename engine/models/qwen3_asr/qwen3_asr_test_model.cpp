/*
 * Fills a GGUF builder with a small qwen3_asr model: tokenizer and hyperparameters first, then
 * encoder tensors, then the decoder through write_qwen_decoder. The piece list fixes the token
 * ids, and the metadata, the vocabulary size and the programmed answer chain are all derived from
 * it. Sizes come from one spec, so the widths written as metadata must agree with the tensor
 * shapes built further down. With a dump directory the same settings also go to text files, partly
 * as hand-written literals that have to match the metadata calls.
 */
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>

#include "engine/models/qwen3_asr/names.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace qn = transcribe::qwen3_asr::names;

// The order sets the ids, so a new piece in the middle shifts the later ones. "\xC4\xA0" is the
// UTF-8 form of "Ġ", the byte-level spelling of a leading space. The literal is split before
// "English" because E is a hex digit and would otherwise be read as part of the escape.
const char* const kQwenTestSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant",
                                         "<asr_text>",    "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
                                         "language",      "\xC4\xA0" "English", "\xC4\xA0" "hello", "he"};

// The format must hold exactly one integer conversion, the layer index. A name longer than 95
// characters would be cut by snprintf.
std::string qwen_fmt(const char* f, int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, i);
  return buf;
}

}  // namespace

std::vector<std::string> qwen3_asr_test_pieces(uint32_t extra) {
  return byte_level_test_pieces({std::begin(kQwenTestSpecials), std::end(kQwenTestSpecials)}, extra);
}

// Searches the list without filler pieces. The fillers come last, so the ids of the named pieces
// are the same for any extra_pieces count.
int32_t qwen3_asr_test_id(const std::string& piece) { return piece_id(qwen3_asr_test_pieces(), piece); }

void fill_qwen3_asr_model(GgufBuilder& b, const Qwen3AsrSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = qwen3_asr_test_pieces(s.extra_pieces);
  // Counts the filler pieces too, and serves both as the vocabulary size in the metadata and as
  // the decoder's embedding size.
  const int64_t V = static_cast<int64_t>(pieces.size());
  b.set_str("general.architecture", qn::kArchitecture);
  // Only the bracketed pieces are listed as special; "system", "user", "language" and the other
  // words stay ordinary pieces.
  set_byte_level_tokenizer(b, pieces,
                           {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<asr_text>", "<|audio_start|>",
                            "<|audio_end|>", "<|audio_pad|>"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(qwen3_asr_test_id("<|endoftext|>")));
  b.set_str_array("general.languages", {"zh", "en", "yue", "de", "fr"});

  // The three mrope sections add up to half the head size: head_dim 8 gives 2 + 1 + 1 = 4. The
  // subtraction is unsigned, so head_dim must be at least 4.
  const std::pair<const char*, uint32_t> ints[] = {
      {qn::kEncNLayers, s.enc_layers},        {qn::kEncDModel, s.d_model},
      {qn::kEncNHeads, s.enc_heads},          {qn::kEncFfnDim, s.enc_ffn},
      {qn::kEncNumMelBins, s.num_mels},       {qn::kEncDownsampleHidden, s.conv_channels},
      {qn::kEncOutputDim, s.hidden},          {qn::kEncMaxSourcePositions, 1500},
      {qn::kEncNWindow, s.n_window},          {qn::kEncNWindowInfer, 400},
      {qn::kEncConvChunksize, 500},           {qn::kDecNLayers, s.dec_layers},
      {qn::kDecHiddenSize, s.hidden},         {qn::kDecIntermediateSize, s.intermediate},
      {qn::kDecNHeads, s.dec_heads},          {qn::kDecNKvHeads, s.dec_kv_heads},
      {qn::kDecHeadDim, s.head_dim},          {qn::kDecMropeT, s.head_dim / 2 - 2},
      {qn::kDecMropeH, 1},                    {qn::kDecMropeW, 1},
      {qn::kDecMaxPositions, s.max_positions}, {qn::kDecVocabSize, static_cast<uint32_t>(V)},
      {qn::kAudioTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_pad|>"))},
      {qn::kAudioStartTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_start|>"))},
      {qn::kAudioEndTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_end|>"))},
      {qn::kFeNumMels, s.num_mels},           {qn::kFeSampleRate, 16000},
      {qn::kFeNFft, 400},                     {qn::kFeWinLength, 400},
      {qn::kFeHopLength, 160},
  };
  std::ofstream hp_out;
  // An ofstream creates no directories, so dump_dir has to exist before the call.
  if (!dump_dir.empty()) hp_out.open(dump_dir / "hparams.txt");
  for (const auto& [k, v] : ints) {
    b.set_u32(k, v);
    if (hp_out) hp_out << k << ' ' << v << '\n';
  }
  b.set_str(qn::kEncActivation, "gelu");
  b.set_str(qn::kDecHiddenAct, "silu");
  b.set_f32(qn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(qn::kDecRopeTheta, 10000.0f);
  b.set_str(qn::kFeType, "mel");
  b.set_str(qn::kFeWindow, "hann_periodic");
  b.set_str(qn::kFeNormalize, "per_feature");
  b.set_f32(qn::kFeDither, 0.0f);
  b.set_f32(qn::kFePreEmphasis, 0.0f);
  b.set_f32(qn::kFeFMin, 0.0f);
  b.set_f32(qn::kFeFMax, 8000.0f);
  // Nine significant digits are enough to read a float back exactly, so the reference gets the
  // same epsilon. The rope_theta text repeats the value set above and must change with it.
  if (hp_out) hp_out << "rms_eps " << std::setprecision(9) << s.rms_eps << "\nrope_theta 10000\n";
  if (!dump_dir.empty()) {
    // These literals mirror the front-end keys set above; a change on one side alone would make
    // the reference compute different features.
    std::ofstream(dump_dir / "mel_config.json")
        << "{\"sample_rate\": 16000, \"num_mels\": " << s.num_mels
        << ", \"n_fft\": 400, \"win_length\": 400, \"hop_length\": 160, \"pre_emphasis\": 0.0,"
           " \"f_min\": 0.0, \"f_max\": 8000.0, \"window\": \"hann_periodic\", \"pad_mode\": \"reflect\","
           " \"normalize\": \"per_feature\"}";
  }

  TensorWriter w(b, dump_dir, s.seed);
  // Random matrices keep their outputs near unit size whatever the width (fan-in 32 as the base).
  auto fan = [](int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; };
  // In ggml order ne[0] is the input width, hence the fan-in. Only matrices are rescaled;
  // convolution kernels and biases keep their scale. A width of 64 with scale 0.3 gives 0.3 *
  // sqrt(32 / 64), about 0.21.
  auto rnd = [&](const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale) {
    if (ne.size() == 2) scale *= fan(ne[0]);
    w.random(name, type, ne, scale);
  };
  auto ones = [&](const std::string& name, int64_t n, float jitter) { w.around(name, n, 1.0f, jitter); };
  const int64_t D = s.d_model, C = s.conv_channels, F = s.enc_ffn, O = s.hidden;
  // Mel bins left after three halvings that round up: 16 becomes 8, 4, then 2. With 4 channels the
  // flattened input of kConvOut is 4 * 2 = 8 wide.
  const int64_t M3 = (((static_cast<int64_t>(s.num_mels) + 1) / 2 + 1) / 2 + 1) / 2;
  const ggml_type mt = s.matrix_type;
  for (int i = 0; i < 3; ++i) {
    // The first kernel reads the single-channel mel image, the later ones read C channels.
    rnd(qwen_fmt(qn::kConvW, i), GGML_TYPE_F32, {3, 3, i == 0 ? 1 : C, C}, i == 0 ? 0.5f : 0.3f);
    rnd(qwen_fmt(qn::kConvB, i), GGML_TYPE_F32, {C}, 0.1f);
  }
  rnd(qn::kConvOut, mt, {C * M3, D}, 0.3f);
  for (int il = 0; il < static_cast<int>(s.enc_layers); ++il) {
    ones(qwen_fmt(qn::kEncNormAttnW, il), D, 0.1f);
    rnd(qwen_fmt(qn::kEncNormAttnB, il), GGML_TYPE_F32, {D}, 0.1f);
    for (auto [wn, bias] : {std::pair{qn::kEncQW, qn::kEncQB}, std::pair{qn::kEncKW, qn::kEncKB},
                            std::pair{qn::kEncVW, qn::kEncVB}, std::pair{qn::kEncOutW, qn::kEncOutB}}) {
      rnd(qwen_fmt(wn, il), mt, {D, D}, 0.3f);
      rnd(qwen_fmt(bias, il), GGML_TYPE_F32, {D}, 0.1f);
    }
    ones(qwen_fmt(qn::kEncNormFfnW, il), D, 0.1f);
    rnd(qwen_fmt(qn::kEncNormFfnB, il), GGML_TYPE_F32, {D}, 0.1f);
    // The feed-forward widens from D to F and narrows back; each bias has the length of its
    // matrix's output side.
    rnd(qwen_fmt(qn::kEncFc1W, il), mt, {D, F}, 0.3f);
    rnd(qwen_fmt(qn::kEncFc1B, il), GGML_TYPE_F32, {F}, 0.1f);
    rnd(qwen_fmt(qn::kEncFc2W, il), mt, {F, D}, 0.3f);
    rnd(qwen_fmt(qn::kEncFc2B, il), GGML_TYPE_F32, {D}, 0.1f);
  }
  ones(qn::kLnPostW, D, 0.1f);
  rnd(qn::kLnPostB, GGML_TYPE_F32, {D}, 0.1f);
  rnd(qn::kProj1W, mt, {D, D}, 0.3f);
  rnd(qn::kProj1B, GGML_TYPE_F32, {D}, 0.1f);
  // Ends at the decoder's hidden width, because the audio rows stand in for token embeddings in
  // the prompt.
  rnd(qn::kProj2W, mt, {D, O}, 0.3f);
  rnd(qn::kProj2B, GGML_TYPE_F32, {O}, 0.1f);

  // The chain "Ċ" → "language" → "ĠEnglish" → "<asr_text>" → "Ġhello" → ending, in slots
  // 0 "Ċ", 1 "<asr_text>", 2 "language", 3 "ĠEnglish", 4 "Ġhello", 5 "<|endoftext|>".
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = mt;
  // The push order defines the slot numbers that the transitions use, so the two must be changed
  // together.
  for (const char* piece : {"\xC4\x8A", "<asr_text>", "language", "\xC4\xA0" "English", "\xC4\xA0" "hello", "<|endoftext|>"}) {
    d.chain.push_back(qwen3_asr_test_id(piece));
  }
  // Slot 4 leading to itself repeats "Ġhello" until a stop rule ends the run. Any ending other
  // than "loop" selects slot 5.
  const int32_t loop_or_eos = s.ending == "loop" ? 4 : 5;
  // Pairs of slot seen and slot to emit. A free prompt enters at slot 0 and a forced language at
  // slot 1, so the latter goes straight to "Ġhello".
  d.transitions = {{0, 2}, {2, 3}, {3, 1}, {1, 4}, {4, loop_or_eos}};
  d.program = s.program_chain;
  d.layer_gain = s.layer_gain;
  write_qwen_decoder(w,
                     {.token_embd = qn::kTokenEmbd,
                      .output_norm = qn::kOutputNorm,
                      .norm_attn = qn::kDecNormAttn,
                      .norm_ffn = qn::kDecNormFfn,
                      .q = qn::kDecQ,
                      .k = qn::kDecK,
                      .v = qn::kDecV,
                      .o = qn::kDecO,
                      .q_norm = qn::kDecQNorm,
                      .k_norm = qn::kDecKNorm,
                      .gate = qn::kDecGate,
                      .up = qn::kDecUp,
                      .down = qn::kDecDown},
                     d);
}

}  // namespace velto::engine_testing
