#pragma once
// Builds the recorder for a voice-activity backend: the backend (Silero from
// "resources/models/silero_vad_v4.onnx", or Earshot) wrapped in the gate, with the level
// callback for the overlay and the sample callback for the live transcription sink.

#include <memory>
#include <optional>
#include <string_view>

#include "audio_toolkit/audio/recorder/audio_recorder.h"
#include "managers/audio/audio_context.h"
#include "managers/audio/live_audio_sink.h"

namespace velto::audio {

inline constexpr const char* kSileroModelResource = "resources/models/silero_vad_v4.onnx";

// "Silero" / "Earshot".
std::string_view vad_backend_display(settings::VadBackend backend);

struct GateCounts {
  uint64_t preroll, hangover, onset, long_hangover;
};
GateCounts gate_counts(uint64_t frame_size);

// The backend alone, ungated (Silero's model from `resource_dir`). Errors: "Failed to resolve
// VAD path: {}", "Failed to create SileroVad: Failed to create VAD: {}".
Result<std::unique_ptr<VoiceActivityDetector>> build_voice_detector(settings::VadBackend backend,
                                                                    const std::filesystem::path& resource_dir);

// The errors of build_voice_detector.
Result<std::unique_ptr<AudioRecorder>> build_vad(settings::VadBackend backend, const AudioContext& ctx,
                                                 std::optional<uint16_t> selected_channel,
                                                 std::shared_ptr<LiveAudioSink> live_sink,
                                                 std::chrono::milliseconds pause_timeout = std::chrono::seconds(2));

// The default level display: a "mic-level" event with the level, at most once per 32 ms.
void emit_mic_level(shell::EventEmitter* events, float level);

}  // namespace velto::audio
