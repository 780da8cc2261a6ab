#include "engine/models/whisper/decoder_graph.h"

#include <string>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/log.h"
#include "engine/models/whisper/encoder.h"

namespace transcribe::whisper {
namespace {

constexpr size_t kDecoderGraphNodes = 8192;

}  // namespace

std::vector<float> causal_mask_values(int32_t n_tokens, int32_t n_past, int32_t n_kv) {
  std::vector<float> m(static_cast<size_t>(n_tokens) * n_kv, 0.0f);
  for (int32_t i = 0; i < n_tokens; ++i) {
    for (int32_t j = n_past + i + 1; j < n_kv; ++j) m[static_cast<size_t>(i) * n_kv + j] = kMaskedOut;
  }
  return m;
}

WhisperDecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                                        const DecoderGraphOptions& o) {
  WhisperDecoderGraph g;
  if (ctx == nullptr || o.n_tokens <= 0 || o.n_enc_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), o.n_tokens, o.n_enc_frames);
    return g;
  }
  if (o.n_tokens > hp.max_target_positions) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", o.n_tokens,
                   hp.max_target_positions);
    return g;
  }
  const int64_t d = hp.dec_d_model, n = o.n_tokens;
  g.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
  ggml_set_name(g.token_ids, "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.encoder_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, o.n_enc_frames);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  if (n >= 2) {
    g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, n);
    ggml_set_name(g.causal_mask, "dec.causal_mask");
    ggml_set_input(g.causal_mask);
  }
  ggml_tensor* tok = set_name_if(ggml_get_rows(ctx, w.token_embd, g.token_ids), "dec.token_emb");
  ggml_tensor* pos = set_name_if(ggml_view_2d(ctx, w.dec_pos_emb, d, n, w.dec_pos_emb->nb[1], 0), "dec.pos_emb");
  ggml_tensor* x = set_name_if(ggml_add(ctx, tok, pos), "dec.embed_sum");
  g.embed = x;
  for (size_t il = 0; il < w.dec_blocks.size(); ++il) {
    const WhisperDecoderBlock& b = w.dec_blocks[il];
    ggml_tensor* h = layer_norm_1e5(ctx, x, b.norm_self.w, b.norm_self.b);
    x = ggml_add(ctx, x, multi_head_attention(ctx, h, h, mha_weights(b.self_attn), hp.dec_n_heads, g.causal_mask,
                                              o.flash));
    h = layer_norm_1e5(ctx, x, b.norm_cross.w, b.norm_cross.b);
    x = ggml_add(ctx, x, multi_head_attention(ctx, h, g.encoder_out, mha_weights(b.cross_attn), hp.dec_n_heads,
                                              nullptr, o.flash));
    x = ggml_add(ctx, x, feed_forward(ctx, x, b.norm_ffn, b.ffn));
    g.blocks.push_back(set_name_if(x, ("dec.block." + std::to_string(il) + ".out").c_str()));
  }
  x = set_name_if(layer_norm_1e5(ctx, x, w.dec_final_norm.w, w.dec_final_norm.b), "dec.out_before_head");
  g.logits_raw = set_name_if(linear(ctx, w.token_embd, x, nullptr), "dec.logits_raw");
  g.logits = set_name_if(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits);
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    g.logits = nullptr;
    return g;
  }
  ggml_build_forward_expand(g.graph, g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::whisper
