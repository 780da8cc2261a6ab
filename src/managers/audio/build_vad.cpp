/*
 * Assembles a recorder from the inside out: a voice detector, a level-raising wrapper for Silero
 * alone, the gate that turns its verdicts into kept audio, and the callbacks for level and
 * samples. The gate's timing is derived from the detector's frame size, so the detector has to
 * exist first. A failure at any step returns an error before a recorder is made.
 */
#include "managers/audio/build_vad.h"

#include <chrono>

#include "audio_toolkit/vad/earshot_vad.h"
#include "audio_toolkit/vad/raising_detector.h"
#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/vad_gate.h"
#include "logging/log.h"
#include "managers/audio/log_target.h"

namespace velto::audio {
namespace {

// Shared by the whole process. Half the minimum lets the first level through without overflowing
// the subtraction from the current time.
std::atomic<int64_t> g_last_level_emit_ms{INT64_MIN / 2};

}  // namespace

std::string_view vad_backend_display(settings::VadBackend backend) {
  return backend == settings::VadBackend::Earshot ? "Earshot" : "Silero";
}

// Times become frame counts, rounded up, in the field order of GateCounts. For 256-sample frames
// 60 ms is 3.75 frames, hence 4; for 480-sample frames it is 2.
GateCounts gate_counts(uint64_t frame_size) {
  return {vad_frames_for_ms(450, frame_size), vad_frames_for_ms(450, frame_size), vad_frames_for_ms(60, frame_size),
          vad_frames_for_ms(1650, frame_size)};
}

void emit_mic_level(shell::EventEmitter* events, float level) {
  if (!events) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t last = g_last_level_emit_ms.load();
  // After an event at 1000 ms, a level at 1032 is dropped and one at 1033 passes.
  if (now - last <= 32) return;
  // When two threads read the same last time, only one exchange succeeds; the loser drops its
  // level.
  if (!g_last_level_emit_ms.compare_exchange_strong(last, now)) return;
  events->emit("mic-level", level);
}

Result<std::unique_ptr<VoiceActivityDetector>> build_voice_detector(settings::VadBackend backend,
                                                                    const std::filesystem::path& resource_dir) {
  // Returns before the directory is looked at, so Earshot works without resources.
  if (backend == settings::VadBackend::Earshot)
    return std::unique_ptr<VoiceActivityDetector>(std::make_unique<EarshotVad>());
  if (resource_dir.empty()) return make_error("Failed to resolve VAD path: no resource directory");
  auto vad = SileroVad::create(resource_dir / kSileroModelResource);
  if (!vad) return std::move(vad).with_context("Failed to create SileroVad").take_error();
  return std::unique_ptr<VoiceActivityDetector>(std::move(vad).value());
}

Result<std::unique_ptr<AudioRecorder>> build_vad(settings::VadBackend backend, const AudioContext& ctx,
                                                 std::optional<uint16_t> selected_channel,
                                                 std::shared_ptr<LiveAudioSink> live_sink,
                                                 std::chrono::milliseconds pause_timeout) {
  auto built = build_voice_detector(backend, ctx.resource_dir);
  if (!built) return std::move(built).take_error();
  std::unique_ptr<VoiceActivityDetector> inner = std::move(built).value();
  // What a long recording's planner hears is raised by the level it finds itself; the live gate
  // has heard nothing of the voice when it starts.
  if (backend == settings::VadBackend::Silero) inner = std::make_unique<RaisingDetector>(std::move(inner));
  // Read before the detector is moved into the gate, as inner is empty afterwards.
  const uint64_t frame = inner->frame_size();
  if (frame == 0) return make_error("VAD frame size must be non-zero");
  const GateCounts counts = gate_counts(frame);
  auto gate = std::make_unique<VadGate>(std::move(inner), counts.preroll, counts.hangover, counts.onset);
  log::info(kTarget, "Initialized {} VAD backend ({} samples/frame)", vad_backend_display(backend), frame);

  AudioRecorder::Options o;
  o.selected_channel = selected_channel;
  o.frame_size = gate->frame_size();
  if (o.frame_size == 0) return make_error("VAD frame size must be non-zero");
  o.detector = std::make_shared<SharedDetector>(std::move(gate));
  o.normal_hangover = counts.hangover;
  o.long_hangover = counts.long_hangover;
  auto level_sink = ctx.emit_mic_level;
  shell::EventEmitter* events = ctx.events;
  // Captures copies, not ctx, which may be gone when the callback runs; the emitter behind the
  // pointer must outlive the recorder.
  o.level_callback = std::make_shared<LevelCallback>([level_sink, events](float level) {
    if (level_sink)
      level_sink(level);
    else
      emit_mic_level(events, level);
  });
  // Shares ownership of the sink; with a null sink the samples are simply not forwarded.
  o.sample_callback = std::make_shared<SampleCallback>([live_sink](std::span<const float> s) {
    if (live_sink) live_sink->push(s);
  });
  o.pause_timeout = pause_timeout;
  return std::make_unique<AudioRecorder>(*ctx.host, std::move(o));
}

}  // namespace velto::audio
