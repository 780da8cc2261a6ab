// The full pass over a 60-minute two-track meeting with a stub transcriber: reading both WAV
// files, finding the speech regions and handing each to the model. Each phase is also reported
// as a share of the whole pass measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "notetaker/core/meeting_wav.h"
#include "notetaker/process/processing.h"
#include "notetaker/speech_regions/speech_regions.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
constexpr int kMinutes = 60;
constexpr size_t kRate = 16000;

// Answers at once, so the pass timings hold the reading, region finding and hand-over rather than
// any recognition. The region arrives by value, and its length goes into the text: 64000 samples
// give "words 64000".
class StubSpeech final : public MeetingSpeech {
 public:
  Result<std::string> choose_model(MeetingLanguage) override { return std::string("stub"); }
  std::optional<std::string> loaded_model() override { return "stub"; }
  Status load_model(const std::string&) override { return {}; }
  Result<std::string> transcribe(std::vector<float> samples) override {
    return "words " + std::to_string(samples.size());
  }
};

// Turns of 4 s of voiced sound and 2 s of silence, offset by 3 s between the two sides.
void write_track(const fs::path& path, size_t offset_s) {
  auto file = WavTrackFile::create(path, kRate).value();
  // One second of samples, overwritten on every turn of the loop and appended, so an hour-long
  // track (57.6 million samples) is never held in memory here.
  std::vector<float> second(kRate);
  for (size_t s = 0; s < size_t{kMinutes} * 60; ++s) {
    // With offset 0, seconds 0 to 3 are voiced and 4 and 5 quiet. With offset 3, second 0 is
    // voiced, 1 and 2 quiet, 3 to 6 voiced, so the two sides overlap at seconds 0 and 3 of each
    // cycle. The quiet part is noise below 0.0005, not digital zero.
    const bool voiced = (s + offset_s) % 6 < 4;
    for (size_t i = 0; i < kRate; ++i)
      second[i] = voiced ? 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)) *
                                                     std::sin(0.0007 * static_cast<double>(i + s)))
                         : 0.0005f * static_cast<float>((i * 7919) % 13) / 13.0f;
    (void)file->append(second);
  }
  (void)file->finalize();
}

struct Meeting {
  // The process id keeps benchmark processes running side by side from sharing a folder, which the
  // destructor of either would delete.
  fs::path dir = fs::temp_directory_path() / ("velto-process-bench-" + std::to_string(::getpid()));
  Meeting() {
    fs::create_directories(dir);
    write_track(dir / "me.wav", 0);
    write_track(dir / "them.wav", 3);
  }
  ~Meeting() { fs::remove_all(dir); }
};

// The tracks are written on the first call, shared by the benchmarks after that, and deleted when
// the static is destroyed at normal exit.
Meeting& meeting() {
  static Meeting m;
  return m;
}

// Stays 0 when BM_FullPass is filtered out; the phase benchmarks then leave out their share
// instead of dividing by zero.
double g_full_pass_seconds = 0;  // the whole pass, measured first in this run

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_FullPass(benchmark::State& state) {
  StubSpeech speech;
  size_t lines = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto me = read_meeting_wav(meeting().dir / "me.wav").value();
    auto them = read_meeting_wav(meeting().dir / "them.wav").value();
    PassProgress progress;
    progress.total = find_speech_regions(me).size() + find_speech_regions(them).size();
    auto a = transcribe_speaker_track(speech, them, "them", progress);
    auto b = transcribe_speaker_track(speech, me, "me", progress);
    lines = a.segments.size() + b.segments.size();
    total += seconds_since(t);
  }
  g_full_pass_seconds = total / static_cast<double>(state.iterations());
  state.counters["lines"] = static_cast<double>(lines);
  // Seconds of meeting per second of work: a 2 s pass over the 3600 s meeting gives 1800.
  state.counters["x_realtime"] = kMinutes * 60.0 / g_full_pass_seconds;
}

void BM_ReadBothTracks(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_meeting_wav(meeting().dir / "me.wav"));
    benchmark::DoNotOptimize(read_meeting_wav(meeting().dir / "them.wav"));
    total += seconds_since(t);
  }
  if (g_full_pass_seconds > 0) state.counters["share_of_pass"] = total / static_cast<double>(state.iterations()) / g_full_pass_seconds;
}

void BM_FindRegionsBothTracks(benchmark::State& state) {
  // Read before the loop, so the share covers region finding alone. Both tracks stay in memory as
  // floats, about 230 MB each.
  auto me = read_meeting_wav(meeting().dir / "me.wav").value();
  auto them = read_meeting_wav(meeting().dir / "them.wav").value();
  double total = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(find_speech_regions(me));
    benchmark::DoNotOptimize(find_speech_regions(them));
    total += seconds_since(t);
  }
  if (g_full_pass_seconds > 0) state.counters["share_of_pass"] = total / static_cast<double>(state.iterations()) / g_full_pass_seconds;
}

// Registration order matters: BM_FullPass has to run before the other two, which divide by the
// time it stores.
BENCHMARK(BM_FullPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadBothTracks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FindRegionsBothTracks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velto::notetaker

