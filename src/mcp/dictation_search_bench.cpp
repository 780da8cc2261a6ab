// search_dictations as an assistant calls it (one tools/call: open history.db, query, answer),
// each figure printed beside the listing's own time on the same file ("x_listing"):
// - 20,000 dictations of ordinary speech, about 500 characters each: a common word, a rare one,
//   a 1,000-character excerpt of one dictation, a short text the index cannot serve;
// - 2,000 dictations of 5,000 characters repeating one word, searched with 1,000 characters of
//   that word and another ending: the worst case of a substring scan.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "managers/history/history_manager.h"
#include "managers/history/sqlite_connection.h"
#include "mcp/tool_registry.h"
#include "support/speech_words.h"
#include "support/temp_dir.h"

namespace velto::mcp {
namespace {

using testing_support::kSpeechWords;

// A history written by the history manager (its schema, and whatever it keeps beside the rows),
// filled in one transaction.
struct History {
  testing_support::TempDir dir;
  std::string excerpt;  // 1,000 characters from the middle of one long dictation

  template <class Text>
  History(int count, Text text_of) {
    history::HistoryManagerOptions options;
    options.data_dir = dir.path();
    options.settings = std::make_shared<history::InMemoryHistorySettings>(history::RetentionPeriod::Never, 50);
    (void)history::HistoryManager::create(options).value();
    auto conn = history::Connection::open(dir.path() / "history.db").value();
    (void)conn.exec("PRAGMA synchronous = OFF; BEGIN");
    for (int i = 0; i < count; ++i) {
      std::string text = text_of(i);
      if (excerpt.empty() && text.size() > 2'000) excerpt = text.substr(500, 1'000);
      auto insert =
          conn.prepare(
                  "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
                  "VALUES ('velto-1.wav', ?1, 0, 'Dictation', ?2)")
              .value();
      (void)insert.bind(1, int64_t{1'700'000'000} + i * 60).bind(2, std::string_view(text)).run();
    }
    (void)conn.exec("COMMIT");
  }
};

History& speech_history() {
  static History h(20'000, [rng = std::mt19937(3)](int i) mutable {
    std::string text;
    // One dictation in a thousand is a long one (3,000 characters); the rare word is in 20.
    const size_t length = i % 1'000 == 500 ? 3'000 : 300 + rng() % 400;
    if (i % 1'000 == 7) text = "the invoice from Quillfeather ";
    while (text.size() < length) text += std::string(kSpeechWords[rng() % std::size(kSpeechWords)]) + " ";
    return text;
  });
  return h;
}

History& repeated_history() {
  static History h(2'000, [](int) {
    std::string text;
    while (text.size() < 5'000) text += "hello ";
    return text;
  });
  return h;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double time_calls(benchmark::State& state, History& h, const json& args) {
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    ToolOutcome outcome = call_tool(h.dir.path(), "search_dictations", args);
    total += seconds_since(t);
    if (!outcome.ok()) state.SkipWithError(outcome.error.c_str());
    benchmark::DoNotOptimize(outcome);
  }
  return total / static_cast<double>(state.iterations());
}

double g_list_seconds = 0;
double g_repeated_list_seconds = 0;

void search_speech(benchmark::State& state, const std::string& query) {
  const double each = time_calls(state, speech_history(), {{"query", query}});
  if (g_list_seconds > 0) state.counters["x_listing"] = each / g_list_seconds;
}

void BM_DictationsList(benchmark::State& state) {
  g_list_seconds = time_calls(state, speech_history(), json::object());
}
void BM_DictationsCommonWord(benchmark::State& state) { search_speech(state, "budget"); }
void BM_DictationsRareWord(benchmark::State& state) { search_speech(state, "Quillfeather"); }
void BM_DictationsTwoLetters(benchmark::State& state) { search_speech(state, "zq"); }
void BM_DictationsLongExcerpt(benchmark::State& state) { search_speech(state, speech_history().excerpt); }

void BM_RepeatedList(benchmark::State& state) {
  g_repeated_list_seconds = time_calls(state, repeated_history(), json::object());
}
void BM_RepeatedLongQuery(benchmark::State& state) {
  std::string query;
  while (query.size() < 996) query += "hello ";
  query += "help";
  const double each = time_calls(state, repeated_history(), {{"query", query}});
  if (g_repeated_list_seconds > 0) state.counters["x_listing"] = each / g_repeated_list_seconds;
}

BENCHMARK(BM_DictationsList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationsCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationsRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationsTwoLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationsLongExcerpt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedLongQuery)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace velto::mcp
