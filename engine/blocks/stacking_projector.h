#pragma once
// The projector of the speech-LLM families that stack consecutive encoder frames into one audio
// token (voxtral, voxtral_realtime): each group of `ds` frames, laid end to end frame by frame,
// is mapped into the decoder's width by W2 · GELU(W1 · x) with the exact GELU and no biases.
//
// A family passes its two projector tensors, the encoder output of one or more windows or
// utterances and its downsample factor; frames past the last whole group (a T that is not a
// multiple of ds) are dropped, so the caller gets floor(T / ds) tokens per sequence.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

struct StackingProjectorWeights {
  ggml_tensor* linear_1 = nullptr;  // [ds · D, E]
  ggml_tensor* linear_2 = nullptr;  // [E, E]
};

// Audio tokens of a sequence of `frames` encoder frames (0 when ds < 1).
int64_t stacked_token_count(int64_t frames, int32_t ds);

// x [D, T] or [D, T, B] (B sequences of T frames each) → [E, T / ds] or [E, T / ds, B]. Null when
// ds < 1 or T < ds. Adds nodes to `ctx` only.
ggml_tensor* stacking_projector(ggml_context* ctx, ggml_tensor* x, const StackingProjectorWeights& w, int32_t ds);

}  // namespace transcribe
