// The capture path per second of microphone audio: metering, resampling to 16 kHz, framing and
// the voice-activity gate, as the recorder worker runs it.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio_toolkit/audio/recorder/capture_state.h"
#include "audio_toolkit/vad/earshot_vad.h"
#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/vad_gate.h"

namespace velto::audio {
namespace {

enum Backend { kNone = 0, kEarshot = 1, kSilero = 2 };

// Returns exactly `rate` samples. The buzz is on for 0-400 ms and 800-1000 ms; at t = 0.5, 0.5 /
// 0.4 truncates to 1, which is odd, so the signal is off. The off part is a faint tone and not
// pure zeros.
std::vector<float> one_second(uint32_t rate) {
  std::vector<float> s(rate);
  // A voiced-like signal: a 150 Hz buzz with harmonics, switching on and off every 400 ms.
  for (size_t i = 0; i < s.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    bool on = static_cast<int>(t / 0.4) % 2 == 0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 150.0 * h * t) / h;
    s[i] = on ? static_cast<float>(0.2 * v) : static_cast<float>(0.001 * std::sin(i * 0.37));
  }
  return s;
}

void BM_CapturePath(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto backend = static_cast<Backend>(state.range(1));
  std::unique_ptr<VoiceActivityDetector> inner;
  if (backend == kEarshot) inner = std::make_unique<EarshotVad>();
  if (backend == kSilero) {
    auto vad = SileroVad::create(VELTO_SILERO_VAD_MODEL);
    if (!vad) {
      state.SkipWithError(vad.error().c_str());
      return;
    }
    inner = std::move(vad).value();
  }
  // Read before `inner` is moved into the gate below. Without a detector, 480 samples make a 30 ms
  // frame at 16 kHz.
  const uint64_t frame = inner ? inner->frame_size() : 480;
  auto resampler = StreamResampler::create(rate, std::chrono::nanoseconds(frame * 1'000'000'000ull / 16000));
  RecorderWorkerState st(std::move(resampler).value(), rate);
  // Mode 0 makes deliver_frame bypass the gate.
  st.start_mode = inner ? 1 : 0;
  if (inner) {
    uint64_t pre = vad_frames_for_ms(450, frame), onset = vad_frames_for_ms(60, frame);
    st.detector = std::make_shared<SharedDetector>(std::make_unique<VadGate>(std::move(inner), pre, pre, onset));
  }
  st.level_callback = std::make_shared<LevelCallback>([](float l) { benchmark::DoNotOptimize(l); });
  const auto audio = one_second(rate);
  // Chunks of 50 ms: 2400 samples at 48000, 2205 at 44100.
  const size_t step = std::max<size_t>(rate / 20, 1);
  for (auto _ : state) {
    for (size_t i = 0; i < audio.size(); i += step)
      process_capture_chunk(st, false, std::span<const float>(audio.data() + i, std::min(step, audio.size() - i)));
    // Keeps the recording from growing across iterations while its storage is reused. Resampler
    // and gate state carry over, as in one long recording.
    st.recording.clear();
  }
  state.SetLabel("per second of audio");
}

// At 16000 the resampler passes samples through, so that run shows the cost of metering and
// framing alone.
BENCHMARK(BM_CapturePath)
    ->ArgNames({"rate", "vad"})
    ->Args({48000, kNone})
    ->Args({44100, kNone})
    ->Args({16000, kNone})
    ->Args({48000, kEarshot})
    ->Args({48000, kSilero})
    ->Args({44100, kSilero})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::audio
