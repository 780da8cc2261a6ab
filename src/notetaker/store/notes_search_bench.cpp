// Notes search on two real files, each figure printed beside the listing's own time on the same
// file in the same run ("x_listing"):
// - 10,000 generated notes of about twenty lines: full-text index against the pattern fallback;
// - a store of 40 long notes (400 lines each, about 4 MB): queries of 1 to 32 words, common and
//   repeated, one word of many tokens, and a rename made while such a search runs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <unistd.h>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"
#include "support/speech_words.h"

namespace velto::notes {
namespace {

constexpr int kNotes = 10'000;

const char* const kWords[] = {"budget", "roadmap", "hiring", "launch", "pricing", "customer", "migration", "design",
                              "review", "latency", "invoice", "contract", "onboarding", "quarter", "forecast", "retro"};
const char* const kPeople[] = {"Ann Lee", "Bob Stone", "Joanna Smith", "Élise Durand", "Tovin Marsh", "kim@x.org"};

std::filesystem::path bench_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

struct Library {
  std::filesystem::path dir;
  std::unique_ptr<NotesStore> store;
  std::unique_ptr<NotesStore> pattern;  // same file, index treated as not built

  Library() {
    dir = bench_dir("velto-notes-bench");
    store = open_notes_store(notes_db_path(dir)).value();
    std::mt19937 rng(42);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    fixture::exec(*store, "PRAGMA synchronous = OFF");
    for (int i = 0; i < kNotes; ++i) {
      fixture::FixtureNote note;
      note.id = "n" + std::to_string(i);
      note.title = word() + " " + word();
      note.started_at = 1'700'000'000'000 + int64_t{i} * 3'600'000;
      note.duration_ms = 60'000 * (1 + i % 90);
      note.attendees = {kPeople[rng() % std::size(kPeople)], kPeople[rng() % std::size(kPeople)]};
      if (i % 3) note.summary = "We agreed on the " + word() + " and the " + word() + ".";
      // One uncommon word per note (20 notes each), as real searches mostly look for.
      note.segments.push_back({"me", 0, 1'000, "about topic" + std::to_string(i % 500)});
      for (int s = 0; s < 20; ++s) {
        std::string text;
        for (int w = 0; w < 12; ++w) text += word() + " ";
        note.segments.push_back({s % 2 ? "me" : "them", s * 5'000, s * 5'000 + 4'000, text});
      }
      fixture::add_note(*store, note);
    }
    fixture::exec(*store, "PRAGMA synchronous = NORMAL");
    pattern = std::make_unique<NotesStore>(open_database(notes_db_path(dir).string(), kNotesOpenFlags).value(), false);
  }
  ~Library() {
    store.reset();
    pattern.reset();
    std::filesystem::remove_all(dir);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

using testing_support::kSpeechWords;

// 40 notes of 400 lines of about 250 bytes: about 4 MB of transcript.
struct LongStore {
  std::filesystem::path dir;
  std::unique_ptr<NotesStore> store;

  LongStore() {
    dir = bench_dir("velto-notes-long-bench");
    store = open_notes_store(notes_db_path(dir)).value();
    std::mt19937 rng(7);
    fixture::exec(*store, "PRAGMA synchronous = OFF");
    for (int i = 0; i < 40; ++i) {
      fixture::FixtureNote note;
      note.id = "long" + std::to_string(i);
      // Neither title nor people show a searched word, so every row found gets a snippet.
      note.title = "Sync " + std::to_string(i);
      note.started_at = 1'700'000'000'000 + int64_t{i} * 86'400'000;
      note.duration_ms = 3'600'000;
      note.summary = "We went through the plan.";
      for (int s = 0; s < 400; ++s) {
        std::string text;
        while (text.size() < 250) text += std::string(kSpeechWords[rng() % std::size(kSpeechWords)]) + " ";
        note.segments.push_back({s % 2 ? "me" : "them", s * 9'000, s * 9'000 + 8'000, text + "."});
      }
      fixture::add_note(*store, note);
    }
    fixture::exec(*store, "PRAGMA synchronous = NORMAL");
  }
  ~LongStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

LongStore& long_store() {
  static LongStore s;
  return s;
}

std::string repeated(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
  return out;
}

std::string distinct_common_words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + std::string(kSpeechWords[i % std::size(kSpeechWords)]);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The listings without a search, measured first in this run.
double g_list_seconds = 0;
double g_long_list_seconds = 0;

NoteQuery query_for(const char* text, uint32_t limit) {
  NoteQuery q;
  if (text) q.search = text;
  q.limit = limit;
  return q;
}

double time_queries(benchmark::State& state, NotesStore& store, const NoteQuery& q) {
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto page = query_notes(store, q);
    total += seconds_since(t);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
  return total / static_cast<double>(state.iterations());
}

void run_query(benchmark::State& state, NotesStore& store, const char* text) {
  const double each = time_queries(state, store, query_for(text, 50));
  if (g_list_seconds > 0) state.counters["x_listing"] = each / g_list_seconds;
}

void BM_ListNewest(benchmark::State& state) {
  g_list_seconds = time_queries(state, *library().store, query_for(nullptr, 50));
}
void BM_FullTextCommonWord(benchmark::State& state) { run_query(state, *library().store, "invoice"); }
void BM_FullTextRareWord(benchmark::State& state) { run_query(state, *library().store, "topic123"); }
void BM_PatternRareWord(benchmark::State& state) { run_query(state, *library().pattern, "topic123"); }
void BM_FullTextTwoWords(benchmark::State& state) { run_query(state, *library().store, "invoice latency"); }
void BM_FullTextPerson(benchmark::State& state) { run_query(state, *library().store, "elise"); }
void BM_PatternCommonWord(benchmark::State& state) { run_query(state, *library().pattern, "invoice"); }
void BM_ListMeetingsSearch(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(list_meetings(*library().store, std::string("invoice")));
    total += seconds_since(t);
  }
  if (g_list_seconds > 0)
    state.counters["x_listing"] = total / static_cast<double>(state.iterations()) / g_list_seconds;
}

BENCHMARK(BM_ListNewest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextTwoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextPerson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMeetingsSearch)->Unit(benchmark::kMillisecond);

// The long store, as the notes page asks for it (100 rows) and as MCP's search_notes does (20).
void BM_LongList(benchmark::State& state) {
  g_long_list_seconds = time_queries(state, *long_store().store, query_for(nullptr, 100));
}

void run_long_query(benchmark::State& state, const std::string& text) {
  const double each =
      time_queries(state, *long_store().store, query_for(text.c_str(), static_cast<uint32_t>(state.range(1))));
  if (g_long_list_seconds > 0) state.counters["x_listing"] = each / g_long_list_seconds;
}

// range(0): how many times the word is repeated; range(1): rows asked for.
void BM_LongHello(benchmark::State& state) {
  run_long_query(state, repeated("hello", static_cast<int>(state.range(0))));
}
void BM_LongA(benchmark::State& state) { run_long_query(state, repeated("a", static_cast<int>(state.range(0)))); }
void BM_LongAaaa(benchmark::State& state) { run_long_query(state, repeated("aaaa", static_cast<int>(state.range(0)))); }
// One word of range(0) tokens, "a.a.a…": a phrase FTS5 checks token by token, up to the most a
// search takes.
void BM_LongDottedWord(benchmark::State& state) {
  std::string word = "a";
  for (int64_t i = 1; i < state.range(0); ++i) word += ".a";
  run_long_query(state, word);
}
// range(0) different common words.
void BM_LongDistinctWords(benchmark::State& state) {
  run_long_query(state, distinct_common_words(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_LongList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongHello)
    ->Args({1, 20})
    ->Args({8, 20})
    ->Args({16, 20})
    ->Args({32, 20})
    ->Args({32, 100})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongA)->Args({3, 20})->Args({32, 20})->Args({32, 100})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongAaaa)->Args({32, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongDottedWord)
    ->Args({16, 20})
    ->Args({static_cast<int64_t>(kMaxSearchTokens), 20})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongDistinctWords)->Args({6, 20})->Args({32, 20})->Args({32, 100})->Unit(benchmark::kMillisecond);

// A rename of one note while another thread searches the long store for "a a a" (range(0) words):
// the rename's own time, against the listing's.
void BM_LongRenameDuringSearch(benchmark::State& state) {
  NotesStore& store = *long_store().store;
  const std::string text = repeated("a", static_cast<int>(state.range(0)));
  int n = 0;
  int overlapped = 0;
  double total = 0;
  for (auto _ : state) {
    std::atomic<bool> started{false};
    std::atomic<bool> searched{false};
    std::thread search([&] {
      started = true;
      benchmark::DoNotOptimize(query_notes(store, query_for(text.c_str(), 100)));
      searched = true;
    });
    while (!started) std::this_thread::yield();
    // Long enough for the search to be under way, far shorter than any search of the long store.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t = std::chrono::steady_clock::now();
    Status renamed = rename_note(store, "long3", "Sync 3 (" + std::to_string(++n) + ")");
    const double took = seconds_since(t);
    if (!searched) ++overlapped;
    search.join();
    if (!renamed) state.SkipWithError(renamed.error().c_str());
    state.SetIterationTime(took);
    total += took;
  }
  if (g_long_list_seconds > 0)
    state.counters["x_listing"] = total / static_cast<double>(state.iterations()) / g_long_list_seconds;
  // Renames that finished while the search was still running: 1 when every one did.
  state.counters["during_search"] = overlapped / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LongRenameDuringSearch)->Arg(3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::notes
