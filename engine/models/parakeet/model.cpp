/*
 * Builds a parakeet model from an opened GGUF file and connects it to the engine through a table
 * of functions. Loading goes from cheap to costly: settings, front end and vocabulary first, then
 * tensor binding, and only then back-end memory and weight data. Steps that rework weight values,
 * such as folding batch norms, come after the data is in place. A run is sent either to the
 * offline path or, when diarisation is asked for and a diarizer is embedded, to the multitalker
 * path.
 */
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/multitalker.h"

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/parakeet/log_target.h"
#include "engine/models/parakeet/parakeet_ext.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::parakeet {
namespace {

// The variant of a file that names none: the family's first published model.
constexpr const char* kDefaultVariant = "tdt-0.6b-v2";
// Needs loaded weight data, so load calls it after load_tensor_data and only for batch-norm files.
// The context and buffer of the folded tensors are stored in the model, which keeps them alive as
// long as the layers that use them.
transcribe_status fold_conv_batch_norm(ParakeetModel* m) {
  // The last back end of the scheduling order (the CPU) holds the folded pairs.
  return fold_layer_batch_norms(&m->weights.layers, m->hparams.d_model, m->selection.backends.back(), kLabel,
                                &m->bn_ctx, &m->bn_buffer);
}

// Binds the embedded diarizer's parameters and tensors (read with the rest of the file).
transcribe_status load_diarizer(ParakeetModel* m, const gguf_context* g) {
  std::string prefix;
  transcribe_status st = optional_kv_str(g, names::kDiarizerTensorPrefix, kLabel, names::kDefaultDiarizerPrefix, &prefix);
  if (st != TRANSCRIBE_OK) return st;
  // The optional is filled before binding so that load_embedded has an object to write to. Its
  // has_value() later tells load and run that a diarizer exists; if binding fails, load drops the
  // whole model.
  m->diarizer.emplace();
  // The diarizer's tensors sit in the same weights context as the encoder's, so the single
  // allocation and data read in load serve both.
  return sortformer::load_embedded(g, m->weights_ctx.get(), prefix, &*m->diarizer);
}

// Folds the diarizer's batch norms on the CPU back end and builds its front end.
transcribe_status finish_diarizer(ParakeetModel* m) {
  sortformer::SortformerDiarizer& d = *m->diarizer;
  transcribe_status st =
      sortformer::fuse_batch_norm(&d, m->selection.backends.back(), &m->diarizer_bn_ctx, &m->diarizer_bn_buffer);
  if (st != TRANSCRIBE_OK) return st;
  const sortformer::SortformerHParams& dh = d.hparams;
  // This front end is separate from the model's own, because the diarizer has its own rate, mel
  // and window settings. It also turns on ceil_frame_count, which the main front end leaves at its
  // default.
  MelFrontendConfig mc;
  mc.sample_rate = dh.sample_rate;
  mc.num_mels = dh.num_mels;
  mc.n_fft = dh.n_fft;
  mc.win_length = dh.win_length;
  mc.hop_length = dh.hop_length;
  mc.pre_emphasis = dh.pre_emphasis;
  mc.normalize = dh.normalize;
  mc.window = "hann_symmetric";
  mc.pad_mode = "constant";
  mc.ceil_frame_count = true;
  if ((st = MelFrontend::check(mc, kLabel)) != TRANSCRIBE_OK) return st;
  m->diarizer_mel.emplace(mc);
  // Diarisation is announced only once the folded norms and the front end both exist.
  m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  return TRANSCRIBE_OK;
}

}  // namespace

// The model stays in a unique_ptr until the last line, so an early return frees everything built
// so far and leaves *out null. Binding, the check for untaken tensors, allocation, data read and
// folding depend on each other in that order.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<ParakeetModel>();
  m->ops = &kParakeetOps;
  m->variant = ctx->variant.empty() ? kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  // The settings before the vocabulary: a file they refuse costs none of its pieces' memory.
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  // Compares the layer counts with the parts in the file before anything is sized by them, so a
  // huge count in a small file is refused early.
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  ParakeetHParams& hp = m->hparams;

  // For a regular style, supports_streaming keeps the value it had before. The reader has already
  // refused empty menus for the style with right context.
  if (hp.att_context_style == kAttChunkedLimitedWithRc) {
    m->capabilities.supports_streaming = !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
                                         !hp.att_chunk_right_choices.empty();
  } else if (hp.att_context_style == kAttChunkedLimited) {
    // Both contexts have to be finite: (70, 13) can stream, while a left context of -1 means
    // unlimited and cannot.
    m->capabilities.supports_streaming = hp.att_context_left >= 0 && hp.att_context_right >= 0;
  }

  MelFrontendConfig mc;
  mc.sample_rate = hp.sample_rate;
  mc.num_mels = hp.num_mels;
  mc.n_fft = hp.n_fft;
  mc.win_length = hp.win_length;
  mc.hop_length = hp.hop_length;
  mc.pre_emphasis = hp.pre_emphasis;
  mc.f_min = hp.f_min;
  mc.f_max = hp.f_max;
  mc.normalize = hp.normalize;
  mc.window = "hann_symmetric";
  mc.pad_mode = "constant";
  // The configuration is checked before the front end is constructed from it, so bad settings come
  // back as a status.
  if ((st = MelFrontend::check(mc, kLabel)) != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  if ((st = m->vocab.load(g)) != TRANSCRIBE_OK) return st;

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Ownership of the tensor context moves to the model here, which leaves ctx->tensors null: the
  // same load context cannot supply a second load.
  m->weights_ctx = std::move(ctx->tensors);
  // Takes hp by pointer because binding also sets ctc_n_classes, which the class count below needs
  // for a CTC head.
  if ((st = bind_weights(m->weights_ctx.get(), &hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // The blank is the last class of either head; every other class is decoded through its piece.
  const int32_t classes = hp.head_kind == kHeadCtc ? hp.ctc_n_classes : hp.predictor_vocab;
  // The blank has no piece, so 1025 classes need 1024 vocabulary entries. Widening to 64 bits
  // before the subtraction rules out overflow. The last argument names the source of the count for
  // the head in use.
  if ((st = check_vocab_covers(kLabel, m->vocab.tokens.size(), int64_t{classes} - 1,
                               hp.head_kind == kHeadCtc ? names::kCtcWeight : names::kPredictorVocab)) !=
      TRANSCRIBE_OK) {
    return st;
  }
  bool diarizer = false;
  if ((st = optional_kv_bool(g, names::kDiarizerEmbedded, kLabel, false, &diarizer)) != TRANSCRIBE_OK) {
    return st;
  }
  if (diarizer && (st = load_diarizer(m.get(), g)) != TRANSCRIBE_OK) return st;
  // A diarizer the file switches off stays in it unread; the parts of one it embeds count under
  // the diarizer's own settings.
  std::string diarizer_prefix;
  if ((st = optional_kv_str(g, names::kDiarizerTensorPrefix, kLabel, names::kDefaultDiarizerPrefix,
                            &diarizer_prefix)) != TRANSCRIBE_OK) {
    return st;
  }
  const auto own = part_counts(hp);
  const PartCount parts[] = {own[0],
                             own[1],
                             {"sortformer.enc.blocks.", sortformer::names::kEncNLayers},
                             {"sortformer.tf.blocks.", sortformer::names::kTfNLayers}};
  // Has to follow all binding, the diarizer's included, because a tensor bound later would still
  // count as untaken. The diarizer's prefix is passed only when the diarizer is switched off.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, g, kLabel, parts,
                                   {diarizer ? std::string_view() : std::string_view(diarizer_prefix)})) !=
      TRANSCRIBE_OK) {
    return st;
  }

  // Without load parameters the request is 0 and no particular device is asked for.
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);

  // One buffer on the primary back end is allocated for the tensors of the context. They have no
  // storage before this call, so the data can be read only afterwards.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marking the buffer as weights lets ggml's scheduler prefer the back end that holds them when
  // it places operations.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kLabel)) != TRANSCRIBE_OK) return st;

  if (hp.conv_norm_type == kConvBatchNorm && (st = fold_conv_batch_norm(m.get())) != TRANSCRIBE_OK) return st;
  // The F16 pointwise weights stay as they are: linear() widens them inside the graph for long
  // inputs, so a second, F32 copy (a quarter of the encoder's weights again) buys nothing.
  if ((st = decoder_init(hp, m->weights, &m->decoder)) != TRANSCRIBE_OK) return st;
  if (m->diarizer.has_value() && (st = finish_diarizer(m.get())) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// *out is written only on success; until then the unique_ptr owns the session.
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<ParakeetSession> s;
  if (transcribe_status st = new_family_session<ParakeetModel>(model, kParakeetOps, params, kLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// Arguments are checked before the previous result is reset, so a refused call leaves that result
// in place. The casts rely on the session and model having been created through this family's
// table.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  session->reset_result();
  auto* s = static_cast<ParakeetSession*>(session);
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  // Without an embedded diarizer a request for diarisation gives a plain single-speaker run.
  if (params->diarize == TRANSCRIBE_SWITCH_ON && m->diarizer.has_value()) {
    return run_multitalker(s, m, samples, n_samples, params);
  }
  return run_offline(s, m, samples, n_samples, params);
}

// Extensions exist for streaming only, and each belongs to one attention style. A model with the
// regular style therefore accepts neither.
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc) {
  if (model == nullptr || mode != kExtForStream) return false;
  const auto* m = static_cast<const ParakeetModel*>(model);
  if (fourcc == TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE) return m->hparams.att_context_style == kAttChunkedLimited;
  if (fourcc == TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE) {
    return m->hparams.att_context_style == kAttChunkedLimitedWithRc;
  }
  return false;
}

// The engine reaches this family through these pointers. Load stores the table's address in each
// model, and session_init hands the same table to new_family_session.
const transcribe_arch_ops kParakeetOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .stream_validate = &stream_validate,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .supports_ext = &supports_ext,
};

}  // namespace transcribe::parakeet
