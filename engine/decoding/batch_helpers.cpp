/*
 * Supports running several utterances through one session: thread counts and a small parallel
 * loop, padded feature batches with matching length masks, and the collection of results. The
 * session holds one result at a time, so both collecting functions check for an abort, reset the
 * session, produce a result and append a copy to `session->utterances` before moving on. Packing
 * and masks treat an utterance without a length as empty.
 */
#include "engine/decoding/batch_helpers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace transcribe {

// Returns the count in use, so a caller can pass 0 and learn the choice: 16 hardware threads give
// 8, 4 give 4, and an unknown number (reported as 0) gives 1. An explicit `n` is not capped.
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t n) {
  if (n < 1) {
    const int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
    n = std::min(std::max(hw, 1), 8);
  }
  if (sched == nullptr) return n;
  using SetThreads = void (*)(ggml_backend_t, int);
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t be = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = be != nullptr ? ggml_backend_get_device(be) : nullptr;
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    // The setter is looked up by name in each back end's registry, and a back end that does not
    // offer it is skipped.
    auto fn = reinterpret_cast<SetThreads>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(be, n);
  }
  return n;
}

// Runs `work` for every index below `n`, concurrently and in no fixed order. A false result does
// not stop the other indices; it only makes the return value false.
bool run_parallel(int32_t n, int32_t t, const std::function<bool(int32_t)>& work) {
  if (n < 1) return true;
  if (!work) throw std::bad_function_call();
  if (t < 1) t = std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
  // The calling thread is one of the workers: t = 8 and n = 3 give three workers, two of them new
  // threads.
  const int32_t workers = std::min(t, n);
  std::atomic<int32_t> next{0};
  std::atomic<bool> ok{true};
  auto loop = [&] {
    // fetch_add hands each index to exactly one worker, so uneven items balance themselves.
    for (int32_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (!work(i)) ok.store(false);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  try {
    for (int32_t w = 1; w < workers; ++w) threads.emplace_back(loop);
  } catch (const std::system_error&) {
    // Let the threads already started finish their share before reporting.
    next.store(n);
    for (auto& th : threads) th.join();
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "thread constructor failed");
  }
  loop();
  for (auto& th : threads) th.join();
  return ok.load();
}

// Lays the batch out as B x r x T with T innermost, zeros after each row's values.
void pack_padded_batch(std::vector<float>& out, const std::vector<std::vector<float>>& features,
                       const std::vector<int32_t>& lengths, int32_t r, int32_t T) {
  const int32_t B = static_cast<int32_t>(features.size());
  out.assign(static_cast<size_t>(std::max(B, 0)) * static_cast<size_t>(std::max(r, 0)) *
                 static_cast<size_t>(std::max(T, 0)),
             0.0f);
  if (B <= 0 || r <= 0 || T <= 0) return;
  for (int32_t b = 0; b < B; ++b) {
    const int32_t len = b < static_cast<int32_t>(lengths.size()) ? lengths[b] : 0;
    const int32_t n = std::clamp(len, 0, T);
    const auto& f = features[b];
    for (int32_t k = 0; k < r; ++k) {
      // Source rows are `len` apart but output rows are T apart. With len = 3 and T = 4, row 1 is
      // read from f[3] and written 4 floats after row 0. The unclipped length is used, so with T =
      // 2 row 1 still starts at f[3].
      const size_t src = static_cast<size_t>(k) * static_cast<size_t>(std::max(len, 0));
      // A row that would run past the end of the features stays zero.
      if (n == 0 || src + static_cast<size_t>(n) > f.size()) continue;
      std::memcpy(&out[(static_cast<size_t>(b) * r + k) * T], &f[src], sizeof(float) * static_cast<size_t>(n));
    }
  }
}

static void fill_length_mask(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t T, int32_t B,
                             float valid, float invalid) {
  if (tensor == nullptr || T <= 0 || B <= 0) return;
  std::vector<float> m(static_cast<size_t>(T) * B);
  for (int32_t b = 0; b < B; ++b) {
    const int32_t len = b < static_cast<int32_t>(lengths.size()) ? lengths[b] : 0;
    // Lengths {2} with T = 4 give valid, valid, invalid, invalid. A length above T marks the whole
    // row valid, a negative one none of it.
    for (int32_t t = 0; t < T; ++t) m[static_cast<size_t>(b) * T + t] = t < len ? valid : invalid;
  }
  ggml_backend_tensor_set(tensor, m.data(), 0, sizeof(float) * m.size());
}

void fill_additive_length_mask(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t T, int32_t B) {
  // -1e30 is large but finite, so adding it to a finite score cannot produce the NaN that
  // infinities can.
  fill_length_mask(tensor, lengths, T, B, 0.0f, static_cast<float>(-1e30));
}

void fill_binary_length_mask(ggml_tensor* tensor, const std::vector<int32_t>& lengths, int32_t T, int32_t B) {
  fill_length_mask(tensor, lengths, T, B, 1.0f, 0.0f);
}

UtteranceResult take_utterance_result(const transcribe_session* s, transcribe_status status) {
  UtteranceResult r;
  r.tokens = s->tokens;
  r.words = s->words;
  r.segments = s->segments;
  r.speaker_segments = s->speaker_segments;
  r.text = s->text;
  r.raw_text = s->raw_text;
  r.language = s->language;
  r.timestamp_kind = s->timestamp_kind;
  r.has_result = s->has_result;
  r.status = status;
  r.mel_us = s->mel_us;
  r.encode_us = s->encode_us;
  r.decode_us = s->decode_us;
  return r;
}

// Sets `aborted` on the session but never clears it here.
bool abort_requested(transcribe_session* s) {
  if (s != nullptr && s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->aborted = true;
    return true;
  }
  return false;
}

// Splits a batch that was computed together into one result per utterance. A status from `publish`
// is stored with its utterance and does not end the loop; only an abort does, and results already
// appended stay.
transcribe_status collect_utterance_results(
    transcribe_session* session, int32_t n, const float* data, int64_t stride, int64_t encode_total_us,
    int64_t mel_total_us, const std::function<transcribe_status(int32_t, const float*)>& publish) {
  const int64_t share = std::max<int64_t>(n, 1);
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(session)) return TRANSCRIBE_ERR_ABORTED;
    session->reset_result();
    const float* row = data != nullptr ? data + static_cast<int64_t>(i) * stride : nullptr;
    transcribe_status st = publish(i, row);
    UtteranceResult r = take_utterance_result(session, st);
    // The batch times are shared evenly, rounding down: 1000 us over 3 utterances is 333 each. The
    // decode time stays the session's own.
    r.mel_us = mel_total_us / share;
    r.encode_us = encode_total_us / share;
    session->utterances.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

transcribe_status run_utterances_serial(transcribe_session* session, const float* const* samples,
                                        const int32_t* n_samples, int32_t n,
                                        const std::function<transcribe_status(const float*, int32_t)>& run_one) {
  // `truncated` is cleared before each utterance, so this remembers whether any output was cut
  // short or stopped for repetition. It is written back on every way out.
  bool noted = false;
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(session)) {
      session->truncated = noted;
      return TRANSCRIBE_ERR_ABORTED;
    }
    session->reset_result();
    session->truncated = false;
    session->repetition_stopped = false;
    session->mel_us = session->encode_us = session->decode_us = 0;
    const float* audio = samples != nullptr ? samples[i] : nullptr;
    const int32_t count = n_samples != nullptr ? n_samples[i] : 0;
    // Stands when the audio is null or empty: `run_one` is not called, but an entry is still
    // appended, so entries keep the order of the inputs.
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (audio != nullptr && count >= 1) {
      st = run_one(audio, count);
      if (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION) noted = true;
    }
    // A failed run that still left a result, such as truncated text, is kept along with its error
    // status.
    if (st == TRANSCRIBE_OK || session->has_result) {
      session->utterances.push_back(take_utterance_result(session, st));
    } else {
      UtteranceResult empty;
      empty.status = st;
      session->utterances.push_back(std::move(empty));
    }
    // An abort during a run ends the loop after that utterance's entry was appended; one noticed
    // before a run adds no entry.
    if (st == TRANSCRIBE_ERR_ABORTED) {
      session->truncated = noted;
      return TRANSCRIBE_ERR_ABORTED;
    }
  }
  session->truncated = noted;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
