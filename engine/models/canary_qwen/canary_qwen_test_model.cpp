/*
 * Builds a small, complete speech model in a GGUF builder from a spec of sizes. The metadata goes
 * in first, then one tensor writer takes the encoder, the projection and the decoder in turn,
 * drawing on the spec's seed. The same sizes feed both the metadata and the tensor shapes, so the
 * two must change together. Token ids come from one ordered piece list, which also sets the end
 * token, the audio locator and the decoder's programmed replies. A non-empty dump directory
 * additionally receives the name table and the parameters as text.
 */
#include "engine/models/canary_qwen/canary_qwen_test_model.h"

#include <fstream>
#include <iomanip>

#include "engine/models/canary_qwen/names.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace cn = transcribe::canary_qwen::names;

const char* const kCqTestSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "user", "assistant",
                                       "<|audio_locator|>", "\xC4\xA0" "hello", "\xC4\xA0" "world", "he"};

}  // namespace

std::vector<std::string> canary_qwen_test_pieces(uint32_t extra) {
  return byte_level_test_pieces({std::begin(kCqTestSpecials), std::end(kCqTestSpecials)}, extra);
}

// Looks the piece up in the vocabulary without fillers. The ids still hold for a model with extra
// pieces because those come last, but a filler such as "v0" is not found here.
int32_t canary_qwen_test_id(const std::string& piece) { return piece_id(canary_qwen_test_pieces(), piece); }

void fill_canary_qwen_model(GgufBuilder& b, const CanaryQwenSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = canary_qwen_test_pieces(s.extra_pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());
  b.set_str("general.architecture", cn::kArchitecture);
  set_byte_level_tokenizer(b, pieces, {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_locator|>"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(canary_qwen_test_id("<|im_end|>")));
  b.set_str_array("general.languages", {"en"});

  // Output size of the projection, taken from the heads and not from hidden. The defaults give 4 *
  // 8 = 32, equal to the default hidden, but changing one does not move the other.
  const uint32_t width = s.dec_heads * s.head_dim;
  // The literal values are fixed for every spec. The 128 mel bands must match n_mels in the
  // encoder call below. A hop of 160 samples at 16000 Hz is 10 ms, so subsampling by 8 gives one
  // encoder frame per 80 ms.
  const std::pair<const char*, uint32_t> ints[] = {
      {cn::kEncNLayers, s.enc_layers},
      {cn::kEncDModel, s.d_model},
      {cn::kEncNHeads, s.enc_heads},
      {cn::kEncDFf, s.enc_ff},
      {cn::kEncConvKernel, s.conv_kernel},
      {cn::kEncSubsamplingFactor, 8},
      {cn::kEncSubsamplingChannels, s.channels},
      {cn::kEncPosEmbMaxLen, 5000},
      {cn::kDecNLayers, s.dec_layers},
      {cn::kDecHiddenSize, s.hidden},
      {cn::kDecIntermediateSize, s.intermediate},
      {cn::kDecNHeads, s.dec_heads},
      {cn::kDecNKvHeads, s.dec_kv_heads},
      {cn::kDecHeadDim, s.head_dim},
      {cn::kDecMaxPositions, s.max_positions},
      {cn::kDecVocabSize, static_cast<uint32_t>(V)},
      {cn::kFeSampleRate, 16000},
      {cn::kFeNumMels, 128},
      {cn::kFeNFft, 512},
      {cn::kFeWinLength, 400},
      {cn::kFeHopLength, 160},
  };
  for (const auto& [k, v] : ints) b.set_u32(k, v);
  // Leaving the key out does not change the projection tensors, whose shape still carries this
  // width.
  if (s.output_dim_key) b.set_u32(cn::kPerceptionOutputDim, width);
  b.set_i32(cn::kAudioLocatorId, canary_qwen_test_id("<|audio_locator|>"));
  b.set_f32(cn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(cn::kDecRopeTheta, 10000.0f);
  // Tied embeddings: the decoder call below passes no name for a separate output matrix.
  b.set_bool(cn::kDecTieEmbeddings, true);
  b.set_f32(cn::kFePreEmphasis, 0.97f);
  b.set_f32(cn::kFeFMin, 0.0f);
  b.set_f32(cn::kFeFMax, 8000.0f);
  b.set_str(cn::kFePadMode, "constant");
  b.set_str(cn::kFeNormalize, "per_feature");

  // The directory must exist by now, since ofstream creates files but not directories.
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    cn::write_name_table(table);
    std::ofstream params(dump_dir / "params.txt");
    // Nine significant digits let a float survive the trip through text unchanged; the default six
    // may not.
    params << "d_model " << s.d_model << "\nn_heads " << s.enc_heads << "\nkernel " << s.conv_kernel << "\nn_layers "
           << s.enc_layers << "\nxscaling 0\nconv_ln 0\ndec_layers " << s.dec_layers << "\ndec_heads " << s.dec_heads
           << "\ndec_kv_heads " << s.dec_kv_heads << "\nhead_dim " << s.head_dim << "\nrms_eps " << std::setprecision(9)
           << s.rms_eps << "\nrope_theta 10000\n";
  }
  TensorWriter w(b, dump_dir, s.seed);
  write_fastconformer_encoder(w, {.n_layers = s.enc_layers,
                                  .d_model = s.d_model,
                                  .n_heads = s.enc_heads,
                                  .d_ff = s.enc_ff,
                                  .conv_kernel = s.conv_kernel,
                                  .channels = s.channels,
                                  .n_mels = 128,
                                  .use_bias = true,
                                  .batch_norm = true,
                                  .bn_var = s.bn_var,
                                  .large_from = 0,
                                  .matrix_type = s.matrix_type,
                                  .conv_type = s.conv_type});
  const int64_t D = s.d_model, P = width;
  // ggml puts the input size first, so {D, P} maps D encoder values to P outputs, and numpy sees
  // the shape as (P, D). The bias stays F32 whatever matrix_type is.
  w.random(cn::kProjWeight, s.matrix_type, {D, P}, 0.3f);
  w.random(cn::kProjBias, GGML_TYPE_F32, {P}, 0.1f);

  // Slots 0 "Ċ" (the prompt's last piece), 1 "Ġhello", 2 "Ġworld", 3 the end token.
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = s.matrix_type;
  // Push order defines the slot numbers that the transitions use.
  for (const char* piece : {"\xC4\x8A", "\xC4\xA0" "hello", "\xC4\xA0" "world", "<|im_end|>"}) {
    d.chain.push_back(canary_qwen_test_id(piece));
  }
  // Pairs hold slots, not token ids. "loop" goes 0, 1, 2, 1, 2 and so on without reaching slot 3;
  // any string other than "silent" or "loop" behaves as "eos", going 0, 1, 2, 3.
  if (s.ending == "silent") {
    d.transitions = {{0, 3}};
  } else {
    d.transitions = {{0, 1}, {1, 2}, {2, s.ending == "loop" ? 1 : 3}};
  }
  d.program = s.program_chain;
  d.layer_gain = s.layer_gain;
  write_qwen_decoder(w,
                     {.token_embd = cn::kTokenEmbd,
                      .output_norm = cn::kOutputNorm,
                      .norm_attn = cn::kDecNormAttn,
                      .norm_ffn = cn::kDecNormFfn,
                      .q = cn::kDecQ,
                      .k = cn::kDecK,
                      .v = cn::kDecV,
                      .o = cn::kDecO,
                      .q_norm = cn::kDecQNorm,
                      .k_norm = cn::kDecKNorm,
                      .gate = cn::kDecGate,
                      .up = cn::kDecUp,
                      .down = cn::kDecDown},
                     d);
}

}  // namespace velto::engine_testing
