/*
 * Turns one utterance's samples into embeddings of the decoder's width, in two graphs that run one
 * after the other. The front end fills s->features, the encoder graph adds positions and runs the
 * SAN-M stack, and the adaptor graph maps the result through two linear layers and its blocks.
 * Both graphs use the session's single compute context, so the encoder's output is copied to host
 * memory before the context is replaced for the adaptor. Selected intermediate tensors are kept as
 * taps and written out when dumping is on; their order must match the name lists.
 */
#include "engine/models/funasr_nano/encoder.h"

#include <cmath>
#include <cstdio>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/prenorm_encoder.h"
#include "engine/blocks/sanm.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/funasr_nano/model.h"

namespace transcribe::funasr_nano {
namespace {

// Node counts and context sizes go together: a context has to hold the descriptions of its graph's
// tensors and the graph itself, so a higher node count can call for a larger context.
constexpr int kEncoderNodes = 8192;
constexpr int kAdaptorNodes = 2048;
constexpr int32_t kEncoderCtxMiB = 32;
constexpr int32_t kAdaptorCtxMiB = 8;

// The input flag makes the allocator give the tensor memory of its own at the start of the graph.
// Its values are written later, once the graph has been allocated.
ggml_tensor* input(ggml_context* ctx, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Taps are graph outputs only while dumping, so the scheduler may reuse their memory otherwise.
void expand_taps(ggml_cgraph* graph, ggml_tensor* const* taps, size_t n) {
  if (!dump_enabled()) return;
  for (size_t i = 0; i < n; ++i) {
    if (taps[i] != nullptr) ggml_build_forward_expand(graph, dump_mark_output(taps[i]));
  }
}

// Tensors and names are matched by index alone, so the tap array must have at least as many
// entries as the list. Null taps are skipped without shifting the others.
void dump_taps(ggml_tensor* const* taps, const std::vector<Tap>& names) {
  if (!dump_enabled()) return;
  for (size_t i = 0; i < names.size(); ++i) {
    if (taps[i] != nullptr) dump_tensor(names[i].name.c_str(), taps[i], names[i].label);
  }
}

}  // namespace

std::vector<Tap> encoder_taps(const Hparams& hp) {
  const auto layer = [](const char* fmt, int32_t i) {
    char name[64];
    std::snprintf(name, sizeof name, fmt, static_cast<int>(i));
    return std::string(name);
  };
  // The first block is the separate encoders0 layer, so the main stack has one block fewer. With
  // 12 blocks main is 11, the middle tap is layer 5 and the last is layer 10; with 6 tp blocks the
  // taps are layers 3 and 5. The middle index has to be the layer that sanm_encoder_stack taps, or
  // the dump carries the wrong name.
  const int32_t main = hp.enc_n_blocks - 1, tp = hp.enc_tp_blocks;
  return {{"enc.embed.out", "encoder.embed.pos_added"},
          {"enc.encoders0.0.out", "encoder.encoders0.0"},
          {"enc.encoders.0.out", "encoder.encoders.0"},
          {layer("enc.encoders.%d.out", main / 2), "encoder.encoders.mid"},
          {layer("enc.encoders.%d.out", main - 1), "encoder.encoders.last"},
          {"enc.after_norm.out", "encoder.after_norm"},
          {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
          {layer("enc.tp_encoders.%d.out", tp / 2), "encoder.tp_encoders.mid"},
          {layer("enc.tp_encoders.%d.out", tp - 1), "encoder.tp_encoders.last"},
          {"enc.tp_norm.out", "encoder.tp_norm"}};
}

std::vector<Tap> adaptor_taps() {
  return {{"adaptor.linear1.out", "adaptor.linear1"},
          {"adaptor.linear2.out", "adaptor.linear2"},
          {"adaptor.blocks.0.out", "adaptor.blocks.0"},
          {"adaptor.out", "adaptor.out"}};
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames) {
  EncoderGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                   static_cast<void*>(ctx), n_frames);
    return g;
  }
  g.features = input(ctx, hp.enc_d_input, n_frames, "frontend.fbank.lfr.cmvn.out");
  g.positions = input(ctx, hp.enc_d_input, n_frames, "pe.in");
  // Features are scaled by the square root of the model width, not of their own width, before
  // positions are added: a d_model of 256 gives a factor of 16. The sum still has the input width;
  // the stack brings it to d_model.
  ggml_tensor* x = ggml_add(ctx, ggml_scale(ctx, g.features, std::sqrt(static_cast<float>(hp.enc_d_model))),
                            g.positions);  // [d_input, T]
  g.taps[0] = set_name_if(x, "enc.embed.out");
  SanmAttentionOptions o;
  o.n_heads = hp.enc_n_heads;
  o.d_model = hp.enc_d_model;
  o.fsmn_kernel = hp.enc_kernel_size;
  o.flash_attn = 1;
  SanmEncoderTaps t;
  x = sanm_encoder_stack(ctx, x, w.encoder, o, &t);  // [d_model, T]
  ggml_tensor* stages[] = {t.first, t.main_first, t.main_mid, t.main_last, t.after_norm,
                           t.tp_first, t.tp_mid, t.tp_last, t.tp_norm};
  // Slot 0 already holds the embedding, so the stack's nine stages go to slots 1 to 9, in the
  // order encoder_taps lists them. A stage added to one list needs its place in the other, and a
  // larger taps array.
  for (size_t i = 0; i < std::size(stages); ++i) g.taps[i + 1] = stages[i];
  set_name_if(t.first, "enc.encoders0.0.out");
  set_name_if(t.after_norm, "enc.after_norm.out");
  g.out = set_name_if(x, "enc.tp_norm.out");
  // Without the output flag the allocator could reuse this memory for other nodes, and the read
  // after the compute would return overwritten data.
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kEncoderNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.out);
  expand_taps(g.graph, g.taps, std::size(g.taps));
  return g;
}

AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_frames) {
  AdaptorGraph g;
  if (ctx == nullptr || n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", n_frames);
    return g;
  }
  g.input = input(ctx, hp.adaptor_encoder_dim, n_frames, "adaptor.enc_in");
  ggml_tensor* h = set_name_if(linear(ctx, w.linear1_w, g.input, w.linear1_b), "adaptor.linear1.out");
  g.taps[0] = h;
  // ReLU is applied to the input of the second layer, so the linear1 tap holds the values before
  // it.
  h = set_name_if(linear(ctx, w.linear2_w, ggml_relu(ctx, h), w.linear2_b), "adaptor.linear2.out");
  g.taps[1] = h;
  // The blocks work on a third dimension for the batch, here of size 1, which is removed again
  // after the loop. Reshaping needs an equal element count, so linear2 must produce exactly
  // adaptor_llm_dim values per frame.
  h = ggml_reshape_3d(ctx, h, hp.adaptor_llm_dim, n_frames, 1);  // [llm_dim, T, 1]
  const PrenormOptions options{.eps = hp.adaptor_layer_norm_eps, .relu = true};
  for (size_t i = 0; i < w.adaptor_blocks.size(); ++i) {
    h = prenorm_encoder_block(ctx, h, nullptr, w.adaptor_blocks[i], hp.adaptor_n_heads, /*flash=*/true, options);
    // With no adaptor blocks this slot stays null and the dump skips it.
    if (i == 0) g.taps[2] = set_name_if(h, "adaptor.blocks.0.out");
  }
  g.out = set_name_if(ggml_reshape_2d(ctx, h, hp.adaptor_llm_dim, n_frames), "adaptor.out");
  g.taps[3] = g.out;
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kAdaptorNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: ggml_new_graph_custom failed");
    return AdaptorGraph{};
  }
  ggml_build_forward_expand(g.graph, g.out);
  expand_taps(g.graph, g.taps, std::size(g.taps));
  return g;
}

transcribe_status reset_compute_context(FunAsrNanoSession* s, int32_t mib) {
  // The size is widened before the shift, so the byte count is not computed in 32 bits: 32 MiB
  // becomes 33,554,432. Every tensor pointer from the previous context is invalid after this call.
  return new_compute_context(s, static_cast<size_t>(mib) << 20, {});
}

transcribe_status encode_features(FunAsrNanoSession* s, const FunAsrNanoModel* m, int32_t n_frames,
                                  int64_t* encoder_us) {
  const Hparams& hp = m->hparams;
  if (reset_compute_context(s, kEncoderCtxMiB) != TRANSCRIBE_OK) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const EncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m->weights, hp, n_frames);
  if (eg.graph == nullptr || eg.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const ComputeSteps steps{.new_scheduler = "funasr_nano run: ggml_backend_sched_new",
                           .compute = "funasr_nano run: encoder graph compute"};
  if (transcribe_status st = allocate_graph(s, eg.graph, steps); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
    }
    return st;
  }
  // Inputs are written only after allocate_graph, since before it the tensors are descriptions
  // without memory.
  set_f32(eg.features, s->features);
  sinusoidal_position_encoding(s->positions, hp.enc_d_input, n_frames);
  set_f32(eg.positions, s->positions);
  if (transcribe_status st = compute_graph(s, eg.graph, steps, encoder_us); st != TRANSCRIBE_OK) return st;
  // Taps must be dumped while the encoder's context still exists; the reset below ends their life.
  dump_taps(eg.taps, encoder_taps(hp));
  // The output is F32, so element count and byte count agree: 256 values for 100 frames are 25,600
  // floats and 102,400 bytes.
  s->encoder_out.resize(static_cast<size_t>(ggml_nelements(eg.out)));
  ggml_backend_tensor_get(eg.out, s->encoder_out.data(), 0, ggml_nbytes(eg.out));

  // From here on the tensors in eg must not be used. What the adaptor needs is already in
  // s->encoder_out.
  if (reset_compute_context(s, kAdaptorCtxMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const AdaptorGraph ag = build_adaptor_graph(s->compute_ctx.get(), m->weights, hp, n_frames);
  if (ag.graph == nullptr || ag.out == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  const ComputeSteps asteps{.new_scheduler = "funasr_nano run: ggml_backend_sched_new",
                            .compute = "funasr_nano run: adaptor graph compute"};
  if (transcribe_status st = allocate_graph(s, ag.graph, asteps); st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: adaptor graph allocation failed \xE2\x80\x94 out of memory.");
    }
    return st;
  }
  // The encoder keeps the number of frames, so the copied values fit this input only if
  // adaptor_encoder_dim equals the encoder's d_model.
  set_f32(ag.input, s->encoder_out);
  int64_t adaptor_us = 0;  // not a stage timing of its own
  if (transcribe_status st = compute_graph(s, ag.graph, asteps, &adaptor_us); st != TRANSCRIBE_OK) return st;
  dump_taps(ag.taps, adaptor_taps());
  // One embedding is stored for each frame, which can be more than the audio tokens in use; the
  // count from encode_audio tells how many leading rows to take.
  s->adaptor_out.resize(static_cast<size_t>(ggml_nelements(ag.out)));
  ggml_backend_tensor_get(ag.out, s->adaptor_out.data(), 0, ggml_nbytes(ag.out));
  return TRANSCRIBE_OK;
}

transcribe_status encode_audio(FunAsrNanoSession* s, const FunAsrNanoModel* m, const float* samples,
                               int32_t n_samples, int32_t* n_audio) {
  const Hparams& hp = m->hparams;
  const int64_t t0 = now_us();
  const int32_t n_frames = m->frontend->compute(samples, static_cast<size_t>(n_samples), s->features);
  s->mel_us = now_us() - t0;
  if (n_frames <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)", n_samples);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (dump_enabled()) {
    // The shape lists the slowest dimension first, the reverse of ggml's order: each frame is a
    // contiguous run of enc_d_input floats.
    const int64_t shape[2] = {n_frames, hp.enc_d_input};
    dump_host_f32("frontend.fbank.lfr.cmvn.out", s->features.data(), static_cast<int64_t>(s->features.size()), shape,
                  2, "frontend.lfr.cmvn");
  }
  // Cleared first because encode_features adds to the counter, which would otherwise still hold
  // the previous utterance's time. If that stage fails, *n_audio is left unwritten.
  s->encode_us = 0;
  if (transcribe_status st = encode_features(s, m, n_frames, &s->encode_us); st != TRANSCRIBE_OK) return st;
  *n_audio = audio_token_count(hp, n_frames);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano
