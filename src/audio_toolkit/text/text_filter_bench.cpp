/*
 * Times the custom-word pass alone and then the whole filter over 1, 20 and 200 copies of one
 * sentence, to show how each grows with transcript length.
 */
#include <benchmark/benchmark.h>

#include "audio_toolkit/text/custom_words.h"
#include "audio_toolkit/text/text_filter.h"

namespace velto::text {
namespace {

std::string long_transcript(int sentences) {
  std::string out;
  // Holds fillers, a tripled word and names split in two, so those passes have something to change
  // in each sentence.
  for (int i = 0; i < sentences; ++i) out += "Um, so we met with open ai and the the the chat gpt team, uh, about kubernetes. ";
  return out;
}

void BM_CustomWords(benchmark::State& state) {
  auto text = long_transcript(static_cast<int>(state.range(0)));
  std::vector<std::string> words = {"OpenAI", "ChatGPT", "Kubernetes", "Velto", "AT&T", "PostgreSQL", "iPhone"};
  for (auto _ : state) benchmark::DoNotOptimize(apply_custom_words(text, words, 0.18));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CustomWords)->Arg(1)->Arg(20)->Arg(200);

void BM_FilterTranscription(benchmark::State& state) {
  auto text = long_transcript(static_cast<int>(state.range(0)));
  settings::AppSettings s;
  s.custom_words = {"OpenAI", "ChatGPT", "Kubernetes"};
  // Neither phrase occurs in the generated text, so the timing covers the search for them and no
  // substitution.
  s.word_replacements = {{"btw", "by the way"}, {"new york", "New York City"}};
  for (auto _ : state)
    benchmark::DoNotOptimize(filter_transcription_text(text, s, false, LanguageEvidence::user_selected("en"), {}));
  // Throughput is counted in input bytes, whatever length the filter returns.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FilterTranscription)->Arg(1)->Arg(20)->Arg(200);

}  // namespace
}  // namespace velto::text
