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
#include <optional>

#include <fmt/format.h>

#include "audio_toolkit/audio/utils/finite_samples.h"
#include "audio_toolkit/audio/utils/sndfile_ptr.h"
#include "audio_toolkit/audio/utils/wav_track.h"

namespace velto::audio {
namespace {

// A WAV file whose header leaves the length of its samples open, as libsndfile is to read it:
// the header as it is, with the data chunk's length as what the file holds. libsndfile takes a
// length of 0 for no samples at all, and a stand-in longer than the file for what the file holds
// with a warning; this way both are read to the end of the file alike.
class OpenEndedWav {
 public:
  // Owns `fd` from here on.
  OpenEndedWav(int fd, const WavDataExtent& extent) : fd_(fd), length_at_(extent.data_offset - 4) {
    const auto length = static_cast<uint32_t>(std::min<uint64_t>(extent.present_bytes, 0xFFFFFFFFu));
    for (int i = 0; i < 4; ++i) length_[i] = static_cast<unsigned char>(length >> (8 * i));
  }
  ~OpenEndedWav() { ::close(fd_); }
  OpenEndedWav(const OpenEndedWav&) = delete;
  OpenEndedWav& operator=(const OpenEndedWav&) = delete;

  SNDFILE* open(SF_INFO* info) {
    static SF_VIRTUAL_IO io{&file_length, &seek, &read, &write, &tell};
    return sf_open_virtual(&io, SFM_READ, info, this);
  }

 private:
  static OpenEndedWav& of(void* user) { return *static_cast<OpenEndedWav*>(user); }
  static sf_count_t file_length(void* user) {
    struct stat st {};
    return ::fstat(of(user).fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : -1;
  }
  static sf_count_t seek(sf_count_t offset, int whence, void* user) {
    OpenEndedWav& f = of(user);
    const sf_count_t from = whence == SEEK_CUR ? f.at_ : whence == SEEK_END ? file_length(user) : 0;
    if (from < 0 || from + offset < 0) return -1;
    return f.at_ = from + offset;
  }
  // Through read() rather than pread(), as every other reading of a recording goes.
  static sf_count_t read(void* out, sf_count_t count, void* user) {
    OpenEndedWav& f = of(user);
    if (::lseek(f.fd_, static_cast<off_t>(f.at_), SEEK_SET) < 0) return 0;
    auto* bytes = static_cast<unsigned char*>(out);
    sf_count_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(f.fd_, bytes + got, static_cast<size_t>(count - got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    // The bytes of the data chunk's length, where this read covers them.
    const auto at = static_cast<uint64_t>(f.at_);
    for (uint64_t i = 0; i < 4; ++i)
      if (f.length_at_ + i >= at && f.length_at_ + i < at + static_cast<uint64_t>(got))
        bytes[f.length_at_ + i - at] = f.length_[i];
    f.at_ += got;
    return got;
  }
  static sf_count_t write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t tell(void* user) { return of(user).at_; }

  int fd_;
  uint64_t length_at_;  // of the data chunk's 4-byte length
  unsigned char length_[4];
  sf_count_t at_ = 0;
};

// The library's reader of an open WAV file, which owns `fd` from here on (and closes it also when
// it cannot be opened): over an OpenEndedWav (`open_ended` then holds it, to outlive the reader)
// when the file's `extent` (none when its chunks could not be read) leaves the length of its
// samples open. Null when the library cannot open it.
SndfilePtr open_sound_file(int fd, const std::optional<WavDataExtent>& extent, SF_INFO* info,
                           std::unique_ptr<OpenEndedWav>& open_ended) {
  if (extent && extent->open_ended) {
    open_ended = std::make_unique<OpenEndedWav>(fd, *extent);
    SndfilePtr file(open_ended->open(info));
    if (!file) open_ended.reset();
    return file;
  }
  // close_desc: closing it again could close a descriptor another thread just opened.
  return SndfilePtr(sf_open_fd(fd, SFM_READ, info, SF_TRUE));
}

struct OpenWav {
  std::unique_ptr<OpenEndedWav> open_ended;  // before `file`, which reads through it
  SndfilePtr file;
  WavSpec spec;
  int64_t frames = 0;  // as the header gives them, within what the file held when it was opened
  std::optional<WavDataExtent> extent;  // as it was opened, none when its chunks could not be read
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
  std::unique_ptr<OpenEndedWav> open_ended;
  std::optional<WavDataExtent> extent;
  if (auto read = read_wav_data_extent(fd)) extent = *read;
  SndfilePtr file = open_sound_file(fd, extent, &info, open_ended);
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
  return OpenWav{std::move(open_ended), std::move(file), spec, static_cast<int64_t>(info.frames), std::move(extent)};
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

struct WavFileSource::State {
  std::filesystem::path path;
  OpenWav wav;
  int shift = 0;  // the library hands every integer encoding over as 32-bit values, the sample in the top bits
  std::vector<int> ints = std::vector<int>(8192);
  size_t index = 0;  // samples converted so far
};

WavFileSource::WavFileSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
WavFileSource::~WavFileSource() = default;
const WavSpec& WavFileSource::spec() const { return state_->wav.spec; }
int64_t WavFileSource::frames() const { return state_->wav.frames; }

Result<std::unique_ptr<WavFileSource>> WavFileSource::open(const std::filesystem::path& path) {
  auto wav = open_wav(path);
  if (!wav) return std::move(wav).take_error();
  if (wav->spec.sample_format == WavSampleFormat::Float) return make_error("samples are floating point");
  // The library reads what a cut file still holds without a word; a recording that lost its end
  // is refused rather than taken for the whole of it.
  if (const auto& extent = wav->extent; extent && extent->truncated()) return make_error(truncated_message(*extent));
  auto state = std::make_unique<State>();
  state->path = path;
  state->shift = 32 - wav->spec.bits_per_sample;
  state->wav = std::move(*wav);
  return std::unique_ptr<WavFileSource>(new WavFileSource(std::move(state)));
}

Status WavFileSource::next_block(std::vector<float>& block) {
  State& st = *state_;
  const sf_count_t got = sf_read_int(st.wav.file.get(), st.ints.data(), static_cast<sf_count_t>(st.ints.size()));
  if (got <= 0) {
    if (sf_error(st.wav.file.get()) != SF_ERR_NO_ERROR) return make_error(sf_strerror(st.wav.file.get()));
    // The file may have been cut while it was read: the library then ends early without a word.
    const auto frames_read = static_cast<int64_t>(st.index / std::max<uint16_t>(st.wav.spec.channels, 1));
    return check_wav_read_whole(st.path, st.wav.frames, frames_read);
  }
  block.reserve(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i, ++st.index) {
    int32_t value = st.ints[static_cast<size_t>(i)] >> st.shift;
    if (value < std::numeric_limits<int16_t>::min() || value > std::numeric_limits<int16_t>::max())
      return make_error(fmt::format("sample {} does not fit 16 bits", st.index));
    block.push_back(static_cast<float>(value) / 32767.0f);
  }
  return {};
}

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
  auto source = WavFileSource::open(path);
  if (!source) return std::move(source).take_error();
  // What the file holds, within the header: checked on opening.
  const auto expected = static_cast<size_t>((*source)->frames()) * std::max<uint16_t>((*source)->spec().channels, 1);
  return read_all(**source, expected);
}

struct FloatWavSource::State {
  std::filesystem::path path;
  std::unique_ptr<OpenEndedWav> open_ended;  // before `file`, which may read through it
  SndfilePtr file;
  SF_INFO info{};
  int64_t frames_read = 0;
  uint64_t non_finite = 0;
};

FloatWavSource::FloatWavSource(std::unique_ptr<State> state) : state_(std::move(state)) {}
FloatWavSource::~FloatWavSource() = default;

bool FloatWavSource::is_wav() const {
  const int major = state_->info.format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
}
int FloatWavSource::sample_rate() const { return state_->info.samplerate; }
int FloatWavSource::channels() const { return state_->info.channels; }
int64_t FloatWavSource::frames() const { return static_cast<int64_t>(state_->info.frames); }
uint64_t FloatWavSource::non_finite_samples() const { return state_->non_finite; }

Result<std::unique_ptr<FloatWavSource>> FloatWavSource::open(const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  std::optional<WavDataExtent> extent;
  if (auto read = read_wav_data_extent(path)) extent = *read;
  if (extent && extent->open_ended) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    state->file = open_sound_file(fd, extent, &state->info, state->open_ended);
  } else {
    state->file.reset(sf_open(path.c_str(), SFM_READ, &state->info));
  }
  if (!state->file) return make_error(fmt::format("{}: {}", path.string(), sf_strerror(nullptr)));
  // A recording that lost its end is not read as if it were whole.
  if (extent && extent->truncated())
    return make_error(fmt::format("{}: {}", path.string(), truncated_message(*extent)));
  return std::unique_ptr<FloatWavSource>(new FloatWavSource(std::move(state)));
}

Status FloatWavSource::next_block(std::vector<float>& block) {
  State& st = *state_;
  constexpr sf_count_t kFrames = 4096;
  const size_t channels = static_cast<size_t>(std::max(st.info.channels, 1));
  block.resize(static_cast<size_t>(kFrames) * channels);
  const sf_count_t got = sf_readf_float(st.file.get(), block.data(), kFrames);
  if (got < 0 || sf_error(st.file.get()) != SF_ERR_NO_ERROR) {
    block.clear();
    return make_error(fmt::format("{}: {}", st.path.string(), sf_strerror(st.file.get())));
  }
  block.resize(static_cast<size_t>(got) * channels);
  st.non_finite += silence_non_finite(block);
  st.frames_read += got;
  if (got > 0) return {};
  // A recording cut while it was read ends early without a word from the library.
  if (Status whole = check_wav_read_whole(st.path, static_cast<int64_t>(st.info.frames), st.frames_read); !whole)
    return make_error(fmt::format("{}: {}", st.path.string(), whole.error()));
  return {};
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
