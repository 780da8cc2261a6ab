/*
 * Finds, decodes and plays the chimes, and blocks until each one should have ended. A chime goes
 * either to the device named in the settings, decoded afresh, or to the system output through a
 * cache keyed by path and file time. A dictation can store the name of its output in a
 * process-wide variable; later chimes that follow it wait for that output to be the default again
 * and are dropped if it does not return. Because of the waits, callers need a thread that may
 * sleep.
 */
#include "audio_feedback/chimes.h"

#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "audio_toolkit/audio/utils/duration_text.h"
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"

namespace velto::audio {
namespace {

constexpr const char* kTarget = "nodra_app_lib::audio_feedback";
constexpr const char* kSoundTarget = "nodra_app_lib::audio_feedback::system_sound";
constexpr auto kTail = std::chrono::milliseconds(120);
constexpr auto kRouteTimeout = std::chrono::seconds(3);
constexpr auto kRoutePoll = std::chrono::milliseconds(50);
constexpr auto kUnmutePause = std::chrono::milliseconds(150);

// Shared by all players in the process, since the name belongs to the dictation and not to a
// player. An empty value means that chimes do not wait for a route.
Mutex g_chime_output_mu;
std::optional<std::string> g_chime_output VELTO_GUARDED_BY(g_chime_output_mu);

// Copies the bytes because a field may sit at an unaligned offset. The caller must have checked
// that four bytes remain at that position.
uint32_t le32(std::string_view b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string_view theme_stem(settings::SoundTheme theme) {
  switch (theme) {
    case settings::SoundTheme::Marimba: return "marimba";
    case settings::SoundTheme::Pop: return "pop";
    case settings::SoundTheme::Soft: return "soft";
    case settings::SoundTheme::Custom: break;
  }
  return "";
}

std::optional<std::string> default_output_name(platform::audio::AudioHost& host) {
  auto id = host.default_output_device();
  if (!id) return std::nullopt;
  auto name = host.device_name(*id);
  if (!name) return std::nullopt;
  return *name;
}

std::string some_text(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

}  // namespace

float chime_gain(float volume) {
  // The finite check comes first because a NaN would pass the comparison with 0. For volume 0.5
  // the line below gives -15 dB, an amplitude of about 0.178; a volume just above 0 gives about
  // 0.032, so 0 is a step down to silence.
  if (!std::isfinite(volume) || volume <= 0.0f) return 0.0f;
  return std::pow(10.0f, ((1.0f - std::min(volume, 1.0f)) * -30.0f) / 20.0f);
}

std::optional<std::chrono::duration<double>> wav_duration(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return wav_duration_of(bytes);
}

// Walks the chunks from offset 12 until "data". The byte rate must be known by then, so a file
// with "data" before "fmt " has no duration. The data size is taken as claimed, without comparing
// it with the bytes present; play_wait does the bounding.
std::optional<std::chrono::duration<double>> wav_duration_of(std::string_view b) {
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return std::nullopt;
  if (b.size() < 20 || b.compare(8, 4, "WAVE") != 0) return std::nullopt;
  // 64 bits wide, so adding a chunk size near 4 GiB cannot wrap round and send the walk backwards.
  uint64_t n = 12;
  std::optional<uint32_t> bytes_per_second;
  for (;;) {
    if (n + 8 > b.size()) return std::nullopt;
    const uint32_t size = le32(b, n + 4);
    if (b.compare(n, 4, "fmt ") == 0) {
      // The chunk body starts at n + 8 and the byte rate lies 8 bytes into it, hence n + 16 to n +
      // 20.
      bytes_per_second = n + 20 <= b.size() ? std::optional<uint32_t>(le32(b, n + 16)) : std::nullopt;
    } else if (b.compare(n, 4, "data") == 0) {
      if (!bytes_per_second || *bytes_per_second == 0) return std::nullopt;
      return std::chrono::duration<double>(static_cast<double>(size) / *bytes_per_second);
    }
    // Chunks are padded to an even length, and the size does not count the pad: a chunk of 3 bytes
    // moves n by 8 + 3 + 1 = 12.
    n += 8 + static_cast<uint64_t>(size) + (size & 1);
  }
}

// Builds the path without looking whether the file exists; a missing file shows up when it is
// played.
std::optional<std::filesystem::path> chime_path(const AudioContext& ctx, settings::SoundTheme theme, Chime which) {
  const bool start = which == Chime::Start;
  if (theme == settings::SoundTheme::Custom) {
    auto dir = ctx.app_data_dir ? ctx.app_data_dir() : std::nullopt;
    if (!dir) return std::nullopt;
    return *dir / (start ? "custom_start.wav" : "custom_stop.wav");
  }
  if (ctx.resource_dir.empty()) return std::nullopt;
  return ctx.resource(fmt::format("resources/{}_{}.wav", theme_stem(theme), start ? "start" : "stop"));
}

void remember_recording_chime_output(const AudioContext& ctx) {
  const settings::AppSettings s = ctx.get_settings();
  const auto& out = s.selected_output_device;
  std::optional<std::string> name;
  // With chimes off or a named device chosen, name stays empty, and storing it clears what the
  // previous dictation left.
  if (s.audio_feedback && (!out || out->empty() || *out == "Default")) name = default_output_name(*ctx.host);
  log::debug(kTarget, "Chimes for this recording play to: {}", some_text(name));
  set_recording_chime_output(std::move(name));
}

std::optional<std::string> recording_chime_output() {
  MutexLock lock(g_chime_output_mu);
  return g_chime_output;
}

void set_recording_chime_output(std::optional<std::string> name) {
  MutexLock lock(g_chime_output_mu);
  g_chime_output = std::move(name);
}

std::chrono::duration<double> ChimePlayer::Sound::length() const {
  if (sample_rate == 0 || channels == 0) return std::chrono::duration<double>(0);
  return std::chrono::duration<double>(static_cast<double>(samples.size() / channels) / sample_rate);
}

ChimePlayer::ChimePlayer(AudioContext ctx, Clock& clock) : ctx_(std::move(ctx)), clock_(clock) {}

Result<ChimePlayer::Sound> ChimePlayer::decode(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return make_error(sf_strerror(nullptr));
  Sound s;
  s.channels = static_cast<uint16_t>(info.channels);
  s.sample_rate = static_cast<uint32_t>(info.samplerate);
  // Read what the file holds, not what its header claims.
  std::vector<float> block(4096 * static_cast<size_t>(std::max(info.channels, 1)));
  for (;;) {
    sf_count_t got = sf_readf_float(f, block.data(), 4096);
    if (got <= 0) break;
    // got counts frames, while the vector holds interleaved samples, so a stereo block of 4096
    // frames adds 8192 values.
    s.samples.insert(s.samples.end(), block.begin(), block.begin() + got * info.channels);
  }
  sf_close(f);
  if (s.channels == 0 || s.sample_rate == 0) return make_error("not a playable WAV file");
  return s;
}

// Without a header length only the tail is waited out. With a null sound the header is believed as
// it stands.
std::chrono::nanoseconds ChimePlayer::play_wait(const std::filesystem::path& path, const Sound* sound) const {
  std::chrono::duration<double> wait = wav_duration(path).value_or(std::chrono::duration<double>(0));
  // A header may claim any length; the chime cannot last longer than the audio it holds.
  if (sound) wait = std::min(wait, sound->length());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(wait) + kTail;
}

std::shared_ptr<const ChimePlayer::Sound> ChimePlayer::cached_sound(const std::filesystem::path& path) {
  std::error_code ec;
  // The time is read before decoding. If the file is replaced in between, the entry carries the
  // older time and the next call loads it again.
  auto mtime = std::filesystem::last_write_time(path, ec);
  std::optional<std::filesystem::file_time_type> modified;
  if (!ec) modified = mtime;
  // Held while decoding too, so a second caller for the same file waits and then finds the entry.
  // Failures are not stored and are tried again on the next call.
  MutexLock lock(cache_mu_);
  auto it = cache_.find(path);
  if (it != cache_.end() && it->second.modified == modified) return it->second.sound;
  auto decoded = decode(path);
  if (!decoded) {
    log::warn(kSoundTarget, "Could not load the sound '{}': {}", path.string(), decoded.error());
    return nullptr;
  }
  auto sound = std::make_shared<const Sound>(std::move(decoded).value());
  cache_[path] = {sound, modified};
  return sound;
}

void ChimePlayer::preload_system_sounds(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) cached_sound(p);
}

bool ChimePlayer::play_system_sound(const std::filesystem::path& path, float amplitude) {
  auto sound = cached_sound(path);
  if (!sound) return false;
  auto device = ctx_.host->default_output_device();
  if (!device) return false;
  return ctx_.host->play(*device, sound->samples, sound->channels, sound->sample_rate, amplitude).ok();
}

void ChimePlayer::play_chime(Chime which) {
  const settings::AppSettings s = ctx_.get_settings();
  if (!s.audio_feedback) return;
  if (auto path = chime_path(ctx_, s.sound_theme, which)) play_chime_file(*path, true);
}

Status ChimePlayer::play_on_named_device(const std::string& name, const std::filesystem::path& path, float amplitude) {
  auto& host = *ctx_.host;
  std::optional<platform::audio::DeviceId> device;
  if (auto devices = host.devices()) {
    for (const auto& d : *devices)
      if (d.has_output && d.name == name) {
        // The search ends at the first output of that name even if it has no usable configuration;
        // the default device is then used.
        if (host.default_output_config(d.id)) device = d.id;
        break;
      }
  }
  if (!device) {
    log::warn(kTarget, "Device '{}' not found, using default device", name);
    auto id = host.default_output_device();
    if (!id) return std::move(id).take_error();
    if (auto config = host.default_output_config(*id); !config) return std::move(config).take_error();
    device = *id;
  }
  auto sound = decode(path);
  if (!sound) return std::move(sound).take_error();
  const auto start = clock_.now();
  if (Status st = host.play(*device, sound->samples, sound->channels, sound->sample_rate, amplitude); !st) return st;
  // The time already spent inside play() is taken off the wait.
  clock_.sleep_for(start + play_wait(path, &*sound) - clock_.now());
  log::debug(kTarget, "Feedback sound '{}' played in {}", path.string(), duration_text(clock_.now() - start));
  return {};
}

void ChimePlayer::play_chime_file(const std::filesystem::path& path, bool follow_recording_output) {
  (void)try_play_chime_file(path, follow_recording_output);
}

Status ChimePlayer::try_play_chime_file(const std::filesystem::path& path, bool follow_recording_output) {
  const settings::AppSettings s = ctx_.get_settings();
  const float amplitude = chime_gain(s.audio_feedback_volume);
  const std::optional<std::string> follow = follow_recording_output ? recording_chime_output() : std::nullopt;
  const auto& out = s.selected_output_device;
  Status result;
  if (out && !out->empty() && *out != "Default") {
    result = play_on_named_device(*out, path, amplitude);
  } else {
    const auto wait_start = clock_.now();
    if (follow) {
      const auto deadline = wait_start + kRouteTimeout;
      bool previous_matched = false, settled = false;
      // The route counts as settled after two matching polls in a row, so a match costs at least
      // one pause of 50 ms. A mismatch in between starts the count again. The match is tested
      // before the deadline, so a last poll at 3 s can still succeed.
      for (;;) {
        const bool matched = default_output_name(*ctx_.host) == *follow;
        if (matched && previous_matched) {
          settled = true;
          break;
        }
        previous_matched = matched;
        const auto now = clock_.now();
        if (now >= deadline) break;
        clock_.sleep_for(std::min<std::chrono::nanoseconds>(kRoutePoll, deadline - now));
      }
      if (!settled) {
        log::warn(kTarget,
                  "Chime output '{}' did not settle as the default in {}; skipping the chime instead of playing it "
                  "elsewhere",
                  *follow, duration_text(kRouteTimeout));
        // Returns OK, so a skipped chime is not reported as an error.
        return {};
      }
    }
    const auto play_start = clock_.now();
    if (play_system_sound(path, amplitude)) {
      auto sound = cached_sound(path);
      clock_.sleep_for(play_start + play_wait(path, sound.get()) - clock_.now());
      log::debug(kTarget, "Chime '{}' played on the system output (route wait {})", path.string(),
                 duration_text(play_start - wait_start));
    } else if (std::error_code ec; !std::filesystem::is_regular_file(path, ec)) {
      result = make_error("the sound file is missing");
    } else if (!cached_sound(path)) {
      result = make_error("the sound file cannot be read as audio");
    } else {
      result = make_error("no sound output is available");
    }
  }
  if (!result) log::error(kTarget, "Failed to play sound '{}': {}", path.string(), result.error());
  return result;
}

void ChimePlayer::unmute_then_play_stop_chime(AudioRecordingManager& manager) {
  // The pause is made only if a mute was really undone; otherwise the chime starts at once.
  if (undo_mute_while_recording(manager)) clock_.sleep_for(kUnmutePause);
  play_chime(Chime::Stop);
}

}  // namespace velto::audio
