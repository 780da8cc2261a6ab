/*
 * Builds a small synthetic speech model in a GGUF builder: tokenizer, hyperparameters, then random
 * encoder and projector weights and a decoder given a fixed table of token transitions.
 * fill_voxtral_model drives it all from one VoxtralSpec, and the same sizes feed both the metadata
 * and the tensor shapes, so the two must change together. Token ids come from looking up strings
 * in the piece list, not from constants. With a dump directory set, the integer settings and two
 * decoder floats also go to a text file.
 */
#include "engine/models/voxtral/voxtral_test_model.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>

#include "engine/models/voxtral/names.h"
#include "engine/models/voxtral/weights.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"
#include "engine/testing/window_encoder_test_weights.h"

namespace velto::engine_testing {
namespace {

namespace vn = transcribe::voxtral::names;

// "\xC4\xA0" is the UTF-8 form of "Ġ", which byte-level vocabularies use for a leading space. The
// literals are split after it because a hex escape takes every hex digit that follows: joined to
// "bonjour", it would swallow the "b".
const char* const kVoxTestSpecials[] = {"<s>",     "</s>",           "[INST]",      "[/INST]",    "[BEGIN_AUDIO]",
                                        "[TRANSCRIBE]", "[AUDIO]",   "\xC4\xA0" "hello", "\xC4\xA0" "world",
                                        "\xC4\xA0" "bonjour", "he"};
// These strings must match their spelling in kVoxTestSpecials, since the tokenizer setup receives
// both lists as text.
const char* const kVoxTestControl[] = {"<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]", "[AUDIO]"};

}  // namespace

std::vector<std::string> voxtral_test_pieces(uint32_t extra) {
  return byte_level_test_pieces({std::begin(kVoxTestSpecials), std::end(kVoxTestSpecials)}, extra);
}

// Searches the list built with the default extra count, while the model may use another. The ids
// agree only while extra pieces leave the positions of the named ones unchanged.
int32_t voxtral_test_id(const std::string& piece) { return piece_id(voxtral_test_pieces(), piece); }

// Both divisions truncate: 3200 samples with a hop of 160 give 20 frames and 10 positions. The hop
// must not be zero.
uint32_t voxtral_test_positions(const VoxtralSpec& s) { return s.window_samples / s.hop / 2; }

void fill_voxtral_model(GgufBuilder& b, const VoxtralSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = voxtral_test_pieces(s.extra_pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());
  b.set_str("general.architecture", vn::kArchitecture);
  set_byte_level_tokenizer(b, pieces, {std::begin(kVoxTestControl), std::end(kVoxTestControl)});
  b.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(voxtral_test_id("<s>")));
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(voxtral_test_id("</s>")));
  b.set_str_array("general.languages", {"en", "fr", "de", "es", "it", "pt", "nl", "hi"});

  // Used for the metadata entry and for the encoder weights, so the two cannot disagree.
  const uint32_t P = voxtral_test_positions(s);
  std::vector<std::pair<const char*, uint32_t>> ints = {
      {vn::kEncNLayers, s.enc_layers},
      {vn::kEncDModel, s.d_model},
      {vn::kEncNHeads, s.enc_heads},
      {vn::kEncHeadDim, s.d_model / s.enc_heads},
      {vn::kEncFfnDim, s.enc_ffn},
      {vn::kEncNumMelBins, s.num_mels},
      {vn::kEncMaxSourcePositions, P},
      {vn::kProjDownsample, s.downsample},
      {vn::kProjInputDim, s.d_model * s.downsample},
      {vn::kDecNLayers, s.dec_layers},
      {vn::kDecHiddenSize, s.hidden},
      {vn::kDecIntermediateSize, s.intermediate},
      {vn::kDecNHeads, s.dec_heads},
      {vn::kDecNKvHeads, s.dec_kv_heads},
      {vn::kDecHeadDim, s.head_dim},
      {vn::kDecMaxPositions, s.max_positions},
      {vn::kDecVocabSize, static_cast<uint32_t>(V)},
      {vn::kAudioTokenId, static_cast<uint32_t>(voxtral_test_id("[AUDIO]"))},
      {vn::kFeNumMels, s.num_mels},
      {vn::kFeSampleRate, 16000},
      {vn::kFeNFft, 400},
      {vn::kFeWinLength, 320},
      {vn::kFeHopLength, s.hop},
  };
  // A zero window leaves this key out altogether instead of storing 0.
  if (s.window_samples > 0) ints.emplace_back(vn::kFeNSamples, s.window_samples);
  if (s.store_nb_max_frames) ints.emplace_back(vn::kFeNbMaxFrames, s.window_samples / s.hop);
  // Stays unopened when dump_dir is empty, so nothing reaches disk. A failed open skips the dump
  // without an error.
  std::ofstream hp_out;
  if (!dump_dir.empty()) hp_out.open(dump_dir / "hparams.txt");
  for (const auto& [k, v] : ints) {
    b.set_u32(k, v);
    if (hp_out) hp_out << k << ' ' << v << '\n';
  }
  b.set_str(vn::kEncActivation, "gelu");
  b.set_str(vn::kProjHiddenAct, "gelu");
  b.set_str(vn::kDecHiddenAct, "silu");
  b.set_f32(vn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(vn::kDecRopeTheta, 1000000.0f);
  b.set_str(vn::kFeType, "mel");
  b.set_str(vn::kFeWindow, "hann_periodic");
  b.set_str(vn::kFeNormalize, "global");
  b.set_f32(vn::kFeDither, 0.0f);
  b.set_f32(vn::kFePreEmphasis, 0.0f);
  b.set_f32(vn::kFeFMin, 20.0f);
  b.set_f32(vn::kFeFMax, 7600.0f);
  // Nine significant digits let a 32-bit float be read back exactly. The rope_theta text is a
  // literal and must follow the value set above.
  if (hp_out) hp_out << "rms_eps " << std::setprecision(9) << s.rms_eps << "\nrope_theta 1000000\n";

  TensorWriter w(b, dump_dir, s.seed);
  // Shrinks wide matrices so that sums over many inputs don't grow with width: a fan-in of 128
  // gives sqrt(32/128) = 0.5, and 32 or less gives 1.
  auto fan = [](int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; };
  auto rnd = [&](const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale) {
    if (ne.size() == 2) scale *= fan(ne[0]);
    w.random(name, type, ne, scale);
  };
  const int64_t D = s.d_model, F = s.enc_ffn, M = s.num_mels, H = s.hidden;
  const ggml_type mt = s.matrix_type;
  write_window_encoder(w, transcribe::voxtral::window_encoder_names(),
                       {.n_mels = M, .d_model = D, .d_ffn = F, .max_positions = P, .n_layers = s.enc_layers, .matrix_type = mt});
  // The first dimension is the input width and must equal the kProjInputDim value stored above.
  rnd(vn::kProj1W, mt, {D * s.downsample, H}, 0.4f);
  rnd(vn::kProj2W, mt, {H, H}, 0.4f);

  // Slots 0 "[TRANSCRIBE]", 1 "[/INST]", 2 "Ġhello", 3 "Ġworld", 4 "Ġbonjour", 5 "</s>".
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = mt;
  // The order here defines the slot numbers used in the transitions below.
  for (const char* piece : {"[TRANSCRIBE]", "[/INST]", "\xC4\xA0" "hello", "\xC4\xA0" "world", "\xC4\xA0" "bonjour",
                            "</s>"}) {
    d.chain.push_back(voxtral_test_id(piece));
  }
  // Pairs are {from slot, to slot}. "at_once" sends both prompt endings straight to "</s>".
  // Otherwise slot 0 leads to hello, world and slot 1 to bonjour; "loop" then repeats the last
  // word forever, and any other value ends with "</s>".
  if (s.ending == "at_once") {
    d.transitions = {{0, 5}, {1, 5}};
  } else {
    const bool loop = s.ending == "loop";
    d.transitions = {{0, 2}, {2, 3}, {3, loop ? 3 : 5}, {1, 4}, {4, loop ? 4 : 5}};
  }
  d.program = s.program_chain;
  d.layer_gain = s.layer_gain;
  write_qwen_decoder(w,
                     {.token_embd = vn::kTokenEmbd,
                      .output_norm = vn::kOutputNorm,
                      .norm_attn = vn::kDecNormAttn,
                      .norm_ffn = vn::kDecNormFfn,
                      .q = vn::kDecQ,
                      .k = vn::kDecK,
                      .v = vn::kDecV,
                      .o = vn::kDecO,
                      .q_norm = nullptr,
                      .k_norm = nullptr,
                      .gate = vn::kDecGate,
                      .up = vn::kDecUp,
                      .down = vn::kDecDown,
                      .head = vn::kOutput},
                     d);
}

}  // namespace velto::engine_testing
