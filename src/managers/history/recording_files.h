#pragma once
// The recordings folder: one WAV file per dictation, named "velto-{unix seconds}.wav".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "utils/result.h"

namespace velto::history {

// The folder joined with the name, or none when the name is not a plain path component
// (is_plain_path_component): names coming from the front end or read back from the database
// never reach a file outside the recordings folder. A refused name is logged.
std::optional<std::filesystem::path> recording_path(const std::filesystem::path& dir, std::string_view name);

// Length of a recording from its WAV header alone: frames × 1000 / sample rate, rounded down;
// 0 when the file is missing or unreadable or the header holds a zero rate or channel count.
int64_t wav_duration_ms(const std::filesystem::path& path);

// The length of the recording `name` in the folder, for the pages' players: wav_duration_ms of
// it, or none when the name is not a plain file name or the file gives no length.
std::optional<int64_t> recording_length_ms(const std::filesystem::path& dir, std::string_view name);

// The number of sample frames a RIFF/WAVE file holds, from its header; none when the file is
// missing or is not a readable WAV file.
std::optional<int64_t> wav_frames(const std::filesystem::path& path);

// The Unix seconds a dictation's recording name carries: "velto-{seconds}.wav", or
// "velto-{seconds}-{n}.wav" for a second dictation within the same second; none for any other name.
std::optional<int64_t> recording_name_seconds(std::string_view name);

// Every sample of a RIFF/WAVE file as 32-bit floats in file order (channels interleaved), or an
// error when the file is missing, not a readable WAV file, or holds less than its header gives.
Result<std::vector<float>> read_wav_file(const std::filesystem::path& path);

// The samples of read_wav_file read a block at a time as they are asked for, so a long recording
// is never held whole. Opening fails as read_wav_file does before its first sample; a read fails
// where read_wav_file would (a file cut while it is read, found at its end).
Result<std::unique_ptr<audio::FloatWavSource>> open_recording(const std::filesystem::path& path);

// Writes 16 kHz mono float samples as a 16-bit PCM WAV file "velto-{n}.wav" in the folder, with
// n the first second at or after `unix_seconds` whose name is free. The file appears under its
// name only once complete (written to a hidden temporary name, synced, then linked into place
// without replacing an existing file), so a process killed mid-write never leaves a torn
// recording and two dictations within one second never share a file. Returns the file name.
Result<std::string> write_recording(const std::filesystem::path& dir, std::span<const float> samples,
                                    int64_t unix_seconds, int sample_rate = 16000);

// Removes the temporary files that recordings interrupted by a crash left behind. Called at
// start-up, before anything records. Returns how many were removed.
int remove_partial_recordings(const std::filesystem::path& dir);

}  // namespace velto::history
