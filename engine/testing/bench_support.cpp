#include "engine/testing/bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include <ggml-backend.h>

#include "engine/core/heap_trim.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include "engine/blocks/x86_intrinsics.h"
#endif

#include "engine/core/huge_pages.h"
#include "support/temp_dir.h"

namespace velto::engine_testing {

double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

namespace {

// A pass over words [first, last) of `buf` (a multiple of 16 apart, 32-byte aligned), as fast as
// a core reads: four independent 32-byte loads per round. A scalar loop is bound by its own
// instructions (one core read 15 GB/s with it, 20 with this), and a floor that low flatters
// every ratio set against it.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) uint64_t read_words_avx2(const uint64_t* buf, size_t first, size_t last) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = first; i < last; i += 16) {
    a0 = _mm256_xor_si256(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(buf + i)));
    a1 = _mm256_xor_si256(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(buf + i + 4)));
    a2 = _mm256_xor_si256(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(buf + i + 8)));
    a3 = _mm256_xor_si256(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(buf + i + 12)));
  }
  const __m256i a = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
  return static_cast<uint64_t>(_mm256_extract_epi64(a, 0) ^ _mm256_extract_epi64(a, 1) ^ _mm256_extract_epi64(a, 2) ^
                               _mm256_extract_epi64(a, 3));
}
#endif

uint64_t read_words(const uint64_t* buf, size_t first, size_t last) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return read_words_avx2(buf, first, last);
#endif
  uint64_t acc = 0;
  for (size_t i = first; i < last; ++i) acc ^= buf[i];
  return acc;
}

}  // namespace

double read_bandwidth(int threads) {
  // Past the last-level cache many times over, so the figure is the memory's.
  constexpr size_t kWords = size_t{1} << 27;  // 1 GiB
  constexpr size_t kBytes = kWords * sizeof(uint64_t);
  std::unique_ptr<uint64_t, decltype(&std::free)> owner(
      static_cast<uint64_t*>(std::aligned_alloc(size_t{2} << 20, kWords * sizeof(uint64_t))), &std::free);
  uint64_t* buf = owner.get();
  if (buf == nullptr) return 0.0;
  // On the pages the engine asks for its weights: on 4 KiB pages one core read a third slower.
  transcribe::advise_huge_pages(buf, kWords * sizeof(uint64_t));
  for (size_t i = 0; i < kWords; ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  double best = 1e30;
  // The best of a few passes: other guests on the host take the memory's bandwidth in bursts.
  for (int rep = 0; rep < 5; ++rep) {
    best = std::min(best, read_spans_seconds({{buf, kBytes}}, kBytes, threads));
  }
  return static_cast<double>(kWords * sizeof(uint64_t)) / best;
}

double one_read_seconds(size_t bytes, int threads) { return static_cast<double>(bytes) / read_bandwidth(threads); }

ByteSpan buffer_span(ggml_backend_buffer* buffer) {
  if (buffer == nullptr) return {};
  return {ggml_backend_buffer_get_base(buffer), ggml_backend_buffer_get_size(buffer)};
}

double read_spans_seconds(const std::vector<ByteSpan>& spans, size_t bytes, int threads) {
  // The vector pass takes rounds of 16 aligned words: each span is trimmed to whole rounds.
  constexpr uintptr_t kRoundBytes = 16 * sizeof(uint64_t);
  struct Segment {
    const uint64_t* words;
    size_t first, last;  // the segment's words in the read as a whole
  };
  std::vector<Segment> segments;
  size_t total = 0;
  const size_t wanted = bytes / sizeof(uint64_t);
  for (const ByteSpan& span : spans) {
    if (total >= wanted || span.data == nullptr) continue;
    const auto lo = (reinterpret_cast<uintptr_t>(span.data) + kRoundBytes - 1) / kRoundBytes * kRoundBytes;
    const auto hi = (reinterpret_cast<uintptr_t>(span.data) + span.bytes) / kRoundBytes * kRoundBytes;
    if (hi <= lo) continue;
    const size_t n = std::min((hi - lo) / sizeof(uint64_t), (wanted - total + 15) / 16 * 16);
    segments.push_back({reinterpret_cast<const uint64_t*>(lo), total, total + n});
    total += n;
  }
  threads = std::max(threads, 1);
  std::atomic<uint64_t> sink{0};
  const auto share = [&](int w) {
    const size_t first = total / 16 * w / threads * 16, last = total / 16 * (w + 1) / threads * 16;
    uint64_t acc = 0;
    for (const Segment& g : segments) {
      const size_t a = std::max(first, g.first), b = std::min(last, g.last);
      if (a < b) acc ^= read_words(g.words, a - g.first, b - g.first);
    }
    sink += acc;
  };
  const auto t0 = std::chrono::steady_clock::now();
  if (threads == 1) {
    share(0);
  } else {
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w) workers.emplace_back(share, w);
    for (auto& t : workers) t.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void reset_peak_rss() {
  // The allocator keeps the heap that writing a random model freed, and that heap stays
  // resident: a process that only loads the model never has it, so hand it back first.
  transcribe::trim_freed_heap();
  std::ofstream("/proc/self/clear_refs") << "5";
}

int bench_all_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

transcribe_model_ptr write_bench_model(const std::function<void(GgufBuilder&)>& fill, const char* file_name) {
  transcribe_model* loaded = nullptr;
  {
    const velto::testing_support::TempDir dir;
    const auto path = dir.path() / file_name;
    bool written = false;
    {
      GgufBuilder b;
      fill(b);
      written = b.write(path);
    }
    if (written) transcribe_model_load_file(path.c_str(), nullptr, &loaded);
  }
  reset_peak_rss();
  return transcribe_model_ptr(loaded);
}

double buffer_mib(ggml_backend_buffer* buffer) {
  return buffer == nullptr ? 0.0 : static_cast<double>(ggml_backend_buffer_get_size(buffer)) / (1 << 20);
}

}  // namespace velto::engine_testing
