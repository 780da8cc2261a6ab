/*
 * Turns a small spec into a complete GGUF model: tokenizer tables, hyperparameters, prompt arrays
 * and tensors. Everything hangs on the piece list, since a token's id is its position there; the
 * prompt arrays, the token types and the decoder's chain all look ids up through it, so a change
 * in its order moves them together. The metadata is set first, then one seeded tensor writer adds
 * the encoder, the adaptor and the decoder in turn. The spec is only read, so the same helpers
 * give a test the ids stored in the file.
 */
#include "engine/models/moss/moss_test_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>

#include "engine/models/moss/names.h"
#include "engine/models/moss/weights.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"
#include "engine/testing/window_encoder_test_weights.h"

namespace velto::engine_testing {
namespace {

namespace mn = transcribe::moss::names;

// Array order sets the ids: after the 256 byte pieces, "<|endoftext|>" is 256 and "<|audio|>" is
// 260, which puts "he" at 261.
const char* const kMossControl[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|assistant|>", "<|audio|>"};

// The ids of text whose bytes are its byte pieces, "he" merged.
std::vector<int32_t> ms_bytes(const MossSpec& spec, const std::string& text) {
  // Scans left to right, which matches BPE here because the single merge "h e" cannot overlap
  // itself: "the" gives 116, 261.
  std::vector<int32_t> ids;
  const int32_t he = moss_test_id(spec, "he");
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'h' && i + 1 < text.size() && text[i + 1] == 'e') {
      ids.push_back(he);
      ++i;
    } else {
      // The byte's value serves as its id, so the byte pieces must stay first in the list and in
      // byte order. The unsigned cast keeps bytes from 0x80 up from turning negative.
      ids.push_back(static_cast<unsigned char>(text[i]));
    }
  }
  return ids;
}

}  // namespace

std::vector<std::string> moss_test_pieces(const MossSpec& spec) {
  std::vector<std::string> p = byte_level_pieces();
  for (const char* c : kMossControl) p.emplace_back(c);
  p.emplace_back("he");
  for (const std::string& a : spec.answer) {
    // An answer piece that is already listed keeps its first id, so lookups by text stay
    // unambiguous.
    if (std::find(p.begin(), p.end(), a) == p.end()) p.push_back(a);
  }
  // Fillers go last, so raising extra_pieces leaves the ids of the named pieces unchanged.
  for (uint32_t i = 0; i < spec.extra_pieces; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

int32_t moss_test_id(const MossSpec& spec, const std::string& piece) {
  // Rebuilds the whole list on each call and searches it linearly, so the cost grows with
  // extra_pieces; avoid calling it in a loop over a large vocabulary.
  const std::vector<std::string> p = moss_test_pieces(spec);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == piece) return static_cast<int32_t>(i);
  }
  return -1;
}

std::vector<int32_t> moss_test_prefix(const MossSpec& spec) {
  std::vector<int32_t> ids{moss_test_id(spec, "<|im_start|>")};
  for (int32_t id : ms_bytes(spec, "user\n")) ids.push_back(id);
  return ids;
}

std::vector<int32_t> moss_test_instruction_head(const MossSpec& spec) { return ms_bytes(spec, "\n"); }

std::vector<int32_t> moss_test_instruction_tail(const MossSpec& spec) {
  // The newline needs no lookup, as its byte value 10 is its id. With the default pieces the
  // result is 258, 10, 257, 259.
  return {moss_test_id(spec, "<|im_end|>"), '\n', moss_test_id(spec, "<|im_start|>"),
          moss_test_id(spec, "<|assistant|>")};
}

std::vector<int32_t> moss_test_suffix(const MossSpec& spec) {
  // The three parts are tokenized separately, yet match the joined text: the head ends in a
  // newline and the tail starts with a control piece, so no "he" can form across a seam.
  std::vector<int32_t> ids = moss_test_instruction_head(spec);
  for (int32_t id : ms_bytes(spec, spec.instruction)) ids.push_back(id);
  for (int32_t id : moss_test_instruction_tail(spec)) ids.push_back(id);
  return ids;
}

void fill_moss_model(GgufBuilder& b, const MossSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = moss_test_pieces(s);
  // The same count sizes the type table, the vocabulary key and the decoder's vocabulary, which
  // keeps them in agreement.
  const int64_t V = static_cast<int64_t>(pieces.size());
  std::vector<int32_t> types(pieces.size(), 1);
  // Type 1 is a normal token and 3 a control token. The control pieces are in every vocabulary
  // built here, so the lookup cannot return -1 as an index.
  for (const char* c : kMossControl) types[static_cast<size_t>(moss_test_id(s, c))] = 3;
  b.set_str("general.architecture", mn::kArchitecture);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
  b.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(moss_test_id(s, "<|endoftext|>")));
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(moss_test_id(s, "<|endoftext|>")));
  b.set_str_array("general.languages", {"en", "zh"});

  const uint32_t chunk = s.chunk_samples > 0 ? s.chunk_samples : 480000;
  // One position for two mel frames: the fallback of 480000 samples with hop 160 gives 3000 frames
  // and 1500 positions. The divisions drop remainders, and hop must not be zero.
  const uint32_t P = s.max_source_positions > 0 ? s.max_source_positions : chunk / s.hop / 2;
  // An audio token spans 2 * hop * merge samples, so merge 4 with hop 160 gives 16000 / 1280 =
  // 12.5 tokens a second.
  const float tokens_per_second = 16000.0f / static_cast<float>(2 * s.hop * s.merge);
  std::vector<std::pair<const char*, uint32_t>> ints = {
      {mn::kEncNLayers, s.enc_layers},
      {mn::kEncDModel, s.d_model},
      {mn::kEncNHeads, s.enc_heads},
      {mn::kEncFfnDim, s.enc_ffn},
      {mn::kEncNumMelBins, s.num_mels},
      {mn::kEncMaxSourcePositions, P},
      {mn::kAdaptorInputDim, s.d_model * s.merge},
      {mn::kAudioMergeSize, s.merge},
      {mn::kDecNLayers, s.dec_layers},
      {mn::kDecHiddenSize, s.hidden},
      {mn::kDecIntermediateSize, s.intermediate},
      {mn::kDecNHeads, s.dec_heads},
      {mn::kDecNKvHeads, s.dec_kv_heads},
      {mn::kDecHeadDim, s.head_dim},
      {mn::kDecMaxPositions, s.max_positions},
      {mn::kDecVocabSize, static_cast<uint32_t>(V)},
      {mn::kAudioTokenId, static_cast<uint32_t>(moss_test_id(s, "<|audio|>"))},
      {mn::kTimeMarkerEverySeconds, s.marker_every},
      {mn::kFeNumMels, s.num_mels},
      {mn::kFeSampleRate, 16000},
      {mn::kFeNFft, 400},
      {mn::kFeWinLength, s.win_length},
      {mn::kFeHopLength, s.hop},
  };
  if (s.chunk_samples > 0) ints.emplace_back(mn::kFeNSamples, s.chunk_samples);
  std::ofstream hp_out;
  // Opening a stream does not create directories, so dump_dir must already exist for hparams.txt
  // to appear.
  if (!dump_dir.empty()) hp_out.open(dump_dir / "hparams.txt");
  for (const auto& [k, v] : ints) {
    b.set_u32(k, v);
    if (hp_out) hp_out << k << ' ' << v << '\n';
  }
  b.set_str(mn::kEncActivation, "gelu");
  b.set_str(mn::kDecHiddenAct, "silu");
  b.set_f32(mn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(mn::kDecRopeTheta, 1000000.0f);
  b.set_f32(mn::kAudioTokensPerSecond, tokens_per_second);
  b.set_bool(mn::kEnableTimeMarker, s.markers);
  b.set_i32_array(mn::kPromptPrefixTokens, moss_test_prefix(s));
  b.set_i32_array(mn::kPromptSuffixTokens, moss_test_suffix(s));
  std::vector<int32_t> digits;
  // Pushed in order, so index n holds the id of digit n: 48 for "0" up to 57 for "9".
  for (char c = '0'; c <= '9'; ++c) digits.push_back(static_cast<unsigned char>(c));
  b.set_i32_array(mn::kDigitTokens, digits);
  b.set_str(mn::kPromptInstruction, s.instruction);
  b.set_i32_array(mn::kInstructionHeadTokens, moss_test_instruction_head(s));
  b.set_i32_array(mn::kInstructionTailTokens, moss_test_instruction_tail(s));
  b.set_str(mn::kFeType, "mel");
  b.set_str(mn::kFeWindow, "hann_periodic");
  b.set_str(mn::kFeNormalize, "global");
  b.set_f32(mn::kFeDither, 0.0f);
  b.set_f32(mn::kFePreEmphasis, 0.0f);
  b.set_f32(mn::kFeFMin, 20.0f);
  b.set_f32(mn::kFeFMax, 7600.0f);
  if (hp_out) {
    // Writes the resolved chunk length even when the model leaves that key out. Nine significant
    // digits let the float epsilon survive the trip through text.
    hp_out << "chunk_samples " << chunk << "\nrms_eps " << std::setprecision(9) << s.rms_eps
           << "\nrope_theta 1000000\n";
  }

  TensorWriter w(b, dump_dir, s.seed);
  // Shrinks weights as the input width grows, so the summed outputs keep about the same spread:
  // width 128 gives a factor of 0.5, and widths up to 32 give 1.
  auto fan = [](int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; };
  auto rnd = [&](const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale) {
    // Only matrices are scaled; ne[0] is the input width in ggml's order. The default first
    // adaptor matrix has 64 inputs, so 0.4 becomes about 0.28.
    if (ne.size() == 2) scale *= fan(ne[0]);
    w.random(name, type, ne, scale);
  };
  const int64_t D = s.d_model, F = s.enc_ffn, M = s.num_mels, H = s.hidden;
  const ggml_type mt = s.matrix_type;
  write_window_encoder(w, transcribe::moss::window_encoder_names(),
                       {.n_mels = M, .d_model = D, .d_ffn = F, .max_positions = P, .n_layers = s.enc_layers, .matrix_type = mt});
  rnd(mn::kAdaptorFc1W, mt, {D * s.merge, H}, 0.4f);
  rnd(mn::kAdaptorFc1B, GGML_TYPE_F32, {H}, 0.1f);
  rnd(mn::kAdaptorFc2W, mt, {H, H}, 0.4f);
  rnd(mn::kAdaptorFc2B, GGML_TYPE_F32, {H}, 0.1f);
  // Audio embeddings about as large as the token embeddings they stand beside.
  w.around(mn::kAdaptorNormOutW, H, 0.5f);
  rnd(mn::kAdaptorNormOutB, GGML_TYPE_F32, {H}, 0.1f);

  // Slot 0 "<|assistant|>", then the answer's pieces, then "<|endoftext|>".
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = mt;
  d.chain.push_back(moss_test_id(s, "<|assistant|>"));
  // Each piece should appear once in the answer, since a repeat would put one token id in two
  // slots with different successors.
  for (const std::string& a : s.answer) d.chain.push_back(moss_test_id(s, a));
  d.chain.push_back(moss_test_id(s, "<|endoftext|>"));
  const int32_t n_answer = static_cast<int32_t>(s.answer.size());
  // Slot index of the end token: 8 for the default seven pieces.
  const int32_t end = n_answer + 1;
  // An empty answer also ends at once, even when the ending is "loop", as there is no last piece
  // to repeat.
  if (s.ending == "at_once" || n_answer == 0) {
    d.transitions = {{0, end}};
  } else {
    for (int32_t k = 0; k < n_answer; ++k) d.transitions.emplace_back(k, k + 1);
    // Transitions are pairs of slots, not token ids. Seven pieces give 0 to 1 through 6 to 7, then
    // 7 to 8, or 7 to 7 for "loop". An unrecognized ending behaves like "eos".
    d.transitions.emplace_back(n_answer, s.ending == "loop" ? n_answer : end);
  }
  d.program = s.program_chain;
  d.layer_gain = s.layer_gain;
  write_qwen_decoder(w,
                     {.token_embd = mn::kTokenEmbd,
                      .output_norm = mn::kOutputNorm,
                      .norm_attn = mn::kDecNormAttn,
                      .norm_ffn = mn::kDecNormFfn,
                      .q = mn::kDecQ,
                      .k = mn::kDecK,
                      .v = mn::kDecV,
                      .o = mn::kDecO,
                      .q_norm = mn::kDecQNorm,
                      .k_norm = mn::kDecKNorm,
                      .gate = mn::kDecGate,
                      .up = mn::kDecUp,
                      .down = mn::kDecDown},
                     d);
}

}  // namespace velto::engine_testing
