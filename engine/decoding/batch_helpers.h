#pragma once
// Helpers every family uses to run a batch of utterances: back-end thread counts, a small
// fork-join pool, padding variable-length inputs into one tensor with length masks, and turning
// per-utterance outcomes into the session's per-utterance result list.

#include <cstdint>
#include <functional>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>

#include "engine/core/model.h"

namespace transcribe {

// Sets the thread count of every back end of `sched` (null: none) that offers
// "ggml_backend_set_n_threads". n < 1 means min(max(hardware threads, 1), 8). Returns the count.
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t n);

// Runs work(i) for every i in [0, n) on min(t, n) workers (the caller plus t - 1 threads; t < 1
// means the hardware thread count) and joins them. True when every call returned true; a false
// call does not stop the others. Each index must touch only its own data.
bool run_parallel(int32_t n, int32_t t, const std::function<bool(int32_t)>& work);

// out = B × r × T zeros; utterance b's r rows (each lengths[b] long, stored one after another
// in features[b]) are copied to out[(b · r + k) · T ...]. Lengths above T are cut to T.
void pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                       const std::vector<int32_t>& lengths, int32_t r, int32_t T);

// Uploads a [T, B] mask to `tensor` (null: nothing): 0 / -1e30 (additive) or 1 / 0 (binary)
// for positions below / at or beyond each length.
void fill_additive_length_mask(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t T, int32_t B);
void fill_binary_length_mask(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t T, int32_t B);

// True when the session's abort callback asks to stop (the session is then marked aborted);
// false for a null session or one without a callback.
bool abort_requested(transcribe_session* s);

// A copy of the session's current result, its timings and `status`.
UtteranceResult take_utterance_result(const transcribe_session* session, transcribe_status status);

// After a batched run: for each utterance, clears the current result, lets `publish(i, data +
// i · stride)` fill it and appends it to session->utterances with the batch's encoder and
// feature totals shared out evenly. 13 when the abort callback stops it, else 0.
transcribe_status collect_utterance_results(
    transcribe_session* session, int32_t n, const float* data, int64_t stride, int64_t encode_total_us,
    int64_t mel_total_us, const std::function<transcribe_status(int32_t, const float*)>& publish);

// Runs each utterance through `run_one` (a family's single-utterance path) and appends one
// entry per utterance. Stops only for status 13 (abort); `truncated` tells whether any
// utterance reported 18 or 19.
transcribe_status run_utterances_serial(transcribe_session* session, const float* const* samples,
                                        const int32_t* n_samples, int32_t n,
                                        const std::function<transcribe_status(const float*, int32_t)>& run_one);

}  // namespace transcribe
