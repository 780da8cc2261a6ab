#include "audio_toolkit/audio/utils/wav_read.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "audio_toolkit/audio/utils/sndfile_ptr.h"
#include "audio_toolkit/audio/utils/wav_track.h"

namespace velto::audio {
namespace {

struct OpenWav {
  SndfilePtr file;
  WavSpec spec;
  int64_t frames = 0;  // as the header gives them, within what the file held when it was opened
};

std::string truncated_message(const WavDataExtent& extent) {
  return fmt::format("the file is truncated: its header gives {} bytes of samples, the file holds {}",
                     extent.declared_bytes, extent.present_bytes);
}

Result<OpenWav> open_wav(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return make_error(std::strerror(err));
  }
  // A 64-bit WAV (RF64, or its broadcast form BW64) is not a RIFF file: say so rather than call
  // it no WAV at all.
  char magic[4] = {};
  if (::pread(fd, magic, sizeof magic, 0) == sizeof magic &&
      (std::memcmp(magic, "RF64", 4) == 0 || std::memcmp(magic, "BW64", 4) == 0)) {
    ::close(fd);
    return make_error(kRf64NotRead);
  }
  SF_INFO info{};
  // close_desc: the sound file owns the descriptor from here on, and closes it also when it
  // cannot be opened (closing it again could close a descriptor another thread just opened).
  SndfilePtr file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
  if (!file) return make_error("not a WAV file");
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) return make_error("not a WAV file");

  WavSpec spec;
  spec.sample_rate = static_cast<uint32_t>(info.samplerate);
  spec.channels = static_cast<uint16_t>(info.channels);
  switch (info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8: spec.bits_per_sample = 8; break;
    case SF_FORMAT_PCM_16: spec.bits_per_sample = 16; break;
    case SF_FORMAT_PCM_24: spec.bits_per_sample = 24; break;
    case SF_FORMAT_PCM_32: spec.bits_per_sample = 32; break;
    case SF_FORMAT_FLOAT:
      spec.bits_per_sample = 32;
      spec.sample_format = WavSampleFormat::Float;
      break;
    case SF_FORMAT_DOUBLE:
      spec.bits_per_sample = 64;
      spec.sample_format = WavSampleFormat::Float;
      break;
    default: return make_error("unsupported WAV encoding");
  }
  return OpenWav{std::move(file), spec, static_cast<int64_t>(info.frames)};
}

}  // namespace

const char* wav_sample_format_name(WavSampleFormat format) {
  return format == WavSampleFormat::Float ? "Float" : "Int";
}

Result<WavSpec> read_wav_spec(const std::filesystem::path& path) {
  auto wav = open_wav(path);
  if (!wav) return std::move(wav).take_error();
  return wav->spec;
}

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
  auto wav = open_wav(path);
  if (!wav) return std::move(wav).take_error();
  if (wav->spec.sample_format == WavSampleFormat::Float) return make_error("samples are floating point");
  // The library reads what a cut file still holds without a word; a recording that lost its end
  // is refused rather than taken for the whole of it.
  if (auto extent = read_wav_data_extent(path); extent && extent->truncated())
    return make_error(truncated_message(*extent));
  // The library hands every integer encoding over as 32-bit values, the sample in the top bits.
  const int shift = 32 - wav->spec.bits_per_sample;
  std::vector<float> samples;
  std::vector<int> block(8192);
  size_t index = 0;
  while (true) {
    sf_count_t got = sf_read_int(wav->file.get(), block.data(), static_cast<sf_count_t>(block.size()));
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i, ++index) {
      int32_t value = block[static_cast<size_t>(i)] >> shift;
      if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
        return make_error(fmt::format("sample {} does not fit 16 bits", index));
      samples.push_back(static_cast<float>(value) / 32767.0f);
    }
  }
  if (sf_error(wav->file.get()) != SF_ERR_NO_ERROR) return make_error(sf_strerror(wav->file.get()));
  // The file may have been cut while it was read: the library then ends early without a word.
  const int64_t frames_read = static_cast<int64_t>(index / std::max<uint16_t>(wav->spec.channels, 1));
  if (Status whole = check_wav_read_whole(path, wav->frames, frames_read); !whole) return std::move(whole).take_error();
  return samples;
}

Status check_wav_read_whole(const std::filesystem::path& path, int64_t frames_expected, int64_t frames_read) {
  auto extent = read_wav_data_extent(path);
  if (extent && extent->truncated()) return make_error(truncated_message(*extent));
  if (frames_read < frames_expected)
    return make_error(fmt::format("the file is truncated: its header gives {} sample frames, {} could be read",
                                  frames_expected, frames_read));
  return {};
}

}  // namespace velto::audio
