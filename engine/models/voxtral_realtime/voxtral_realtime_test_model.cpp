/*
 * Fills a GGUF builder with a synthetic speech model: tokenizer first, then hyperparameters, then
 * the tensors of the audio encoder, projector, decoder and time conditioning. The piece list, the
 * id lookup and the filler share one token order, and both the fixed ids in the metadata and the
 * decoder's token chain rest on it. Layer counts and widths from the spec feed metadata and tensor
 * shapes alike, so a change to one side has to reach the other.
 */
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"

#include <cmath>
#include <fstream>
#include <iomanip>

#include "engine/models/voxtral_realtime/names.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace vn = transcribe::voxtral_realtime::names;

// Counts the leading ids 0 to 32, with "[STREAMING_PAD]" as the last of them. The piece list and
// the token types both use it, so the two stay aligned.
constexpr int kVrtControlPieces = 33;

// Shrinks weights as rows get longer, so that a sum over many inputs does not grow with the width.
// A fan-in of 128 gives sqrt(32/128) = 0.5; at 32 or below the scale stays 1.
float vrt_fan(int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; }

}  // namespace

// With program off, the filler keeps the projector's random values for the lookup slots too, so
// audio reaches those outputs. The fixed seed makes repeated builds draw from the same start.
VoxtralRealtimeSpec voxtral_realtime_random_spec() {
  VoxtralRealtimeSpec s;
  s.program = false;
  s.layer_gain = 4.0f;
  s.audio_gain = 6.0f;
  s.seed = 41;
  return s;
}

// Order is the contract here, since a piece's index is its token id. Extra pieces go last, so
// asking for more of them never moves an earlier id.
std::vector<std::string> voxtral_realtime_test_pieces(uint32_t extra) {
  std::vector<std::string> p = {"<unk>", "<s>", "</s>"};
  while (p.size() < kVrtControlPieces - 1) p.push_back("[SPECIAL_" + std::to_string(p.size()) + "]");
  // The loop above stops at 32 entries, which puts this piece at id 32, the value written under
  // kStreamingPadTokenId.
  p.emplace_back("[STREAMING_PAD]");
  for (const std::string& b : byte_level_pieces()) p.push_back(b);
  // The bytes C4 A0 are the UTF-8 form of "Ġ", which stands for a leading space in GPT-2 style
  // byte-level vocabularies.
  p.emplace_back("\xC4\xA0" "hello");
  p.emplace_back("\xC4\xA0" "world");
  p.emplace_back("he");
  for (uint32_t i = 0; i < extra; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

// Searches the list built without a chosen extra count. The ids still hold for a model with
// extras, because those come after the fixed pieces. An unknown piece gives -1, which callers must
// not use as an id.
int32_t voxtral_realtime_test_id(const std::string& piece) {
  const std::vector<std::string> p = voxtral_realtime_test_pieces();
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == piece) return static_cast<int32_t>(i);
  }
  return -1;
}

// An empty dump_dir turns off the name table and hyperparameter files; otherwise the directory
// must already exist, as opening a stream does not create it.
void fill_voxtral_realtime_model(GgufBuilder& b, const VoxtralRealtimeSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = voxtral_realtime_test_pieces(s.extra_pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());
  std::vector<int32_t> types(pieces.size(), 1);
  for (int i = 0; i < kVrtControlPieces; ++i) types[static_cast<size_t>(i)] = 3;
  b.set_str("general.architecture", vn::kArchitecture);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  // The single merge joins "h" and "e" into "he", so that result has to be in the piece list.
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
  // These ids are the positions of "<s>" and "</s>" in the list.
  b.set_u32("tokenizer.ggml.bos_token_id", 1);
  b.set_u32("tokenizer.ggml.eos_token_id", 2);

  std::ofstream hp_out;
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    vn::write_name_table(table);
    hp_out.open(dump_dir / "hparams.txt");
  }
  // Only values set through this helper and f32 reach hparams.txt; strings, the bool and the
  // signed pad id go straight to the builder.
  auto u32 = [&](const char* k, uint32_t v) {
    b.set_u32(k, v);
    if (hp_out) hp_out << k << ' ' << v << '\n';
  };
  // Nine significant digits are enough to read a 32-bit float back unchanged.
  auto f32 = [&](const char* k, float v) {
    b.set_f32(k, v);
    if (hp_out) hp_out << k << ' ' << std::setprecision(9) << v << '\n';
  };
  // Keys in the order the family reads them.
  u32(vn::kEncNLayers, s.enc_layers);
  u32(vn::kEncDModel, s.d_model);
  u32(vn::kEncNHeads, s.enc_heads);
  u32(vn::kEncNKvHeads, s.enc_heads);
  u32(vn::kEncHeadDim, s.enc_head_dim);
  u32(vn::kEncFfnDim, s.enc_ffn);
  u32(vn::kEncNumMelBins, s.num_mels);
  u32(vn::kEncMaxPositions, 8192);
  u32(vn::kEncSlidingWindow, s.enc_window);
  f32(vn::kEncRopeTheta, 1000000.0f);
  f32(vn::kEncRmsNormEps, 1e-5f);
  b.set_str(vn::kEncHiddenAct, "silu");
  u32(vn::kProjDownsample, s.downsample);
  // Must equal the row length of kProj1 below, where downsample encoder frames are joined into one
  // input.
  u32(vn::kProjInputDim, s.d_model * s.downsample);
  b.set_str(vn::kProjHiddenAct, "gelu");
  u32(vn::kProjAudioLengthPerTok, s.audio_length_per_tok);
  u32(vn::kDecNLayers, s.dec_layers);
  u32(vn::kDecHiddenSize, s.hidden);
  u32(vn::kDecIntermediateSize, s.intermediate);
  u32(vn::kDecNHeads, s.dec_heads);
  u32(vn::kDecNKvHeads, s.dec_kv_heads);
  u32(vn::kDecHeadDim, s.head_dim);
  b.set_str(vn::kDecHiddenAct, "silu");
  f32(vn::kDecRmsNormEps, 1e-5f);
  f32(vn::kDecRopeTheta, 1000000.0f);
  u32(vn::kDecSlidingWindow, s.dec_window);
  u32(vn::kDecMaxPositions, s.max_positions);
  b.set_bool(vn::kDecTieEmbeddings, true);
  u32(vn::kDecVocabSize, static_cast<uint32_t>(V));
  u32(vn::kTimeDefaultDelay, s.default_delay);
  f32(vn::kTimeEmbedTheta, 10000.0f);
  u32(vn::kTimeEmbedDim, s.hidden);
  u32(vn::kTimeAdaHidden, s.ada_hidden);
  b.set_i32(vn::kStreamingPadTokenId, 32);
  b.set_str(vn::kFeType, "mel");
  u32(vn::kFeNumMels, s.num_mels);
  u32(vn::kFeSampleRate, 16000);
  u32(vn::kFeNFft, 400);
  u32(vn::kFeWinLength, s.win_length);
  // At 16000 Hz a hop of 160 samples is 10 ms, or 100 frames a second.
  u32(vn::kFeHopLength, 160);
  b.set_str(vn::kFeWindow, "hann_periodic");
  b.set_str(vn::kFeNormalize, "global");
  f32(vn::kFeGlobalLogMelMax, 1.5f);
  f32(vn::kFeDither, 0.0f);
  f32(vn::kFePreEmphasis, 0.0f);
  f32(vn::kFeFMin, 20.0f);
  f32(vn::kFeFMax, 7600.0f);

  TensorWriter w(b, dump_dir, s.seed);
  // A quantised type takes rows of whole blocks; a narrower matrix (the time conditioning's
  // second linear at real sizes) is stored as F16, as a converter would.
  auto type_for = [&](int64_t ne0) { return ne0 % ggml_blck_size(s.matrix_type) == 0 ? s.matrix_type : GGML_TYPE_F16; };
  // ne[0] is the row length, hence the input width: it picks both the storage type and the fan-in
  // scale.
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    return w.random(name, type_for(ne[0]), ne, scale * vrt_fan(ne[0]));
  };
  auto indexed = [](const char* f, int i) { return vn::indexed(f, i); };
  const int64_t D = s.d_model, M = s.num_mels, F = s.enc_ffn, E = s.hidden;
  // Heads times head size may differ from D, so the output matrix maps ew back to D.
  const int64_t ew = static_cast<int64_t>(s.enc_heads) * s.enc_head_dim;
  // Kernels have ne[0] = 3, the kernel width, so they bypass type_for and take conv_type as given.
  w.random(vn::kConv0W, s.conv_type, {3, M, D}, 0.3f);
  w.random(vn::kConv0B, GGML_TYPE_F32, {D}, 0.1f);
  w.random(vn::kConv1W, s.conv_type, {3, D, D}, 0.2f);
  w.random(vn::kConv1B, GGML_TYPE_F32, {D}, 0.1f);
  w.around(vn::kEncFinalNorm, D);
  for (int il = 0; il < static_cast<int>(s.enc_layers); ++il) {
    w.around(indexed(vn::kEncNormAttn, il), D);
    matrix(indexed(vn::kEncQW, il), {D, ew}, 0.4f);
    w.random(indexed(vn::kEncQB, il), GGML_TYPE_F32, {ew}, 0.1f);
    matrix(indexed(vn::kEncKW, il), {D, ew}, 0.4f);
    matrix(indexed(vn::kEncVW, il), {D, ew}, 0.4f);
    w.random(indexed(vn::kEncVB, il), GGML_TYPE_F32, {ew}, 0.1f);
    matrix(indexed(vn::kEncOutW, il), {ew, D}, 0.3f);
    w.random(indexed(vn::kEncOutB, il), GGML_TYPE_F32, {D}, 0.1f);
    w.around(indexed(vn::kEncNormFfn, il), D);
    matrix(indexed(vn::kEncGate, il), {D, F}, 0.4f);
    matrix(indexed(vn::kEncUp, il), {D, F}, 0.4f);
    matrix(indexed(vn::kEncDownW, il), {F, D}, 0.3f);
    w.random(indexed(vn::kEncDownB, il), GGML_TYPE_F32, {D}, 0.1f);
  }
  // Slots 0 "[STREAMING_PAD]", 1 "Ġhello", 2 "Ġworld", 3 "</s>" of the lookup.
  QwenDecoderSpec d;
  d.layers = s.dec_layers;
  d.hidden = s.hidden;
  d.heads = s.dec_heads;
  d.kv_heads = s.dec_kv_heads;
  d.head_dim = s.head_dim;
  d.intermediate = s.intermediate;
  d.vocab = V;
  d.matrix_type = s.matrix_type;
  // Transitions refer to positions in this chain, not to token ids, so the order must match the
  // slots listed above.
  for (const char* piece : {"[STREAMING_PAD]", "\xC4\xA0" "hello", "\xC4\xA0" "world", "</s>"}) {
    d.chain.push_back(voxtral_realtime_test_id(piece));
  }
  if (s.ending == "silent") {
    d.transitions = {{0, 3}};
  } else if (s.ending == "pad") {
    d.transitions = {{0, 0}};
  } else {
    // Any ending other than "silent" or "pad" lands here. The path runs pad, hello, world, then
    // "</s>"; "loop" goes from world back to hello instead.
    d.transitions = {{0, 1}, {1, 2}, {2, s.ending == "loop" ? 1 : 3}};
  }
  d.program = s.program;
  d.layer_gain = s.layer_gain;
  const int64_t n_slots = static_cast<int64_t>(d.chain.size());
  std::vector<float> p1 = random_values(static_cast<size_t>(D * s.downsample * E), w.next_seed(),
                                        0.4f * vrt_fan(D * s.downsample));
  w.put(vn::kProj1, type_for(D * s.downsample), {D * s.downsample, E}, p1);
  // Only this second matrix carries audio_gain. With E = 64 and a gain of 6, the scale is 0.4 * 6
  // * 0.707, about 1.7.
  std::vector<float> p2 = random_values(static_cast<size_t>(E * E), w.next_seed(), 0.4f * s.audio_gain * vrt_fan(E));
  if (s.program) {
    // The audio writes nothing into the lookup's slots.
    for (int64_t o = 0; o < n_slots; ++o) std::fill_n(p2.begin() + o * E, E, 0.0f);
  }
  w.put(vn::kProj2, type_for(E), {E, E}, p2);
  // No separate output matrix is named, in line with kDecTieEmbeddings being true.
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
                      .down = vn::kDecDown},
                     d);
  const int64_t A = s.ada_hidden;
  for (int il = 0; il < static_cast<int>(s.dec_layers); ++il) {
    // The pair narrows E to A and widens it back, once per decoder layer.
    matrix(indexed(vn::kDecAda1, il), {E, A}, 0.5f);
    matrix(indexed(vn::kDecAda2, il), {A, E}, 0.3f);
  }
  std::vector<float> inv(static_cast<size_t>(E / 2));
  for (int64_t i = 0; i < E / 2; ++i) {
    // Computed in double, then narrowed. E = 8 gives 1, 0.1, 0.01 and 0.001; the base must agree
    // with kTimeEmbedTheta.
    inv[static_cast<size_t>(i)] = static_cast<float>(std::pow(10000.0, -2.0 * static_cast<double>(i) / E));
  }
  w.put(vn::kTimeInvFreq, GGML_TYPE_F32, {E / 2}, inv);
}

}  // namespace velto::engine_testing
