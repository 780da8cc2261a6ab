// Initialisers of the family's caller-owned records (whisper_ext.h).

#include "engine/models/whisper/whisper_ext.h"

#include <cstring>

// Puts a caller's record into a known state: null comes back as null, anything else is zeroed
// whole and stamped with its size.
extern "C" transcribe_whisper_run_ext* transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_WHISPER_RUN_EXT_TYPE;
  // Matches what a value below 1 selects for whisper's usual 448-token decoder context: 448 / 2 -
  // 1 = 223.
  ext->max_prev_context_tokens = 223;
  ext->temperature_inc = 0.2f;
  ext->compression_ratio_thold = 2.4f;
  ext->logprob_thold = -1.0f;
  ext->no_speech_thold = 0.6f;
  ext->max_initial_timestamp = 1.0f;
  return ext;
}

extern "C" transcribe_whisper_chunk_trace* transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
  if (trace == nullptr) return nullptr;
  std::memset(trace, 0, sizeof *trace);
  trace->struct_size = sizeof *trace;
  return trace;
}
