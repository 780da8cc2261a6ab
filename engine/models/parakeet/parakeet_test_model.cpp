#include "engine/models/parakeet/parakeet_test_model.h"

#include <cmath>
#include <fstream>

namespace velto::engine_testing {
namespace {

class Writer {
 public:
  Writer(GgufBuilder& b, const std::filesystem::path& dir, uint32_t seed, ggml_type large)
      : b_(b), dir_(dir), seed_(seed), large_(large) {
    if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
  }
  void put(const std::string& name, const std::vector<int64_t>& ne, const std::vector<float>& v) {
    b_.add_tensor(name, v.size() > 65536 ? large_ : GGML_TYPE_F32, ne, v);
    if (dir_.empty()) return;
    write_f32_file(dir_ / (name + ".f32"), v);
    manifest_ << name;
    for (int64_t n : ne) manifest_ << ' ' << n;
    manifest_ << '\n';
  }
  void random(const std::string& name, const std::vector<int64_t>& ne, float scale, float add_last = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = random_values(n, seed_++, scale);
    v.back() += add_last;
    put(name, ne, v);
  }
  // Norm weights near 1 so activations keep their size through the layers; other centres
  // scale the same spread.
  void around_one(const std::string& name, int64_t n, float centre = 1.0f) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed_++, 0.1f);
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

}  // namespace

void fill_parakeet_model(GgufBuilder& b, const ParakeetSpec& s, const std::filesystem::path& dump_dir) {
  b.set_str("general.architecture", "parakeet");
  b.set_str("tokenizer.ggml.model", "unigram");
  std::vector<std::string> pieces = s.pieces;
  pieces.push_back("<blank>");
  b.set_str_array("tokenizer.ggml.tokens", pieces);
  const int64_t V = static_cast<int64_t>(pieces.size());

  b.set_u32("stt.parakeet.encoder.n_layers", s.n_layers);
  b.set_u32("stt.parakeet.encoder.d_model", s.d_model);
  b.set_u32("stt.parakeet.encoder.n_heads", s.n_heads);
  b.set_u32("stt.parakeet.encoder.d_ff", s.d_ff);
  b.set_u32("stt.parakeet.encoder.conv_kernel", s.conv_kernel);
  b.set_u32("stt.parakeet.encoder.subsampling_factor", 8);
  b.set_u32("stt.parakeet.encoder.subsampling_channels", s.channels);
  b.set_u32("stt.parakeet.encoder.pos_emb_max_len", 5000);
  b.set_bool("stt.parakeet.encoder.use_bias", s.use_bias);
  b.set_bool("stt.parakeet.encoder.xscaling", s.xscaling);
  b.set_i32("stt.parakeet.encoder.att_context_left", s.att_left);
  b.set_i32("stt.parakeet.encoder.att_context_right", s.att_right);
  b.set_str("stt.parakeet.encoder.conv_norm_type", s.conv_norm);
  if (s.att_style != "regular") b.set_str("stt.parakeet.encoder.att_context_style", s.att_style);
  b.set_str("stt.parakeet.head_kind", s.head);
  const bool transducer = s.head != "ctc";
  if (transducer) {
    b.set_u32("stt.parakeet.predictor.hidden", s.pred_hidden);
    b.set_u32("stt.parakeet.predictor.n_layers", s.pred_layers);
    b.set_u32("stt.parakeet.predictor.vocab", static_cast<uint32_t>(V));
    b.set_u32("stt.parakeet.joint.hidden", s.joint_hidden);
    b.set_u32("stt.parakeet.joint.num_extra_outputs", s.head == "tdt" ? static_cast<uint32_t>(s.durations.size()) : 0);
    b.set_str("stt.parakeet.joint.activation", "relu");
    if (s.head == "tdt") b.set_i32_array("stt.parakeet.tdt.durations", s.durations);
  }
  b.set_str("stt.frontend.type", "mel");
  b.set_u32("stt.frontend.num_mels", s.n_mels);
  b.set_u32("stt.frontend.sample_rate", 16000);
  b.set_u32("stt.frontend.n_fft", 512);
  b.set_u32("stt.frontend.win_length", 400);
  b.set_u32("stt.frontend.hop_length", 160);
  b.set_str("stt.frontend.window", "hann");
  b.set_str("stt.frontend.normalize", "per_feature");
  b.set_f32("stt.frontend.dither", 0.0f);
  b.set_f32("stt.frontend.pre_emphasis", 0.97f);
  b.set_f32("stt.frontend.f_min", 0.0f);
  b.set_f32("stt.frontend.f_max", 8000.0f);

  Writer w(b, dump_dir, s.seed, s.large_type);
  const int64_t c = s.channels, d = s.d_model, f = s.d_ff, k = s.conv_kernel, h = s.n_heads;
  int64_t F3 = s.n_mels;
  for (int i = 0; i < 3; ++i) F3 = s.att_style == "chunked_limited" ? F3 / 2 + 1 : (F3 - 1) / 2 + 1;
  w.random("enc.pre_encode.conv.0.weight", {3, 3, 1, c}, 0.5f);
  w.random("enc.pre_encode.conv.0.bias", {c}, 0.1f);
  w.random("enc.pre_encode.conv.2.weight", {3, 3, 1, c}, 0.5f);
  w.random("enc.pre_encode.conv.2.bias", {c}, 0.1f);
  w.random("enc.pre_encode.conv.3.weight", {1, 1, c, c}, 0.5f);
  w.random("enc.pre_encode.conv.3.bias", {c}, 0.1f);
  w.random("enc.pre_encode.conv.5.weight", {3, 3, 1, c}, 0.5f);
  w.random("enc.pre_encode.conv.5.bias", {c}, 0.1f);
  w.random("enc.pre_encode.conv.6.weight", {1, 1, c, c}, 0.5f);
  w.random("enc.pre_encode.conv.6.bias", {c}, 0.1f);
  w.random("enc.pre_encode.out.weight", {c * F3, d}, 0.3f);
  w.random("enc.pre_encode.out.bias", {d}, 0.1f);
  for (uint32_t il = 0; il < s.n_layers; ++il) {
    const std::string p = "enc.blocks." + std::to_string(il) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      w.around_one(p + n + ".weight", d);
      w.random(p + n + ".bias", {d}, 0.1f);
    }
    for (const char* n : {"ff1", "ff2"}) {
      w.random(p + n + ".linear1.weight", {d, f}, 0.3f);
      w.random(p + n + ".linear2.weight", {f, d}, 0.3f);
    }
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      w.random(p + "attn." + n + ".weight", {d, d}, 0.3f);
    }
    w.random(p + "attn.pos_bias_u", {d / h, h}, 0.2f);
    w.random(p + "attn.pos_bias_v", {d / h, h}, 0.2f);
    w.random(p + "conv.pointwise1.weight", {1, d, 2 * d}, 0.3f);
    w.random(p + "conv.depthwise.weight", {k, 1, d}, 0.5f);
    w.random(p + "conv.pointwise2.weight", {1, d, d}, 0.3f);
    const bool batch_norm = s.conv_norm == "batch_norm";
    w.around_one(p + "conv.bn.weight", d, batch_norm ? std::sqrt(s.bn_var) : 1.0f);
    w.random(p + "conv.bn.bias", {d}, 0.1f);
    if (batch_norm) {
      w.random(p + "conv.bn.running_mean", {d}, 0.2f);
      w.around_one(p + "conv.bn.running_var", d, s.bn_var);
    }
    if (s.use_bias) {
      for (const char* n : {"ff1.linear1.bias", "ff2.linear1.bias"}) w.random(p + n, {f}, 0.1f);
      for (const char* n : {"ff1.linear2.bias", "ff2.linear2.bias", "attn.linear_q.bias", "attn.linear_k.bias",
                            "attn.linear_v.bias", "attn.linear_out.bias", "conv.depthwise.bias",
                            "conv.pointwise2.bias"}) {
        w.random(p + n, {d}, 0.1f);
      }
      w.random(p + "conv.pointwise1.bias", {2 * d}, 0.1f);
    }
  }
  if (s.num_prompts > 0) {
    const int64_t P = s.num_prompts, Q = 8;
    b.set_u32("stt.parakeet.prompt.num_prompts", s.num_prompts);
    b.set_u32("stt.parakeet.prompt.hidden", static_cast<uint32_t>(Q));
    b.set_str("stt.parakeet.prompt.field", "target_lang");
    b.set_str("stt.parakeet.prompt.activation", "relu");
    b.set_str_array("stt.parakeet.prompt.dictionary.locales", {"en-US", "de-DE"});
    b.set_i32_array("stt.parakeet.prompt.dictionary.indices", {0, 1});
    w.random("prompt.mlp.0.weight", {d + P, Q}, 0.5f);
    w.random("prompt.mlp.0.bias", {Q}, 0.1f);
    w.random("prompt.mlp.2.weight", {Q, d}, 0.5f);
    w.random("prompt.mlp.2.bias", {d}, 0.1f);
  }
  if (!transducer) {
    w.random("head.ctc.weight", {1, d, V}, s.joint_out_scale);
    w.random("head.ctc.bias", {V}, 0.5f, s.blank_bias);
    return;
  }
  const int64_t H = s.pred_hidden, J = s.joint_hidden;
  const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
  w.random("pred.embed.weight", {H, V}, 1.0f);
  for (uint32_t il = 0; il < s.pred_layers; ++il) {
    const std::string p = "pred.lstm." + std::to_string(il) + ".";
    w.random(p + "Wx", {H, 4 * H}, 0.5f);
    w.random(p + "Wh", {H, 4 * H}, 0.5f);
    w.random(p + "bias", {4 * H}, 0.2f);
  }
  w.random("joint.enc.weight", {d, J}, 0.5f);
  w.random("joint.enc.bias", {J}, 0.2f);
  w.random("joint.pred.weight", {H, J}, 0.5f);
  w.random("joint.pred.bias", {J}, 0.2f);
  w.random("joint.out.weight", {J, V + E}, s.joint_out_scale);
  std::vector<float> out_b = random_values(static_cast<size_t>(V + E), 999, 0.5f);
  out_b[static_cast<size_t>(V - 1)] += s.blank_bias;
  w.put("joint.out.bias", {V + E}, out_b);
}

void fill_cache_aware_parakeet_model(GgufBuilder& b) {
  ParakeetSpec spec;
  spec.head = "rnnt";
  spec.att_style = "chunked_limited";
  spec.att_left = 4;
  spec.att_right = 1;
  fill_parakeet_model(b, spec);
  b.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1, 4, 0});
  b.set_i32("stt.parakeet.encoder.conv_context_left", 2);
  b.set_i32("stt.parakeet.encoder.conv_context_right", 0);
  b.set_i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
  b.set_str("stt.frontend.normalize", "none");
}

}  // namespace velto::engine_testing
