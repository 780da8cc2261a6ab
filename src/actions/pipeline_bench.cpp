// Dictation latency for a 5 s utterance, from the stop input to the text handed to delivery, and
// each stage on its own: the stop stage, the WAV save, the batch transcription through the worker
// process (the scripted fake engine: the figure is the pipeline's and the process round trip's,
// not a model's), and the output stage.
#include <benchmark/benchmark.h>

#include <asio/thread_pool.hpp>
#include <cmath>
#include <condition_variable>

#include "actions/action_table.h"
#include "actions/pipeline.h"
#include "actions/testing/fake_services.h"
#include "support/temp_dir.h"

namespace velto::actions {
namespace {

using Clock = std::chrono::steady_clock;
// Five seconds at 16 kHz, 80000 samples.
constexpr size_t kUtterance = 5 * 16000;

// A steady tone of about 433 Hz (0.17 rad per sample × 16000 / 2π). Its peak of 0.2 stays well
// inside full scale, so the 16-bit WAV conversion does not clip it.
std::vector<float> utterance() {
  std::vector<float> out(kUtterance);
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.2f * std::sin(0.17f * static_cast<float>(i));
  return out;
}

// Stands in for the paste step: it drops the job and records when it arrived. The count lets a
// waiter tell a new delivery from an earlier one, even if the notification came before the wait
// began.
class TimedDelivery : public Delivery {
 public:
  Status run_on_main_thread(PasteJob) override {
    std::lock_guard lock(mu);
    // Stamped on the delivering thread, so the time the benchmark thread takes to wake up stays
    // out of the figure.
    delivered_at = Clock::now();
    ++count;
    cv.notify_all();
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point delivered_at;
  int count = 0;
};

struct Rig {
  testing_support::TempDir dir;
  std::shared_ptr<DictationApp> app;
  std::shared_ptr<testing::FakeAudio> audio;
  std::shared_ptr<TimedDelivery> delivery = std::make_shared<TimedDelivery>();
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;

  Rig() {
    settings::AppSettings s;
    s.overlay_style = settings::OverlayStyle::None;
    s.snippets = {{"my address", "1 Main Street"}};
    app = testing::make_scripted_dictation_app(dir.path(), s);
    // Built after the app because it feeds the live sink of the app's own transcription manager.
    audio = std::make_shared<testing::FakeAudio>(utterance(), app->transcription->live_sink());
    app->audio = audio;
    app->delivery = delivery;
    // Captures this, so the rig must outlive the last pipeline; the destructor's joins see to
    // that.
    app->pipeline_finished = [this] {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    };
    // Started last, once the audio, delivery and finish callback that its actions reach through
    // the app are in place.
    app->coordinator = coordinator::start_coordinator(std::make_shared<CoordinatorActions>(app));
    (void)app->transcription->load_model("native");
  }
  ~Rig() {
    // The coordinator goes first, so no further input starts work. The runtime is joined before
    // the blocking pool because a running pipeline still hands its WAV write to that pool.
    app->coordinator.reset();
    app->runtime->join();
    app->blocking->join();
  }
  // In toggle mode the same call starts a recording when idle and stops it when one is running.
  void press() { app->coordinator->post_input("transcribe", "bench", true, settings::ShortcutActivation::Toggle, {}, true); }
};

void BM_StopToDelivered(benchmark::State& state) {
  Rig rig;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.press();
    while (!rig.audio->recording_active()) std::this_thread::yield();
    state.ResumeTiming();
    auto t0 = Clock::now();
    rig.press();
    {
      std::unique_lock lock(rig.delivery->mu);
      // With n = 0 on the first pass this waits for count 1, on the second for count 2, so an old
      // delivery never satisfies it.
      rig.delivery->cv.wait(lock, [&] { return rig.delivery->count > n; });
      state.SetIterationTime(std::chrono::duration<double>(rig.delivery->delivered_at - t0).count());
    }
    ++n;
    state.PauseTiming();
    std::unique_lock lock(rig.mu);
    // Delivery comes before the history save and the guard's release. Pressing again before the
    // pipeline ends could find the coordinator still busy, and no recording would start.
    rig.cv.wait(lock, [&] { return rig.finished >= n; });
    state.ResumeTiming();
  }
}
// The reported figure is the one given to SetIterationTime; the pauses only affect the library's
// own timers.
BENCHMARK(BM_StopToDelivered)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StopStage(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    state.PauseTiming();
    (void)rig.audio->begin_recording("transcribe", 1);
    state.ResumeTiming();
    // The generation is read right at the call so that it matches; a stale one would count as a
    // cancellation and yield no samples.
    auto samples = stop_recording(*rig.app, "transcribe", rig.audio->operation_generation.load());
    benchmark::DoNotOptimize(samples);
  }
}
BENCHMARK(BM_StopStage)->Unit(benchmark::kMicrosecond);

void BM_WavSave(benchmark::State& state) {
  testing_support::TempDir dir;
  auto samples = utterance();
  for (auto _ : state) {
    // The time includes reading the file back to check its sample count.
    Status st = save_wav_file(dir.path() / "bench.wav", samples);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_WavSave)->Unit(benchmark::kMicrosecond);

void BM_BatchTranscription(benchmark::State& state) {
  Rig rig;
  auto samples = utterance();
  for (auto _ : state) {
    auto text = rig.app->transcription->transcribe(samples);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BatchTranscription)->Unit(benchmark::kMillisecond);

void BM_OutputStage(benchmark::State& state) {
  settings::AppSettings s;
  s.snippets = {{"my address", "1 Main Street"}, {"brb", "be right back"}};
  testing::FakeLlm llm;
  // Holds each snippet trigger once, so both replacements have something to match.
  const std::string text = "please send the parcel to my address and brb after lunch";
  for (auto _ : state) {
    auto out = run_llm_post_processing(s, llm, text, false);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OutputStage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::actions
