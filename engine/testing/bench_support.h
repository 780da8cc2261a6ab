#pragma once
// Yardsticks the engine benchmarks print their numbers against: the process's peak resident
// memory and one read of memory, measured in the same run (the fp32 matrix peak is in
// bench_support_sgemm.h, apart, as it links OpenBLAS).

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/include/transcribe_cpp.h"
#include "engine/testing/gguf_builder.h"

struct ggml_backend_buffer;

namespace velto::engine_testing {

// Peak resident memory of the process in MiB.
double peak_rss_mib();
// Starts the peak afresh (writing a random model needs far more memory than using it).
void reset_peak_rss();
// Bytes per second that `threads` threads read from memory together (one pass over a buffer far
// past the caches, the best of a few).
double read_bandwidth(int threads);
// Seconds for `threads` threads to read `bytes` of memory once at that speed: the floor of a
// decode step on as many threads that reads every decoder weight once.
double one_read_seconds(size_t bytes, int threads = 1);

// A run of memory a benchmark reads as it stands (a model's weights, already resident).
struct ByteSpan {
  const void* data = nullptr;
  size_t bytes = 0;
};
// The memory of a back-end buffer (empty for none).
ByteSpan buffer_span(ggml_backend_buffer* buffer);
// Seconds for `threads` threads to read the first `bytes` of `spans`, taken in order, once (each
// thread its share; spans too short for `bytes` give less): a model's own weights read beside a
// decode step, on the pages the step reads.
double read_spans_seconds(const std::vector<ByteSpan>& spans, size_t bytes, int threads);

// A benchmark's random-weight model: filled by `fill`, written under the system's temporary
// folder, loaded, and the file removed again (the weights are in memory by then); null when the
// file cannot be written or loaded. Writing the random model needs far more memory than using
// it, so the peak starts afresh after.
transcribe_model_ptr write_bench_model(const std::function<void(GgufBuilder&)>& fill, const char* file_name);

// The size of a back-end buffer in MiB (0 for none).
double buffer_mib(ggml_backend_buffer* buffer);

// The thread count of an "every core" case: the CPUs this process may run on (a benchmark pinned
// with taskset gets that many), not every core of the machine.
int bench_all_threads();

}  // namespace velto::engine_testing
