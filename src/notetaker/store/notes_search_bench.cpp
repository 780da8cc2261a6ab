// Search over 10,000 generated notes: full-text index against the pattern fallback.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"

namespace velto::notes {
namespace {

constexpr int kNotes = 10'000;

const char* const kWords[] = {"budget", "roadmap", "hiring", "launch", "pricing", "customer", "migration", "design",
                              "review", "latency", "invoice", "contract", "onboarding", "quarter", "forecast", "retro"};
const char* const kPeople[] = {"Ann Lee", "Bob Stone", "Joanna Smith", "Élise Durand", "Tovin Marsh", "kim@x.org"};

struct Library {
  std::filesystem::path dir;
  std::unique_ptr<NotesStore> store;
  std::unique_ptr<NotesStore> pattern;  // same file, index treated as not built

  Library() {
    dir = std::filesystem::temp_directory_path() / ("velto-notes-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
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

void run_query(benchmark::State& state, NotesStore& store, const char* text) {
  NoteQuery q;
  if (text) q.search = text;
  q.limit = 50;
  for (auto _ : state) {
    auto page = query_notes(store, q);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}

void BM_ListNewest(benchmark::State& state) { run_query(state, *library().store, nullptr); }
void BM_FullTextCommonWord(benchmark::State& state) { run_query(state, *library().store, "invoice"); }
void BM_FullTextRareWord(benchmark::State& state) { run_query(state, *library().store, "topic123"); }
void BM_PatternRareWord(benchmark::State& state) { run_query(state, *library().pattern, "topic123"); }
void BM_FullTextTwoWords(benchmark::State& state) { run_query(state, *library().store, "invoice latency"); }
void BM_FullTextPerson(benchmark::State& state) { run_query(state, *library().store, "elise"); }
void BM_PatternCommonWord(benchmark::State& state) { run_query(state, *library().pattern, "invoice"); }
void BM_ListMeetingsSearch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(list_meetings(*library().store, std::string("invoice")));
}

BENCHMARK(BM_ListNewest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextTwoWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextPerson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PatternCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListMeetingsSearch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::notes
