#pragma once
// The audio recording manager owns the microphone for the dictation pipeline: one recorder
// object (with its voice-activity detector), the open/close of the microphone stream (the
// recorder worker), the choice of input device and the state shared with mute-while-recording,
// the watchdog and the voice-activity switch. One instance is shared (std::shared_ptr) by every
// thread that needs it.
//
// Lock order where locks nest: recording_binding_mu, then is_open_mu, then mute_mu and
// recorder_mu. recording_binding_mu is never taken while is_open_mu is held.
//
// A dictation drives it like this. Start: clear early_finish_flag(); refuse while
// recording_binding is set; ++close_generation; start_microphone_stream(); set_active_recording_id
// (binding); capturing = true; empty carried_samples; store start_mode; ++dictation_counter;
// recorder->start(mode); remember_recording_chime_output (audio_feedback/chimes.h);
// start_microphone_watchdog(dictation_counter). Stop: read and clear
// early_finish_flag(); recorder->stop(); put carried_samples in front of the samples; a thread
// running ChimePlayer::unmute_then_play_stop_chime; schedule_idle_microphone_close(delay);
// save_wav_file (audio_toolkit/audio/utils/wav_save.h) on a worker thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/recorder/audio_recorder.h"
#include "managers/audio/audio_context.h"
#include "managers/audio/live_audio_sink.h"
#include "utils/clock.h"
#include "utils/task_threads.h"
#include "managers/audio/mute.h"

namespace velto::audio {

// Whether the microphone stream stays open between dictations.
enum class MicrophoneMode { AlwaysOn, OnDemand };

struct ResolvedDeviceCache {
  std::optional<std::string> name;  // empty cache: no name
  InputDevice device;
};

struct DeviceResolution {
  std::optional<std::string> missing_name;  // a configured name that was not found
  std::optional<InputDevice> device;
};

// A Core Audio-style entry of the input device list: position, name, id, default flag.
struct InputDeviceEntry {
  std::string index;
  std::string name;
  platform::audio::DeviceId id = 0;
  bool is_default = false;
};
Result<std::vector<InputDeviceEntry>> list_input_devices(platform::audio::AudioHost& host);
// The devices that play sound, numbered among themselves the same way ("0", "1", ...; a device
// without a name is "Unknown"); is_default marks the system's default output.
Result<std::vector<InputDeviceEntry>> list_output_devices(platform::audio::AudioHost& host);

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  struct Options {
    std::chrono::milliseconds pause_timeout{2000};        // recorder stop handshake
    std::chrono::milliseconds watchdog_interval{250};     // microphone watchdog poll
    Clock* clock = &real_clock();                        // the watchdog's and idle close's waits; outlives the manager
  };

  explicit AudioRecordingManager(AudioContext context) : AudioRecordingManager(std::move(context), Options{}) {}
  AudioRecordingManager(AudioContext context, Options options);
  ~AudioRecordingManager();
  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // Opens the stream, or rebuilds it when a reopen was requested or the recorder died; a no-op
  // on an open, healthy stream. Error: "Failed to open recorder: {}" or build_vad's error.
  Status start_microphone_stream();
  // Undoes a mute, keeps the samples of a capture in progress in carried_samples, shuts the
  // worker down.
  void close_microphone_stream();
  DeviceResolution resolve_input_device(const settings::AppSettings& settings);
  Status ensure_vad();
  // Starts a worker for the recorder unless a healthy one runs.
  Status open_recorder(AudioRecorder& recorder, std::optional<InputDevice> device);
  std::optional<std::string> recording_binding_id();
  void clear_resolved_device();
  // Stores the binding of the dictation in progress (none: no dictation).
  void set_active_recording_id(std::optional<std::string> binding);
  // Closes the stream after `delay` unless something needed it since.
  void schedule_idle_microphone_close(std::chrono::milliseconds delay);
  // The idle-close thread's body: sleeps `delay`, then closes unless a later need advanced the
  // generation or a recording runs. `waited` is the delay to report when the caller slept.
  void run_idle_microphone_close(std::chrono::milliseconds delay, uint64_t generation,
                                 std::optional<std::chrono::milliseconds> waited = std::nullopt);
  // "recording-ready" to the overlay.
  void emit_recording_ready();
  // Replaces the recorder with one for another backend, putting the old one back when the new
  // one cannot open the microphone. Refused while recording.
  Status switch_vad_backend(settings::VadBackend backend);

  // ---- applying a settings change to the live stream (blocking; never on the UI thread) ----
  // AlwaysOn opens the stream (its error leaves the mode OnDemand); OnDemand closes it unless a
  // dictation records, which keeps it until the dictation ends.
  Status update_mode(MicrophoneMode mode);
  // The saved `selected_microphone` changed: an open stream is reopened on it at once, or, while
  // a dictation records, at the next stream start. Error: the reopening's (the stream is closed).
  Status update_selected_device();
  // Refused with "Cannot change the input channel while recording"; otherwise an open stream is
  // reopened with the channel. A failed reopening puts the previous channel back, leaves the
  // stream closed and returns its error. The caller saves `selected_channel` after success.
  Status update_selected_channel(std::optional<uint16_t> channel);
  MicrophoneMode microphone_mode();

  const AudioContext& context() const { return ctx_; }
  const Options& options() const { return options_; }

  // Starts the "velto-mic-watch" thread running microphone_watchdog for this dictation; the
  // manager owns it (it ends with the dictation, or when the manager is destroyed).
  Status start_microphone_watchdog(uint64_t counter_value);

  // Shared state (see the lock order above).
  std::mutex recording_binding_mu;
  std::optional<std::string> recording_binding;  // guarded by recording_binding_mu
  std::mutex recorder_mu;
  std::unique_ptr<AudioRecorder> recorder;  // guarded by recorder_mu
  std::mutex is_open_mu;
  bool is_open = false;  // guarded by is_open_mu
  std::mutex capturing_mu;
  bool capturing = false;  // guarded by capturing_mu
  std::mutex mute_mu;
  MuteState mute;  // guarded by mute_mu
  std::atomic<uint64_t> close_generation{0};
  std::shared_ptr<LiveAudioSink> live_sink = std::make_shared<LiveAudioSink>();
  std::atomic<bool> dictation_active{false};
  std::mutex device_cache_mu;
  ResolvedDeviceCache device_cache;  // guarded by device_cache_mu
  std::mutex dictation_binding_mu;
  std::optional<std::string> dictation_binding;  // guarded by dictation_binding_mu
  std::mutex start_mode_mu;
  uint8_t start_mode = 1;  // guarded by start_mode_mu
  std::mutex carried_samples_mu;
  std::vector<float> carried_samples;  // guarded by carried_samples_mu
  std::atomic<uint64_t> dictation_counter{0};
  std::atomic<bool> reopen_requested{false};
  std::mutex mode_mu;
  MicrophoneMode mode = MicrophoneMode::OnDemand;  // guarded by mode_mu; the copy of always_on_microphone

 private:
  AudioContext ctx_;
  Options options_;
  // The watchdog and idle-close threads; declared last, so they are joined before the rest goes.
  TaskThreads threads_{"microphone"};
};

// The process-wide early-finish flag: set by finish_dictation_early, cleared by the dictation
// start, read and cleared by the dictation stop.
std::atomic<bool>& early_finish_flag();

// Ends the dictation in progress early (as a second toggle press), keeping its text.
void finish_dictation_early(AudioRecordingManager& manager, const std::string& reason);

// The watchdog body, one thread ("velto-mic-watch") per dictation: repairs a stream that dies
// while the user speaks (at most 3 times), else ends the dictation early.
void microphone_watchdog(std::shared_ptr<AudioRecordingManager> manager, uint64_t counter_value);
// The same, ending at once when `stop` is requested (the manager's own watchdog thread).
void microphone_watchdog_until_stopped(std::shared_ptr<AudioRecordingManager> manager, uint64_t counter_value,
                                       std::stop_token stop);

}  // namespace velto::audio
