#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <string>

#include "engine/models/qwen3_asr/names.h"

namespace velto::engine_testing {
namespace {

namespace qn = transcribe::qwen3_asr::names;

// GPT-2's printable stand-ins for the 256 byte values.
std::vector<std::string> qwen_byte_pieces() {
  std::vector<int> printable;
  for (int c = '!'; c <= '~'; ++c) printable.push_back(c);
  for (int c = 0xA1; c <= 0xAC; ++c) printable.push_back(c);
  for (int c = 0xAE; c <= 0xFF; ++c) printable.push_back(c);
  std::vector<int> code(256, -1);
  for (int c : printable) code[static_cast<size_t>(c)] = c;
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    if (code[static_cast<size_t>(b)] < 0) code[static_cast<size_t>(b)] = 256 + extra++;
  }
  std::vector<std::string> out;
  for (int b = 0; b < 256; ++b) {
    const int cp = code[static_cast<size_t>(b)];
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out.push_back(s);
  }
  return out;
}

const char* const kQwenTestSpecials[] = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "system", "user", "assistant",
                                         "<asr_text>",    "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
                                         "language",      "\xC4\xA0" "English", "\xC4\xA0" "hello", "he"};

// Writes tensors to the builder and, when asked, as raw float32 for the reference.
class QwenTensorSink {
 public:
  QwenTensorSink(GgufBuilder& b, const std::filesystem::path& dir) : b_(b), dir_(dir) {
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  void put(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    b_.add_tensor(name, type, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }

 private:
  GgufBuilder& b_;
  std::filesystem::path dir_;
  std::ofstream manifest_;
};

std::string qwen_fmt(const char* f, int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, i);
  return buf;
}

}  // namespace

std::vector<std::string> qwen3_asr_test_pieces(uint32_t extra) {
  std::vector<std::string> p = qwen_byte_pieces();
  for (const char* s : kQwenTestSpecials) p.emplace_back(s);
  for (uint32_t i = 0; i < extra; ++i) p.push_back("v" + std::to_string(i));
  return p;
}

int32_t qwen3_asr_test_id(const std::string& piece) {
  const std::vector<std::string> p = qwen3_asr_test_pieces();
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == piece) return static_cast<int32_t>(i);
  }
  return -1;
}

void fill_qwen3_asr_model(GgufBuilder& b, const Qwen3AsrSpec& s, const std::filesystem::path& dump_dir) {
  const std::vector<std::string> pieces = qwen3_asr_test_pieces(s.extra_pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());
  std::vector<int32_t> types(pieces.size(), 1);
  for (const char* c : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<asr_text>", "<|audio_start|>",
                        "<|audio_end|>", "<|audio_pad|>"}) {
    types[static_cast<size_t>(qwen3_asr_test_id(c))] = 3;
  }
  b.set_str("general.architecture", qn::kArchitecture);
  b.set_str("tokenizer.ggml.model", "gpt2");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  b.set_i32_array("tokenizer.ggml.token_type", types);
  b.set_str_array("tokenizer.ggml.merges", {"h e"});
  b.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(qwen3_asr_test_id("<|endoftext|>")));
  b.set_str_array("general.languages", {"zh", "en", "yue", "de", "fr"});

  const std::pair<const char*, uint32_t> ints[] = {
      {qn::kEncNLayers, s.enc_layers},        {qn::kEncDModel, s.d_model},
      {qn::kEncNHeads, s.enc_heads},          {qn::kEncFfnDim, s.enc_ffn},
      {qn::kEncNumMelBins, s.num_mels},       {qn::kEncDownsampleHidden, s.conv_channels},
      {qn::kEncOutputDim, s.hidden},          {qn::kEncMaxSourcePositions, 1500},
      {qn::kEncNWindow, s.n_window},          {qn::kEncNWindowInfer, 400},
      {qn::kEncConvChunksize, 500},           {qn::kDecNLayers, s.dec_layers},
      {qn::kDecHiddenSize, s.hidden},         {qn::kDecIntermediateSize, s.intermediate},
      {qn::kDecNHeads, s.dec_heads},          {qn::kDecNKvHeads, s.dec_kv_heads},
      {qn::kDecHeadDim, s.head_dim},          {qn::kDecMropeT, s.head_dim / 2 - 2},
      {qn::kDecMropeH, 1},                    {qn::kDecMropeW, 1},
      {qn::kDecMaxPositions, s.max_positions}, {qn::kDecVocabSize, static_cast<uint32_t>(V)},
      {qn::kAudioTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_pad|>"))},
      {qn::kAudioStartTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_start|>"))},
      {qn::kAudioEndTokenId, static_cast<uint32_t>(qwen3_asr_test_id("<|audio_end|>"))},
      {qn::kFeNumMels, s.num_mels},           {qn::kFeSampleRate, 16000},
      {qn::kFeNFft, 400},                     {qn::kFeWinLength, 400},
      {qn::kFeHopLength, 160},
  };
  std::ofstream hp_out;
  if (!dump_dir.empty()) hp_out.open(dump_dir / "hparams.txt");
  for (const auto& [k, v] : ints) {
    b.set_u32(k, v);
    if (hp_out) hp_out << k << ' ' << v << '\n';
  }
  b.set_str(qn::kEncActivation, "gelu");
  b.set_str(qn::kDecHiddenAct, "silu");
  b.set_f32(qn::kDecRmsNormEps, s.rms_eps);
  b.set_f32(qn::kDecRopeTheta, 10000.0f);
  b.set_str(qn::kFeType, "mel");
  b.set_str(qn::kFeWindow, "hann_periodic");
  b.set_str(qn::kFeNormalize, "per_feature");
  b.set_f32(qn::kFeDither, 0.0f);
  b.set_f32(qn::kFePreEmphasis, 0.0f);
  b.set_f32(qn::kFeFMin, 0.0f);
  b.set_f32(qn::kFeFMax, 8000.0f);
  if (hp_out) hp_out << "rms_eps " << std::setprecision(9) << s.rms_eps << "\nrope_theta 10000\n";
  if (!dump_dir.empty()) {
    std::ofstream(dump_dir / "mel_config.json")
        << "{\"sample_rate\": 16000, \"num_mels\": " << s.num_mels
        << ", \"n_fft\": 400, \"win_length\": 400, \"hop_length\": 160, \"pre_emphasis\": 0.0,"
           " \"f_min\": 0.0, \"f_max\": 8000.0, \"window\": \"hann_periodic\", \"pad_mode\": \"reflect\","
           " \"normalize\": \"per_feature\"}";
  }

  QwenTensorSink sink(b, dump_dir);
  uint32_t seed = s.seed;
  // Random matrices keep their outputs near unit size whatever the width (fan-in 32 as the base).
  auto fan = [](int64_t fan_in) { return fan_in > 32 ? std::sqrt(32.0f / static_cast<float>(fan_in)) : 1.0f; };
  auto rnd = [&](const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale) {
    if (ne.size() == 2) scale *= fan(ne[0]);
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = random_values(n, seed++, scale);
    sink.put(name, type, ne, v);
    return v;
  };
  auto ones = [&](const std::string& name, int64_t n, float jitter) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed++, jitter);
    for (float& x : v) x += 1.0f;
    sink.put(name, GGML_TYPE_F32, {n}, v);
  };
  const int64_t D = s.d_model, C = s.conv_channels, F = s.enc_ffn, O = s.hidden;
  const int64_t M3 = (((static_cast<int64_t>(s.num_mels) + 1) / 2 + 1) / 2 + 1) / 2;
  const ggml_type mt = s.matrix_type;
  for (int i = 0; i < 3; ++i) {
    rnd(qwen_fmt(qn::kConvW, i), GGML_TYPE_F32, {3, 3, i == 0 ? 1 : C, C}, i == 0 ? 0.5f : 0.3f);
    rnd(qwen_fmt(qn::kConvB, i), GGML_TYPE_F32, {C}, 0.1f);
  }
  rnd(qn::kConvOut, mt, {C * M3, D}, 0.3f);
  for (int il = 0; il < static_cast<int>(s.enc_layers); ++il) {
    ones(qwen_fmt(qn::kEncNormAttnW, il), D, 0.1f);
    rnd(qwen_fmt(qn::kEncNormAttnB, il), GGML_TYPE_F32, {D}, 0.1f);
    for (auto [w, bias] : {std::pair{qn::kEncQW, qn::kEncQB}, std::pair{qn::kEncKW, qn::kEncKB},
                           std::pair{qn::kEncVW, qn::kEncVB}, std::pair{qn::kEncOutW, qn::kEncOutB}}) {
      rnd(qwen_fmt(w, il), mt, {D, D}, 0.3f);
      rnd(qwen_fmt(bias, il), GGML_TYPE_F32, {D}, 0.1f);
    }
    ones(qwen_fmt(qn::kEncNormFfnW, il), D, 0.1f);
    rnd(qwen_fmt(qn::kEncNormFfnB, il), GGML_TYPE_F32, {D}, 0.1f);
    rnd(qwen_fmt(qn::kEncFc1W, il), mt, {D, F}, 0.3f);
    rnd(qwen_fmt(qn::kEncFc1B, il), GGML_TYPE_F32, {F}, 0.1f);
    rnd(qwen_fmt(qn::kEncFc2W, il), mt, {F, D}, 0.3f);
    rnd(qwen_fmt(qn::kEncFc2B, il), GGML_TYPE_F32, {D}, 0.1f);
  }
  ones(qn::kLnPostW, D, 0.1f);
  rnd(qn::kLnPostB, GGML_TYPE_F32, {D}, 0.1f);
  rnd(qn::kProj1W, mt, {D, D}, 0.3f);
  rnd(qn::kProj1B, GGML_TYPE_F32, {D}, 0.1f);
  rnd(qn::kProj2W, mt, {D, O}, 0.3f);
  rnd(qn::kProj2B, GGML_TYPE_F32, {O}, 0.1f);

  // The chain's pieces own the first hidden dimensions; every other embedding lives in the rest.
  const int64_t H = s.hidden, I = s.intermediate, hd = s.head_dim;
  const std::vector<std::string> chain = {"\xC4\x8A", "<asr_text>", "language", "\xC4\xA0" "English", "\xC4\xA0" "hello",
                                          "<|endoftext|>"};
  const int64_t n_chain = static_cast<int64_t>(chain.size());
  std::vector<float> emb = random_values(static_cast<size_t>(H * V), seed++, 0.5f);
  for (int64_t t = 0; t < V; ++t) {
    for (int64_t k = 0; k < n_chain; ++k) emb[static_cast<size_t>(t * H + k)] = 0.0f;
  }
  if (s.program_chain) {
    for (int64_t k = 0; k < n_chain; ++k) {
      float* row = &emb[static_cast<size_t>(qwen3_asr_test_id(chain[static_cast<size_t>(k)]) * H)];
      for (int64_t j = 0; j < H; ++j) row[j] = 0.0f;
      row[k] = 2.0f;
    }
  }
  sink.put(qn::kTokenEmbd, mt, {H, V}, emb);
  // next[k]: the chain slot that follows slot k ("Ċ" → language, "<asr_text>" → hello, ...).
  const int64_t loop_or_eos = s.ending == "loop" ? 4 : 5;
  const std::vector<std::pair<int64_t, int64_t>> next = {{0, 2}, {2, 3}, {3, 1}, {1, 4}, {4, loop_or_eos}};
  for (int il = 0; il < static_cast<int>(s.dec_layers); ++il) {
    const bool last = il == static_cast<int>(s.dec_layers) - 1;
    ones(qwen_fmt(qn::kDecNormAttn, il), H, 0.1f);
    ones(qwen_fmt(qn::kDecNormFfn, il), H, 0.1f);
    rnd(qwen_fmt(qn::kDecQ, il), mt, {H, hd * s.dec_heads}, 0.3f);
    rnd(qwen_fmt(qn::kDecK, il), mt, {H, hd * s.dec_kv_heads}, 0.3f);
    rnd(qwen_fmt(qn::kDecV, il), mt, {H, hd * s.dec_kv_heads}, 0.3f);
    rnd(qwen_fmt(qn::kDecO, il), mt, {hd * s.dec_heads, H}, 0.1f * s.layer_gain);
    ones(qwen_fmt(qn::kDecQNorm, il), hd, 0.2f);
    ones(qwen_fmt(qn::kDecKNorm, il), hd, 0.2f);
    std::vector<float> gate = random_values(static_cast<size_t>(H * I), seed++, 0.2f * fan(H));
    std::vector<float> up = random_values(static_cast<size_t>(H * I), seed++, 0.2f * fan(H));
    std::vector<float> down = random_values(static_cast<size_t>(I * H), seed++, 0.1f * fan(I) * s.layer_gain);
    if (last && s.program_chain) {
      // Neuron i fires on slot `from` (after the norms it reads about sqrt(H)) and writes slot `to`.
      for (size_t i = 0; i < next.size(); ++i) {
        const auto [from, to] = next[i];
        for (int64_t j = 0; j < H; ++j) {
          gate[i * static_cast<size_t>(H) + static_cast<size_t>(j)] = j == from ? 1.0f : 0.0f;
          up[i * static_cast<size_t>(H) + static_cast<size_t>(j)] = j == from ? 1.0f : 0.0f;
          down[static_cast<size_t>(j) * static_cast<size_t>(I) + i] = j == to ? 1.0f : (j == from ? -0.5f : 0.0f);
        }
      }
    }
    sink.put(qwen_fmt(qn::kDecGate, il), mt, {H, I}, gate);
    sink.put(qwen_fmt(qn::kDecUp, il), mt, {H, I}, up);
    sink.put(qwen_fmt(qn::kDecDown, il), mt, {I, H}, down);
  }
  ones(qn::kOutputNorm, H, 0.0f);
}

}  // namespace velto::engine_testing
