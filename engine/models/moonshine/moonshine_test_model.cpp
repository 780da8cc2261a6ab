/*
 * Builds a tiny moonshine model from a spec and reads back what a comparison with a reference
 * needs. Metadata goes straight into the GGUF builder, while tensors pass through one
 * MoonshineWriter whose seed moves on with each random tensor, so the order of the calls decides
 * the weights. The two readers are independent of the filling: one copies a single utterance's
 * rows out of a key/value cache, the other parses the reference's text result.
 */
#include "engine/models/moonshine/moonshine_test_model.h"

#include <ggml-backend.h>

#include <fstream>
#include <sstream>

#include "engine/models/moonshine/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::moonshine::names;
using names::indexed;

}  // namespace

void fill_moonshine_model(GgufBuilder& b, const MoonshineSpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  pieces.insert(pieces.end(), s.pieces.begin(), s.pieces.end());
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  // The three special pieces count too: the default 12 pieces give V = 15. The vocab size key and
  // the embedding's second dimension both use V, so they agree.
  const int64_t V = static_cast<int64_t>(pieces.size());
  b.set_u32(kEncNLayers, s.enc_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.n_heads);
  b.set_u32(kEncFfnDim, s.enc_ffn);
  b.set_str(kEncActivation, "gelu");
  b.set_u32(kDecNLayers, s.dec_layers);
  b.set_u32(kDecDModel, s.d_model);
  b.set_u32(kDecNHeads, s.n_heads);
  b.set_u32(kDecFfnDim, s.dec_ffn);
  b.set_str(kDecActivation, "silu");
  b.set_u32(kDecVocabSize, static_cast<uint32_t>(V));
  b.set_u32(kDecMaxPositions, s.max_positions);
  b.set_bool(kDecTieEmbeddings, true);
  b.set_u32(kBosTokenId, 1);
  b.set_u32(kEosTokenId, static_cast<uint32_t>(s.eos_id));
  b.set_u32(kPadTokenId, 0);
  b.set_u32(kDecoderStartTokenId, 1);
  b.set_f32(kPartialRotaryFactor, s.partial_rotary);
  b.set_f32(kRopeTheta, 10000.0f);
  b.set_bool(kAttentionBias, false);
  // Zero leaves the key out of the file instead of storing a 0.
  if (s.pad_head_dim > 0) b.set_u32(kPadHeadDim, s.pad_head_dim);
  const int32_t d = static_cast<int32_t>(s.d_model);
  b.set_i32_array(kStemChannels, {d, static_cast<int32_t>(s.stem_middle), d});
  b.set_i32_array(kStemKernelSizes, s.kernels);
  b.set_i32_array(kStemStrides, s.strides);
  b.set_u32(kStemGroups, 1);
  b.set_f32(kStemGroupNormEps, 1e-5f);
  b.set_str(kFrontendType, "raw");
  b.set_u32(kFrontendSampleRate, 16000);

  MoonshineWriter w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  // The spec must hold at least three kernel sizes, one for each stem convolution.
  const int64_t c0 = d, c1 = s.stem_middle, k0 = s.kernels[0], k1 = s.kernels[1], k2 = s.kernels[2];
  const int64_t ffn = s.enc_ffn, F = s.dec_ffn;
  w.random(kConv0Weight, {k0, 1, c0}, 0.15f);
  w.random(kConv1Weight, {k1, c0, c1}, 0.3f);
  w.random(kConv1Bias, {c1}, 0.1f);
  w.random(kConv2Weight, {k2, c1, c0}, 0.3f);
  w.random(kConv2Bias, {c0}, 0.1f);
  w.around(kStemNormWeight, d);
  w.random(kStemNormBias, {d}, 0.1f);
  w.around(kEncFinalNorm, d);
  for (uint32_t u = 0; u < s.enc_layers; ++u) {
    const int i = static_cast<int>(u);
    w.around(indexed(kEncNormAttn, i), d);
    for (const char* n : {kEncAttnQ, kEncAttnK, kEncAttnV, kEncAttnOut}) w.random(indexed(n, i), {d, d}, 0.4f);
    w.around(indexed(kEncNormFfn, i), d);
    // Shapes put the input width first, as ggml does: by default fc1 is {16, 32} and fc2 is {32,
    // 16}.
    w.random(indexed(kEncFc1Weight, i), {d, ffn}, 0.3f);
    w.random(indexed(kEncFc1Bias, i), {ffn}, 0.1f);
    w.random(indexed(kEncFc2Weight, i), {ffn, d}, 0.3f);
    w.random(indexed(kEncFc2Bias, i), {d}, 0.1f);
  }
  w.random(kTokenEmbd, {d, V}, s.embedding_scale);
  // Signed head weights: with norm weights near 1 the tied head scores the input token highest
  // and the decoder only ever repeats it.
  w.random(kDecFinalNorm, {d}, 2.0f);
  for (uint32_t u = 0; u < s.dec_layers; ++u) {
    const int i = static_cast<int>(u);
    w.around(indexed(kDecNormSelf, i), d);
    for (const char* n : {kDecSelfQ, kDecSelfK, kDecSelfV, kDecSelfOut}) w.random(indexed(n, i), {d, d}, 0.4f);
    w.around(indexed(kDecNormCross, i), d);
    for (const char* n : {kDecCrossQ, kDecCrossK, kDecCrossV}) w.random(indexed(n, i), {d, d}, 0.4f);
    w.random(indexed(kDecCrossOut, i), {d, d}, 0.2f);
    w.around(indexed(kDecNormFfn, i), d);
    // fc1 yields 2 * F values but fc2 takes F, because SwiGLU gates one half with the other: by
    // default 16 widens to 32, is gated down to 16 and projected back to d.
    w.random(indexed(kDecFc1Weight, i), {d, 2 * F}, 0.3f);
    w.random(indexed(kDecFc1Bias, i), {2 * F}, 0.1f);
    w.random(indexed(kDecFc2Weight, i), {F, d}, 0.3f);
    // Zeros go through put() directly, which leaves the seed untouched for the next layer.
    w.put(indexed(kDecFc2Bias, i), {d}, std::vector<float>(static_cast<size_t>(d), 0.0f));
  }
}

std::vector<float> moonshine_cache_rows(const transcribe::EncDecKvCache& kv, int64_t D, int32_t layers, int32_t b,
                                        int32_t self_rows, int32_t cross_rows) {
  std::vector<float> out;
  auto take = [&](const ggml_tensor* t, int64_t layer_rows, int32_t rows) {
    for (int64_t layer = 0; layer < layers; ++layer) {
      // Rows lie by layer, then utterance, then position. With D = 16, layer_rows = 12 and a batch
      // of 2, layer 1 of utterance 1 starts at (24 + 12) * 16 = 576 floats. `rows` must not exceed
      // layer_rows, or the copy runs into the next utterance.
      const int64_t at = (layer * layer_rows * kv.batch + b * layer_rows) * D;
      std::vector<float> part(static_cast<size_t>(D * rows));
      ggml_backend_tensor_get(t, part.data(), static_cast<size_t>(at) * sizeof(float), part.size() * sizeof(float));
      out.insert(out.end(), part.begin(), part.end());
    }
  };
  // All four tensors are checked before the first copy, so the result is either complete or empty.
  for (const ggml_tensor* t : {kv.self_k, kv.self_v, kv.cross_k, kv.cross_v}) {
    if (t == nullptr || t->type != GGML_TYPE_F32) return {};
  }
  take(kv.self_k, kv.n_ctx, self_rows);
  take(kv.self_v, kv.n_ctx, self_rows);
  take(kv.cross_k, kv.n_cross, cross_rows);
  take(kv.cross_v, kv.n_cross, cross_rows);
  return out;
}

MoonshineReference read_moonshine_reference(const std::filesystem::path& path) {
  MoonshineReference r;
  std::ifstream f(path);
  std::string line;
  // Taking the first line on its own keeps the id loop from running into the keys below it.
  std::getline(f, line);
  std::istringstream ids(line);
  for (int32_t t; ids >> t;) r.tokens.push_back(t);
  // Keys may come in either order; a key that is absent leaves its default in place.
  for (std::string key; f >> key;) {
    if (key == "ended") {
      int ended = 0;
      f >> ended;
      r.ended = ended != 0;
    } else if (key == "margin") {
      f >> r.margin;
    }
  }
  return r;
}

}  // namespace velto::engine_testing
