/*
 * Names, writes, measures and reads the WAV files of a recordings folder. Writing goes through a
 * temporary file in the same folder, which is synced and then published under the first free
 * second; the start-up sweep finds leftovers by the same prefix. Lengths come from the header
 * alone through libsndfile, while samples come from a FloatWavSource that is checked on opening.
 */
#include "managers/history/recording_files.h"

#include <fcntl.h>
#include <sndfile.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "logging/log.h"
#include "managers/history/log_target.h"
#include "utils/path_component.h"

namespace velto::history {

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// The mask drops the sample encoding and byte order bits, so 16-bit and float WAV files both
// match. WAVEX is the extensible form of the same container.
bool is_wav_format(int format) {
  int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
}

// Shared by write_recording and remove_partial_recordings, which must agree on it. The leading dot
// also keeps recording_name_seconds from taking a temporary file for a recording.
constexpr std::string_view kPartialPrefix = ".velto-recording-";

std::string errno_text(int err) { return std::strerror(err); }

// Puts a finished file under its final name without ever replacing one that exists.
int publish_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks and renames in one step; a plain rename would replace an existing file.
  // Returns 0 or the errno value.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean the flag or the call is not supported. Other errors, EEXIST among them,
  // go to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing name too.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // Both names now refer to the same file, so dropping the temporary one leaves the data in place.
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> recording_path(const std::filesystem::path& dir, std::string_view name) {
  auto path = path_inside(dir, name, "the recording's file name");
  if (!path) {
    log::warn(kLogTarget, "Refusing a history entry's recording: {}", path.error());
    return std::nullopt;
  }
  return std::move(path).value();
}

int64_t wav_duration_ms(const std::filesystem::path& path) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file || info.samplerate <= 0 || info.channels <= 0 || info.frames < 0) return 0;
  // Multiplying first keeps the fraction of a second: 1600 frames at 16000 Hz give 100 ms.
  return info.frames * 1000 / info.samplerate;
}

std::optional<int64_t> recording_length_ms(const std::filesystem::path& dir, std::string_view name) {
  auto path = recording_path(dir, name);
  if (!path) return std::nullopt;
  const int64_t ms = wav_duration_ms(*path);
  // A recording shorter than one millisecond also counts as having no length: 15 frames at 16000
  // Hz round down to 0.
  return ms > 0 ? std::optional<int64_t>(ms) : std::nullopt;
}

std::optional<int64_t> wav_frames(const std::filesystem::path& path) {
  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  // The format is checked because libsndfile also opens other containers, such as AIFF.
  if (!file || !is_wav_format(info.format) || info.frames < 0) return std::nullopt;
  return info.frames;
}

std::optional<int64_t> recording_name_seconds(std::string_view name) {
  constexpr std::string_view kPrefix = "velto-", kSuffix = ".wav";
  // At least one character must lie between prefix and suffix, which also keeps the length below
  // from wrapping around.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto digits = [](std::string_view t) {
    // Eighteen digits always fit in int64_t, so std::stoll cannot throw.
    return !t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t dash = stem.find('-');
  // Without a dash, find gives npos and this takes the whole stem. In "velto-1000-2.wav" the
  // seconds are 1000; the 2 is checked, then dropped.
  std::string_view seconds = stem.substr(0, dash);
  if (!digits(seconds) || (dash != std::string_view::npos && !digits(stem.substr(dash + 1)))) return std::nullopt;
  return std::stoll(std::string(seconds));
}

Result<std::unique_ptr<audio::FloatWavSource>> open_recording(const std::filesystem::path& path) {
  auto source = audio::FloatWavSource::open(path);
  if (!source) return std::move(source).take_error();
  if (!(*source)->is_wav()) return make_error(fmt::format("{}: not a RIFF/WAVE file", path.string()));
  if ((*source)->channels() <= 0) return make_error(fmt::format("{}: no channels", path.string()));
  return source;
}

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
  auto source = open_recording(path);
  if (!source) return std::move(source).take_error();
  return audio::read_all(**source);
}

Result<std::string> write_recording(const std::filesystem::path& dir, std::span<const float> samples,
                                    int64_t unix_seconds, int sample_rate) {
  // The temporary file lies in the target folder because neither a rename nor a hard link can
  // cross file systems. mkstemp writes the chosen name back into this string.
  std::string temp = (dir / (std::string(kPartialPrefix) + "XXXXXX")).string();
  int fd = mkstemp(temp.data());
  if (fd < 0) return make_error(fmt::format("creating a recording in {}: {}", dir.string(), errno_text(errno)));
  // Callers build the message before this runs, so unlink cannot change the errno it reports.
  auto fail = [&](std::string message) {
    unlink(temp.c_str());
    return make_error(std::move(message));
  };

  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  {
    // close_desc: the sound file owns the descriptor from here on, and closes it also when it
    // cannot be opened (closing it again could close a descriptor another thread just opened).
    SndfilePtr file(sf_open_fd(fd, SFM_WRITE, &info, 1));
    // There is no handle to ask yet; with null, libsndfile reports the last failed open.
    if (!file) return fail(fmt::format("writing recording: {}", sf_strerror(nullptr)));
    sf_count_t written = sf_write_float(file.get(), samples.data(), static_cast<sf_count_t>(samples.size()));
    if (written != static_cast<sf_count_t>(samples.size()))
      return fail(fmt::format("writing recording: {}", sf_strerror(file.get())));
    sf_write_sync(file.get());
  }  // sf_close writes the final header sizes

  // The data must be on disk before the name appears, or a crash could leave a named, empty file.
  int sync_fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (sync_fd < 0 || fsync(sync_fd) != 0) {
    // Kept because close may overwrite errno.
    int err = errno;
    if (sync_fd >= 0) close(sync_fd);
    return fail(fmt::format("syncing recording: {}", errno_text(err)));
  }
  close(sync_fd);

  // Publishing is itself the test for a free name, so no other writer can slip in between a check
  // and the rename. With 1000 and 1001 taken, a call for 1000 returns "velto-1002.wav".
  for (int64_t second = unix_seconds;; ++second) {
    std::string name = fmt::format("velto-{}.wav", second);
    int err = publish_no_replace(temp, dir / name);
    if (err == 0) {
      // The earlier fsync covers the file's contents; the new name is an entry of the folder,
      // which needs its own. A failure here is not reported, since the recording already exists.
      int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd >= 0) {
        fsync(dir_fd);
        close(dir_fd);
      }
      return name;
    }
    if (err != EEXIST) return fail(fmt::format("saving recording {}: {}", name, errno_text(err)));
  }
}

int remove_partial_recordings(const std::filesystem::path& dir) {
  int removed = 0;
  std::error_code ec;
  // The error_code forms do not throw on file system errors, so a missing folder simply gives 0.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(kPartialPrefix, 0) != 0) continue;
    std::error_code remove_ec;
    // A separate error code lets the sweep go on after a file that cannot be removed.
    if (std::filesystem::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

}  // namespace velto::history
