/*
 * Writes a mono WAV track through libsndfile piece by piece, and mends the header of a track whose
 * writing stopped midway. A track goes from create through its appends to finalize, which the
 * destructor also runs; after that the handle is null, and append, refresh_header and sync return
 * an error. The rest works on file descriptors: read_layout walks the chunks up to the samples and
 * compares the declared length with the bytes present, read_wav_data_extent hands that on, and
 * repair_wav_lengths rewrites the length fields from it.
 */
#include "audio_toolkit/audio/utils/wav_track.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "audio_toolkit/audio/utils/sndfile_ptr.h"
#include "audio_toolkit/audio/utils/wav_save.h"
#include "utils/atomic_file.h"

namespace velto::audio {
namespace {

uint32_t le32(const unsigned char* p) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
  // bit of an int, and the result does not depend on the host's byte order.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
std::array<unsigned char, 4> to_le32(uint32_t v) {
  return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 24)};
}

// Accepts four letters, digits or spaces, which helps trailing_chunks_fill tell real chunks from
// leftover sample bytes.
bool is_chunk_id(const unsigned char* p) {
  for (int i = 0; i < 4; ++i)
    if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= 'a' && p[i] <= 'z') || (p[i] >= '0' && p[i] <= '9') || p[i] == ' '))
      return false;
  return true;
}

// Reads errno, so it has to be called before anything else can change it.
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
    // An odd body is followed by a pad byte that its length does not count: a length of 5 moves on
    // by 8 + 5 + 1 = 14 bytes. The position is 64-bit, so a huge length runs past the end instead
    // of wrapping round.
    at += 8 + static_cast<uint64_t>(len) + (len & 1);
    if (at == size) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<WavTrackFile>> WavTrackFile::create(const std::filesystem::path& path, uint32_t rate,
                                                           Encoding encoding) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | (encoding == Encoding::Pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
  std::string why;
  SNDFILE* f = create_sound_file(path, &info, &why);
  if (!f) return make_error(why);
  // No PEAK chunk: its maximum would need the whole track, and the header stays plain.
  sf_command(f, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  return std::unique_ptr<WavTrackFile>(new WavTrackFile(f, encoding));
}

WavTrackFile::~WavTrackFile() { (void)finalize(); }

// After an error the track may already hold part of the samples, since 16-bit ones go out in
// blocks of 2048. Float tracks take the values unconverted in a single write.
Status WavTrackFile::append(std::span<const float> samples) {
  if (!file_) return make_error("the WAV file is closed");
  if (samples.empty()) return {};
  if (encoding_ == Encoding::Float32) {
    const sf_count_t n = static_cast<sf_count_t>(samples.size());
    if (sf_write_float(file_, samples.data(), n) != n) return make_error(sf_strerror(file_));
    return {};
  }
  // Our own conversion (truncation), not libsndfile's rounding: the same values as a recording
  // written whole.
  int16_t block[2048];
  while (!samples.empty()) {
    const size_t n = std::min(samples.size(), std::size(block));
    for (size_t i = 0; i < n; ++i) block[i] = wav_sample_from_float(samples[i]);
    if (sf_write_short(file_, block, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
      return make_error(sf_strerror(file_));
    samples = samples.subspan(n);
  }
  return {};
}

Status WavTrackFile::append_silence(uint64_t count) {
  // One shared block of zeros serves every call and is only read: a count of 10000 is appended as
  // 4096, 4096 and 1808.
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
  // Rewrites the header with the lengths so far while the track stays open, so a reader, or a
  // crash later on, finds the samples written up to here accounted for.
  sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(file_) != SF_ERR_NO_ERROR) return make_error(sf_strerror(file_));
  return {};
}

Status WavTrackFile::sync() {
  if (!file_) return make_error("the WAV file is closed");
  sf_write_sync(file_);
  return {};
}

// The handle is cleared before the close, so a second call, or the destructor after an explicit
// call, does nothing and returns success. The destructor drops the error, so a caller that needs
// to know whether the close worked must call this itself.
Status WavTrackFile::finalize() {
  if (!file_) return {};
  SNDFILE* f = file_;
  file_ = nullptr;
  if (sf_close(f) != 0) return make_error("cannot finish the WAV file");
  return {};
}

namespace {

// The chunk layout of an open WAV file, as far as the repair and the truncation check need it.
struct WavLayout {
  WavDataExtent extent;
  uint64_t size = 0;
  uint16_t block_align = 0;
  std::optional<uint64_t> fact_count_at;
};

Result<WavLayout> read_layout(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(system_error("cannot read the WAV file's size"));
  WavLayout out;
  out.size = static_cast<uint64_t>(st.st_size);
  // Only the first 64 KiB are searched, so a file whose data chunk header lies beyond them is
  // refused as not a WAV file.
  std::vector<unsigned char> head(static_cast<size_t>(std::min<uint64_t>(out.size, 65536)));
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    return make_error(system_error("cannot read the WAV file"));
  if (head.size() < 12 || std::memcmp(head.data(), "RIFF", 4) != 0 || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
    return make_error("not a WAV file");
  for (size_t pos = 12; pos + 8 <= head.size();) {
    const unsigned char* chunk = head.data() + pos;
    const uint32_t len = le32(chunk + 4);
    // The block align field is 12 bytes into the chunk's body, hence the 14 bytes required. It
    // stays 0 when no such chunk comes before the samples.
    if (std::memcmp(chunk, "fmt ", 4) == 0 && pos + 8 + 14 <= head.size()) out.block_align = le16(chunk + 8 + 12);
    if (std::memcmp(chunk, "fact", 4) == 0 && len >= 4) out.fact_count_at = pos + 8;
    if (std::memcmp(chunk, "data", 4) == 0) {
      WavDataExtent& e = out.extent;
      e.data_offset = pos + 8;
      e.declared_bytes = len;
      e.present_bytes = out.size - std::min<uint64_t>(out.size, pos + 8);
      // arecord's stand-in is 2 GiB, a length a file cut short may claim as well: it counts as one
      // only with the RIFF length arecord writes beside it.
      const bool arecord_stand_in = len == 0x80000000u && le32(head.data() + 4) == 0x80000000u + (pos + 8 - 8);
      const bool stand_in = len == 0xFFFFFFFFu || len == 0x7FFFF000u || arecord_stand_in;
      e.open_ended = (stand_in && len > e.present_bytes) ||
                     (len == 0 && e.present_bytes > 0 && !trailing_chunks_fill(fd, e.data_offset, out.size));
      return out;
    }
    pos += 8 + static_cast<size_t>(len) + (len & 1);
  }
  return make_error("not a WAV file");
}

}  // namespace

Result<WavDataExtent> read_wav_data_extent(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return make_error(system_error("cannot open the WAV file"));
  return read_wav_data_extent(file.fd);
}

Result<WavDataExtent> read_wav_data_extent(int fd) {
  auto layout = read_layout(fd);
  if (!layout) return std::move(layout).take_error();
  return layout->extent;
}

Status repair_wav_lengths(const std::filesystem::path& path) {
  Fd file{open_own_file(path, O_RDWR)};
  if (file.fd < 0) return make_error(system_error("cannot open the WAV file"));
  auto layout = read_layout(file.fd);
  if (!layout) return std::move(layout).take_error();
  // Also keeps the remainder and the division below from dividing by zero.
  if (layout->block_align == 0) return make_error("not a WAV file");
  const uint64_t size = layout->size;
  const uint64_t data_at = layout->extent.data_offset;
  const uint32_t declared = layout->extent.declared_bytes;
  const uint64_t present = layout->extent.present_bytes;
  const uint16_t block_align = layout->block_align;

  // Drops a torn last frame and caps the length so that both header fields fit in 32 bits. With a
  // 44-byte header, 2-byte frames and 7 bytes present, 6 are kept: the file is cut to 50 bytes,
  // the data length becomes 6 and the RIFF length 42.
  const uint64_t whole = std::min<uint64_t>(present - present % block_align, 0xFFFFFFFFull - data_at - 8);
  if (declared == whole && size == data_at + whole) return {};
  // A finished file may carry chunks of its own after the samples: when what follows the
  // declared length reads as chunks that end exactly at the end of the file, it is complete.
  if (declared < present && trailing_chunks_fill(file.fd, data_at + declared + (declared & 1), size)) return {};
  // This can only shorten the file, since the kept length never exceeds what is present. The cut
  // comes before the header writes, so if the repair stops in between, the next one works the
  // lengths out again from the file's size.
  if (size != data_at + whole && ::ftruncate(file.fd, static_cast<off_t>(data_at + whole)) != 0)
    return make_error(system_error("cannot cut the WAV file's torn sample"));
  bool ok = write_at(file.fd, static_cast<off_t>(data_at - 4), static_cast<uint32_t>(whole)) &&
            write_at(file.fd, 4, static_cast<uint32_t>(data_at + whole - 8));
  // The fact chunk counts sample frames, not bytes.
  if (ok && layout->fact_count_at)
    ok = write_at(file.fd, static_cast<off_t>(*layout->fact_count_at), static_cast<uint32_t>(whole / block_align));
  if (!ok) return make_error(system_error("cannot write the WAV header"));
  if (::fsync(file.fd) != 0) return make_error(system_error("cannot write the WAV header"));
  return {};
}

}  // namespace velto::audio
