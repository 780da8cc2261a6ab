// Throughput of the worker protocol: a 30-second batch request and a token-rich transcript.
#include <benchmark/benchmark.h>

#include "engine_supervisor/frames.h"

using namespace velto::engine_supervisor;

// Times encoding and decoding together, since both calls sit inside the measured loop; only the
// sample buffer is built beforehand.
static void BM_RequestFrame30s(benchmark::State& state) {
  std::vector<float> samples(480'000, 0.25f);
  for (auto _ : state) {
    auto frame = encode_request_frame(RunRequest{}, samples);
    MemoryByteSource in(*frame);
    auto decoded = decode_request_frame(in);
    benchmark::DoNotOptimize(decoded);
  }
  // Counts each sample's four bytes once per iteration, 1,920,000 in total, leaving out the JSON
  // and the length prefixes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 480'000 * 4);
}
BENCHMARK(BM_RequestFrame30s);

static void BM_TranscriptResponse(benchmark::State& state) {
  Transcript t;
  for (int i = 0; i < state.range(0); ++i) {
    t.tokens.push_back(Token{i, 0.9f, i * 40, i * 40 + 40, 0, i, "tok"});
    t.words.push_back(Word{i * 40, i * 40 + 40, 0, i, 1, "word"});
  }
  t.segments.push_back(Segment{0, 1000, 0, 1, 0, 1, "text", 0});
  // Encoded once before the loop, so the timing covers decoding alone and the byte rate below
  // refers to this text's length.
  std::string json = response_json(TranscriptResponse{t});
  for (auto _ : state) {
    auto r = decode_response(json);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_TranscriptResponse)->Arg(1000);
