#pragma once
// The start and stop chimes: WAV files of the chosen sound theme (built-in resources, or the
// user's "custom_start.wav" / "custom_stop.wav" in the data folder), played at the feedback
// volume on the chosen output device or the system output. Playing is synchronous: the call
// returns once the chime has finished, so callers run it on their own threads.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "managers/audio/audio_context.h"
#include "utils/clock.h"
#include "utils/mutex.h"

namespace velto::audio {

class AudioRecordingManager;

enum class Chime : uint8_t { Start = 0, Stop = 1 };

// The amplitude for a feedback volume: 10^((1 − min(v, 1)) × −30 / 20); 0 for v ≤ 0 or not finite.
float chime_gain(float volume);

// Length of a WAV file from its header ("data" size ÷ bytes per second); none when the header
// does not say.
std::optional<std::chrono::duration<double>> wav_duration(const std::filesystem::path& path);
// The same for the bytes of a file.
std::optional<std::chrono::duration<double>> wav_duration_of(std::string_view bytes);

std::optional<std::filesystem::path> chime_path(const AudioContext& ctx, settings::SoundTheme theme, Chime which);

// Remembers the system output of a starting dictation, whose chimes then play only there.
void remember_recording_chime_output(const AudioContext& ctx);
std::optional<std::string> recording_chime_output();
void set_recording_chime_output(std::optional<std::string> name);

class ChimePlayer {
 public:
  // The player waits out each sound on `clock`, which must outlive it.
  explicit ChimePlayer(AudioContext ctx, Clock& clock = real_clock());

  void play_chime(Chime which);
  // Errors are logged ("Failed to play sound '{}': {}"), never returned.
  void play_chime_file(const std::filesystem::path& path, bool follow_recording_output);
  // The same, answering why the sound did not play (a skipped chime whose output never settled
  // counts as played).
  Status try_play_chime_file(const std::filesystem::path& path, bool follow_recording_output);
  void unmute_then_play_stop_chime(AudioRecordingManager& manager);
  // Loads the sounds into the cache so that the first chime does not wait for decoding.
  void preload_system_sounds(const std::vector<std::filesystem::path>& paths);
  // Plays through the system output at the amplitude; false when it cannot.
  bool play_system_sound(const std::filesystem::path& path, float amplitude);

 private:
  struct Sound {
    std::vector<float> samples;  // interleaved
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    std::chrono::duration<double> length() const;
  };
  struct CacheEntry {
    std::shared_ptr<const Sound> sound;
    std::optional<std::filesystem::file_time_type> modified;
  };
  static Result<Sound> decode(const std::filesystem::path& path);
  std::shared_ptr<const Sound> cached_sound(const std::filesystem::path& path);
  // The wait after starting a sound: its header length bounded by the decoded audio.
  std::chrono::nanoseconds play_wait(const std::filesystem::path& path, const Sound* sound) const;
  Status play_on_named_device(const std::string& name, const std::filesystem::path& path, float amplitude);

  AudioContext ctx_;
  Clock& clock_;
  Mutex cache_mu_;
  std::map<std::filesystem::path, CacheEntry> cache_ VELTO_GUARDED_BY(cache_mu_);
};

}  // namespace velto::audio
