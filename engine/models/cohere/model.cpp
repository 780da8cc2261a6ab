/*
 * Turns an opened GGUF file into a ready CohereModel and supplies the operations table through
 * which the model is used. load reads settings and vocabulary first, then binds tensors to the
 * canary encoder-decoder network by name and shape, and only then allocates backend memory and
 * fills it. Two weight rewrites, the batch-norm fold and the query-bias fusion, come last because
 * they need the loaded values. The network holds plain pointers into the tensor context, which the
 * model owns.
 */
#include "engine/models/cohere/model.h"

#include <memory>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/canary/weights.h"
#include "engine/models/cohere/names.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kCohereLabel = "cohere";
constexpr char kCohereDefaultVariant[] = "cohere-asr";
// The fewest tokens a run may generate, whatever the audio length.
constexpr int32_t kCohereMinBudget = 512;

// Binds one decoder layer: self-attention, cross-attention and feed-forward, each with its norm.
// `d` is the decoder width, `f` the feed-forward width, and `il` the layer number handed to the
// binder with each name. Shapes are in ggml order, input width first, so ffn_up is {d, f} and
// ffn_down {f, d}; a bias has the output width, which is why ffn_up_b alone has length f.
void bind_decoder_layer(WeightBinder& b, int64_t d, int64_t f, int il, canary::DecoderLayerWeights& l) {
  using namespace names;
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  // For vectors n1 is a filler 0 that is never read.
  const struct {
    ggml_tensor** slot;
    TensorKind kind;
    int64_t n0, n1;
    const char* name;
  } table[] = {
      {&l.norm1_w, V, d, 0, kDecNorm1Weight},     {&l.norm1_b, V, d, 0, kDecNorm1Bias},
      {&l.self_q_w, M, d, d, kDecSelfQWeight},    {&l.self_q_b, V, d, 0, kDecSelfQBias},
      {&l.self_k_w, M, d, d, kDecSelfKWeight},    {&l.self_k_b, V, d, 0, kDecSelfKBias},
      {&l.self_v_w, M, d, d, kDecSelfVWeight},    {&l.self_v_b, V, d, 0, kDecSelfVBias},
      {&l.self_o_w, M, d, d, kDecSelfOWeight},    {&l.self_o_b, V, d, 0, kDecSelfOBias},
      {&l.norm2_w, V, d, 0, kDecNorm2Weight},     {&l.norm2_b, V, d, 0, kDecNorm2Bias},
      {&l.cross_q_w, M, d, d, kDecCrossQWeight},  {&l.cross_q_b, V, d, 0, kDecCrossQBias},
      {&l.cross_k_w, M, d, d, kDecCrossKWeight},  {&l.cross_k_b, V, d, 0, kDecCrossKBias},
      {&l.cross_v_w, M, d, d, kDecCrossVWeight},  {&l.cross_v_b, V, d, 0, kDecCrossVBias},
      {&l.cross_o_w, M, d, d, kDecCrossOWeight},  {&l.cross_o_b, V, d, 0, kDecCrossOBias},
      {&l.norm3_w, V, d, 0, kDecNorm3Weight},     {&l.norm3_b, V, d, 0, kDecNorm3Bias},
      {&l.ffn_up_w, M, d, f, kDecFfnUpWeight},    {&l.ffn_up_b, V, f, 0, kDecFfnUpBias},
      {&l.ffn_down_w, M, f, d, kDecFfnDownWeight}, {&l.ffn_down_b, V, d, 0, kDecFfnDownBias},
  };
  for (const auto& t : table) {
    // A vector must be bound with a one-entry shape; passing the filler as well would ask for a
    // second dimension of zero.
    if (t.kind == V) {
      b.bind(t.slot, t.kind, {t.n0}, t.name, il);
    } else {
      b.bind(t.slot, t.kind, {t.n0, t.n1}, t.name, il);
    }
  }
}

// The encoder is described through canary's settings type, so only the fields copied here differ
// from its defaults. A new encoder setting must be added here to reach encoder_view.
canary::CanaryHparams encoder_sizes(const CohereHparams& hp) {
  canary::CanaryHparams c;
  c.enc_n_layers = hp.enc_n_layers;
  c.enc_d_model = hp.enc_d_model;
  c.enc_n_heads = hp.enc_n_heads;
  c.enc_d_ff = hp.enc_d_ff;
  c.conv_kernel = hp.enc_conv_kernel;
  c.subsampling_factor = hp.enc_subsampling_factor;
  c.subsampling_channels = hp.enc_subsampling_channels;
  c.pos_emb_max_len = hp.enc_pos_emb_max_len;
  c.num_mels = hp.fe_num_mels;
  c.sample_rate = hp.fe_sample_rate;
  c.hop_length = hp.fe_hop_length;
  return c;
}

// Needs hparams already read. When a size is below 1 it returns without touching the budget, which
// also keeps the sample rate from being a zero divisor.
void set_context_budget(CohereModel* m) {
  const CohereHparams& hp = m->hparams;
  if (hp.dec_max_seq_len < 1 || hp.enc_subsampling_factor < 1 || hp.fe_hop_length < 1 || hp.fe_sample_rate < 1) return;
  ContextBudget& b = m->context_budget;
  b.present = true;
  b.context_length = hp.dec_max_seq_len;
  b.prompt_reserve = kPromptLength;
  b.output_reserve = kCohereMinBudget;
  // Time covered by one encoder output: 8 × 160 × 1000 / 16000 = 80 ms. The cast comes first so
  // the product is not formed in 32-bit integers and fractions survive.
  b.audio_ms_per_token = static_cast<double>(hp.enc_subsampling_factor) * hp.fe_hop_length * 1000.0 / hp.fe_sample_rate;
  // One key and one value vector per decoder layer: a width of 1024 with 8 layers makes 2 × 1024 ×
  // 8 = 16384 values for each position.
  b.kv_values_per_position = int64_t{2} * hp.dec_hidden_size * hp.dec_n_layers;
}

}  // namespace

// load calls this before read_capability_flags, which then works on the same struct with these
// values already in place. The feature bit is OR-ed in, so bits set earlier stay.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
}

// Copies the sizes into `net` and points its slots at tensors in `ctx`; no tensor data is read, so
// it can run before backend memory exists. The pointers are valid only while `ctx` lives. On
// failure `net` is left partly filled.
transcribe_status bind_weights(ggml_context* ctx, const CohereHparams& hp, canary::EncDecNetwork* net) {
  using namespace names;
  if (ctx == nullptr || net == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  net->label = kCohereLabel;
  net->direct_depthwise_on_gpus_only = true;
  net->cohere_encoder_dumps = true;
  net->dump_layer_outputs = true;
  net->encoder = canary::encoder_view(encoder_sizes(hp));
  net->d_dec = hp.dec_hidden_size;
  net->h_dec = hp.dec_n_heads;
  net->ff_dec = hp.dec_inner_size;
  net->n_layers = hp.dec_n_layers;
  net->max_positions = hp.dec_max_seq_len;
  // False means silu, because cohere_checks has admitted only relu, silu and swish.
  net->relu = hp.dec_activation == "relu";
  net->log_softmax = hp.head_log_softmax;
  net->native_name = kEncFinal;
  net->proj_out_name = kEncProjOut;

  // The binder remembers a failure, so single bind calls go unchecked and failed() is tested in
  // the loops and after each group.
  WeightBinder b(ctx, kCohereLabel);
  parakeet::bind_pre_encode(b, net->encoder, net->encoder_weights.pre_encode);
  // Sized in full before binding, so the slots' addresses do not move while the layers are filled.
  net->encoder_weights.layers.assign(static_cast<size_t>(hp.enc_n_layers), parakeet::ParakeetLayerWeights{});
  for (int il = 0; il < hp.enc_n_layers && !b.failed(); ++il) {
    parakeet::bind_encoder_layer(b, net->encoder, il, net->encoder_weights.layers[static_cast<size_t>(il)]);
  }
  const int64_t de = hp.enc_d_model, d = hp.dec_hidden_size;
  const TensorKind Vec = TensorKind::vector, M = TensorKind::matrix;
  b.bind(&net->proj_w, M, {de, d}, kEncProjWeight);
  b.bind(&net->proj_b, Vec, {d}, kEncProjBias);
  if (b.failed()) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Any float or quantised type; its rows are the output layer's vocabulary.
  ggml_tensor* emb = find_weight(ctx, kDecTokenEmbd);
  if (emb == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere: missing tensor \"%s\"", kDecTokenEmbd);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!check_tensor_type(emb, TensorKind::rows, kCohereLabel)) return TRANSCRIBE_ERR_GGUF_LOAD;
  // ne[0] is the length of one embedding row and must equal the decoder width; ne[1] is the number
  // of rows and becomes the vocabulary size. A {1024, 16384} tensor thus gives 16384 tokens of
  // width 1024.
  if (emb->ne[0] != d) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere: %s ne[0]=%lld, expected %lld", kDecTokenEmbd,
                   static_cast<long long>(emb->ne[0]), static_cast<long long>(d));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  net->token_embd = emb;
  // The same tensor serves token lookup and output projection, so changing its data or type
  // affects both.
  net->head_w = emb;
  net->vocab = static_cast<int32_t>(emb->ne[1]);
  // Bound with the vector kind although it has two dimensions: one row of width d for each decoder
  // position.
  b.bind(&net->pos_enc, Vec, {d, hp.dec_max_seq_len}, kDecPosEnc);
  b.bind(&net->embed_norm_w, Vec, {d}, kDecEmbedNormWeight);
  b.bind(&net->embed_norm_b, Vec, {d}, kDecEmbedNormBias);
  net->layers.assign(static_cast<size_t>(hp.dec_n_layers), canary::DecoderLayerWeights{});
  for (int il = 0; il < hp.dec_n_layers && !b.failed(); ++il) {
    bind_decoder_layer(b, d, hp.dec_inner_size, il, net->layers[static_cast<size_t>(il)]);
  }
  b.bind(&net->final_norm_w, Vec, {d}, kDecNormWeight);
  b.bind(&net->final_norm_b, Vec, {d}, kDecNormBias);
  // Sized from the embedding's rows rather than the tokenizer, so the output bias always matches
  // the output matrix.
  b.bind(&net->head_b, Vec, {emb->ne[1]}, kDecHeadBias);
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

// Folds each encoder block's query bias into its two position biases and returns how many blocks
// were changed. Relative-position attention uses the query as q + u and q + v, so adding the bias
// to both leaves the scores the same and saves an addition on each run. With a bias of 0.5, u =
// 0.25 becomes 0.75 and v = -0.25 becomes 0.25. The tensor data must already be loaded.
size_t fuse_q_bias(CohereModel* m) {
  size_t fused = 0;
  for (parakeet::ParakeetLayerWeights& l : m->net.encoder_weights.layers) {
    ConformerLayerWeights& w = l.block;
    if (w.q_b == nullptr || w.pos_bias_u == nullptr || w.pos_bias_v == nullptr) continue;
    std::vector<float> q, u, v;
    // A block that fails any of these tests keeps its separate query bias and is otherwise
    // unchanged. The position biases must be F32 because raw floats are written back over them;
    // the query bias may have another type if it can be read as floats.
    if (!read_tensor_to_f32(w.q_b, &q, kCohereLabel) || !read_tensor_to_f32(w.pos_bias_u, &u, kCohereLabel) ||
        !read_tensor_to_f32(w.pos_bias_v, &v, kCohereLabel) || q.size() != u.size() || q.size() != v.size() ||
        w.pos_bias_u->type != GGML_TYPE_F32 || w.pos_bias_v->type != GGML_TYPE_F32) {
      continue;
    }
    for (size_t i = 0; i < q.size(); ++i) {
      u[i] += q[i];
      v[i] += q[i];
    }
    ggml_backend_tensor_set(w.pos_bias_u, u.data(), 0, u.size() * sizeof(float));
    ggml_backend_tensor_set(w.pos_bias_v, v.data(), 0, v.size() * sizeof(float));
    // Cleared so the bias is not applied a second time; it also makes a repeated call skip this
    // block.
    w.q_b = nullptr;
    ++fused;
  }
  if (fused > 0) {
    transcribe_log(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", fused);
  }
  return fused;
}

// `*out` stays null until everything has succeeded, and until then the unique_ptr owns the model,
// so each early return frees what was built so far.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<CohereModel>();
  m->ops = &kCohereOps;
  m->label = kCohereLabel;
  m->texts = &canary::kCohereTexts;
  m->filter_special = false;
  m->raw_text_with_prompt = false;
  m->variant = ctx->variant.empty() ? kCohereDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  // Each step runs only if the ones before it succeeded, so `st` keeps the first error. The part
  // check comes last because its counts come from the hparams, and bind_weights later sizes its
  // layer tables by those counts.
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kCohereLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  CohereHparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  set_context_budget(m.get());
  hp.vocab_size = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_token_id = m->vocab.bos_id;
  hp.eos_token_id = m->vocab.eos_id;
  // An end token is required, while a negative start-of-text id is accepted and merely skips its
  // range check further down.
  if (hp.eos_token_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  m->bos_id = hp.bos_token_id;
  m->eos_id = hp.eos_token_id;
  m->pos_emb_max_len = hp.enc_pos_emb_max_len;

  MelFrontendConfig mc;
  mc.sample_rate = hp.fe_sample_rate;
  mc.num_mels = hp.fe_num_mels;
  mc.n_fft = hp.fe_n_fft;
  mc.win_length = hp.fe_win_length;
  mc.hop_length = hp.fe_hop_length;
  mc.pre_emphasis = hp.fe_pre_emphasis;
  mc.f_min = hp.fe_f_min;
  mc.f_max = hp.fe_f_max;
  mc.pad_mode = hp.fe_pad_mode;
  // The config's own name for the window that the file calls "hann"; cohere_checks has already
  // refused other windows.
  mc.window = "hann_symmetric";
  mc.normalize = "per_feature";
  mc.global_log_mel_max = 1.5f;
  const struct {
    const char* name;
    size_t count;
    // Expected lengths for the tables a file may carry. The filterbank has one weight per mel band
    // and FFT bin: 128 bands with n_fft 512 need 128 × 257 = 32896 values.
    std::vector<float>* out;
  } tables[] = {
      {names::kFrontendMelFilterbank, static_cast<size_t>(hp.fe_num_mels) * (hp.fe_n_fft / 2 + 1), &mc.mel_filterbank},
      {names::kFrontendWindowTable, static_cast<size_t>(hp.fe_win_length), &mc.window_values},
  };
  for (const auto& t : tables) {
    const int got = read_tensor_f32(g, ctx, t.name, t.count, kCohereLabel, t.out);
    // Both tables are optional, so absence is accepted, but any other result stops the load.
    if (got != kTensorRead && got != kTensorAbsent) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = MelFrontend::check(mc, kCohereLabel)) != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the context because the network's pointers lead into it.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->net)) != TRANSCRIBE_OK) return st;
  // Has to follow both the frontend tables and bind_weights, since a tensor taken later would
  // still count as unused here.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kCohereLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // The tied embedding's rows are the decoder's tokens: the prompt and stop ids index them and
  // every one of them is read back through its piece.
  if ((st = check_vocab_covers(kCohereLabel, m->vocab.tokens.size(), m->net.vocab, names::kDecTokenEmbd)) !=
          TRANSCRIBE_OK ||
      (st = check_id_below(kCohereLabel, names::kDecoderStartTokenId, hp.decoder_start_token_id, m->net.vocab)) !=
          TRANSCRIBE_OK ||
      (st = check_id_below(kCohereLabel, "tokenizer.ggml.eos_token_id", hp.eos_token_id, m->net.vocab)) !=
          TRANSCRIBE_OK ||
      (hp.bos_token_id >= 0 && (st = check_id_below(kCohereLabel, "tokenizer.ggml.bos_token_id", hp.bos_token_id,
                                                    m->net.vocab)) != TRANSCRIBE_OK)) {
    return st;
  }
  // Null params mean backend request 0 and no particular device. Selection comes after the checks
  // on names, shapes and ids, so a file that fails those never costs backend memory for its
  // weights.
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kCohereLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Reserves memory for every tensor in the context at once; the contents are undefined until
  // load_tensor_data fills them.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "cohere: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marks the buffer as weights, which ggml's scheduler uses to place operations on the backend
  // that holds them.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kCohereLabel)) != TRANSCRIBE_OK) return st;
  std::vector<parakeet::ParakeetLayerWeights>& blocks = m->net.encoder_weights.layers;
  // Needs the loaded data. The context and buffer it is given belong to the model, so whatever it
  // puts there lives as long as the blocks that use it.
  if ((st = parakeet::fold_layer_batch_norms(&blocks, hp.enc_d_model, m->selection.backends.back(), kCohereLabel,
                                             &m->bn_ctx, &m->bn_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  // The count is ignored because a block left unfused still works with its separate bias.
  fuse_q_bias(m.get());
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// Sessions are canary's own; passing kCohereOps ties them to this architecture's operations.
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return canary::new_session(model, &kCohereOps, params, out);
}

// load stores this table's address in each model, so it must outlive them all, as a
// namespace-scope constant does.
const transcribe_arch_ops kCohereOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::cohere
