/*
 * Builds a small synthetic model with pseudo-random weights in a GGUF builder, covering metadata,
 * tokenizer, audio encoder, projector and text decoder, all sized from one spec. The piece list
 * comes first, because a piece's index in it is its token id, and the metadata, token types and
 * decoder chain all look ids up there. Metadata and tensor shapes are computed separately from the
 * same spec fields, so a change to one has to be mirrored in the other. One seeded writer emits
 * the tensors for encoder, projector and decoder in turn. When a dump directory is given, text
 * files with the names and parameters follow at the end.
 */
#include "engine/models/granite/granite_test_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "engine/testing/qwen_decoder_writer.h"

namespace velto::engine_testing {
namespace {

namespace gn = transcribe::granite::names;

// The final entry "he" is an ordinary piece. It gives the single merge rule "h e" written to the
// tokenizer a result that exists in the vocabulary.
const char* const kGraniteTestSpecials[] = {gn::kEndOfTextPiece, gn::kAudioPiece, gn::kPadPiece,
                                            gn::kStartOfRolePiece, gn::kEndOfRolePiece, "he"};

// A user message "hi" renders as <|start_of_role|>user<|end_of_role|>hi<|end_of_text|> and a
// newline. The adjacent literals join into one string, so the escaped newline is the only line
// break in it.
constexpr char kGraniteTestTemplate[] =
    "{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>{{ message['content'] "
    "}}<|end_of_text|>\n{%- endfor %}";

std::string gt_fmt(const char* f, int i) { return gn::indexed(f, i); }

// Random matrices keep their outputs near unit size whatever the width (fan-in 32 as the base).
float gt_fan(int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; }

ggml_type gt_fit(ggml_type type, int64_t ne0) { return granite_fit_type(type, ne0); }

}  // namespace

// Quantized rows are stored in whole blocks, so a type is usable only if the row length ne0 is a
// multiple of its block size. Types with block size 1, such as F32, pass through unchanged for any
// length.
ggml_type granite_fit_type(ggml_type type, int64_t ne0) {
  const int64_t block = ggml_blck_size(type);
  if (block <= 1 || ne0 % block == 0) return type;
  // Q8_0 has blocks of 32, so it suits many rows that a larger block rejects. With a 256-value
  // block type, a row of 64 becomes Q8_0, while a row of 40 fits neither and becomes F16.
  return ne0 % ggml_blck_size(GGML_TYPE_Q8_0) == 0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
}

// Tensors outside the blocks use fixed names, while the names in n are patterns that take the
// block number. The requested type mt reaches the two-dimensional weights only; biases, norms and
// convolution kernels do not use it.
void write_granite_encoder(TensorWriter& w, const GraniteEncoderSpec& e, const gn::EncoderBlockNames& n,
                           ggml_type mt) {
  // The spec's counts are unsigned 32-bit, so they are widened to int64_t to match the tensor
  // dimensions. Din must equal the input dimension written to the metadata, which is also twice
  // the mel count.
  const int64_t H = e.hidden, Din = 2 * int64_t{e.num_mels}, C = e.ctc_classes, F = H * e.ff_mult;
  const int64_t A = int64_t{e.heads} * e.head_dim, M = e.max_pos_emb, K = e.conv_kernel, E = H * e.conv_expansion;
  // ne[0] is the input width, so it decides both the storage type and the scale. An input width of
  // 128 multiplies the scale by sqrt(32 / 128) = 0.5, while widths up to 32 leave it as given.
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    w.random(name, gt_fit(mt, ne[0]), ne, scale * gt_fan(ne[0]));
  };
  auto vec = [&](const std::string& name, int64_t len, float scale) { w.random(name, GGML_TYPE_F32, {len}, scale); };
  matrix(gn::kEncInputLinearW, {Din, H}, 0.5f);
  vec(gn::kEncInputLinearB, H, 0.1f);
  matrix(gn::kEncCtcProjW, {H, C}, 0.5f);
  vec(gn::kEncCtcProjB, C, 0.1f);
  // Shaped the opposite way to the CTC projection: it maps the C class outputs back to the hidden
  // width H, so they can rejoin the encoder's stream.
  matrix(gn::kEncCtcBypassW, {C, H}, 0.5f);
  vec(gn::kEncCtcBypassB, H, 0.1f);
  // Each block has two feed-forward parts with attention and convolution between them, followed by
  // a closing norm. Both feed-forward parts have the same shapes and differ only in name.
  for (int il = 0; il < static_cast<int>(e.layers); ++il) {
    w.around(gt_fmt(n.norm_ff1_w, il), H);
    vec(gt_fmt(n.norm_ff1_b, il), H, 0.1f);
    matrix(gt_fmt(n.ff1_up_w, il), {H, F}, 0.3f);
    vec(gt_fmt(n.ff1_up_b, il), F, 0.1f);
    matrix(gt_fmt(n.ff1_down_w, il), {F, H}, 0.3f);
    vec(gt_fmt(n.ff1_down_b, il), H, 0.1f);
    w.around(gt_fmt(n.norm_attn_w, il), H);
    vec(gt_fmt(n.norm_attn_b, il), H, 0.1f);
    matrix(gt_fmt(n.attn_q_w, il), {H, A}, 0.4f);
    // Keys and values share one matrix, hence twice the attention width A on the output side,
    // while the query matrix above has A.
    matrix(gt_fmt(n.attn_kv_w, il), {H, 2 * A}, 0.4f);
    matrix(gt_fmt(n.attn_out_w, il), {A, H}, 0.3f);
    vec(gt_fmt(n.attn_out_b, il), H, 0.1f);
    // One row of head_dim values for each relative distance from -M to M, zero included. M = 4
    // gives 9 rows.
    matrix(gt_fmt(n.attn_rel_pos, il), {int64_t{e.head_dim}, 2 * M + 1}, 0.5f);
    w.around(gt_fmt(n.norm_conv_w, il), H);
    vec(gt_fmt(n.norm_conv_b, il), H, 0.1f);
    // Kernels are written directly as F32 because their first dimension is the kernel width, not
    // an input width, so neither block fitting nor fan-in scaling applies. This one has 2 * E
    // outputs while the depthwise kernel after it has E channels, which leaves room for a gate
    // that halves the channels.
    w.random(gt_fmt(n.conv_pw1_w, il), GGML_TYPE_F32, {1, H, 2 * E}, 0.3f);
    vec(gt_fmt(n.conv_pw1_b, il), 2 * E, 0.1f);
    w.random(gt_fmt(n.conv_dw_w, il), GGML_TYPE_F32, {K, 1, E}, 0.4f);
    w.around(gt_fmt(n.conv_bn_w, il), E);
    vec(gt_fmt(n.conv_bn_b, il), E, 0.1f);
    vec(gt_fmt(n.conv_bn_mean, il), E, 0.2f);
    w.around(gt_fmt(n.conv_bn_var, il), E, 1.0f, 0.3f);
    w.random(gt_fmt(n.conv_pw2_w, il), GGML_TYPE_F32, {1, E, H}, 0.3f);
    vec(gt_fmt(n.conv_pw2_b, il), H, 0.1f);
    w.around(gt_fmt(n.norm_ff2_w, il), H);
    vec(gt_fmt(n.norm_ff2_b, il), H, 0.1f);
    matrix(gt_fmt(n.ff2_up_w, il), {H, F}, 0.3f);
    vec(gt_fmt(n.ff2_up_b, il), F, 0.1f);
    matrix(gt_fmt(n.ff2_down_w, il), {F, H}, 0.3f);
    vec(gt_fmt(n.ff2_down_b, il), H, 0.1f);
    w.around(gt_fmt(n.norm_post_w, il), H);
    vec(gt_fmt(n.norm_post_b, il), H, 0.1f);
  }
}

// Order matters here: byte pieces, specials, answer pieces, then fillers. An answer piece already
// in the list, whether a repeat or a single-byte piece, is not added again and keeps its earlier
// id.
std::vector<std::string> granite_test_pieces(const GraniteSpec& spec) {
  std::vector<std::string> p = byte_level_pieces();
  for (const char* s : kGraniteTestSpecials) p.emplace_back(s);
  for (const std::string& a : spec.answer) {
    if (std::find(p.begin(), p.end(), a) == p.end()) p.push_back(a);
  }
  // Fillers go last so that enlarging the vocabulary leaves the ids of the pieces before them
  // unchanged.
  for (uint32_t i = 0; i < spec.extra_pieces; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

// Rebuilds the whole list on every call and returns the first match, or -1 when the piece is
// absent. The spec must be the one the model was filled from, or the ids of answer pieces may
// differ.
int32_t granite_test_id(const GraniteSpec& spec, const std::string& piece) {
  const std::vector<std::string> p = granite_test_pieces(spec);
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

void fill_granite_model(GgufBuilder& b, const GraniteSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = granite_test_pieces(s);
  const int64_t V = static_cast<int64_t>(pieces.size());
  auto id = [&](const std::string& piece) { return granite_test_id(s, piece); };
  // Every piece starts as type 1 and the five marker pieces are switched to 3. "he" stays at 1,
  // since it has to behave as normal text.
  std::vector<int32_t> types(pieces.size(), 1);
  for (const char* c : {gn::kEndOfTextPiece, gn::kAudioPiece, gn::kPadPiece, gn::kStartOfRolePiece, gn::kEndOfRolePiece}) {
    types[static_cast<size_t>(id(c))] = 3;
  }
  // Only this copy is renamed below. The id lookup still searches the original names, so the role
  // markers keep their ids and types while the written vocabulary no longer contains their usual
  // text.
  std::vector<std::string> vocab = pieces;
  if (!s.chat) {
    // Without role pieces the prompt takes its plain form.
    vocab[static_cast<size_t>(id(gn::kStartOfRolePiece))] = "<|sor|>";
    vocab[static_cast<size_t>(id(gn::kEndOfRolePiece))] = "<|eor|>";
  }
  b.set_str("general.architecture", gn::kArchitecture);
  if (!s.variant.empty()) b.set_str(gn::kVariantKey, s.variant);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", vocab);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(id(gn::kEndOfTextPiece)));
  b.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(id(gn::kEndOfTextPiece)));
  if (s.chat) b.set_str(gn::kChatTemplate, kGraniteTestTemplate);
  b.set_str_array("general.languages", {"en", "fr", "de", "es", "pt", "ja"});
  b.set_bool("stt.capability.translate", true);
  b.set_bool(gn::kCapWordTimestamps, s.word_timestamps);
  b.set_bool(gn::kCapDiarization, s.diarization);
  b.set_bool(gn::kCapVocabulary, s.vocabulary);
  b.set_bool(gn::kCapTranscriptPrefix, s.transcript_prefix);

  const GraniteEncoderSpec& e = s.enc;
  // Width of the encoder output as the projector sees it: one hidden vector plus one for each
  // concatenated layer. A hidden size of 64 with two listed layers gives 192. The cross-attention
  // key and value matrices below take this as their input width.
  const int64_t Pe = int64_t{e.hidden} * (1 + static_cast<int64_t>(s.cat_hidden_layers.size()));
  const std::pair<const char*, uint32_t> ints[] = {
      {gn::kEncNLayers, e.layers},
      {gn::kEncHidden, e.hidden},
      {gn::kEncNHeads, e.heads},
      {gn::kEncHeadDim, e.head_dim},
      {gn::kEncInputDim, 2 * e.num_mels},
      {gn::kEncOutputDim, e.ctc_classes},
      {gn::kEncFeedforwardMult, e.ff_mult},
      {gn::kEncConvKernelSize, e.conv_kernel},
      {gn::kEncConvExpansion, e.conv_expansion},
      {gn::kEncMaxPosEmb, e.max_pos_emb},
      {gn::kEncContextSize, e.context_size},
      {gn::kPrjNLayers, s.prj_layers},
      {gn::kPrjHidden, s.prj_hidden},
      {gn::kPrjIntermediate, s.prj_intermediate},
      {gn::kPrjNHeads, s.prj_heads},
      {gn::kPrjEncoderHiddenSize, static_cast<uint32_t>(Pe)},
      {gn::kPrjCrossAttnFrequency, 1},
      {gn::kPrjMaxPosEmb, 2048},
      {gn::kDecNLayers, s.dec_layers},
      {gn::kDecHiddenSize, s.hidden},
      {gn::kDecIntermediateSize, s.intermediate},
      {gn::kDecNHeads, s.dec_heads},
      {gn::kDecNKvHeads, s.dec_kv_heads},
      {gn::kDecHeadDim, s.head_dim},
      {gn::kDecMaxPositions, s.max_positions},
      {gn::kDecVocabSize, static_cast<uint32_t>(V)},
      {gn::kAudioTokenId, static_cast<uint32_t>(id(gn::kAudioPiece))},
      {gn::kDownsampleRate, s.downsample_rate},
      {gn::kWindowSize, s.window_size},
      {gn::kFeNumMels, e.num_mels},
      {gn::kFeSampleRate, 16000},
      {gn::kFeNFft, 400},
      {gn::kFeWinLength, 320},
      {gn::kFeHopLength, 160},
  };
  for (const auto& [k, v] : ints) b.set_u32(k, v);
  b.set_i32_array(gn::kEncCatHiddenLayers, s.cat_hidden_layers);
  b.set_str(gn::kPrjHiddenAct, "gelu");
  b.set_f32(gn::kPrjLayerNormEps, 1e-5f);
  b.set_str(gn::kPrjPositionEmbeddingType, "absolute");
  b.set_str(gn::kDecHiddenAct, "silu");
  b.set_f32(gn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(gn::kDecRopeTheta, 10000.0f);
  b.set_bool(gn::kDecTieEmbeddings, s.tied);
  b.set_f32(gn::kDecEmbeddingMultiplier, s.embedding_multiplier);
  b.set_f32(gn::kDecLogitsScaling, s.logits_scaling);
  b.set_f32(gn::kDecAttentionMultiplier, s.attention_multiplier);
  b.set_f32(gn::kDecResidualMultiplier, s.residual_multiplier);
  b.set_str(gn::kFeType, "mel");
  b.set_str(gn::kFeWindow, "hann_periodic");
  b.set_str(gn::kFeNormalize, "per_utterance");
  b.set_f32(gn::kFeDither, 0.0f);
  b.set_f32(gn::kFePreEmphasis, 0.0f);
  b.set_f32(gn::kFeFMin, 20.0f);
  b.set_f32(gn::kFeFMax, 7600.0f);

  TensorWriter w(b, dump_dir, s.seed);
  // Takes the same encoder spec that supplied the metadata above, which keeps the declared sizes
  // and the written shapes in agreement.
  write_granite_encoder(w, e, gn::kEncoderBlock, s.matrix_type);
  const int64_t P = s.prj_hidden, Pi = s.prj_intermediate, D = s.hidden;
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    w.random(name, gt_fit(s.matrix_type, ne[0]), ne, scale * gt_fan(ne[0]));
  };
  auto vec = [&](const std::string& name, int64_t len, float scale) { w.random(name, GGML_TYPE_F32, {len}, scale); };
  w.random(gn::kPrjQuery, GGML_TYPE_F32, {P, 3, 1}, 1.0f);
  // The chain's hidden dimensions stay out of the audio embeddings.
  const int64_t n_chain = static_cast<int64_t>(s.answer.size()) + 4;
  // Values are generated here rather than by the writer because some rows may be cleared before
  // storing. Both seeds are drawn whether or not the chain is programmed, and in separate
  // statements, so their order is fixed.
  std::vector<float> linear = random_values(static_cast<size_t>(P * D), w.next_seed(), 0.5f * gt_fan(P));
  std::vector<float> linear_b = random_values(static_cast<size_t>(D), w.next_seed(), 0.1f);
  if (s.program_chain) {
    // The chain has four tokens besides the answer: three prompt endings and the end token. An
    // answer of two pieces therefore reserves dimensions 0 to 5. The limit D keeps the loop inside
    // the matrix when the decoder is narrower than that.
    for (int64_t j = 0; j < std::min(n_chain, D); ++j) {
      // With shape {P, D}, the P weights feeding output j lie next to each other starting at j *
      // P. Clearing them together with the bias makes output j exactly zero for any audio.
      std::fill_n(linear.begin() + j * P, P, 0.0f);
      linear_b[static_cast<size_t>(j)] = 0.0f;
    }
  }
  w.put(gn::kPrjLinearW, gt_fit(s.matrix_type, P), {P, D}, linear);
  w.put(gn::kPrjLinearB, GGML_TYPE_F32, {D}, linear_b);
  w.around(gn::kPrjFinalNormW, P);
  vec(gn::kPrjFinalNormB, P, 0.1f);
  for (int il = 0; il < static_cast<int>(s.prj_layers); ++il) {
    for (const char* m : {gn::kPrjSelfQW, gn::kPrjSelfKW, gn::kPrjSelfVW, gn::kPrjSelfOutW}) matrix(gt_fmt(m, il), {P, P}, 0.4f);
    for (const char* v : {gn::kPrjSelfQB, gn::kPrjSelfKB, gn::kPrjSelfVB, gn::kPrjSelfOutB}) vec(gt_fmt(v, il), P, 0.1f);
    w.around(gt_fmt(gn::kPrjNormSelfW, il), P);
    vec(gt_fmt(gn::kPrjNormSelfB, il), P, 0.1f);
    matrix(gt_fmt(gn::kPrjCrossQW, il), {P, P}, 0.4f);
    matrix(gt_fmt(gn::kPrjCrossOutW, il), {P, P}, 0.4f);
    // Keys and values read the encoder output, so their input width is Pe. The query and output
    // matrices stay at P on both sides.
    matrix(gt_fmt(gn::kPrjCrossKW, il), {Pe, P}, 0.4f);
    matrix(gt_fmt(gn::kPrjCrossVW, il), {Pe, P}, 0.4f);
    for (const char* v : {gn::kPrjCrossQB, gn::kPrjCrossKB, gn::kPrjCrossVB, gn::kPrjCrossOutB}) {
      vec(gt_fmt(v, il), P, 0.1f);
    }
    w.around(gt_fmt(gn::kPrjNormCrossW, il), P);
    vec(gt_fmt(gn::kPrjNormCrossB, il), P, 0.1f);
    matrix(gt_fmt(gn::kPrjFfnUpW, il), {P, Pi}, 0.4f);
    vec(gt_fmt(gn::kPrjFfnUpB, il), Pi, 0.1f);
    matrix(gt_fmt(gn::kPrjFfnDownW, il), {Pi, P}, 0.4f);
    vec(gt_fmt(gn::kPrjFfnDownB, il), P, 0.1f);
    w.around(gt_fmt(gn::kPrjNormFfnW, il), P);
    vec(gt_fmt(gn::kPrjNormFfnB, il), P, 0.1f);
  }

  // The chain: the three prompt endings, the answer's pieces, the end token.
  QwenDecoderSpec dec;
  dec.layers = s.dec_layers;
  dec.hidden = s.hidden;
  dec.heads = s.dec_heads;
  dec.kv_heads = s.dec_kv_heads;
  dec.head_dim = s.head_dim;
  dec.intermediate = s.intermediate;
  dec.vocab = V;
  dec.matrix_type = s.matrix_type;
  dec.program = s.program_chain;
  dec.layer_gain = s.layer_gain;
  // The transitions below refer to positions in this list, not to token ids: 0 to 2 are the prompt
  // endings, answer pieces start at 3, and the end token is last. The length must match n_chain,
  // which reserved the dimensions above.
  dec.chain = {id(gn::kEndOfRolePiece), id(":"), id("x")};
  for (const std::string& a : s.answer) dec.chain.push_back(id(a));
  dec.chain.push_back(id(gn::kEndOfTextPiece));
  // For an answer of three pieces, first is 3, last is 5 and end is 6.
  const int32_t first = 3, last = first + static_cast<int32_t>(s.answer.size()) - 1, end = last + 1;
  // Endings 0 and 1 lead to the first answer piece. Ending 2 leads to the second, as if the first
  // had already been given; the minimum keeps it on the only piece when the answer has just one.
  dec.transitions = {{0, first}, {1, first}, {2, std::min(first + 1, last)}};
  for (int32_t k = first; k < last; ++k) dec.transitions.emplace_back(k, k + 1);
  // With "loop" the last piece leads back to the first, so no transition reaches the end token.
  // Any other value, including an empty one, leads to the end token.
  dec.transitions.emplace_back(last, s.ending == "loop" ? first : end);
  // The query and key norm names are null because this decoder has no such tensors to name.
  const QwenDecoderNames names{.token_embd = gn::kDecTokenEmbd,
                               .output_norm = gn::kDecOutputNorm,
                               .norm_attn = gn::kDecNormAttn,
                               .norm_ffn = gn::kDecNormFfn,
                               .q = gn::kDecQ,
                               .k = gn::kDecK,
                               .v = gn::kDecV,
                               .o = gn::kDecO,
                               .q_norm = nullptr,
                               .k_norm = nullptr,
                               .gate = gn::kDecGate,
                               .up = gn::kDecUp,
                               .down = gn::kDecDown};
  write_qwen_decoder(w, names, dec);
  // A separate output matrix is written only for untied embeddings, in agreement with the tie flag
  // stored in the metadata.
  if (!s.tied) matrix(gn::kDecOutput, {D, V}, 0.5f);

  // The model is complete at this point; the rest only describes it in text form.
  if (dump_dir.empty()) return;
  std::ofstream table(dump_dir / "names.txt");
  gn::write_name_table(table);
  std::ofstream p(dump_dir / "params.txt");
  p << "enc_layers " << e.layers << "\nenc_hidden " << e.hidden << "\nenc_heads " << e.heads << "\nenc_head_dim "
    << e.head_dim << "\nconv_kernel " << e.conv_kernel << "\nmax_pos_emb " << e.max_pos_emb << "\ncontext_size "
    << e.context_size << "\ncat_hidden_layers ";
  // Layers 1 and 3 are written as "1,3". An empty list becomes "-", so the key still has a value
  // after it.
  for (size_t i = 0; i < s.cat_hidden_layers.size(); ++i) p << (i ? "," : "") << s.cat_hidden_layers[i];
  if (s.cat_hidden_layers.empty()) p << "-";
  // prj_eps here and rope_theta below are literal text, repeating the constants set in the
  // metadata above. Changing either constant means changing it in both places.
  p << "\nprj_layers " << s.prj_layers << "\nprj_heads " << s.prj_heads << "\nprj_eps 1e-5\nwindow_size "
    << s.window_size << "\ndownsample_rate " << s.downsample_rate << "\ndec_layers " << s.dec_layers << "\ndec_heads "
    << s.dec_heads << "\ndec_kv_heads " << s.dec_kv_heads << "\nhead_dim " << s.head_dim << "\nrms_eps " << s.rms_eps
    << "\nrope_theta 10000\nemb_mult " << s.embedding_multiplier << "\nattn_mult " << s.attention_multiplier
    << "\nresidual_mult " << s.residual_multiplier << "\nlogits_scaling " << s.logits_scaling << "\ntied "
    << (s.tied ? 1 : 0) << "\n";
}

}  // namespace velto::engine_testing
