#pragma once
// WAV files written while their audio is captured (a meeting's tracks, a dictation's recording):
// mono, through libsndfile, which hands every append straight to the kernel, so what was captured
// up to a crash is in the file. The header's lengths are refreshed on request and can be repaired
// from the file's size afterwards. Also the one reading of where a WAV file's samples lie, which
// tells a file cut short from a whole one.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "utils/result.h"

namespace velto::audio {

class WavTrackFile {
 public:
  enum class Encoding {
    Float32,  // 32-bit IEEE float, as captured
    Pcm16,    // 16-bit integers, each sample converted as wav_sample_from_float does
  };

  // Creates (replacing) the file: RIFF WAVE, 1 channel, `rate`. The error is libsndfile's text.
  static Result<std::unique_ptr<WavTrackFile>> create(const std::filesystem::path& path, uint32_t rate,
                                                      Encoding encoding = Encoding::Float32);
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
  // Has the system put what was written so far on the disk itself (against a power cut).
  Status sync();
  // Completes the header and closes the file; later calls do nothing.
  Status finalize();

 private:
  WavTrackFile(SNDFILE* file, Encoding encoding) : file_(file), encoding_(encoding) {}
  SNDFILE* file_;
  Encoding encoding_;
};

// Where a RIFF/WAVE file keeps its samples: the "data" chunk's first byte, the length its header
// gives, and how many bytes of it the file really holds.
struct WavDataExtent {
  uint64_t data_offset = 0;
  uint32_t declared_bytes = 0;
  uint64_t present_bytes = 0;  // from data_offset to the end of the file
  // The header leaves the length open: a program writing to a pipe cannot go back to fill it in,
  // and leaves a stand-in there (0xFFFFFFFF as ffmpeg does, 0x7FFFF000 as sox does, 0x80000000 with a RIFF length to match as
  // arecord does, or 0), so its
  // samples run to the end of the file. A 0 followed by whole chunks is an empty data chunk; any
  // other length the file does not hold is a file cut short.
  bool open_ended = false;
  // A header that promises more than the file holds: the writer was stopped before it finished, or
  // the file was cut.
  bool truncated() const { return !open_ended && declared_bytes > present_bytes; }
};

// Reads the chunk headers of the file (within its first 64 KiB). Errors: "not a WAV file" when no
// RIFF/WAVE header with a data chunk is found, or the system's text.
Result<WavDataExtent> read_wav_data_extent(const std::filesystem::path& path);
// The same for a file open at `fd` (read with pread: its offset stays).
Result<WavDataExtent> read_wav_data_extent(int fd);

// Sets the RIFF, "data" and "fact" lengths of a WAV file to what its size holds (whole samples;
// a torn last sample is cut off), so a file whose writer was killed before it could finish its
// header reads back completely. A file whose header already matches is left as it is. Errors:
// "not a WAV file" when no RIFF/WAVE header with a data chunk is found, or the system's text.
Status repair_wav_lengths(const std::filesystem::path& path);

}  // namespace velto::audio
