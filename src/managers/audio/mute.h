#pragma once
// Mute while recording: the system output is muted while a dictation records (when it was
// audible and no meeting is being recorded) and restored afterwards. On Linux the output is the
// sound server's default sink.

#include <cstdint>
#include <optional>

#include "platform/audio/audio_host.h"

namespace velto::audio {

class AudioRecordingManager;

struct MuteState {
  bool active = false;               // a mute applied here is in force
  std::optional<bool> prev_muted;    // always false while active
  std::optional<uint8_t> prev_volume;  // 0..100, absent when unreadable
};

// The output volume, 0..255 at most; absent when it cannot be read or is out of range.
std::optional<uint8_t> get_output_volume(platform::audio::AudioHost& host);
void set_output_muted(platform::audio::AudioHost& host, bool muted);

// Undoes a mute. The caller holds the manager's mute lock, calls this only while active, then
// clears active.
void restore_output_volume(platform::audio::AudioHost& host, std::optional<bool> prev_muted,
                           std::optional<uint8_t> prev_volume);

// Mutes if mute-while-recording is on, the output is audible, the stream is open and no
// meeting is being recorded.
void apply_mute_while_recording(AudioRecordingManager& manager);

}  // namespace velto::audio
