// The granite_nar run: features, encoder (captured layers, mid-depth CTC, BPE CTC), the draft,
// the projector, and one bidirectional decoder pass over the audio and the draft's slots whose
// arg-maxes, collapsed, are the transcript. The run parameters are ignored.
#include <algorithm>

#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/granite/encoder.h"
#include "engine/models/granite/model.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite/stages.h"
#include "engine/models/granite_nar/graphs.h"
#include "engine/models/granite_nar/model.h"
#include "engine/models/granite_nar/names.h"

namespace transcribe::granite_nar {
namespace {

constexpr size_t kNarEncoderCtxBytes = size_t{32} << 20;
constexpr size_t kNarProjectorCtxBytes = size_t{16} << 20;
constexpr size_t kNarDecoderCtxBytes = size_t{128} << 20;

using granite::StageMessages;

constexpr StageMessages kNarEncoder = {.context = "granite_nar run: compute context allocation failed — out of memory.",
                                       .scheduler = "granite_nar run: sched_new",
                                       .allocate = "granite_nar run: encoder graph allocation failed — out of memory.",
                                       .compute = "granite_nar run: encoder compute"};
constexpr StageMessages kNarProjector = {
    .context = "granite_nar run: projector compute context allocation failed — out of memory.",
    .scheduler = "granite_nar run: sched_new",
    .allocate = "granite_nar run: projector graph allocation failed — out of memory.",
    .compute = "granite_nar run: projector compute"};
constexpr StageMessages kNarDecoder = {
    .context = "granite_nar run: decoder compute context allocation failed — out of memory.",
    .scheduler = "granite_nar run: sched_new",
    .allocate = "granite_nar run: decoder graph allocation failed — out of memory.",
    .compute = "granite_nar run: decoder compute"};

// Replaces the session's whole result. Token, word and speaker lists are emptied so that nothing
// from an earlier run stays beside the new text, and the text goes out as one segment that ends at
// the clip's duration. Empty text takes the same path, so a clip without speech still has one
// segment and has_result set.
void publish(GraniteNarSession* s, const std::string& text, int64_t duration_ms) {
  s->text = text;
  s->raw_text = text;
  s->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  s->tokens.clear();
  s->words.clear();
  s->speaker_segments.clear();
  SegmentResult seg;
  seg.text = text;
  seg.t1_ms = duration_ms;
  s->segments.assign(1, seg);
  s->has_result = true;
}

}  // namespace

// Works in three stages that share s->compute_ctx: encoder, projector, decoder. Each one makes its
// context, builds its graph, allocates it, writes the inputs, computes and reads the outputs, and
// that order has to hold because tensors have no memory before the allocation. What a later stage
// needs is first copied into host vectors. A failing step returns its status at once, before
// publish is reached.
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  // Tested before the casts below, since both the session and its model are dereferenced right
  // after.
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  dump_init();
  auto* s = static_cast<GraniteNarSession*>(session);
  const auto* m = static_cast<const GraniteNarModel*>(session->model);
  const GraniteNarHParams& hp = m->hparams;
  if (!m->mel) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int64_t t_mel = now_us();
  // Fills s->stacked with the encoder's input rows and s->n_frames with their count. That count,
  // T, sizes both the encoder and the projector graph.
  if (transcribe_status st =
          granite::mel_and_stack(*m->mel, samples, n_samples, s->n_threads, &s->stacked, &s->n_frames);
      st != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = now_us() - t_mel;
  const int32_t T = s->n_frames;
  if (dump_enabled()) {
    const int64_t shape[2] = {T, hp.enc.input_dim};
    dump_host_f32(granite::names::kMelDump, s->stacked.data(), static_cast<int64_t>(s->stacked.size()), shape, 2,
                  "frontend");
  }
  const int32_t rate = m->mel->config().sample_rate;
  // The product is formed in 64 bits: one hour at 16000 Hz is 57600000 samples, and times 1000
  // that no longer fits 32 bits. 48000 samples at 16000 Hz give 3000 ms; a rate of zero gives 0
  // instead of a division by zero.
  const int64_t duration = rate > 0 ? int64_t{n_samples} * 1000 / rate : 0;

  // Reset once for two stages: the encoder and the projector computes are both handed this
  // counter.
  s->encode_us = 0;
  if (transcribe_status st = granite::new_context(s, kNarEncoderCtxBytes, kNarEncoder); st != TRANSCRIBE_OK) return st;
  const EncoderGraph eg = build_encoder(s->compute_ctx.get(), m->weights, hp, T);
  if (eg.graph == nullptr || eg.cat_out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = granite::allocate(s, eg.graph, kNarEncoder); st != TRANSCRIBE_OK) return st;
  granite::upload_encoder_inputs(eg.in, hp.enc, s->stacked);
  if (transcribe_status st = granite::compute(s, eg.graph, kNarEncoder, &s->encode_us); st != TRANSCRIBE_OK) return st;
  for (const auto& [name, t] : eg.dumps) dump_tensor(name.c_str(), t, "encoder");
  // Copied out to the session because the projector runs in a graph of its own and gets these
  // values as an upload.
  granite::read_f32(eg.cat_out, &s->cat_out);
  std::vector<float> importance;
  // Cleared even when the graph has no such head, so that the session does not keep the logits of
  // an earlier run.
  s->ctc_logits.clear();
  if (eg.ctc_logits != nullptr) {
    granite::read_f32(eg.ctc_logits, &s->ctc_logits);
    granite::read_f32(eg.mid_blank, &importance);
    // Turns the mid-depth blank value of a frame into its weight for the draft: a frame with blank
    // 0.9 counts 0.1, one with blank 0.2 counts 0.8.
    for (float& p : importance) p = 1.0f - p;
  }
  s->bpe_logits.clear();
  if (eg.bpe_logits != nullptr) granite::read_f32(eg.bpe_logits, &s->bpe_logits);
  if (dump_enabled()) {
    for (const ggml_tensor* t : {eg.cat_out, eg.ctc_logits, eg.mid_blank, eg.bpe_logits}) {
      if (t != nullptr) dump_tensor(ggml_get_name(t), t, "encoder");
    }
  }
  s->draft.clear();
  // The draft needs both heads. If either output is absent the draft stays empty and the run ends
  // just below with an empty text and an OK status.
  if (eg.bpe_logits != nullptr && !importance.empty()) {
    bpe_ctc_draft(importance, s->bpe_logits, hp.bpe_output_dim, T, hp.bpe_pool_window, hp.bpe_blank_id, &s->draft);
  }
  if (s->draft.empty()) {
    publish(s, "", duration);
    return TRANSCRIBE_OK;
  }

  if (transcribe_status st = granite::new_context(s, kNarProjectorCtxBytes, kNarProjector); st != TRANSCRIBE_OK) {
    return st;
  }
  const ProjectorGraph pg = build_projector(s->compute_ctx.get(), m->weights, hp, T);
  if (pg.graph == nullptr || pg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = granite::allocate(s, pg.graph, kNarProjector); st != TRANSCRIBE_OK) return st;
  set_f32(pg.enc_in, s->cat_out);
  // Allocated graph memory has undefined content, so the padding has to be written as zeros
  // explicitly. The tensor is null when the graph has no padding.
  if (pg.pad_zero != nullptr) set_f32(pg.pad_zero, std::vector<float>(static_cast<size_t>(ggml_nelements(pg.pad_zero)), 0.0f));
  if (transcribe_status st = granite::compute(s, pg.graph, kNarProjector, &s->encode_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    dump_tensor(names::kPrjQformerOut, pg.qformer_out, "projector");
    dump_tensor(names::kPrjOut, pg.out, "projector");
  }
  const int32_t D = hp.text.hidden_size;
  // The integer division counts only tokens backed by whole groups of real frames. With T = 103
  // and a rate of 5 that is 20, so a 21st token that the projector made from a padded tail is left
  // out.
  s->n_audio = std::min(pg.n_tokens, T / hp.prj_downsample_rate);
  // A clip shorter than one audio token leaves the decoder nothing to hear: like a clip without a
  // draft, it is answered with an empty text.
  if (s->n_audio < 1) {
    publish(s, "", duration);
    return TRANSCRIBE_OK;
  }
  granite::read_f32(pg.out, &s->audio);
  // Each token is a row of D consecutive floats, so shortening the vector drops the surplus tokens
  // at the end and leaves the kept ones in place.
  s->audio.resize(static_cast<size_t>(s->n_audio) * static_cast<size_t>(D));

  std::vector<int32_t> slots;
  // The context check and the decoder graph use the number of slots, not the length of the draft,
  // because every slot takes a decoder position.
  interleave_slots(s->draft, hp.eos_id, &slots);
  const int32_t n_slots = static_cast<int32_t>(slots.size());
  const int32_t max_pos = hp.text.max_position_embeddings;
  // The session's limit can only lower the model's. With a model maximum of 4096, a limit of 2000
  // gives 2000, while 0 or 9000 gives 4096.
  const int32_t C = s->context_limit > 0 && s->context_limit < max_pos ? s->context_limit : max_pos;
  if (C < s->n_audio + n_slots) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
                   "audio or see transcribe_capabilities.max_audio_ms.",
                   s->n_audio, n_slots, C);
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  // The decoder scales its whole input by the embedding multiplier; the audio rows must pass
  // through unchanged.
  std::vector<float> audio = s->audio;
  // Done on a copy, so s->audio keeps the projector's own values. With a multiplier of 12, 0.6 is
  // sent as 0.05 and the decoder scales it back to 0.6. A multiplier of zero skips the division.
  if (hp.text.embedding_multiplier > 0) {
    for (float& v : audio) v /= hp.text.embedding_multiplier;
  }
  if (transcribe_status st = granite::new_context(s, kNarDecoderCtxBytes, kNarDecoder); st != TRANSCRIBE_OK) return st;
  const DecoderGraph dg = build_decoder(s->compute_ctx.get(), m->weights, hp, s->n_audio, n_slots);
  if (dg.graph == nullptr || dg.logits == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (transcribe_status st = granite::allocate(s, dg.graph, kNarDecoder); st != TRANSCRIBE_OK) return st;
  // Audio and slots form one sequence numbered without a gap: with 20 audio tokens the first slot
  // sits at position 20.
  std::vector<int32_t> positions(static_cast<size_t>(s->n_audio + n_slots));
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i);
  set_f32(dg.audio_in, audio);
  ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
  ggml_backend_tensor_set(dg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  s->decode_us = 0;
  if (transcribe_status st = granite::compute(s, dg.graph, kNarDecoder, &s->decode_us); st != TRANSCRIBE_OK) return st;
  if (dump_enabled()) {
    dump_tensor(names::kDecFlatEmbeds, dg.flat_embeds, "decoder");
    dump_tensor(names::kDecTextLogits, dg.logits, "decoder");
  }
  std::vector<float> logits;
  granite::read_f32(dg.logits, &logits);
  std::vector<int32_t> tokens;
  // The single pass has scored all slots at once, so there is no token-by-token loop. The logits
  // hold vocab_size values for each of the n_slots slots, and eos_id is the same id that was given
  // to interleave_slots.
  collapse_slot_logits(logits, hp.text.vocab_size, n_slots, hp.eos_id, &tokens);
  publish(s, m->vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size())), duration);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite_nar
