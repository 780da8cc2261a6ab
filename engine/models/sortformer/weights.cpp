/*
 * Finds the sortformer encoder and head tensors by prefixed name in a ggml context and stores the
 * pointers in records the caller owns. The encoder takes two passes: a name-only binder fills the
 * slots, then the shared parakeet binders go over the same records with the sizes from the
 * hyperparameters. The head takes a single pass that tests name, shape and storage type together.
 * Each binder latches on its first failure, so the bind functions issue their calls in a row and
 * read failed() afterwards. After an error the records may be partly filled and should not be
 * used.
 */
#include "engine/models/sortformer/weights.h"

#include "engine/core/log.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {
namespace {

namespace pk = parakeet::names;

// Binds by name alone; type and shape are left to the second pass in bind_encoder_weights. The
// prefix is kept as a reference, so the caller's string must outlive the binder.
class SortformerEncoderBinder {
 public:
  SortformerEncoderBinder(ggml_context* ctx, const std::string& prefix) : ctx_(ctx), prefix_(prefix) {}
  void operator()(ggml_tensor** slot, const char* name, int index = -1) {
    // Once a lookup has missed, later calls do nothing: one missing tensor gives one log line, and
    // the slots after it keep the value they had.
    if (failed_) return;
    const std::string full = names::prefixed(prefix_, name, index);
    *slot = find_weight(ctx_, full.c_str());
    if (*slot != nullptr) return;
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: missing conformer tensor %s", full.c_str());
    failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  ggml_context* ctx_;
  const std::string& prefix_;
  bool failed_ = false;
};

// Does in one call what the encoder splits over two passes. A slot is written only after name,
// shape and type have all passed, so a rejected tensor does not reach the record. The prefix is a
// reference here too and must stay alive.
class SortformerHeadBinder {
 public:
  SortformerHeadBinder(ggml_context* ctx, const std::string& prefix) : ctx_(ctx), prefix_(prefix) {}
  // A negative expected size is not checked; `ne1` -1 marks a vector.
  void operator()(ggml_tensor** slot, int64_t ne0, int64_t ne1, const char* name, int index = -1) {
    if (failed_) return;
    const std::string full = names::prefixed(prefix_, name, index);
    ggml_tensor* t = find_weight(ctx_, full.c_str());
    if (t == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
      failed_ = true;
      return;
    }
    // ne[0] is the row length in ggml, so a caller gives the input width first. For a bias called
    // with (192, -1), ok0 wants ne[0] == 192 and ok1 wants ne[1] == 1, so a [192,4] tensor is
    // refused.
    const bool ok0 = ne0 < 0 || t->ne[0] == ne0;
    const bool ok1 = ne1 < 0 ? t->ne[1] == 1 : t->ne[1] == ne1;
    if (!ok0 || !ok1 || t->ne[2] != 1 || t->ne[3] != 1) {
      // For a vector the wanted shape is printed with its marker, as in [192,-1].
      transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                     full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(ne0), static_cast<long long>(ne1));
      failed_ = true;
      return;
    }
    // The sign of ne1 that chose the shape rule also chooses the type rule, so both checks agree
    // on whether the tensor is a vector or a matrix.
    if (!check_tensor_type(t, ne1 < 0 ? TensorKind::vector : TensorKind::matrix, names::kArchitecture)) {
      failed_ = true;
      return;
    }
    *slot = t;
  }
  bool failed() const { return failed_; }

 private:
  ggml_context* ctx_;
  const std::string& prefix_;
  bool failed_ = false;
};

// Fills the slots of layer il, whose number becomes part of each looked-up name. There is no check
// between the calls because the binder latches; the caller tests failed() before it starts the
// next layer.
void sortformer_bind_layer(SortformerEncoderBinder& b, int il, SortformerLayerWeights& l) {
  ConformerLayerWeights& w = l.block;
  // The file's slot order.
  b(&w.ff1_norm_w, pk::kNormFf1Weight, il);
  b(&w.ff1_norm_b, pk::kNormFf1Bias, il);
  b(&w.ff1_w1, pk::kFf1Linear1Weight, il);
  b(&w.ff1_b1, pk::kFf1Linear1Bias, il);
  b(&w.ff1_w2, pk::kFf1Linear2Weight, il);
  b(&w.ff1_b2, pk::kFf1Linear2Bias, il);
  b(&w.att_norm_w, pk::kNormAttnWeight, il);
  b(&w.att_norm_b, pk::kNormAttnBias, il);
  b(&w.q_w, pk::kAttnQWeight, il);
  b(&w.q_b, pk::kAttnQBias, il);
  b(&w.k_w, pk::kAttnKWeight, il);
  b(&w.k_b, pk::kAttnKBias, il);
  b(&w.v_w, pk::kAttnVWeight, il);
  b(&w.v_b, pk::kAttnVBias, il);
  b(&w.out_w, pk::kAttnOutWeight, il);
  b(&w.out_b, pk::kAttnOutBias, il);
  b(&w.pos_w, pk::kAttnPosWeight, il);
  b(&w.pos_bias_u, pk::kAttnPosBiasU, il);
  b(&w.pos_bias_v, pk::kAttnPosBiasV, il);
  b(&w.conv_norm_w, pk::kNormConvWeight, il);
  b(&w.conv_norm_b, pk::kNormConvBias, il);
  b(&w.pw1_w, pk::kConvPointwise1Weight, il);
  b(&w.pw1_b, pk::kConvPointwise1Bias, il);
  b(&w.dw_w, pk::kConvDepthwiseWeight, il);
  b(&w.dw_b, pk::kConvDepthwiseBias, il);
  b(&w.pw2_w, pk::kConvPointwise2Weight, il);
  b(&w.pw2_b, pk::kConvPointwise2Bias, il);
  b(&w.conv_ln_w, pk::kConvNormWeight, il);
  b(&w.conv_ln_b, pk::kConvNormBias, il);
  // These two go into the layer record itself, not into its block as the neighbouring slots do.
  b(&l.bn_running_mean, pk::kConvNormRunningMean, il);
  b(&l.bn_running_var, pk::kConvNormRunningVar, il);
  b(&w.ff2_norm_w, pk::kNormFf2Weight, il);
  b(&w.ff2_norm_b, pk::kNormFf2Bias, il);
  b(&w.ff2_w1, pk::kFf2Linear1Weight, il);
  b(&w.ff2_b1, pk::kFf2Linear1Bias, il);
  b(&w.ff2_w2, pk::kFf2Linear2Weight, il);
  b(&w.ff2_b2, pk::kFf2Linear2Bias, il);
  b(&w.final_norm_w, pk::kNormOutWeight, il);
  b(&w.final_norm_b, pk::kNormOutBias, il);
}

}  // namespace

transcribe_status bind_encoder_weights(ggml_context* ctx, const std::string& prefix, const SortformerHParams& hp,
                                       SortformerEncoderWeights* w) {
  // Tested before w is touched, so a refused call leaves the caller's record as it was.
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  SortformerEncoderBinder b(ctx, prefix);
  SubsamplingWeights& pre = w->pre_encode;
  b(&pre.conv0_w, pk::kPreConv0Weight);
  b(&pre.conv0_b, pk::kPreConv0Bias);
  b(&pre.conv2_w, pk::kPreConv2Weight);
  b(&pre.conv2_b, pk::kPreConv2Bias);
  b(&pre.conv3_w, pk::kPreConv3Weight);
  b(&pre.conv3_b, pk::kPreConv3Bias);
  b(&pre.conv5_w, pk::kPreConv5Weight);
  b(&pre.conv5_b, pk::kPreConv5Bias);
  b(&pre.conv6_w, pk::kPreConv6Weight);
  b(&pre.conv6_b, pk::kPreConv6Bias);
  b(&pre.out_w, pk::kPreOutWeight);
  b(&pre.out_b, pk::kPreOutBias);
  // Drops what an earlier bind left, so each layer starts from a fresh record. The count must not
  // be negative, since the cast to size_t would make it huge. Sizing the vector up front also
  // keeps the references handed out in the loop valid.
  w->layers.assign(static_cast<size_t>(hp.enc_n_layers), SortformerLayerWeights{});
  // A miss among the pre-encode tensors above also stops this loop before its first round.
  for (int il = 0; il < hp.enc_n_layers && !b.failed(); ++il) {
    sortformer_bind_layer(b, il, w->layers[static_cast<size_t>(il)]);
  }
  // The second pass starts only when each name has been found.
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // What the blocks read must also have their types and extents: an I32 norm or a kernel one
  // element short would only fail in a graph.
  const parakeet::ParakeetHParams view = parakeet::biased_encoder_view({.n_layers = hp.enc_n_layers,
                                                                        .d_model = hp.enc_d_model,
                                                                        .n_heads = hp.enc_n_heads,
                                                                        .d_ff = hp.enc_d_ff,
                                                                        .conv_kernel = hp.conv_kernel,
                                                                        .subsampling_factor = hp.subsampling_factor,
                                                                        .subsampling_channels = hp.subsampling_channels,
                                                                        .pos_emb_max_len = hp.pos_emb_max_len,
                                                                        .num_mels = hp.num_mels,
                                                                        .sample_rate = hp.sample_rate,
                                                                        .hop_length = hp.hop_length});
  // Runs over the same context, prefix and records as the first pass, with view carrying the
  // sortformer sizes in the form the parakeet binders take. It has its own failure state, separate
  // from b.
  WeightBinder typed(ctx, names::kArchitecture, prefix);
  parakeet::bind_pre_encode(typed, view, pre);
  for (int il = 0; il < hp.enc_n_layers && !typed.failed(); ++il) {
    parakeet::bind_encoder_layer(typed, view, il, w->layers[static_cast<size_t>(il)]);
  }
  return typed.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

transcribe_status bind_head_weights(ggml_context* ctx, const std::string& prefix, const SortformerHParams& hp,
                                    SortformerHeadWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  SortformerHeadBinder b(ctx, prefix);
  // A weight that maps D inputs to C outputs is [D, C] and its bias has C entries. With D = 512
  // and C = 192, proj_w must be [512,192] and proj_b [192].
  const int64_t D = hp.enc_d_model, C = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
  b(&w->proj_w, D, C, kEncoderProjWeight);
  b(&w->proj_b, C, -1, kEncoderProjBias);
  w->layers.assign(static_cast<size_t>(hp.tf_n_layers), TransformerLayerWeights{});
  for (int il = 0; il < hp.tf_n_layers && !b.failed(); ++il) {
    TransformerLayerWeights& l = w->layers[static_cast<size_t>(il)];
    b(&l.norm1_w, C, -1, kTfNorm1Weight, il);
    b(&l.norm1_b, C, -1, kTfNorm1Bias, il);
    // The four attention projections are square in C. The number of heads does not enter these
    // shapes, so a wrong head count would not be noticed here.
    b(&l.q_w, C, C, kTfQWeight, il);
    b(&l.q_b, C, -1, kTfQBias, il);
    b(&l.k_w, C, C, kTfKWeight, il);
    b(&l.k_b, C, -1, kTfKBias, il);
    b(&l.v_w, C, C, kTfVWeight, il);
    b(&l.v_b, C, -1, kTfVBias, il);
    b(&l.out_w, C, C, kTfOutWeight, il);
    b(&l.out_b, C, -1, kTfOutBias, il);
    b(&l.norm2_w, C, -1, kTfNorm2Weight, il);
    b(&l.norm2_b, C, -1, kTfNorm2Bias, il);
    // The feed-forward widens from C to F and then narrows back, which is why the first bias has F
    // entries and the second C.
    b(&l.ff_in_w, C, F, kTfFfInWeight, il);
    b(&l.ff_in_b, F, -1, kTfFfInBias, il);
    b(&l.ff_out_w, F, C, kTfFfOutWeight, il);
    b(&l.ff_out_b, C, -1, kTfFfOutBias, il);
  }
  b(&w->fc1_w, C, C, kFc1Weight);
  b(&w->fc1_b, C, -1, kFc1Bias);
  b(&w->single_spk_w, C, S, kSingleSpkHeadWeight);
  b(&w->single_spk_b, S, -1, kSingleSpkHeadBias);
  // This head reads twice the model width: with C = 192 and S = 4 it is [384,4], where the
  // single-speaker weight is [192,4]. It is bound like the rest, so a model without it fails to
  // load.
  b(&w->spk_w, 2 * C, S, kSpkHeadWeight);
  b(&w->spk_b, S, -1, kSpkHeadBias);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::sortformer
