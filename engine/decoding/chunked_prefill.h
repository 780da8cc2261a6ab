#pragma once
// Prefill of a prompt too long for one graph: the prompt is cut into chunks of at most `chunk`
// rows, and each chunk runs through the causal-LM layers (causal_lm::build_verify) over the
// cache the chunks before it filled, its rows open on every cached position and causally among
// themselves. The cache and the last position's logits come out as one-shot prefill leaves them
// (up to rounding).
//
// A family passes its decoder weights and settings, its single-lane cache (holding at least the
// prompt), the prompt ids (placeholders included) and its audio in one of two forms: a run of
// audio rows standing at consecutive prompt rows (voxtral: the placeholders' rows are replaced by
// concatenation), or dense rows over the whole prompt with a keep mask (moss: token rows times
// the mask plus the dense rows, for audio interleaved with other tokens). It also passes the
// chunk size (prefill_chunk_size()), the graph arena, its label for the messages and the names
// of the chunk graph's tensors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/decoding/causal_lm.h"
#include "engine/decoding/speech_lm.h"

namespace transcribe::speech_lm {

// Rows start … start + length - 1 of the prompt; of a run splice, `prefix` token rows, then
// `audio` audio rows, then `suffix` token rows.
struct PrefillChunk {
  int32_t start = 0;
  int32_t length = 0;
  int32_t prefix = 0;
  int32_t audio = 0;
  int32_t suffix = 0;
  bool last = false;
  int32_t end() const { return start + length; }
};

// ceil(n_tokens / chunk) chunks of `chunk` rows (the last one shorter), the audio run
// audio_start … audio_start + n_audio - 1 split over them. Empty when n_tokens or chunk < 1.
std::vector<PrefillChunk> plan_prefill_chunks(int32_t n_tokens, int32_t audio_start, int32_t n_audio, int32_t chunk);

enum class AudioSplice : uint8_t {
  run,    // audio rows at consecutive prompt rows, spliced in by concatenation
  dense,  // dense audio rows and a keep mask over every prompt row
};

struct PrefillChunkNames {
  const char* input_ids = "dec.chunk.input_ids";
  const char* audio = "dec.chunk.enc_out";
  const char* keep_mask = "dec.chunk.keep_mask";
  const char* positions = "dec.chunk.positions";
  const char* kv_idx = "dec.chunk.kv_idx";
  const char* mask = "dec.chunk.attn_mask";
  const char* logits = "dec.logits_raw";
};

struct PrefillChunkGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [length]; run splice: null when the chunk is all audio
  ggml_tensor* audio = nullptr;      // F32 [H, audio] (run; null without audio) or [H, length] (dense)
  ggml_tensor* keep_mask = nullptr;  // F32 [1, length] (dense only)
  ggml_tensor* positions = nullptr;  // I32 [length]
  ggml_tensor* kv_idx = nullptr;     // I64 [length]: the cache slot of each row
  ggml_tensor* mask = nullptr;       // F16 [end, length]
  ggml_tensor* logits = nullptr;     // F32 [V] of the chunk's last row; the last chunk only
  ggml_cgraph* graph = nullptr;      // null: refused (logged "<label> decoder: ...")
};

// One chunk's graph over `kv` (attending over positions 0 … chunk.end() - 1).
PrefillChunkGraph build_prefill_chunk(ggml_context* ctx, const DecoderWeights& w, const CausalLmHparams& hp,
                                      const CausalLmKvCache& kv, const PrefillChunk& chunk, AudioSplice splice,
                                      bool flash, const PrefillChunkNames& names, const char* label);

struct ChunkedPrefillInput {
  const int32_t* ids = nullptr;  // n_tokens prompt ids, placeholders included
  int32_t n_tokens = 0;
  AudioSplice splice = AudioSplice::run;
  // run: n_audio rows of H floats, standing at prompt rows audio_start … audio_start + n_audio - 1
  const float* audio = nullptr;
  int32_t audio_start = 0;
  int32_t n_audio = 0;
  // dense: n_tokens rows of H floats and n_tokens keep flags (1 keeps the token's embedding)
  const float* dense = nullptr;
  const float* keep = nullptr;
};

struct ChunkedPrefillOptions {
  int32_t chunk = 2048;  // rows per chunk
  size_t context_bytes = size_t{64} << 20;
  bool flash = true;
  const char* label = "speech_lm";
  PrefillChunkNames names;
};

// Prefills the whole prompt into `kv` (its n_past and n_cached end at n_tokens) and leaves the
// last row's logits in *logits. Each chunk gets a fresh compute context on the session and runs
// on its scheduler; *compute_us (when given) gains the chunks' compute time. 0; 7 (arena or
// allocation, "<label> prefill: ggml_init failed — out of memory." / "<label> prefill: chunk
// %d/%d graph alloc failed — out of memory."); 4 (a refused graph); 8 (compute, "<label>
// prefill: chunk %d/%d compute failed (%d)", or no scheduler); 1 for inputs that do not match.
transcribe_status chunked_prefill(transcribe_session* s, const DecoderWeights& w, const CausalLmHparams& hp,
                                  CausalLmKvCache& kv, const ChunkedPrefillInput& in,
                                  const ChunkedPrefillOptions& options, std::vector<float>* logits,
                                  int64_t* compute_us = nullptr);

}  // namespace transcribe::speech_lm
