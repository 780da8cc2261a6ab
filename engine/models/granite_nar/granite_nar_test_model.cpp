/*
 * Builds a complete small model in a GgufBuilder: metadata first, then the encoder, BPE head,
 * projector and decoder tensors. The piece order from granite_nar_test_pieces is the contract that
 * ties these together: the vocabulary size, the BPE classes and the decoder chain's ids are all
 * worked out from it. Tensors go through one TensorWriter seeded from the spec. When a dump
 * directory is given, the tensor name table and the hyperparameters are also written there as
 * text, and they have to agree with the metadata.
 */
#include "engine/models/granite_nar/granite_nar_test_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "engine/models/granite/names.h"
#include "engine/models/granite_nar/names.h"
#include "engine/testing/qwen_decoder_writer.h"
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {
namespace {

namespace gn = transcribe::granite::names;
namespace nn = transcribe::granite_nar::names;

std::string nt_fmt(const char* f, int i) { return gn::indexed(f, i); }

// Shrinks the random scale for wide matrices so that a row's weighted sum stays about as large as
// with 32 inputs. A fan-in of 128 gives sqrt(32/128) = 0.5; up to 32 the scale is left alone.
float nt_fan(int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; }

}  // namespace

// A piece's position here is its token id, so inserting anything before the answer shifts the ids
// that the BPE classes and the decoder chain count on. With the default answer, id 0 is the end
// token, 1 and 2 are the answer and the byte pieces start at 3.
std::vector<std::string> granite_nar_test_pieces(const GraniteNarSpec& spec) {
  std::vector<std::string> p{gn::kEndOfTextPiece};
  for (const std::string& a : spec.answer) {
    // A word repeated in the answer gets one id, that of its first occurrence.
    if (std::find(p.begin(), p.end(), a) == p.end()) p.push_back(a);
  }
  for (const std::string& b : byte_level_pieces()) p.push_back(b);
  // The result of the single merge rule "h e"; a merge needs its product in the vocabulary.
  p.push_back("he");
  for (uint32_t i = 0; i < spec.extra_pieces; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

// Rebuilds the whole vocabulary and scans it on each call, so the id matches the written model
// only when the same spec is passed. If a piece occurs twice, the lower id is returned.
int32_t granite_nar_test_id(const GraniteNarSpec& spec, const std::string& piece) {
  const std::vector<std::string> p = granite_nar_test_pieces(spec);
  const auto it = std::find(p.begin(), p.end(), piece);
  return it == p.end() ? -1 : static_cast<int32_t>(it - p.begin());
}

void fill_granite_nar_model(GgufBuilder& b, const GraniteNarSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = granite_nar_test_pieces(s);
  const int64_t V = static_cast<int64_t>(pieces.size());
  // The BPE classes: the blank, then one per leading vocabulary piece (the end token and the answer).
  const int64_t Cb = !s.bpe_head ? 0 : s.bpe_classes > 0 ? int64_t{s.bpe_classes} : static_cast<int64_t>(s.answer.size()) + 2;
  std::vector<int32_t> types(pieces.size(), 1);
  types[0] = 3;
  b.set_str("general.architecture", nn::kArchitecture);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
  b.set_u32("tokenizer.ggml.eos_token_id", 0);
  b.set_u32("tokenizer.ggml.bos_token_id", 0);
  b.set_str_array("general.languages", {"en", "fr", "de", "es", "pt"});

  const GraniteEncoderSpec& e = s.enc;
  // An empty index list still counts as one captured layer, because leaving the key out means the
  // single default index. The projector's input width, Ed * Ln, depends on this count.
  const int64_t Ln = s.layer_indices.empty() ? 1 : static_cast<int64_t>(s.layer_indices.size());
  // Several entries are derived and must agree with the tensor shapes written below: the
  // projector's encoder width is the encoder's hidden size, its output width is the decoder's
  // hidden size, and the vocabulary size is the piece count. The self-conditioning layer is layers
  // / 2, so 5 layers give 2.
  const std::pair<const char*, uint32_t> ints[] = {
      {nn::kEncNLayers, e.layers},
      {nn::kEncHidden, e.hidden},
      {nn::kEncNHeads, e.heads},
      {nn::kEncHeadDim, e.head_dim},
      {nn::kEncInputDim, 2 * e.num_mels},
      {nn::kEncOutputDim, e.ctc_classes},
      {nn::kEncBpeOutputDim, static_cast<uint32_t>(Cb)},
      {nn::kEncBpePoolWindow, s.pool_window},
      {nn::kEncSelfCondLayer, e.layers / 2},
      {nn::kEncFeedforwardMult, e.ff_mult},
      {nn::kEncConvKernelSize, e.conv_kernel},
      {nn::kEncConvExpansion, e.conv_expansion},
      {nn::kEncMaxPosEmb, e.max_pos_emb},
      {nn::kEncContextSize, e.context_size},
      {nn::kPrjNLayers, s.prj_layers},
      {nn::kPrjHidden, s.prj_hidden},
      {nn::kPrjMlpRatio, s.prj_mlp_ratio},
      {nn::kPrjNHeads, s.prj_heads},
      {nn::kPrjEncoderDim, e.hidden},
      {nn::kPrjNumEncoderLayers, static_cast<uint32_t>(Ln)},
      {nn::kPrjBlockSize, s.block_size},
      {nn::kPrjDownsampleRate, s.downsample_rate},
      {nn::kPrjLlmDim, s.hidden},
      {nn::kTextNLayers, s.dec_layers},
      {nn::kTextHidden, s.hidden},
      {nn::kTextIntermediate, s.intermediate},
      {nn::kTextNHeads, s.dec_heads},
      {nn::kTextNKvHeads, s.dec_kv_heads},
      {nn::kTextHeadDim, s.head_dim},
      {nn::kTextMaxPositions, s.max_positions},
      {nn::kTextVocabSize, static_cast<uint32_t>(V)},
      {nn::kTextBosId, 0},
      {nn::kTextEosId, 0},
      {nn::kTextPadId, 0},
      {gn::kFeSampleRate, 16000},
      {gn::kFeNumMels, e.num_mels},
      {gn::kFeNFft, 400},
      {gn::kFeWinLength, 320},
      {gn::kFeHopLength, 160},
  };
  for (const auto& [k, v] : ints) b.set_u32(k, v);
  if (s.blank_id_key) b.set_u32(nn::kEncBpeBlankId, 0);
  if (!s.layer_indices.empty()) b.set_i32_array(nn::kEncLayerIndices, s.layer_indices);
  b.set_f32(nn::kPrjLayernormEps, 1e-5f);
  b.set_str(nn::kTextHiddenAct, "silu");
  b.set_f32(nn::kTextRmsNormEps, s.rms_eps);
  b.set_f32(nn::kTextRopeTheta, 10000.0f);
  b.set_f32(nn::kTextEmbeddingMultiplier, s.embedding_multiplier);
  b.set_f32(nn::kTextLogitsScaling, s.logits_scaling);
  b.set_f32(nn::kTextAttentionMultiplier, s.attention_multiplier);
  b.set_f32(nn::kTextResidualMultiplier, s.residual_multiplier);
  b.set_str(gn::kFeType, "mel");
  b.set_str(gn::kFeWindow, "hann_periodic");
  b.set_str(gn::kFeNormalize, "per_utterance");
  b.set_str_array(nn::kCtcChars, {"_", "a", "b"});

  TensorWriter w(b, dump_dir, s.seed);
  write_granite_encoder(w, e, nn::kEncoderBlock, s.matrix_type);
  const int64_t H = e.hidden;
  // ne[0] is the row length, which in ggml is a matrix's input width, so it decides both the
  // fan-in scale and whether matrix_type can be used for the rows.
  auto matrix = [&](const std::string& name, const std::vector<int64_t>& ne, float scale) {
    w.random(name, granite_fit_type(s.matrix_type, ne[0]), ne, scale * nt_fan(ne[0]));
  };
  auto vec = [&](const std::string& name, int64_t len, float scale) { w.random(name, GGML_TYPE_F32, {len}, scale); };
  if (Cb > 0) {
    // When programmed, the weights are ten times smaller, so the logits they produce stay small
    // beside the 8.0 added to one bias.
    matrix(nn::kEncCtcBpeW, {H, Cb}, s.program ? 0.05f : 0.5f);
    std::vector<float> bias = random_values(static_cast<size_t>(Cb), w.next_seed(), 0.1f);
    // The clamp keeps an out-of-range draft_class inside the bias vector: with 4 classes, 9
    // selects class 3. By default class 2 wins every window that isn't silent, and bpe_ctc_draft
    // turns it into token 1, the first answer word.
    if (s.program) bias[static_cast<size_t>(std::clamp<int64_t>(s.draft_class, 0, Cb - 1))] += 8.0f;
    w.put(nn::kEncCtcBpeB, GGML_TYPE_F32, {Cb}, bias);
  }
  // Q is the number of queries per block: a block of 6 frames at a downsample rate of 2 gives 3.
  // It sizes the query tensor and must match what the projector graph computes.
  const int64_t P = s.prj_hidden, Ed = H, Bs = s.block_size, Q = Bs / s.downsample_rate, D = s.hidden;
  const int64_t Pm = P * s.prj_mlp_ratio;
  matrix(nn::kPrjLayerProjectorW, {Ed * Ln, P}, 0.5f);
  vec(nn::kPrjLayerProjectorB, P, 0.1f);
  w.around(nn::kPrjOutNormW, P);
  vec(nn::kPrjOutNormB, P, 0.1f);
  // The decoder chain's dimensions stay out of the audio embeddings.
  const int64_t n_chain = static_cast<int64_t>(s.answer.size()) + 1;
  // Drawn by hand rather than through the matrix helper, because some rows have to be zeroed
  // before the tensor is written.
  std::vector<float> out = random_values(static_cast<size_t>(P * D), w.next_seed(), 0.5f * nt_fan(P));
  std::vector<float> out_b = random_values(static_cast<size_t>(D), w.next_seed(), 0.1f);
  if (s.program) {
    // Row j holds the P weights that feed output dimension j. Zeroing that row and its bias makes
    // dimension j exactly 0 in every audio embedding, whatever the audio. The default answer
    // clears dimensions 0 to 2; the min stops at D when the answer is longer than the embedding is
    // wide.
    for (int64_t j = 0; j < std::min(n_chain, D); ++j) {
      std::fill_n(out.begin() + j * P, P, 0.0f);
      out_b[static_cast<size_t>(j)] = 0.0f;
    }
  }
  w.put(nn::kPrjOutLinearW, granite_fit_type(s.matrix_type, P), {P, D}, out);
  w.put(nn::kPrjOutLinearB, GGML_TYPE_F32, {D}, out_b);
  w.random(nn::kPrjQuery, GGML_TYPE_F32, {P, Q, 1}, 1.0f);
  w.random(nn::kPrjWindowPositions, GGML_TYPE_F32, {P, Bs, 1}, 0.5f);
  // One norm per captured layer, each as wide as a single encoder output, since the projector
  // normalizes the slices separately before joining them.
  for (int i = 0; i < static_cast<int>(Ln); ++i) {
    w.around(nt_fmt(nn::kPrjLayerNormW, i), Ed);
    vec(nt_fmt(nn::kPrjLayerNormB, i), Ed, 0.1f);
  }
  for (int il = 0; il < static_cast<int>(s.prj_layers); ++il) {
    w.around(nt_fmt(nn::kPrjNormAttnW, il), P);
    vec(nt_fmt(nn::kPrjNormAttnB, il), P, 0.1f);
    for (const char* m : {nn::kPrjCrossQW, nn::kPrjCrossKW, nn::kPrjCrossVW, nn::kPrjCrossOW}) {
      matrix(nt_fmt(m, il), {P, P}, 0.4f);
    }
    for (const char* v : {nn::kPrjCrossQB, nn::kPrjCrossKB, nn::kPrjCrossVB, nn::kPrjCrossOB}) vec(nt_fmt(v, il), P, 0.1f);
    w.around(nt_fmt(nn::kPrjNormFfnW, il), P);
    vec(nt_fmt(nn::kPrjNormFfnB, il), P, 0.1f);
    matrix(nt_fmt(nn::kPrjFfnFc1W, il), {P, Pm}, 0.4f);
    vec(nt_fmt(nn::kPrjFfnFc1B, il), Pm, 0.1f);
    matrix(nt_fmt(nn::kPrjFfnFc2W, il), {Pm, P}, 0.4f);
    vec(nt_fmt(nn::kPrjFfnFc2B, il), P, 0.1f);
  }
  QwenDecoderSpec dec;
  dec.layers = s.dec_layers;
  dec.hidden = s.hidden;
  dec.heads = s.dec_heads;
  dec.kv_heads = s.dec_kv_heads;
  dec.head_dim = s.head_dim;
  dec.intermediate = s.intermediate;
  dec.vocab = V;
  dec.matrix_type = s.matrix_type;
  dec.program = s.program;
  // Counting up from 0 works only because the vocabulary begins with the end token and the answer.
  // Repeated answer words would break that match, as n_chain counts them again.
  for (int64_t k = 0; k < n_chain; ++k) dec.chain.push_back(static_cast<int32_t>(k));  // the leading pieces
  // An end-token slot stays one; the draft's first token reads off as the answer's second.
  dec.transitions = {{0, 0}, {1, n_chain > 2 ? 2 : 1}};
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

  if (dump_dir.empty()) return;
  std::ofstream table(dump_dir / "names.txt");
  nn::write_name_table(table);
  std::ofstream p(dump_dir / "params.txt");
  // The projector epsilon and the rope theta appear here as literals, so a change to the metadata
  // values above has to be repeated in this text. "tied 1" goes with the decoder names above,
  // which include no separate output matrix.
  p << "enc_layers " << e.layers << "\nenc_hidden " << e.hidden << "\nenc_heads " << e.heads << "\nenc_head_dim "
    << e.head_dim << "\nconv_kernel " << e.conv_kernel << "\nmax_pos_emb " << e.max_pos_emb << "\ncontext_size "
    << e.context_size << "\nlayer_indices ";
  // Spells out the default index as -1, so a reader of the dump needs no rule for a missing list.
  const std::vector<int32_t> indices = s.layer_indices.empty() ? std::vector<int32_t>{-1} : s.layer_indices;
  for (size_t i = 0; i < indices.size(); ++i) p << (i ? "," : "") << indices[i];
  p << "\nbpe_classes " << Cb << "\npool_window " << s.pool_window << "\nprj_layers " << s.prj_layers
    << "\nprj_heads " << s.prj_heads << "\nprj_eps 1e-5\nblock_size " << s.block_size << "\ndownsample_rate "
    << s.downsample_rate << "\ndec_layers " << s.dec_layers << "\ndec_heads " << s.dec_heads << "\ndec_kv_heads "
    << s.dec_kv_heads << "\nhead_dim " << s.head_dim << "\nrms_eps " << s.rms_eps
    << "\nrope_theta 10000\nemb_mult " << s.embedding_multiplier << "\nattn_mult " << s.attention_multiplier
    << "\nresidual_mult " << s.residual_multiplier << "\nlogits_scaling " << s.logits_scaling << "\ntied 1\n";
}

}  // namespace velto::engine_testing
