#include "engine/models/parakeet/weights.h"

#include <cstdio>
#include <initializer_list>

#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/parakeet/log_target.h"

namespace transcribe::parakeet {
namespace {

constexpr int32_t kVector[] = {GGML_TYPE_F32};
constexpr int32_t kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr int32_t kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                               GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                               GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

enum class Kind { vector, conv, matrix };

class Binder {
 public:
  explicit Binder(ggml_context* ctx) : ctx_(ctx) {}

  // Binds `name` (printf-formatted with `il`) into `slot`; false once anything failed.
  bool bind(ggml_tensor** slot, Kind kind, std::initializer_list<int64_t> ne, const char* fmt, int il = -1) {
    if (failed_) return false;
    thread_local char name[128];
    std::snprintf(name, sizeof name, fmt, il);
    const int32_t* types = kVector;
    size_t n_types = 1;
    if (kind == Kind::conv) {
      types = kConv;
      n_types = std::size(kConv);
    } else if (kind == Kind::matrix) {
      types = kMatrix;
      n_types = std::size(kMatrix);
    }
    *slot = get_tensor_checked(ctx_, name, types, n_types, ne.begin(), ne.size(), kLabel);
    if (*slot == nullptr) failed_ = true;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  ggml_context* ctx_;
  bool failed_ = false;
};

void bind_layer(Binder& b, const ParakeetHParams& hp, int il, ParakeetLayerWeights& l) {
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.conv_kernel, h = hp.n_heads;
  const Kind V = Kind::vector, M = Kind::matrix, C = Kind::conv;
  b.bind(&l.norm_ff1_w, V, {d}, "enc.blocks.%d.norm_ff1.weight", il);
  b.bind(&l.norm_ff1_b, V, {d}, "enc.blocks.%d.norm_ff1.bias", il);
  b.bind(&l.ff1_linear1_w, M, {d, f}, "enc.blocks.%d.ff1.linear1.weight", il);
  b.bind(&l.ff1_linear2_w, M, {f, d}, "enc.blocks.%d.ff1.linear2.weight", il);
  b.bind(&l.norm_attn_w, V, {d}, "enc.blocks.%d.norm_attn.weight", il);
  b.bind(&l.norm_attn_b, V, {d}, "enc.blocks.%d.norm_attn.bias", il);
  b.bind(&l.q_w, M, {d, d}, "enc.blocks.%d.attn.linear_q.weight", il);
  b.bind(&l.k_w, M, {d, d}, "enc.blocks.%d.attn.linear_k.weight", il);
  b.bind(&l.v_w, M, {d, d}, "enc.blocks.%d.attn.linear_v.weight", il);
  b.bind(&l.out_w, M, {d, d}, "enc.blocks.%d.attn.linear_out.weight", il);
  b.bind(&l.pos_w, M, {d, d}, "enc.blocks.%d.attn.linear_pos.weight", il);
  b.bind(&l.pos_bias_u, V, {d / h, h}, "enc.blocks.%d.attn.pos_bias_u", il);
  b.bind(&l.pos_bias_v, V, {d / h, h}, "enc.blocks.%d.attn.pos_bias_v", il);
  b.bind(&l.norm_conv_w, V, {d}, "enc.blocks.%d.norm_conv.weight", il);
  b.bind(&l.norm_conv_b, V, {d}, "enc.blocks.%d.norm_conv.bias", il);
  b.bind(&l.pw1_w, C, {1, d, 2 * d}, "enc.blocks.%d.conv.pointwise1.weight", il);
  b.bind(&l.dw_w, C, {k, 1, d}, "enc.blocks.%d.conv.depthwise.weight", il);
  b.bind(&l.pw2_w, C, {1, d, d}, "enc.blocks.%d.conv.pointwise2.weight", il);
  b.bind(&l.bn_w, V, {d}, "enc.blocks.%d.conv.bn.weight", il);
  b.bind(&l.bn_b, V, {d}, "enc.blocks.%d.conv.bn.bias", il);
  if (hp.conv_norm_type == kConvBatchNorm) {
    b.bind(&l.bn_mean, V, {d}, "enc.blocks.%d.conv.bn.running_mean", il);
    b.bind(&l.bn_var, V, {d}, "enc.blocks.%d.conv.bn.running_var", il);
  }
  b.bind(&l.norm_ff2_w, V, {d}, "enc.blocks.%d.norm_ff2.weight", il);
  b.bind(&l.norm_ff2_b, V, {d}, "enc.blocks.%d.norm_ff2.bias", il);
  b.bind(&l.ff2_linear1_w, M, {d, f}, "enc.blocks.%d.ff2.linear1.weight", il);
  b.bind(&l.ff2_linear2_w, M, {f, d}, "enc.blocks.%d.ff2.linear2.weight", il);
  b.bind(&l.norm_out_w, V, {d}, "enc.blocks.%d.norm_out.weight", il);
  b.bind(&l.norm_out_b, V, {d}, "enc.blocks.%d.norm_out.bias", il);
  if (!hp.use_bias) return;
  b.bind(&l.ff1_linear1_b, V, {f}, "enc.blocks.%d.ff1.linear1.bias", il);
  b.bind(&l.ff2_linear1_b, V, {f}, "enc.blocks.%d.ff2.linear1.bias", il);
  b.bind(&l.ff1_linear2_b, V, {d}, "enc.blocks.%d.ff1.linear2.bias", il);
  b.bind(&l.ff2_linear2_b, V, {d}, "enc.blocks.%d.ff2.linear2.bias", il);
  b.bind(&l.q_b, V, {d}, "enc.blocks.%d.attn.linear_q.bias", il);
  b.bind(&l.k_b, V, {d}, "enc.blocks.%d.attn.linear_k.bias", il);
  b.bind(&l.v_b, V, {d}, "enc.blocks.%d.attn.linear_v.bias", il);
  b.bind(&l.out_b, V, {d}, "enc.blocks.%d.attn.linear_out.bias", il);
  b.bind(&l.dw_b, V, {d}, "enc.blocks.%d.conv.depthwise.bias", il);
  b.bind(&l.pw2_b, V, {d}, "enc.blocks.%d.conv.pointwise2.bias", il);
  b.bind(&l.pw1_b, V, {2 * d}, "enc.blocks.%d.conv.pointwise1.bias", il);
}

}  // namespace

int32_t pre_encode_freq_bins(const ParakeetHParams& hp) {
  int32_t n = hp.num_mels;
  for (int i = 0; i < 3; ++i) n = hp.att_context_style == kAttChunkedLimited ? n / 2 + 1 : (n - 1) / 2 + 1;
  return n;
}

transcribe_status bind_weights(ggml_context* ctx, ParakeetHParams* hp, ParakeetWeights* w) {
  if (ctx == nullptr || hp == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  Binder b(ctx);
  const int64_t c = hp->subsampling_channels, d = hp->d_model;
  const Kind V = Kind::vector, M = Kind::matrix, C = Kind::conv;
  b.bind(&w->conv0_w, C, {3, 3, 1, c}, "enc.pre_encode.conv.0.weight");
  b.bind(&w->conv0_b, V, {c}, "enc.pre_encode.conv.0.bias");
  b.bind(&w->conv2_w, C, {3, 3, 1, c}, "enc.pre_encode.conv.2.weight");
  b.bind(&w->conv2_b, V, {c}, "enc.pre_encode.conv.2.bias");
  b.bind(&w->conv3_w, C, {1, 1, c, c}, "enc.pre_encode.conv.3.weight");
  b.bind(&w->conv3_b, V, {c}, "enc.pre_encode.conv.3.bias");
  b.bind(&w->conv5_w, C, {3, 3, 1, c}, "enc.pre_encode.conv.5.weight");
  b.bind(&w->conv5_b, V, {c}, "enc.pre_encode.conv.5.bias");
  b.bind(&w->conv6_w, C, {1, 1, c, c}, "enc.pre_encode.conv.6.weight");
  b.bind(&w->conv6_b, V, {c}, "enc.pre_encode.conv.6.bias");
  b.bind(&w->pre_out_w, M, {c * pre_encode_freq_bins(*hp), d}, "enc.pre_encode.out.weight");
  b.bind(&w->pre_out_b, V, {d}, "enc.pre_encode.out.bias");
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  w->layers.assign(static_cast<size_t>(hp->n_layers), ParakeetLayerWeights{});
  for (int il = 0; il < hp->n_layers && !b.failed(); ++il) bind_layer(b, *hp, il, w->layers[static_cast<size_t>(il)]);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;

  if (hp->head_kind == kHeadCtc) {
    ggml_tensor* t = ggml_get_tensor(ctx, "head.ctc.weight");
    if (t == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    const int64_t n = t->ne[2];
    if (n <= 1) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(n));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    b.bind(&w->ctc_w, M, {1, d, n}, "head.ctc.weight");
    b.bind(&w->ctc_b, V, {n}, "head.ctc.bias");
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
    hp->ctc_n_classes = static_cast<int32_t>(n);
  } else {
    const int64_t H = hp->predictor_hidden, Vv = hp->predictor_vocab, J = hp->joint_hidden,
                  E = hp->joint_num_extra_outputs;
    b.bind(&w->pred_embed, M, {H, Vv}, "pred.embed.weight");
    w->lstm.assign(static_cast<size_t>(hp->predictor_n_layers), LstmLayerWeights{});
    for (int il = 0; il < hp->predictor_n_layers; ++il) {
      LstmLayerWeights& l = w->lstm[static_cast<size_t>(il)];
      b.bind(&l.wx, M, {H, 4 * H}, "pred.lstm.%d.Wx", il);
      b.bind(&l.wh, M, {H, 4 * H}, "pred.lstm.%d.Wh", il);
      b.bind(&l.bias, V, {4 * H}, "pred.lstm.%d.bias", il);
    }
    b.bind(&w->joint_enc_w, M, {d, J}, "joint.enc.weight");
    b.bind(&w->joint_enc_b, V, {J}, "joint.enc.bias");
    b.bind(&w->joint_pred_w, M, {H, J}, "joint.pred.weight");
    b.bind(&w->joint_pred_b, V, {J}, "joint.pred.bias");
    b.bind(&w->joint_out_w, M, {J, Vv + E}, "joint.out.weight");
    b.bind(&w->joint_out_b, V, {Vv + E}, "joint.out.bias");
    if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  if (hp->prompt_enabled) {
    const int64_t P = hp->num_prompts, Q = hp->prompt_hidden;
    b.bind(&w->prompt_w0, M, {d + P, Q}, "prompt.mlp.0.weight");
    b.bind(&w->prompt_b0, V, {Q}, "prompt.mlp.0.bias");
    b.bind(&w->prompt_w2, M, {Q, d}, "prompt.mlp.2.weight");
    b.bind(&w->prompt_b2, V, {d}, "prompt.mlp.2.bias");
  }
  if (hp->spk_kernel_enabled) {
    for (int32_t layer : hp->spk_kernel_layers) {
      SpeakerKernelWeights k;
      k.layer = layer;
      b.bind(&k.w0, M, {d, d}, "enc.spk_kernel.%d.0.weight", layer);
      b.bind(&k.b0, V, {d}, "enc.spk_kernel.%d.0.bias", layer);
      b.bind(&k.w3, M, {d, d}, "enc.spk_kernel.%d.3.weight", layer);
      b.bind(&k.b3, V, {d}, "enc.spk_kernel.%d.3.bias", layer);
      if (hp->add_bg_spk_kernel) {
        k.has_bg = true;
        b.bind(&k.bg_w0, M, {d, d}, "enc.bg_spk_kernel.%d.0.weight", layer);
        b.bind(&k.bg_b0, V, {d}, "enc.bg_spk_kernel.%d.0.bias", layer);
        b.bind(&k.bg_w3, M, {d, d}, "enc.bg_spk_kernel.%d.3.weight", layer);
        b.bind(&k.bg_b3, V, {d}, "enc.bg_spk_kernel.%d.3.bias", layer);
      }
      w->spk_kernels.push_back(k);
    }
  }
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
