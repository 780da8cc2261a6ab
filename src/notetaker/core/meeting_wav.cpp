#include "notetaker/core/meeting_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "audio_toolkit/audio/utils/wav_read.h"

namespace velto::notetaker {
namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
std::array<unsigned char, 4> to_le32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

bool is_chunk_id(const unsigned char* p) {
  for (int i = 0; i < 4; ++i)
    if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z') || (p[i] >= '0' && p[i] <= '9') || p[i] == ' '))
      return false;
  return true;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_at(int fd, off_t at, uint32_t value) {
  auto bytes = to_le32(value);
  return ::pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
}

// True when the bytes from `at` to `size` are whole chunks (id, length, body).
bool trailing_chunks_fill(int fd, uint64_t at, uint64_t size) {
  if (at >= size) return false;
  while (at + 8 <= size) {
    unsigned char header[8];
    if (::pread(fd, header, 8, static_cast<off_t>(at)) != 8 || !is_chunk_id(header)) return false;
    const uint32_t len = le32(header + 4);
    at += 8 + static_cast<uint64_t>(len) + (len & 1);
    if (at == size) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<WavTrackFile>> WavTrackFile::create(const std::filesystem::path& path, uint32_t rate) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return make_error(sf_strerror(nullptr));
  // No PEAK chunk: its maximum would need the whole track, and the header stays plain.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return std::unique_ptr<WavTrackFile>(new WavTrackFile(f));
}

WavTrackFile::~WavTrackFile() { (void)finalize(); }

Status WavTrackFile::append(std::span<const float> samples) {
  if (!file_) return make_error("the WAV file is closed");
  if (samples.empty()) return {};
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  if (sf_write_float(file_, samples.data(), n) != n) return make_error(sf_strerror(file_));
  return {};
}

Status WavTrackFile::append_silence(uint64_t count) {
  static const std::vector<float> zeros(4096, 0.0f);
  while (count > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
    if (Status s = append(std::span<const float>(zeros.data(), n)); !s) return s;
    count -= n;
  }
  return {};
}

Status WavTrackFile::refresh_header() {
  if (!file_) return make_error("the WAV file is closed");
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(file_) != SF_ERR_NO_ERROR) return make_error(sf_strerror(file_));
  return {};
}

Status WavTrackFile::finalize() {
  if (!file_) return {};
  SNDFILE* f = file_;
  file_ = nullptr;
  if (sf_close(f) != 0) return make_error("cannot finish the WAV file");
  return {};
}

bool wav_file_exists(const std::filesystem::path& path) { return audio::read_wav_spec(path).ok(); }

std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path) {
  if (!wav_file_exists(path)) return std::nullopt;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  sf_close(f);
  if (info.samplerate <= 0 || info.frames < 0) return std::nullopt;
  return static_cast<int64_t>(info.frames) * 1000 / info.samplerate;
}

Status repair_wav_lengths(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (file.fd < 0) return make_error(system_error("cannot open the WAV file"));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return make_error(system_error("cannot read the WAV file's size"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<unsigned char> head(static_cast<size_t>(std::min<uint64_t>(size, 65536)));
  if (::pread(file.fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    return make_error(system_error("cannot read the WAV file"));
  if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
    return make_error("not a WAV file");

  uint16_t block_align = 0;
  std::optional<size_t> fact_count_at;
  std::optional<size_t> data_at;  // first byte of the samples
  uint32_t declared = 0;
  for (size_t pos = 12; pos + 8 <= head.size();) {
    const unsigned char* chunk = head.data() + pos;
    const uint32_t len = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && pos + 8 + 14 <= head.size()) block_align = le16(chunk + 8 + 12);
    if (std::memcmp(chunk, "fact", 4) == 0 && len >= 4) fact_count_at = pos + 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      data_at = pos + 8;
      declared = len;
      break;
    }
    pos += 8 + static_cast<size_t>(len) + (len & 1);
  }
  if (!data_at || block_align == 0) return make_error("not a WAV file");

  const uint64_t present = size - *data_at;
  const uint64_t whole = std::min<uint64_t>(present - present % block_align, 0xFFFFFFFFull - *data_at - 8);
  if (declared == whole && size == *data_at + whole) return {};
  // A finished file may carry chunks of its own after the samples: when what follows the
  // declared length reads as chunks that end exactly at the end of the file, it is complete.
  if (declared < present && trailing_chunks_fill(file.fd, *data_at + declared + (declared & 1), size)) return {};
  if (size != *data_at + whole && ::ftruncate(file.fd, static_cast<off_t>(*data_at + whole)) != 0)
    return make_error(system_error("cannot cut the WAV file's torn sample"));
  bool ok = write_at(file.fd, static_cast<off_t>(*data_at - 4), static_cast<uint32_t>(whole)) &&
            write_at(file.fd, 4, static_cast<uint32_t>(*data_at + whole - 8));
  if (ok && fact_count_at) ok = write_at(file.fd, static_cast<off_t>(*fact_count_at), static_cast<uint32_t>(whole / block_align));
  if (!ok) return make_error(system_error("cannot write the WAV header"));
  if (::fsync(file.fd) != 0) return make_error(system_error("cannot write the WAV header"));
  return {};
}

}  // namespace velto::notetaker
