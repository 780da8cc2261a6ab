/*
 * Fills a GGUF builder with synthetic speech-to-text models of two families that share one
 * encoder, tokenizer and decoder layout, and renders a spoken clip through command-line tools.
 * Both fill functions set the metadata first, then send the tensors through one writer, which
 * draws random values, picks the storage type and can dump what it writes. The writer's seed
 * advances with every random tensor, so values depend on write order: adding or moving one changes
 * those after it. Decoder names reach the shared code through a table per family. A script
 * overwrites parts of a decoder already written at random, so it has to come last.
 */
#include "engine/models/canary/canary_test_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine/models/canary/names.h"
#include "engine/models/cohere/names.h"

namespace velto::engine_testing {
namespace {

namespace names = transcribe::canary::names;
namespace pk = transcribe::parakeet::names;
using names::indexed;

// Keeps a reference to the builder, which must therefore outlive it. The manifest stream is
// flushed and closed when the writer is destroyed, so the manifest is complete once the fill
// function has returned.
class CanaryWriter {
 public:
  CanaryWriter(GgufBuilder& b, const std::filesystem::path& dir, uint32_t seed, ggml_type large)
      : b_(b), dir_(dir), seed_(seed), large_(large) {
    // An empty path turns dumping off. Opening a stream creates no directories, so a dump
    // directory has to exist beforehand.
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  // `ne` lists the fastest-varying dimension first, as ggml does, so a linear weight is {inputs,
  // outputs}. Unlike random() and around(), a direct put leaves the seed alone and does not shift
  // the tensors drawn after it.
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v, bool f32 = false) {
    // Only tensors of two or more dimensions with more than 65536 values take the large type:
    // {256, 256} holds exactly 65536 and stays F32, while {512, 256} is converted. Biases and
    // norms are one-dimensional, so they stay F32 at any size.
    b_.add_tensor(name, !f32 && v.size() > 65536 && ne.size() >= 2 ? large_ : GGML_TYPE_F32, ne, v);
    if (dir_.empty()) return;
    // The dump holds the float values as drawn, whatever type the builder was asked to store.
    write_f32_file(dir_ / (name + ".f32"), v);
    // One line per put, such as `name 64 128`. A tensor that a script overwrites is therefore
    // listed twice, with the same shape.
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }
  // `f32`: kept F32 whatever its size (tables the model reads as F32 only).
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, bool f32 = false) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    // Taking a new seed per tensor keeps two tensors of the same shape from being identical.
    put(name, ne, random_values(n, seed_++, scale), f32);
  }
  // Norm weights near `centre`, so activations keep their size through the layers.
  void around(const std::string& name, int64_t n, float centre = 1.0f) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
    // Shifts the draw by one before scaling, so 0.05 with centre 1 becomes 1.05.
    for (float& x : v) x = (x + 1.0f) * centre;
    put(name, {n}, v);
  }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
  uint32_t seed_;
  ggml_type large_;
};

// Filled by position in both fill functions. All fields have the same type, so reordering them
// would still compile and silently swap sizes.
struct EncoderSizes {
  int64_t layers, d, heads, ff, kernel, channels;
};

// Writes the subsampling convolutions, the projection to the model width, then the layers. Shapes
// must agree with the metadata the fill functions set from the same spec. `d` has to be a multiple
// of `heads`, because the positional biases are split per head.
void write_encoder(CanaryWriter& w, const EncoderSizes& s) {
  using namespace pk;
  const int64_t c = s.channels, d = s.d, f = s.ff, k = s.kernel, h = s.heads;
  // 128 / 2 / 2 / 2 = 16. This ties the encoder to the mel count in write_frontend and to the
  // subsampling factor of 8 in the metadata; changing one means changing all three.
  const int64_t F3 = 16;  // 128 mel bins after three stride-2 stages
  // These 3x3 kernels have a single input channel each: the first reads the one-channel mel image,
  // the other two are depthwise.
  for (const auto& [weight, bias] : {std::pair{kPreConv0Weight, kPreConv0Bias}, std::pair{kPreConv2Weight, kPreConv2Bias},
                                     std::pair{kPreConv5Weight, kPreConv5Bias}}) {
    w.random(weight, {3, 3, 1, c}, 0.5f);
    w.random(bias, {c}, 0.1f);
  }
  // The 1x1 convolutions mix the channels that the depthwise kernels before them keep apart.
  for (const auto& [weight, bias] : {std::pair{kPreConv3Weight, kPreConv3Bias}, std::pair{kPreConv6Weight, kPreConv6Bias}}) {
    w.random(weight, {1, 1, c, c}, 0.5f);
    w.random(bias, {c}, 0.1f);
  }
  // The projection reads all channels and remaining mel bins of a frame as one vector: 32 channels
  // give 32 * 16 = 512 inputs.
  w.random(kPreOutWeight, {c * F3, d}, 0.3f);
  w.random(kPreOutBias, {d}, 0.1f);
  for (int64_t u = 0; u < s.layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{kNormFf1Weight, kNormFf1Bias}, std::pair{kNormAttnWeight, kNormAttnBias},
                                       std::pair{kNormConvWeight, kNormConvBias}, std::pair{kNormFf2Weight, kNormFf2Bias},
                                       std::pair{kNormOutWeight, kNormOutBias}}) {
      w.around(indexed(weight, il), d);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
    for (const char* n : {kFf1Linear1Weight, kFf2Linear1Weight}) w.random(indexed(n, il), {d, f}, 0.3f);
    for (const char* n : {kFf1Linear2Weight, kFf2Linear2Weight}) w.random(indexed(n, il), {f, d}, 0.3f);
    for (const char* n : {kAttnQWeight, kAttnKWeight, kAttnVWeight, kAttnOutWeight, kAttnPosWeight}) {
      w.random(indexed(n, il), {d, d}, 0.3f);
    }
    // One vector per head: d = 64 with 4 heads gives {16, 4}.
    w.random(indexed(kAttnPosBiasU, il), {d / h, h}, 0.2f);
    w.random(indexed(kAttnPosBiasV, il), {d / h, h}, 0.2f);
    // Twice the width goes out because a gated linear unit then halves it, which is why the
    // depthwise kernel below is back at `d` channels.
    w.random(indexed(kConvPointwise1Weight, il), {1, d, 2 * d}, 0.3f);
    w.random(indexed(kConvDepthwiseWeight, il), {k, 1, d}, 0.5f);
    w.random(indexed(kConvPointwise2Weight, il), {1, d, d}, 0.3f);
    w.around(indexed(kConvNormWeight, il), d);
    w.random(indexed(kConvNormBias, il), {d}, 0.1f);
    w.random(indexed(kConvNormRunningMean, il), {d}, 0.2f);
    // Batch norm divides by the square root of the variance, so this must stay positive; it is
    // drawn around 1 instead of around 0 like the running mean.
    w.around(indexed(kConvNormRunningVar, il), d);
    for (const char* n : {kFf1Linear1Bias, kFf2Linear1Bias}) w.random(indexed(n, il), {f}, 0.1f);
    for (const char* n : {kFf1Linear2Bias, kFf2Linear2Bias, kAttnQBias, kAttnKBias, kAttnVBias, kAttnOutBias,
                          kConvDepthwiseBias, kConvPointwise2Bias}) {
      w.random(indexed(n, il), {d}, 0.1f);
    }
    // Has its own size, matching the doubled output of the first pointwise convolution, so it
    // cannot join the list of `d`-sized biases above.
    w.random(indexed(kConvPointwise1Bias, il), {2 * d}, 0.1f);
  }
}

// A family's decoder tensor names.
struct DecoderNames {
  // decoder_names() fills these by position and they are all plain strings, so the order here must
  // match the order there; a swap compiles and puts a tensor under the wrong name.
  const char *token_embd, *pos_enc, *embed_norm_w, *embed_norm_b;
  const char *norm1_w, *norm1_b, *norm2_w, *norm2_b, *norm3_w, *norm3_b;
  const char *sq_w, *sq_b, *sk_w, *sk_b, *sv_w, *sv_b, *so_w, *so_b;
  const char *cq_w, *cq_b, *ck_w, *ck_b, *cv_w, *cv_b, *co_w, *co_b;
  const char *up_w, *up_b, *down_w, *down_b, *norm_w, *norm_b;
};

// `N` is a struct of static strings, since a namespace cannot be a template argument. The wrapper
// structs below exist to carry each family's namespace into this call.
template <typename N>
constexpr DecoderNames decoder_names() {
  return {N::kDecTokenEmbd,    N::kDecPosEnc,        N::kDecEmbedNormWeight, N::kDecEmbedNormBias,
          N::kDecNorm1Weight,  N::kDecNorm1Bias,     N::kDecNorm2Weight,     N::kDecNorm2Bias,
          N::kDecNorm3Weight,  N::kDecNorm3Bias,     N::kDecSelfQWeight,     N::kDecSelfQBias,
          N::kDecSelfKWeight,  N::kDecSelfKBias,     N::kDecSelfVWeight,     N::kDecSelfVBias,
          N::kDecSelfOWeight,  N::kDecSelfOBias,     N::kDecCrossQWeight,    N::kDecCrossQBias,
          N::kDecCrossKWeight, N::kDecCrossKBias,    N::kDecCrossVWeight,    N::kDecCrossVBias,
          N::kDecCrossOWeight, N::kDecCrossOBias,    N::kDecFfnUpWeight,     N::kDecFfnUpBias,
          N::kDecFfnDownWeight, N::kDecFfnDownBias,  N::kDecNormWeight,      N::kDecNormBias};
}

struct CanaryNames {
// The right-hand side is fully qualified because the member has the same name as the constant it
// copies. A constant missing from the namespace fails to compile here.
#define X(n) static constexpr const char* n = transcribe::canary::names::n;
  X(kDecTokenEmbd) X(kDecPosEnc) X(kDecEmbedNormWeight) X(kDecEmbedNormBias) X(kDecNorm1Weight) X(kDecNorm1Bias)
  X(kDecNorm2Weight) X(kDecNorm2Bias) X(kDecNorm3Weight) X(kDecNorm3Bias) X(kDecSelfQWeight) X(kDecSelfQBias)
  X(kDecSelfKWeight) X(kDecSelfKBias) X(kDecSelfVWeight) X(kDecSelfVBias) X(kDecSelfOWeight) X(kDecSelfOBias)
  X(kDecCrossQWeight) X(kDecCrossQBias) X(kDecCrossKWeight) X(kDecCrossKBias) X(kDecCrossVWeight) X(kDecCrossVBias)
  X(kDecCrossOWeight) X(kDecCrossOBias) X(kDecFfnUpWeight) X(kDecFfnUpBias) X(kDecFfnDownWeight) X(kDecFfnDownBias)
  X(kDecNormWeight) X(kDecNormBias)
#undef X
};

struct CohereNames {
// Must offer the same members as CanaryNames, since decoder_names() reads the same set from either
// struct.
#define X(n) static constexpr const char* n = transcribe::cohere::names::n;
  X(kDecTokenEmbd) X(kDecPosEnc) X(kDecEmbedNormWeight) X(kDecEmbedNormBias) X(kDecNorm1Weight) X(kDecNorm1Bias)
  X(kDecNorm2Weight) X(kDecNorm2Bias) X(kDecNorm3Weight) X(kDecNorm3Bias) X(kDecSelfQWeight) X(kDecSelfQBias)
  X(kDecSelfKWeight) X(kDecSelfKBias) X(kDecSelfVWeight) X(kDecSelfVBias) X(kDecSelfOWeight) X(kDecSelfOBias)
  X(kDecCrossQWeight) X(kDecCrossQBias) X(kDecCrossKWeight) X(kDecCrossKBias) X(kDecCrossVWeight) X(kDecCrossVBias)
  X(kDecCrossOWeight) X(kDecCrossOBias) X(kDecFfnUpWeight) X(kDecFfnUpBias) X(kDecFfnDownWeight) X(kDecFfnDownBias)
  X(kDecNormWeight) X(kDecNormBias)
#undef X
};

// The decoder below the head: embedding (`rows` tokens, values within `embedding_scale`),
// positions, layers and the final norm.
void write_decoder(CanaryWriter& w, const DecoderNames& n, int64_t d, int64_t f, int64_t layers, int64_t positions,
                   int64_t rows, float embedding_scale, bool tied_head = false) {
  // One row of `d` values per token. With a tied head this same table also scores the output, so
  // `rows` is then the number of logits too.
  w.random(n.token_embd, {d, rows}, embedding_scale);
  // Forced to F32, or a table such as {512, 256} would take the large type.
  w.random(n.pos_enc, {d, positions}, 1.0f, true);
  w.around(n.embed_norm_w, d);
  w.random(n.embed_norm_b, {d}, 0.1f);
  for (int64_t u = 0; u < layers; ++u) {
    const int il = static_cast<int>(u);
    for (const auto& [weight, bias] : {std::pair{n.norm1_w, n.norm1_b}, std::pair{n.norm2_w, n.norm2_b},
                                       std::pair{n.norm3_w, n.norm3_b}}) {
      w.around(indexed(weight, il), d);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
    // Self-attention and cross-attention weights are all square. The cross-attention keys and
    // values thus expect encoder output already at width `d`.
    for (const auto& [weight, bias] : {std::pair{n.sq_w, n.sq_b}, std::pair{n.sk_w, n.sk_b}, std::pair{n.sv_w, n.sv_b},
                                       std::pair{n.so_w, n.so_b}, std::pair{n.cq_w, n.cq_b}, std::pair{n.ck_w, n.ck_b},
                                       std::pair{n.cv_w, n.cv_b}, std::pair{n.co_w, n.co_b}}) {
      w.random(indexed(weight, il), {d, d}, 0.4f);
      w.random(indexed(bias, il), {d}, 0.1f);
    }
    w.random(indexed(n.up_w, il), {d, f}, 0.3f);
    w.random(indexed(n.up_b, il), {f}, 0.1f);
    w.random(indexed(n.down_w, il), {f, d}, 0.3f);
    w.random(indexed(n.down_b, il), {d}, 0.1f);
  }
  if (tied_head) {
    // Signed norm weights: near 1 the tied head would score the input token highest and the
    // decoder only ever repeat it.
    w.random(n.norm_w, {d}, 2.0f);
  } else {
    w.around(n.norm_w, d);
  }
  w.random(n.norm_b, {d}, 0.1f);
}

// Overwrites a written decoder so that it says the script (see DecoderScript). Position
// prompt_length - 1 + k carries a large zero-mean direction v_k = e_2k - e_2k+1; the layers add
// next to nothing, so the final norm hands the head v_k; the head row of ids[k] is v_k. With a tied
// head the scripted tokens' embedding rows are those directions too, small beside the position's.
void write_script(CanaryWriter& w, const DecoderNames& n, const DecoderScript& script, int64_t d, int64_t f,
                  int64_t layers, int64_t positions, int64_t rows, const char* head_w, const char* head_b) {
  constexpr float kPositionScale = 10.0f, kHeadScale = 3.0f, kOthersBias = -2.0f;
  // Direction k uses entries 2k and 2k + 1, so directions are orthogonal and a script may hold at
  // most d / 2 ids. Taking equal and opposite values keeps the mean at zero, so a layer norm's
  // mean subtraction leaves the direction intact.
  const auto direction = [d](size_t k, float scale) {
    std::vector<float> v(static_cast<size_t>(d), 0.0f);
    v[2 * k] = scale;
    v[2 * k + 1] = -scale;
    return v;
  };
  // Fixed seeds here and for the output rows keep those values independent of the spec's seed.
  // Rows the script does not claim stay random.
  std::vector<float> pos = random_values(static_cast<size_t>(d * positions), 77, 1.0f);
  for (size_t k = 0; k < script.ids.size(); ++k) {
    const std::vector<float> v = direction(k, kPositionScale);
    // With prompt_length 5 the first scripted id is read from row 4, the last prompt token's
    // position, and the next from row 5. The prompt length must be at least 1, and prompt_length -
    // 1 plus the script's length must not exceed `positions`.
    std::copy(v.begin(), v.end(), pos.begin() + (script.prompt_length - 1 + static_cast<int64_t>(k)) * d);
  }
  w.put(n.pos_enc, {d, positions}, pos, true);
  // Scripted rows of the output layer; with a tied head that is the token embedding.
  std::vector<float> out = head_w == nullptr ? random_values(static_cast<size_t>(d * rows), 78, 0.1f)
                                             : std::vector<float>(static_cast<size_t>(d * rows), 0.0f);
  // With an untied head, unscripted rows are zero and score exactly -2. Take d = 8: a layer norm
  // turns +-10 into +-2, so the row for ids[k] scores 3 * 2 + 3 * 2 = 12 and the other scripted
  // rows 0, leaving aside the small embedding and layer terms.
  std::vector<float> bias(static_cast<size_t>(rows), kOthersBias);
  for (size_t k = 0; k < script.ids.size(); ++k) {
    const std::vector<float> v = direction(k, kHeadScale);
    // Ids must be below `rows` and distinct: a repeated id would keep only its last direction and
    // no longer win at its earlier position. In a tied table, position k also receives the
    // embedding of ids[k - 1], +-3 against the position's +-10, so ids[k] still leads.
    std::copy(v.begin(), v.end(), out.begin() + script.ids[k] * d);
    bias[static_cast<size_t>(script.ids[k])] = 0.0f;
  }
  // A null `head_w` means the head is tied, and the rows go into the token embedding. Otherwise
  // the embedding is redrawn small, so that it barely disturbs the position's direction.
  if (head_w != nullptr) {
    w.random(n.token_embd, {d, rows}, 0.1f);
    w.put(head_w, {d, rows}, out);
  } else {
    w.put(n.token_embd, {d, rows}, out);
  }
  w.put(head_b, {rows}, bias);
  for (int64_t u = 0; u < layers; ++u) {
    const int il = static_cast<int>(u);
    // These are the last projections of the two attention blocks, and `down` is that of the
    // feed-forward block. Shrinking them shrinks what each block adds, so the query, key, value
    // and `up` weights can stay as written.
    for (const auto& [weight, bias_name] : {std::pair{n.so_w, n.so_b}, std::pair{n.co_w, n.co_b}}) {
      w.random(indexed(weight, il), {d, d}, 0.01f);
      w.random(indexed(bias_name, il), {d}, 0.01f);
    }
    w.random(indexed(n.down_w, il), {f, d}, 0.01f);
    w.random(indexed(n.down_b, il), {d}, 0.01f);
  }
  // Unit weights and zero bias replace the random ones, which would rescale the direction entry by
  // entry or, with the signed weights of a tied head, flip its signs.
  w.put(n.norm_w, {d}, std::vector<float>(static_cast<size_t>(d), 1.0f));
  w.put(n.norm_b, {d}, std::vector<float>(static_cast<size_t>(d), 0.0f));
}

// A negative `eos_id` leaves the end-of-sequence key out of the file altogether. Extra pieces are
// named v0, v1 and so on and go at the end, so the ids of the standard pieces do not move.
void write_tokenizer(GgufBuilder& b, int32_t eos_id, uint32_t extra_pieces = 0) {
  std::vector<std::string> pieces = canary_pieces();
  for (uint32_t i = 0; i < extra_pieces; ++i) pieces.push_back("v" + std::to_string(i));
  b.set_str("tokenizer.ggml.model", "unigram");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  std::vector<int32_t> types(pieces.size(), 1);
  // GGUF token types: 1 is normal, 2 unknown, 3 control. The loop stops before the word boundary,
  // which stays a normal piece, and entry 0, `<unk>`, is set apart below.
  for (int32_t id = CanaryIds::kEndOfText; id < CanaryIds::kWordBoundary; ++id) types[static_cast<size_t>(id)] = 3;
  types[0] = 2;
  b.set_i32_array("tokenizer.ggml.token_type", types);
  if (eos_id >= 0) b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(eos_id));
  b.set_u32("tokenizer.ggml.unknown_token_id", 0);
}

// At 16 kHz the 400-sample window is 25 ms and the 160-sample hop is 10 ms, and 8000 Hz is the
// highest frequency the rate can carry. Zero dither keeps the features repeatable.
void write_frontend(GgufBuilder& b) {
  using namespace pk;
  b.set_str(kFrontendType, "mel");
  b.set_u32(kFrontendNumMels, 128);
  b.set_u32(kFrontendSampleRate, 16000);
  b.set_u32(kFrontendNFft, 512);
  b.set_u32(kFrontendWinLength, 400);
  b.set_u32(kFrontendHopLength, 160);
  b.set_str(kFrontendWindow, "hann");
  b.set_str(kFrontendNormalize, "per_feature");
  b.set_f32(kFrontendDither, 0.0f);
  b.set_f32(kFrontendPreEmphasis, 0.97f);
  b.set_f32(kFrontendFMin, 0.0f);
  b.set_f32(kFrontendFMax, 8000.0f);
  b.set_str("stt.frontend.pad_mode", "constant");
}

}  // namespace

// Order is the contract: a piece's index is its id, and CanaryIds and the language ranges in
// fill_canary_model depend on it. Literals are split before letters such as c and d because a hex
// escape would otherwise swallow them as further digits.
std::vector<std::string> canary_pieces() {
  return {"<unk>", "<|endoftext|>", "<|startoftranscript|>", "<|pad|>", "<|startofcontext|>", "<|pnc|>",
          "<|nopnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>", "<|transcribe|>", "<|translate|>",
          "<|emo:undefined|>", "<|en|>", "<|de|>", "<|fr|>", "\xE2\x96\x81",
          // English: its words and every piece the merges pass through.
          "\xE2\x96\x81the", "\xE2\x96\x81" "cat", "\xE2\x96\x81th", "\xE2\x96\x81" "ca", "\xE2\x96\x81t",
          "\xE2\x96\x81" "c", "t", "h", "e", "c", "a",
          // German, sharing "e", "c", "a" and with a word boundary of its own.
          "\xE2\x96\x81", "\xE2\x96\x81" "die", "\xE2\x96\x81" "di", "\xE2\x96\x81" "d", "i"};
}

// Without a projection, `d_enc` must equal `d_dec`, because the cross-attention weights are
// written square at the decoder width.
void fill_canary_model(GgufBuilder& b, const CanarySpec& s, const std::filesystem::path& dump_dir) {
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  // Used for the vocabulary key, the embedding rows and the head, so extra pieces grow all of them
  // together with the tokenizer.
  const int64_t V = static_cast<int64_t>(canary_pieces().size() + s.extra_pieces);
  write_tokenizer(b, s.eos_id, s.extra_pieces);

  b.set_u32(kEncNLayers, s.enc_layers);
  b.set_u32(kEncDModel, s.d_enc);
  b.set_u32(kEncNHeads, s.enc_heads);
  b.set_u32(kEncDFf, s.enc_ff);
  b.set_u32(kEncConvKernel, s.conv_kernel);
  b.set_u32(kEncSubsamplingFactor, 8);
  b.set_u32(kEncSubsamplingChannels, s.channels);
  b.set_u32(kEncPosEmbMaxLen, s.pos_emb_max_len);
  b.set_bool(kEncUseBias, true);
  b.set_u32(kDecNLayers, s.dec_layers);
  b.set_u32(kDecDModel, s.d_dec);
  b.set_u32(kDecNHeads, s.dec_heads);
  b.set_u32(kDecDFf, s.dec_ff);
  b.set_u32(kDecMaxPosition, s.max_position);
  b.set_u32(kDecVocabSize, static_cast<uint32_t>(V));
  b.set_str(kDecActivation, s.activation);
  b.set_bool(kDecEncDecProj, s.projection);
  b.set_str(kPromptFormat, s.prompt_format);
  b.set_bool(kSingleSp, s.single_sp);
  if (s.aggregate) {
    b.set_str_array(kLangCodes, {"en", "de"});
    // English covers ids 16 to 27 and German 25 to 32, so the ranges overlap on 25 to 27, the
    // shared pieces "e", "c" and "a". Any change to the piece list has to be carried over to these
    // numbers.
    b.set_i32_array(kLangOffsets, {16, 25});
    b.set_i32_array(kLangSizes, {12, 8});
  }
  b.set_str_array(kGeneralLanguages, s.languages);
  if (!s.pairs.empty()) b.set_str_array(kTranslationPairs, s.pairs);
  const std::pair<const char*, int32_t> special[] = {
      {kStartOfTranscript, CanaryIds::kStartOfTranscript}, {kEndOfText, CanaryIds::kEndOfText},
      {kPad, CanaryIds::kPad},                             {kStartOfContext, CanaryIds::kStartOfContext},
      {kPnc, CanaryIds::kPnc},                             {kNoPnc, CanaryIds::kNoPnc},
      {kNoItn, CanaryIds::kNoItn},                         {kNoTimestamp, CanaryIds::kNoTimestamp},
      {kNoDiarize, CanaryIds::kNoDiarize},                 {kTranscribe, CanaryIds::kTranscribe},
      {kTranslate, CanaryIds::kTranslate},
  };
  for (const auto& [key, id] : special) b.set_i32(key, id);
  const std::pair<const char*, int32_t> langs[] = {{"en", CanaryIds::kEn}, {"de", CanaryIds::kDe}, {"fr", CanaryIds::kFr}};
  for (const auto& [code, id] : langs) b.set_i32(std::string(kLangIdPrefix) + code + kLangIdSuffix, id);

  write_frontend(b);

  CanaryWriter w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  write_encoder(w, {s.enc_layers, s.d_enc, s.enc_heads, s.enc_ff, s.conv_kernel, s.channels});
  const int64_t de = s.d_enc, d = s.d_dec;
  if (s.projection) {
    w.random(kEncProjWeight, {de, d}, 0.4f);
    w.random(kEncProjBias, {d}, 0.1f);
  }
  write_decoder(w, decoder_names<CanaryNames>(), d, s.dec_ff, s.dec_layers, s.max_position, V, 1.0f);
  w.random(kDecHeadWeight, {d, V}, s.head_scale);
  w.random(kDecHeadBias, {V}, 0.5f);
  // Being last, the script's own random draws leave the encoder and the other tensors as they
  // would be without a script.
  if (!s.script.ids.empty()) {
    write_script(w, decoder_names<CanaryNames>(), s.script, d, s.dec_ff, s.dec_layers, s.max_position, V,
                 kDecHeadWeight, kDecHeadBias);
  }
}

}  // namespace velto::engine_testing

namespace velto::engine_testing {

// Unlike the other family, this one always writes the encoder projection and has no head weight,
// only a head bias. It reuses the same tokenizer pieces without extras, while the embedding has
// its own row count, `embedding_rows`, which sizes the bias as well.
void fill_cohere_model(GgufBuilder& b, const CohereSpec& s, const std::filesystem::path& dump_dir) {
  namespace cn = transcribe::cohere::names;
  b.set_str("general.architecture", cn::kArchitecture);
  write_tokenizer(b, s.eos_id);
  b.set_u32(cn::kEncNLayers, s.enc_layers);
  b.set_u32(cn::kEncDModel, s.d_enc);
  b.set_u32(cn::kEncNHeads, s.enc_heads);
  b.set_u32(cn::kEncDFf, s.enc_ff);
  b.set_u32(cn::kEncConvKernel, s.conv_kernel);
  b.set_u32(cn::kEncSubsamplingFactor, 8);
  b.set_u32(cn::kEncSubsamplingChannels, s.channels);
  b.set_u32(cn::kEncPosEmbMaxLen, s.pos_emb_max_len);
  b.set_u32(cn::kDecNLayers, s.dec_layers);
  b.set_u32(cn::kDecHiddenSize, s.d_dec);
  b.set_u32(cn::kDecNHeads, s.dec_heads);
  b.set_u32(cn::kDecInnerSize, s.dec_ff);
  b.set_u32(cn::kDecMaxSeqLen, s.max_seq_len);
  b.set_str(cn::kDecActivation, s.activation);
  b.set_u32(cn::kDecoderStartTokenId, CanaryIds::kStartOfTranscript);
  write_frontend(b);
  CanaryWriter w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    cn::write_name_table(table);
  }
  write_encoder(w, {s.enc_layers, s.d_enc, s.enc_heads, s.enc_ff, s.conv_kernel, s.channels});
  const int64_t d = s.d_dec;
  w.random(cn::kEncProjWeight, {s.d_enc, d}, 0.4f);
  w.random(cn::kEncProjBias, {d}, 0.1f);
  write_decoder(w, decoder_names<CohereNames>(), d, s.dec_ff, s.dec_layers, s.max_seq_len, s.embedding_rows,
                s.embedding_scale, true);
  w.random(cn::kDecHeadBias, {s.embedding_rows}, 0.5f);
  if (!s.script.ids.empty()) {
    // The null head weight sends the scripted rows into the token embedding, matching the tied
    // head passed to write_decoder above.
    write_script(w, decoder_names<CohereNames>(), s.script, d, s.dec_ff, s.dec_layers, s.max_seq_len, s.embedding_rows,
                 nullptr, cn::kDecHeadBias);
  }
}

}  // namespace velto::engine_testing

namespace velto::engine_testing {

// Needs espeak-ng and sox on the path and leaves both files in `dir`. An empty result means a
// command failed or produced no samples, so callers have to check for it.
std::vector<float> spoken_test_audio(const std::filesystem::path& dir) {
  const auto wav = dir / "spoken.wav", raw = dir / "spoken.f32";
  // sox converts the speech to 16 kHz mono, the rate write_frontend declares, as bare 32-bit
  // floats without a header. The && skips it if synthesis fails.
  const std::string cmd = "espeak-ng -w " + wav.string() + " 'the cat sat' && sox " + wav.string() +
                          " -r 16000 -c 1 -t raw -e floating-point -b 32 " + raw.string();
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  // Four bytes per sample, rounded down, so a trailing partial sample is dropped: 10 bytes give 2
  // floats.
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

}  // namespace velto::engine_testing
