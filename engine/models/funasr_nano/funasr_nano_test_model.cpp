/*
 * Builds a small but complete model in a GGUF builder: tokenizer and size keys first, then the
 * optional text dumps, then the encoder, adaptor and decoder tensors. Both the keys and the tensor
 * shapes are derived from one spec, so a size changed there reaches the metadata and the weights
 * together. The piece list is the single source of token ids: the tokenizer, the end token key and
 * the decoder's programmed chain all draw on it. One seeded tensor writer passes through the three
 * weight stages.
 */
#include "engine/models/funasr_nano/funasr_nano_test_model.h"

#include <cmath>
#include <fstream>
#include <iomanip>

#include "engine/models/funasr_nano/names.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/sanm_test_weights.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace fn = transcribe::funasr_nano::names;

// "\xC4\xA0" is the UTF-8 form of "Ġ", which stands for a space in byte-level vocabularies, so the
// last piece decodes to " world".
const char* const kFunasrTestSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system",
                                           "user",          "assistant",    "hello",      "\xC4\xA0world"};

// The format must hold exactly one int conversion, filled with the block index. Names longer than
// 95 characters would be cut off by snprintf, and two long names could then become equal.
std::string fn_indexed(const char* f, int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, i);
  return buf;
}

}  // namespace

std::vector<std::string> funasr_nano_test_pieces(uint32_t extra) {
  return byte_level_test_pieces({std::begin(kFunasrTestSpecials), std::end(kFunasrTestSpecials)}, extra);
}

// Looks the piece up in the list without fillers. Fillers go at the end, so the id also holds for
// a model with extra_pieces set. The list is rebuilt on each call.
int32_t funasr_nano_test_id(const std::string& piece) { return piece_id(funasr_nano_test_pieces(), piece); }

// adaptor_heads must be nonzero and divide hidden, because the head width is an integer quotient
// that the reader multiplies back: hidden 30 with 4 heads gives 7, and 4 * 7 = 28 is refused. A
// non-empty dump_dir must already exist, since opening an ofstream does not create directories.
void fill_funasr_nano_model(GgufBuilder& b, const FunasrNanoSpec& s, const std::filesystem::path& dump_dir) {
  using namespace fn;
  const std::vector<std::string> pieces = funasr_nano_test_pieces(s.extra_pieces);
  // Counts the fillers too, so the vocabulary size key and the decoder's vocab match the
  // tokenizer.
  const int64_t V = static_cast<int64_t>(pieces.size());
  b.set_str("general.architecture", kArchitecture);
  set_byte_level_tokenizer(b, pieces, {"<|endoftext|>", "<|im_start|>", "<|im_end|>"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(funasr_nano_test_id("<|endoftext|>")));
  b.set_str_array("general.languages", {"zh", "en", "ja"});

  // The defaults give 8 * 3 = 24, the product that validate() in hparams.cpp demands of the
  // encoder's input width.
  const uint32_t d_input = s.num_mels * s.lfr_m, llm = s.hidden;
  const std::pair<const char*, uint32_t> ints[] = {
      {kEncNBlocks, s.n_blocks},        {kEncTpBlocks, s.tp_blocks},
      {kEncDModel, s.d_model},          {kEncDInput, d_input},
      {kEncNHeads, s.enc_heads},        {kEncDFf, s.d_ff},
      {kEncKernelSize, s.kernel},       {kEncSanmShift, 0},
      {kAdaptorNBlocks, s.adaptor_blocks}, {kAdaptorEncoderDim, s.d_model},
      {kAdaptorLlmDim, llm},            {kAdaptorPreFfnDim, s.pre_ffn},
      {kAdaptorBlockFfnDim, s.block_ffn}, {kAdaptorNHeads, s.adaptor_heads},
      {kAdaptorDHead, llm / s.adaptor_heads}, {kAdaptorDownsampleRate, 1},
      {kDecNLayers, s.dec_layers},      {kDecHiddenSize, s.hidden},
      {kDecIntermediateSize, s.intermediate}, {kDecNHeads, s.dec_heads},
      {kDecNKvHeads, s.dec_kv_heads},   {kDecHeadDim, s.head_dim},
      {kDecVocabSize, static_cast<uint32_t>(V)}, {kDecMaxPositions, s.max_positions},
      {kFrontendNumMels, s.num_mels},   {kFrontendSampleRate, 16000},
      {kFrontendNFft, 512},             {kFrontendWinLength, 400},
      {kFrontendHopLength, 160},        {kFrontendLfrM, s.lfr_m},
      {kFrontendLfrN, s.lfr_n},
  };
  for (const auto& [k, v] : ints) b.set_u32(k, v);
  // validate() accepts only certain strings for the attention type, activations, frontend type,
  // window, normalization and fbank style; another value here makes the file unloadable.
  b.set_str(kEncAttentionType, "sanm");
  b.set_bool(kEncNormalizeBefore, true);
  b.set_f32(kAdaptorLayerNormEps, 1e-5f);
  b.set_str(kAdaptorActivation, "relu");
  b.set_bool(kAdaptorUseLowFrameRate, s.low_frame_rate);
  b.set_f32(kDecRmsNormEps, s.rms_eps);
  b.set_f32(kDecRopeTheta, 10000.0f);
  // Must stay true: the reader refuses untied embeddings, and the names given to the decoder
  // writer below include no separate output matrix.
  b.set_bool(kDecTieEmbeddings, true);
  b.set_str(kDecActivation, "silu");
  b.set_str(kFrontendType, "kaldi_fbank_lfr");
  b.set_str(kFrontendWindow, "hamming");
  b.set_str(kFrontendNormalize, "none");
  b.set_str(kFrontendFbankStyle, "kaldi_htk");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_bool(kFrontendUpscaleSamples, true);
  b.set_bool(kFrontendSnipEdges, true);
  b.set_bool(kFrontendApplyCmvn, false);
  b.set_str(kChatTemplate, "{% for m in messages %}{{ m.content }}{% endfor %}");

  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
    // The adaptor epsilon and rope_theta are literals here and must change together with the
    // set_f32 calls above. Nine significant digits are enough to read rms_eps back as the same
    // float. The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(dump_dir / "params.txt")
        << "num_mels " << s.num_mels << "\nlfr_m " << s.lfr_m << "\nlfr_n " << s.lfr_n << "\nd_model " << s.d_model
        << "\nenc_heads " << s.enc_heads << "\nkernel " << s.kernel << "\nn_blocks " << s.n_blocks << "\ntp_blocks "
        << s.tp_blocks << "\nadaptor_heads " << s.adaptor_heads << "\nadaptor_blocks " << s.adaptor_blocks
        << "\nadaptor_eps 1e-05\ndec_layers " << s.dec_layers << "\ndec_heads " << s.dec_heads << "\ndec_kv_heads "
        << s.dec_kv_heads << "\nhead_dim " << s.head_dim << "\nrms_eps " << std::setprecision(9) << s.rms_eps
        << "\nrope_theta 10000\n";
  }

  TensorWriter w(b, dump_dir, s.seed);
  write_sanm_encoder(w, {.d_input = d_input,
                         .d_model = s.d_model,
                         .d_ff = s.d_ff,
                         .kernel = s.kernel,
                         .n_blocks = s.n_blocks,
                         .tp_blocks = s.tp_blocks,
                         .matrix_type = s.matrix_type});
  const ggml_type mt = s.matrix_type;
  const int64_t E = s.d_model, P = s.pre_ffn, L = llm, F = s.block_ffn;
  // Random matrices keep their outputs near unit size whatever the width (fan-in 32 as the base).
  const auto fan = [](int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; };
  // The shape is in ggml's order, input width first. With scale 0.3, an input width of 24 keeps
  // 0.3, while 128 gives sqrt(32 / 128) = 0.5 and so 0.15.
  const auto matrix = [&](const std::string& name, int64_t in, int64_t out, float scale) {
    w.random(name, mt, {in, out}, scale * fan(in));
  };
  // Biases stay F32 whatever matrix_type is, and their factor does not depend on the width.
  const auto bias = [&](const std::string& name, int64_t n) { w.random(name, GGML_TYPE_F32, {n}, 0.1f); };
  matrix(kAdaptorLinear1Weight, E, P, 0.3f);
  bias(kAdaptorLinear1Bias, P);
  matrix(kAdaptorLinear2Weight, P, L, 0.3f);
  bias(kAdaptorLinear2Bias, L);
  // Each block starts and ends at width L, so any number of them can be stacked; only the
  // feed-forward pair goes through F in between.
  for (int i = 0; i < static_cast<int>(s.adaptor_blocks); ++i) {
    w.around(fn_indexed(kAdaptorNormAttnWeight, i), L);
    bias(fn_indexed(kAdaptorNormAttnBias, i), L);
    for (auto [wn, bn] : {std::pair{kAdaptorQWeight, kAdaptorQBias}, std::pair{kAdaptorKWeight, kAdaptorKBias},
                          std::pair{kAdaptorVWeight, kAdaptorVBias}, std::pair{kAdaptorOutWeight, kAdaptorOutBias}}) {
      matrix(fn_indexed(wn, i), L, L, 0.3f);
      bias(fn_indexed(bn, i), L);
    }
    w.around(fn_indexed(kAdaptorNormFfnWeight, i), L);
    bias(fn_indexed(kAdaptorNormFfnBias, i), L);
    matrix(fn_indexed(kAdaptorFc1Weight, i), L, F, 0.3f);
    bias(fn_indexed(kAdaptorFc1Bias, i), F);
    matrix(fn_indexed(kAdaptorFc2Weight, i), F, L, 0.3f);
    bias(fn_indexed(kAdaptorFc2Bias, i), L);
  }

  // The chain "Ċ" → "hello" → "Ġworld" → ending, in slots 0 "Ċ", 1 "hello", 2 "Ġworld",
  // 3 "<|endoftext|>".
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = mt;
  // The push order defines the slot numbers used in the transitions below. "\xC4\x8A" is "Ċ", the
  // byte-level form of the line feed.
  for (const char* piece : {"\xC4\x8A", "hello", "\xC4\xA0" "world", "<|endoftext|>"}) {
    d.chain.push_back(funasr_nano_test_id(piece));
  }
  // Slot 0 leads straight to the end token, so the greedy text is empty.
  if (s.ending == "eos first") {
    d.transitions = {{0, 3}};
  } else {
    // "loop" sends slot 2 back to slot 1 and never reaches the end token, so a decoding run needs
    // its own length limit. Any other string behaves like "eos".
    d.transitions = {{0, 1}, {1, 2}, {2, s.ending == "loop" ? 1 : 3}};
  }
  d.program = s.program_chain;
  d.layer_gain = s.layer_gain;
  write_qwen_decoder(w,
                     {.token_embd = kTokenEmbd,
                      .output_norm = kOutputNorm,
                      .norm_attn = kDecNormAttn,
                      .norm_ffn = kDecNormFfn,
                      .q = kDecQ,
                      .k = kDecK,
                      .v = kDecV,
                      .o = kDecO,
                      .q_norm = kDecQNorm,
                      .k_norm = kDecKNorm,
                      .gate = kDecGate,
                      .up = kDecUp,
                      .down = kDecDown},
                     d);
}

}  // namespace velto::engine_testing
