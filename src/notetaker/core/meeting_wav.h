#pragma once
// The meeting's WAV files ("me.wav", "them.wav"): mono 32-bit float at the device's rate,
// written as they are captured (audio::WavTrackFile), so what was captured up to a crash is in
// the file; the header's lengths are refreshed while recording and repaired from the file's size
// afterwards.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio_toolkit/audio/utils/wav_track.h"

namespace velto::notetaker {

using audio::repair_wav_lengths;
using audio::WavTrackFile;

// True when the file opens as a WAV file (its header parses).
bool wav_file_exists(const std::filesystem::path& path);

// How long the file's audio lasts by its header, in whole milliseconds; nothing when it does not
// open as a WAV file.
std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path);

}  // namespace velto::notetaker
