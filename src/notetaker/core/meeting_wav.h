#pragma once
// The meeting's WAV files ("me.wav", "them.wav"): mono 32-bit float at the device's rate,
// written through libsndfile, which hands every append straight to the kernel, so what was
// captured up to a crash is in the file. The header's lengths are refreshed while recording
// and can be repaired from the file's size afterwards.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "utils/result.h"

namespace velto::notetaker {

class WavTrackFile {
 public:
  // Creates (replacing) the file: RIFF WAVE, 1 channel, 32-bit IEEE float, `rate`. The error is
  // libsndfile's text.
  static Result<std::unique_ptr<WavTrackFile>> create(const std::filesystem::path& path, uint32_t rate);
  // Finalises the file when that has not happened yet.
  ~WavTrackFile();
  WavTrackFile(const WavTrackFile&) = delete;
  WavTrackFile& operator=(const WavTrackFile&) = delete;

  // Appends samples; a short write is an error with libsndfile's text (some samples may have
  // reached the file).
  Status append(std::span<const float> samples);
  // Appends `count` zero samples.
  Status append_silence(uint64_t count);
  // Writes the lengths of what the file holds now into its header.
  Status refresh_header();
  // Completes the header and closes the file; later calls do nothing.
  Status finalize();

 private:
  explicit WavTrackFile(SNDFILE* file) : file_(file) {}
  SNDFILE* file_;
};

// True when the file opens as a WAV file (its header parses).
bool wav_file_exists(const std::filesystem::path& path);

// How long the file's audio lasts by its header, in whole milliseconds; nothing when it does not
// open as a WAV file.
std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path);

// Sets the RIFF, "data" and "fact" lengths of a WAV file to what its size holds (whole samples;
// a torn last sample is cut off), so a file whose writer was killed before it could finish its
// header reads back completely. A file whose header already matches is left as it is. Errors:
// "not a WAV file" when no RIFF/WAVE header with a data chunk is found, or the system's text.
Status repair_wav_lengths(const std::filesystem::path& path);

}  // namespace velto::notetaker
