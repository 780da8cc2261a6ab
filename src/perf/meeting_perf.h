#pragma once
// The performance record of meeting recordings: the notetaker's start, stop and status sampler,
// the live transcript and the processing thread write the meeting's figures into the tracker,
// and the performance snapshot shows them (the meeting in progress and the last finished ones).
// Every operation holds the tracker's lock for its whole run, except the readings of CPU time and
// memory, which are taken before it. Any thread.

#include <cstdint>
#include <string>

#include "perf/perf_snapshot.h"
#include "perf/perf_tracker.h"

namespace velto::perf {

// A new meeting in progress (replacing any other) and a fresh CPU reference.
void perf_begin_meeting(PerfTracker& tracker, const PerfSources& sources, const std::string& meeting_id,
                        const std::string& title);

// One sample of the meeting in progress: the CPU percentage since the previous reading (only
// when at least kMinCpuInterval passed, never negative) and the peak resident memory. A failed
// CPU reading keeps the previous reference.
void perf_sample(PerfTracker& tracker, const PerfSources& sources);

// The recording stopped after `duration_ms`: the meeting in progress moves to the finished ones
// when it is this meeting, and is discarded otherwise.
void perf_finish_meeting(PerfTracker& tracker, const std::string& meeting_id, uint64_t duration_ms);

// The live transcript loaded `model` in `load_ms`.
void perf_live_model_loaded(PerfTracker& tracker, const std::string& model, uint64_t load_ms);

// The live transcript sent `samples_16k` samples of speech and the model took `compute_seconds`.
void perf_live_chunk(PerfTracker& tracker, uint64_t samples_16k, double compute_seconds);

// The meeting's processing ended after `processing_seconds` at wall-clock `now_ms`: its figures
// become the newest finished recording. Nothing happens for a meeting that has no finished
// record (one taken up after a crash).
void perf_complete_recording(PerfTracker& tracker, const std::string& meeting_id, double processing_seconds,
                             int64_t now_ms);

// The same on the process-wide tracker with the system's sources and clocks.
void perf_begin_meeting(const std::string& meeting_id, const std::string& title);
void perf_sample();
void perf_finish_meeting(const std::string& meeting_id, uint64_t duration_ms);
void perf_live_model_loaded(const std::string& model, uint64_t load_ms);
void perf_live_chunk(uint64_t samples_16k, double compute_seconds);
void perf_complete_recording(const std::string& meeting_id, double processing_seconds);

}  // namespace velto::perf
