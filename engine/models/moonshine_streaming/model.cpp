/*
 * Loads a model, opens sessions on it, and publishes the table of entry points through which the
 * family is called. load reads and checks metadata first, then binds the weights, and only then
 * picks a backend, allocates memory and reads tensor data, so a bad file is refused before the
 * costly steps. Model and session are held by unique_ptr until the last line, so an early return
 * frees them and the caller receives a finished object or none. decoder_spec describes this model
 * to the shared moonshine decoder.
 */
#include "engine/models/moonshine_streaming/model.h"

#include <algorithm>
#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine_streaming/names.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kMsstModelLabel = names::kArchitecture;

// Milliseconds of audio per decoder position that the published models are trained for.
constexpr int64_t kMsstAudioMsPerPosition = 250;

// Needs static storage, because decoder_spec hands out its address.
constexpr ComputeSteps kMsstDecodeStepSteps{
    .new_context = "moonshine_streaming decode: compute context allocation failed (step) — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming decode: step graph allocation failed — out of memory.",
    .compute = nullptr};

}  // namespace

// The spec points into m, for instance at its layer list, so m must outlive it and stay where it
// is.
moonshine::DecoderSpec decoder_spec(const MoonshineStreamingModel& m) {
  const MoonshineStreamingHParams& hp = m.hparams;
  moonshine::DecoderSpec spec;
  spec.layers = &m.weights.dec_layers;
  spec.token_embd = m.weights.token_embd;
  spec.final_norm = m.weights.dec_final_norm;
  spec.head = m.weights.lm_head;
  spec.n_heads = hp.dec_n_heads;
  spec.head_dim = hp.dec_head_dim;
  spec.ffn_dim = hp.dec_ffn_dim;
  // Derived with the same call whose result msst_check tested at load, so the decoder gets the
  // width that was checked.
  spec.n_rot = moonshine::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor);
  spec.rope_theta = hp.rope_theta;
  spec.pad_multiple = hp.pad_head_dim_to_multiple_of;
  spec.dump_every_block = false;
  spec.graph_label = "moonshine_streaming decoder_kv";
  spec.step_label = "moonshine_streaming decode";
  spec.step_steps = &kMsstDecodeStepSteps;
  return spec;
}

// A negative count becomes 0, which makes run_adapter refuse its input as too long.
int32_t max_encoder_frames(const MoonshineStreamingHParams& hp) { return std::max(hp.max_position_embeddings, 0); }

// Sets the family's defaults. load calls it before reading flags and languages from the file;
// called afterwards, it would overwrite them.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->capabilities.supports_streaming = true;
  model->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
  model->set_languages({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<MoonshineStreamingModel>();
  m->ops = &kMoonshineStreamingOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  // Each step runs only if those before it succeeded, so st keeps the first failure. The
  // hyper-parameters must precede the two checks that compare the file with them.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kMsstModelLabel, part_counts(m->hparams));
  if (st == TRANSCRIBE_OK) {
    st = check_vocab_covers(kMsstModelLabel, m->vocab.tokens.size(), m->hparams.vocab_size, names::kDecVocabSize);
  }
  if (st != TRANSCRIBE_OK) return st;
  const MoonshineStreamingHParams& hp = m->hparams;
  // The adapter has a position for P encoder frames only, each 4 × frame_len samples: that,
  // not the decoder's 250 ms per position, bounds the audio one call may take.
  const int64_t P = hp.max_position_embeddings;
  const int64_t by_positions = P > 0 ? kMsstAudioMsPerPosition * P : 0;
  // At 16 kHz a millisecond is 16 samples. With P = 4096 and frame_len = 80 a frame lasts 20 ms,
  // giving 81920 ms here against 1024000 ms by positions; the smaller one becomes the limit.
  const int64_t by_frames = P * 4 * hp.frame_len / 16;
  m->capabilities.max_audio_ms = std::min(by_positions, by_frames);
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor context, since the bound weights point into it for as long as
  // the model lives.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Has to follow bind_weights, as it looks for tensors that the binding left untaken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kMsstModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // Null params mean request 0 and no particular device.
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kMsstModelLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Gives the bound tensors backend memory, but their contents are undefined until
  // load_tensor_data has run.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Tells the ggml scheduler that this buffer holds weights, which it uses to place operations on
  // the backend where their weights are.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kMsstModelLabel)) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<MoonshineStreamingSession> s;
  if (transcribe_status st =
          new_family_session<MoonshineStreamingModel>(model, kMoonshineStreamingOps, params, kMsstModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // Flash attention starts enabled for encoder and decoder; the environment is applied afterwards
  // so that it can override this.
  s->enc_flash = true;
  s->dec_flash = true;
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  s->stream.clear();
  *out = s.release();
  return TRANSCRIBE_OK;
}

// load stores the address of this table in the model, and session_init passes the same table when
// it creates a session.
const transcribe_arch_ops kMoonshineStreamingOps = {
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

}  // namespace transcribe::moonshine_streaming
