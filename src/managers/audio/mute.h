#pragma once
// Mute while recording: the system output is muted while a dictation records (when it was
// audible and no meeting is being recorded) and restored afterwards. On Linux the output is the
// sound server's default sink.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/audio/audio_host.h"

namespace velto::audio {

class AudioRecordingManager;
struct AudioContext;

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

// Undoes a mute applied by apply_mute_while_recording, under the manager's mute lock; true when
// one was in force.
bool undo_mute_while_recording(AudioRecordingManager& manager);

// Undoes the mute in `mute` for a caller that holds the manager's mute lock: restores the output
// and forgets the mute on disk. False, and nothing done, when no mute is in force.
bool undo_mute_locked(const AudioContext& ctx, MuteState& mute);

// A mute applied here is remembered on disk from just before the output goes quiet until just
// after it is undone: "muted_output.json" in the data folder names the output it silenced. A run
// that ends without undoing it (killed, crashed) leaves the file behind, and the next start
// undoes that mute. None without a data folder (nothing is remembered then).
std::optional<std::filesystem::path> muted_output_file(const AudioContext& ctx);

// At start-up, before any dictation: unmutes the output an earlier run muted and left muted, when
// it is still muted (a user who unmuted it, or muted another output, is left alone), and forgets
// the file. An output that no longer exists is forgotten too.
void unmute_output_left_muted(const AudioContext& ctx);

}  // namespace velto::audio
