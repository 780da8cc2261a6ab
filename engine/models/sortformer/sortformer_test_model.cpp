/*
 * Fills a GGUF builder with the settings and random tensors of a small sortformer network, alone
 * or inside a parakeet file. The public functions all end in one network routine, which writes the
 * keys first and then passes each tensor to a writer that can also dump it as raw floats. Values
 * depend on a seed that advances with each tensor, so the order of the calls is part of the
 * fixture. Adding a name again replaces the earlier entry, and the multi-talker file relies on
 * this to swap in its own speaker head.
 */
#include "engine/models/sortformer/sortformer_test_model.h"

#include <cmath>
#include <fstream>
#include <utility>
#include <vector>

#include "engine/models/sortformer/names.h"

namespace velto::engine_testing {
namespace {

namespace sf = transcribe::sortformer::names;
namespace pk = transcribe::parakeet::names;

// Adds tensors under a prefix and, when given a directory, mirrors each one there. It keeps a
// reference to the builder, which must outlive it.
class SortformerWriter {
 public:
  SortformerWriter(GgufBuilder& b, std::string prefix, const std::filesystem::path& dir, uint32_t seed,
                   ggml_type large)
      : b_(b), prefix_(std::move(prefix)), dir_(dir), seed_(seed), large_(large) {
    // An empty directory means no dump; the manifest then stays closed and put returns before it
    // touches it.
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  // The prefix goes into the model file only. The dumped file and its manifest line carry the bare
  // name, so the reference reads an embedded network like a standalone one.
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    // Exactly 65536 elements are still stored as F32; the larger type starts at 65537. The dump
    // below is written from the float values whatever type the model file uses.
    b_.add_tensor(prefix_ + name, v.size() > 65536 ? large_ : GGML_TYPE_F32, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }
  // Takes one seed per tensor, so adding, removing or moving a call changes the values of every
  // tensor after it. The offset is added after scaling and moves the centre without widening the
  // spread.
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, float offset = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = random_values(n, seed_++, scale);
    for (float& x : v) x += offset;
    put(name, ne, v);
  }
  // Used where values should sit near a positive centre, as norm weights and running variances do.
  // A draw of 0.05 around centre 1 becomes 1.05.
  void around(const std::string& name, int64_t n, float centre) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
    for (float& x : v) x = (x + 1.0f) * centre;
    put(name, {n}, v);
  }

 private:
  GgufBuilder& b_;
  std::string prefix_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
  ggml_type large_;
};

// Puts the layer number into a name pattern; the sortformer transformer's names go through the
// same helper as the encoder's.
std::string at(const char* name, int il) { return pk::indexed(name, il); }

}  // namespace

// Only the tensors take the prefix. The settings keep their own names in either kind of file, so a
// builder holds the settings of one sortformer network at a time.
void fill_sortformer_network(GgufBuilder& b, const SortformerSpec& s, const std::string& prefix,
                             const std::filesystem::path& dump_dir) {
  b.set_u32(sf::kMaxSpeakers, s.max_speakers);
  // Eight mel hops of 160 samples make one encoder frame: 1280 samples, or 80 ms at 16 kHz. The 8
  // has to agree with the subsampling factor written below.
  b.set_u32(sf::kFrameHop, 8 * 160);
  b.set_u32(sf::kEncNLayers, s.enc_layers);
  b.set_u32(sf::kEncDModel, s.enc_d_model);
  b.set_u32(sf::kEncNHeads, s.enc_heads);
  b.set_u32(sf::kEncDFf, s.enc_d_ff);
  b.set_u32(sf::kEncConvKernel, s.conv_kernel);
  b.set_u32(sf::kEncSubsamplingFactor, 8);
  b.set_u32(sf::kEncSubsamplingChannels, s.channels);
  b.set_u32(sf::kEncFeatIn, s.n_mels);
  b.set_u32(sf::kEncPosEmbMaxLen, 5000);
  b.set_str(sf::kEncConvNormType, "batch_norm");
  b.set_u32(sf::kTfNLayers, s.tf_layers);
  b.set_u32(sf::kTfDModel, s.tf_d_model);
  b.set_u32(sf::kTfNHeads, s.tf_heads);
  b.set_u32(sf::kTfDFf, s.tf_d_ff);
  b.set_str(sf::kTfActivation, "relu");
  b.set_u32(sf::kStreamChunkLen, s.chunk_len);
  b.set_u32(sf::kStreamSpkcacheLen, s.spkcache_len);
  b.set_u32(sf::kStreamFifoLen, s.fifo_len);
  b.set_u32(sf::kStreamUpdatePeriod, s.update_period);

  SortformerWriter w(b, prefix, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    // The numpy reference finds every tensor through the same names as the loader.
    std::ofstream table(dump_dir / "names.txt");
    sf::write_name_table(table);
  }
  const int64_t c = s.channels, d = s.enc_d_model, f = s.enc_d_ff, k = s.conv_kernel, h = s.enc_heads;
  int64_t F3 = s.n_mels;
  // Each of the three stride-2 convolutions halves the mel axis, rounding up: 16 becomes 8, 4,
  // then 2. With 4 channels the output projection therefore takes 4 * 2 = 8 inputs.
  for (int i = 0; i < 3; ++i) F3 = (F3 - 1) / 2 + 1;
  w.random(pk::kPreConv0Weight, {3, 3, 1, c}, 0.5f);
  w.random(pk::kPreConv0Bias, {c}, 0.1f);
  w.random(pk::kPreConv2Weight, {3, 3, 1, c}, 0.5f);
  w.random(pk::kPreConv2Bias, {c}, 0.1f);
  w.random(pk::kPreConv3Weight, {1, 1, c, c}, 0.5f);
  w.random(pk::kPreConv3Bias, {c}, 0.1f);
  w.random(pk::kPreConv5Weight, {3, 3, 1, c}, 0.5f);
  w.random(pk::kPreConv5Bias, {c}, 0.1f);
  w.random(pk::kPreConv6Weight, {1, 1, c, c}, 0.5f);
  w.random(pk::kPreConv6Bias, {c}, 0.1f);
  w.random(pk::kPreOutWeight, {c * F3, d}, 0.3f);
  w.random(pk::kPreOutBias, {d}, 0.1f);
  for (uint32_t u = 0; u < s.enc_layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] :
         {std::pair{pk::kNormFf1Weight, pk::kNormFf1Bias}, std::pair{pk::kNormAttnWeight, pk::kNormAttnBias},
          std::pair{pk::kNormConvWeight, pk::kNormConvBias}, std::pair{pk::kNormFf2Weight, pk::kNormFf2Bias},
          std::pair{pk::kNormOutWeight, pk::kNormOutBias}}) {
      w.around(at(weight, il), d, 1.0f);
      w.random(at(bias, il), {d}, 0.1f);
    }
    // Shapes are in ggml order, input size first, so {d, f} maps the model width to the
    // feed-forward width and {f, d} maps it back.
    w.random(at(pk::kFf1Linear1Weight, il), {d, f}, 0.3f);
    w.random(at(pk::kFf1Linear1Bias, il), {f}, 0.1f);
    w.random(at(pk::kFf1Linear2Weight, il), {f, d}, 0.3f);
    w.random(at(pk::kFf1Linear2Bias, il), {d}, 0.1f);
    w.random(at(pk::kFf2Linear1Weight, il), {d, f}, 0.3f);
    w.random(at(pk::kFf2Linear1Bias, il), {f}, 0.1f);
    w.random(at(pk::kFf2Linear2Weight, il), {f, d}, 0.3f);
    w.random(at(pk::kFf2Linear2Bias, il), {d}, 0.1f);
    for (const auto& [weight, bias] :
         {std::pair{pk::kAttnQWeight, pk::kAttnQBias}, std::pair{pk::kAttnKWeight, pk::kAttnKBias},
          std::pair{pk::kAttnVWeight, pk::kAttnVBias}, std::pair{pk::kAttnOutWeight, pk::kAttnOutBias}}) {
      w.random(at(weight, il), {d, d}, 0.3f);
      w.random(at(bias, il), {d}, 0.1f);
    }
    w.random(at(pk::kAttnPosWeight, il), {d, d}, 0.3f);
    // One vector of the head's width for each head, {8, 2} by default; d has to be divisible by h
    // for the shape to hold the full width.
    w.random(at(pk::kAttnPosBiasU, il), {d / h, h}, 0.2f);
    w.random(at(pk::kAttnPosBiasV, il), {d / h, h}, 0.2f);
    // Twice the channels come out because the gated unit that follows uses half of them as the
    // gate; the later layers are back to d.
    w.random(at(pk::kConvPointwise1Weight, il), {1, d, 2 * d}, 0.3f);
    w.random(at(pk::kConvPointwise1Bias, il), {2 * d}, 0.1f);
    w.random(at(pk::kConvDepthwiseWeight, il), {k, 1, d}, 0.5f);
    w.random(at(pk::kConvDepthwiseBias, il), {d}, 0.1f);
    w.random(at(pk::kConvPointwise2Weight, il), {1, d, d}, 0.3f);
    w.random(at(pk::kConvPointwise2Bias, il), {d}, 0.1f);
    w.around(at(pk::kConvNormWeight, il), d, 1.0f);
    w.random(at(pk::kConvNormBias, il), {d}, 0.1f);
    w.random(at(pk::kConvNormRunningMean, il), {d}, 0.2f);
    // Kept near one because the loader divides by the root of the variance when it folds the norm.
    w.around(at(pk::kConvNormRunningVar, il), d, 1.0f);
  }
  const int64_t C = s.tf_d_model, F = s.tf_d_ff, S = s.max_speakers;
  w.random(sf::kEncoderProjWeight, {d, C}, 0.4f);
  w.random(sf::kEncoderProjBias, {C}, 0.1f);
  for (uint32_t u = 0; u < s.tf_layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{sf::kTfQWeight, sf::kTfQBias}, std::pair{sf::kTfKWeight, sf::kTfKBias},
                                       std::pair{sf::kTfVWeight, sf::kTfVBias},
                                       std::pair{sf::kTfOutWeight, sf::kTfOutBias}}) {
      w.random(at(weight, il), {C, C}, 0.4f);
      w.random(at(bias, il), {C}, 0.1f);
    }
    w.around(at(sf::kTfNorm1Weight, il), C, 1.0f);
    w.random(at(sf::kTfNorm1Bias, il), {C}, 0.1f);
    w.around(at(sf::kTfNorm2Weight, il), C, 1.0f);
    w.random(at(sf::kTfNorm2Bias, il), {C}, 0.1f);
    w.random(at(sf::kTfFfInWeight, il), {C, F}, 0.4f);
    w.random(at(sf::kTfFfInBias, il), {F}, 0.1f);
    w.random(at(sf::kTfFfOutWeight, il), {F, C}, 0.4f);
    w.random(at(sf::kTfFfOutBias, il), {C}, 0.1f);
  }
  w.random(sf::kFc1Weight, {C, C}, 0.6f);
  w.random(sf::kFc1Bias, {C}, 0.2f);
  // This head takes head_scale and head_bias, so it is the one through which a spec shapes the
  // speaker probabilities.
  w.random(sf::kSingleSpkHeadWeight, {C, S}, s.head_scale);
  w.random(sf::kSingleSpkHeadBias, {S}, 0.3f, s.head_bias);
  // The loader insists on this wider head and its bias although the network does not use them.
  w.random(sf::kSpkHeadWeight, {2 * C, S}, 0.5f);
  w.random(sf::kSpkHeadBias, {S}, 0.1f);
}

void fill_parakeet_with_diarizer(GgufBuilder& b, const ParakeetSpec& parakeet, const SortformerSpec& diarizer) {
  fill_parakeet_model(b, parakeet);
  b.set_bool(pk::kDiarizerEmbedded, true);
  fill_sortformer_network(b, diarizer, pk::kDefaultDiarizerPrefix);
}

ParakeetSpec multitalker_parakeet_spec(bool cache_aware) {
  ParakeetSpec spec;
  spec.head = "rnnt";
  spec.use_bias = !cache_aware;
  spec.blank_bias = cache_aware ? 2.0f : 1.0f;
  spec.bn_var = 1e-4f;
  spec.spk_kernel_layers = {0};
  spec.bg_kernel = true;
  if (cache_aware) {
    spec.att_style = "chunked_limited";
    spec.att_left = 4;
  }
  // One frame of look-ahead plus the current frame gives chunks of two encoder frames, in both
  // variants.
  spec.att_right = 1;
  return spec;
}

void fill_multitalker_parakeet(GgufBuilder& b, bool cache_aware, const std::filesystem::path& dump_dir) {
  const ParakeetSpec spec = multitalker_parakeet_spec(cache_aware);
  fill_parakeet_model(b, spec, dump_dir);
  b.set_bool(pk::kDiarizerEmbedded, true);
  SortformerSpec d;
  d.max_speakers = 2;
  d.n_mels = spec.n_mels;
  fill_sortformer_network(b, d, pk::kDefaultDiarizerPrefix);
  std::vector<float> head = random_values(d.tf_d_model, 23, 30.0f);
  // The second speaker's weights are the first's negated, appended after them; i stays within the
  // first half while the vector grows.
  for (uint32_t i = 0; i < d.tf_d_model; ++i) head.push_back(-head[i]);
  const std::string prefix = pk::kDefaultDiarizerPrefix;
  // These must follow fill_sortformer_network, whose random head they replace. The biases are
  // opposite as well, so the outputs mirror each other: a weighted sum of 10 gives 10 - 8.5 = 1.5
  // for the first speaker and -10 + 8.5 = -1.5 for the second.
  b.add_tensor(prefix + sf::kSingleSpkHeadWeight, GGML_TYPE_F32, {d.tf_d_model, 2}, head);
  b.add_tensor(prefix + sf::kSingleSpkHeadBias, GGML_TYPE_F32, {2}, {-8.5f, 8.5f});
  if (cache_aware) {
    b.set_i32(pk::kEncConvContextLeft, 2);
    b.set_i32(pk::kEncConvContextRight, 0);
    b.set_i32(pk::kEncSamplingFramesFirst, 1);
    b.set_i32(pk::kEncPreEncodeCacheSize, 9);
    b.set_i32(pk::kEncDropExtraPreEncoded, 2);
  }
}

// The front end uses windows of 400 samples (25 ms) every 160 samples (10 ms). The dither and
// window keys must be present for the file to load, even though the family does not use them.
void fill_sortformer_model(GgufBuilder& b, const SortformerSpec& s, const std::filesystem::path& dump_dir) {
  b.set_str("general.architecture", sf::kArchitecture);
  b.set_u32(pk::kFrontendNumMels, s.n_mels);
  b.set_u32(pk::kFrontendSampleRate, 16000);
  b.set_u32(pk::kFrontendNFft, 512);
  b.set_u32(pk::kFrontendWinLength, 400);
  b.set_u32(pk::kFrontendHopLength, 160);
  b.set_str(pk::kFrontendWindow, "hann");
  b.set_str(pk::kFrontendNormalize, "per_feature");
  b.set_f32(pk::kFrontendDither, 0.0f);
  b.set_f32(pk::kFrontendPreEmphasis, 0.97f);
  fill_sortformer_network(b, s, "", dump_dir);
}

}  // namespace velto::engine_testing
