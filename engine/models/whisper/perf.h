#pragma once
// Where a whisper run spends its time, kept per run and printed when TRANSCRIBE_PERF_DEBUG
// asks for it.

#include <cstdint>

namespace transcribe::whisper {

struct WhisperPhaseTimes {
  int64_t build_us = 0, alloc_us = 0, compute_us = 0, tget_us = 0;
};

// Host work on one token's logits.
struct WhisperCpuTimes {
  int64_t suppress_us = 0, ts_us = 0, sample_us = 0, logprob_us = 0;
  int64_t total_us() const { return suppress_us + ts_us + sample_us + logprob_us; }
};

struct WhisperPerf {
  int32_t chunks = 0, encs = 0, crosses = 0, prompts = 0, steps = 0;
  WhisperPhaseTimes enc, cross, prompt, step;
  WhisperCpuTimes prompt_cpu, step_cpu;  // the first token of an attempt, then every later one
};

}  // namespace transcribe::whisper
