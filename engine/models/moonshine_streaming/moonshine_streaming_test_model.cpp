/*
 * Builds a complete small model in a GgufBuilder from one spec: first the metadata, then the
 * tensors, with both taking their sizes from the same few locals so that stored widths and shapes
 * agree. Widths run from the audio frame through the encoder width and the adapter to the decoder
 * width, and a linear weight's shape lists its input side before its output side. Encoder and
 * adapter names come from the streaming name header, decoder layer names from moonshine's.
 */
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"

#include <fstream>

#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moonshine_streaming/names.h"

namespace velto::engine_testing {

void fill_moonshine_streaming_model(GgufBuilder& b, const MoonshineStreamingSpec& s,
                                    const std::filesystem::path& dump_dir) {
  namespace names = transcribe::moonshine_streaming::names;
  namespace ms = transcribe::moonshine::names;
  using namespace names;
  b.set_str("general.architecture", kArchitecture);
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>"};
  pieces.insert(pieces.end(), s.pieces.begin(), s.pieces.end());
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  // Counted after the three fixed pieces are in, so the 12 default pieces give V = 15; the
  // vocabulary key, the embedding and the output head all use it.
  const int64_t V = static_cast<int64_t>(pieces.size());
  const int64_t d = s.d_model, E = int64_t{s.enc_heads} * s.enc_head_dim, f = s.frame_len;
  // By default D = 2 * 6 = 12, while d is 16. Without the projection D stays 16 and the head size
  // becomes 16 / 2 = 8, so d_model must then divide evenly by dec_heads or the heads no longer add
  // up to D.
  const int64_t D = s.adapter_proj ? int64_t{s.dec_heads} * s.dec_head_dim : d;
  const uint32_t dec_head_dim = s.adapter_proj ? s.dec_head_dim : s.d_model / s.dec_heads;
  b.set_u32(kEncNLayers, s.enc_layers);
  b.set_u32(kEncDModel, s.d_model);
  b.set_u32(kEncNHeads, s.enc_heads);
  b.set_u32(kEncHeadDim, s.enc_head_dim);
  b.set_u32(kEncFfnDim, s.enc_ffn);
  b.set_str(kEncActivation, "gelu");
  // At 16000 samples a second one millisecond is 16 samples, so a frame of 80 gives 5.0 ms.
  b.set_f32(kEncFrameMs, static_cast<float>(s.frame_len) / 16.0f);
  b.set_u32(kEncFrameLen, s.frame_len);
  // Two entries per encoder layer: a spec that changes enc_layers has to change windows with it.
  b.set_i32_array(kEncSlidingWindows, s.windows);
  b.set_u32(kDecNLayers, s.dec_layers);
  b.set_u32(kDecDModel, static_cast<uint32_t>(D));
  b.set_u32(kDecNHeads, s.dec_heads);
  b.set_u32(kDecHeadDim, dec_head_dim);
  b.set_u32(kDecFfnDim, s.dec_ffn);
  b.set_str(kDecActivation, "silu");
  b.set_u32(kDecVocabSize, static_cast<uint32_t>(V));
  b.set_u32(kDecMaxPositions, s.max_positions);
  b.set_u32(kBosTokenId, 1);
  b.set_u32(kEosTokenId, static_cast<uint32_t>(s.eos_id));
  b.set_u32(kPadTokenId, 0);
  b.set_u32(kDecoderStartTokenId, 1);
  b.set_f32(kPartialRotaryFactor, s.partial_rotary);
  // Zero means the key is left out of the file, not stored as 0.
  if (s.pad_head_dim > 0) b.set_u32(kPadHeadDim, s.pad_head_dim);
  b.set_bool(kAdapterHasProj, s.adapter_proj);
  b.set_str(kFrontendType, "raw");
  b.set_u32(kFrontendSampleRate, 16000);

  MoonshineWriter w(b, dump_dir, s.seed, s.large_type);
  if (!dump_dir.empty()) {
    std::ofstream table(dump_dir / "names.txt");
    write_name_table(table);
  }
  const int64_t ffn = s.enc_ffn, F = s.dec_ffn, P = s.max_positions;
  w.put(kCompLogK, {1}, {0.7f});
  w.random(kEmbedLinear, {f, d}, 0.3f);
  w.random(kEmbedConv1, {5, d, 2 * d}, 0.3f);
  w.random(kEmbedConv1Bias, {2 * d}, 0.1f);
  w.random(kEmbedConv2, {5, 2 * d, d}, 0.3f);
  w.random(kEmbedConv2Bias, {d}, 0.1f);
  w.around(kEncFinalNorm, d);
  for (uint32_t u = 0; u < s.enc_layers; ++u) {
    const int i = static_cast<int>(u);
    w.around(names::indexed(kEncNormAttn, i), d);
    for (const char* n : {kEncAttnQ, kEncAttnK, kEncAttnV}) w.random(names::indexed(n, i), {d, E}, 0.5f);
    w.random(names::indexed(kEncAttnOut, i), {E, d}, 0.4f);
    w.around(names::indexed(kEncNormFfn, i), d);
    w.random(names::indexed(kEncFc1Weight, i), {d, ffn}, 0.3f);
    w.random(names::indexed(kEncFc1Bias, i), {ffn}, 0.1f);
    w.random(names::indexed(kEncFc2Weight, i), {ffn, d}, 0.3f);
    w.random(names::indexed(kEncFc2Bias, i), {d}, 0.1f);
  }
  // The position table has the encoder's width, so it fits frames that have not yet been projected
  // to D.
  w.random(kAdapterPosEmb, {d, P}, 0.5f);
  if (s.adapter_proj) w.random(kAdapterProj, {d, D}, 0.4f);
  w.random(kTokenEmbd, {D, V}, 1.0f);
  // Signed final-norm weights and a wide separate head: the best token stands clear of the next.
  w.random(kDecFinalNorm, {D}, 2.0f);
  w.random(kLmHead, {D, V}, s.head_scale);
  for (uint32_t u = 0; u < s.dec_layers; ++u) {
    const int i = static_cast<int>(u);
    w.around(names::indexed(ms::kDecNormSelf, i), D);
    for (const char* n : {ms::kDecSelfQ, ms::kDecSelfK, ms::kDecSelfV, ms::kDecSelfOut}) {
      w.random(names::indexed(n, i), {D, D}, 0.4f);
    }
    w.around(names::indexed(ms::kDecNormCross, i), D);
    for (const char* n : {ms::kDecCrossQ, ms::kDecCrossK, ms::kDecCrossV}) w.random(names::indexed(n, i), {D, D}, 0.4f);
    w.random(names::indexed(ms::kDecCrossOut, i), {D, D}, s.cross_out_scale);
    w.around(names::indexed(ms::kDecNormFfn, i), D);
    // The first layer yields both SwiGLU halves, 2 * 16 = 32 values by default; one half gates the
    // other, so the second layer takes in 16.
    w.random(names::indexed(ms::kDecFc1Weight, i), {D, 2 * F}, 0.3f);
    w.random(names::indexed(ms::kDecFc1Bias, i), {2 * F}, 0.1f);
    w.random(names::indexed(ms::kDecFc2Weight, i), {F, D}, 0.3f);
    w.random(names::indexed(ms::kDecFc2Bias, i), {D}, 0.1f);
  }
}

}  // namespace velto::engine_testing
