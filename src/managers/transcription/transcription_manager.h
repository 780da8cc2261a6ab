#pragma once
// The TranscriptionManager owns the speech model dictation uses: the engine supervisor's handle
// (the worker process holds native models), the in-process engine slot (ONNX families), the id of
// the loaded model, the loading flag callers wait on, the idle watcher that unloads a model
// nobody uses, batch transcription and the live preview.
//
// Shared by std::shared_ptr; every method may be called from any thread. Locks are taken one at
// a time (see each member); the loaded-model slot of the engine handle is held only while the
// unload command is queued, so clearing it and queuing the unload are one step for its readers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "audio_toolkit/vad/voice_activity_detector.h"
#include "engine_supervisor/supervisor.h"
#include "managers/transcription/live_preview.h"
#include "managers/transcription/model_catalog.h"
#include "platform/shell/event_emitter.h"
#include "settings/app_settings.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::transcription {

inline constexpr const char* kLogTarget = "nodra_app_lib::managers::transcription";

// Builds the voice gate that tells speech from noise in a long recording, for the settings of the
// moment; none when there is none to use.
using VoiceDetectorFactory =
    std::function<std::unique_ptr<audio::VoiceActivityDetector>(const settings::AppSettings&)>;

struct ManagerDeps {
  std::shared_ptr<ModelCatalog> models;                   // required
  std::function<settings::AppSettings()> settings;       // required
  std::shared_ptr<shell::EventEmitter> events;           // none: events dropped
  EngineBuilder build_engine;                             // none: ONNX families fail to load
  TextFilter filter;                                      // none: the raw text is kept
  // A recording (a dictation's or a meeting's) is in progress: the model it will need stays loaded.
  std::function<bool()> is_recording;
  std::function<engine_supervisor::EngineHandle()> spawn_supervisor;  // none: the application's own
  bool quiet = false;                                     // no model-state events, no immediate unload
  // Chinese script of the live text; none: shown as the engine wrote it.
  std::function<std::optional<std::string>(const std::string& text, const std::vector<std::string>& languages)>
      detect_text_language;
  std::function<std::string(const std::string& text, bool cantonese, settings::ChineseScript)> convert_chinese_script;
  // The voice gate a long recording is cut by; none: only silence is left out of its pieces.
  VoiceDetectorFactory voice_detector;
  bool start_idle_watcher = true;
  std::chrono::milliseconds idle_poll{10'000};
  Clock* clock = &real_clock();                           // idle time and the watcher's polls; outlives the manager
};

// "model-state-changed" payload.
struct ModelStateEvent {
  std::string event_type;
  std::optional<std::string> model_id, model_name, error;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  static std::shared_ptr<TranscriptionManager> create(ManagerDeps deps);
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // ---- state ----
  std::optional<engine_supervisor::LoadedInfo> get_loaded_info() const;
  bool has_in_process_engine() const;
  // A worker model, or else an in-process engine.
  bool model_loaded() const;
  std::optional<std::string> current_model_id() const;
  const engine_supervisor::EngineHandle& engine_handle() const { return engine_; }
  ModelCatalog& models() const { return *deps_.models; }
  const std::shared_ptr<ModelCatalog>& model_catalog() const { return deps_.models; }
  settings::AppSettings settings() const { return deps_.settings(); }
  bool quiet() const { return deps_.quiet; }

  // ---- unloading ----
  // Clears the worker slot, bumps the unload generation and queues Unload; the reply receiver,
  // or none when the supervisor has gone.
  std::optional<Channel<engine_supervisor::Unit>::Receiver> unload_engine_model();
  std::optional<Channel<engine_supervisor::Unit>::Receiver> release_model();
  void unload_model();
  void unload_if_immediate_policy(const std::string& reason);

  // ---- loading ----
  Status load_model(const std::string& model_id, std::optional<uint64_t> device_index = std::nullopt);
  void begin_background_load();
  // Waits while a load runs.
  void wait_for_load() const;
  // Enters the loading flag; false when a load already runs. Leave with end_loading().
  bool try_begin_loading();
  void end_loading();
  void set_reload_pending() { reload_pending_.store(true, std::memory_order_release); }
  bool is_loading() const;

  // ---- transcription ----
  // A model is loaded when none is (an idle unload, say, took it), so the audio that is ready
  // does not lose its words for want of one: the model loaded last (what the caller was using, a
  // meeting's model included), else the selected one. Waits for a load in progress first. An
  // error when there is none to load or the loads failed (which each load announces itself).
  Status ensure_model_loaded();
  // The filtered text of a recording of 16 kHz mono samples: one already in memory (a dictation
  // just recorded), or one read from `source` only as far as the piece being transcribed needs,
  // so a long file is never held whole. A read that fails ends the transcription with the
  // source's error (which the source keeps: source.failure()).
  Result<std::string> transcribe(std::vector<float> samples);
  Result<std::string> transcribe(audio::SampleSource& source);
  void handle_engine_failure(const std::string& model_id, const std::string& error);

  // ---- live preview ----
  std::shared_ptr<LiveAudioSink> live_sink() const { return live_sink_; }
  std::atomic<bool> live_stream_running{false};
  std::atomic<uint64_t> next_stream_number{1};
  std::atomic<uint64_t> live_worker_slot{0};
  void run_live_preview(LiveReceiver receiver, uint64_t number);
  // Runs run_live_preview on a thread the manager owns; it ends when the receiver's sink closes.
  Status start_live_preview(LiveReceiver receiver, uint64_t number);
  // Closes the sink; a running preview gets Cancel. Clears live_stream_running.
  void close_live_sink();

  // The transcript filter the manager was given (the raw text when none).
  std::string filter_text(const std::string& raw, const settings::AppSettings& s, bool skip_custom_words,
                          const LanguageEvidence& evidence, const std::vector<std::string>& languages) const {
    return deps_.filter ? deps_.filter(raw, s, skip_custom_words, evidence, languages) : raw;
  }

  void emit_model_state(const ModelStateEvent& e) const;
  uint64_t last_activity_ms() const { return last_activity_ms_.load(); }
  void touch_activity() { last_activity_ms_.store(now_ms()); }

  // Held while the model is used (a transcription, a live preview): the idle watcher never
  // unloads a model in use, and the use counts as activity until it ends.
  class InUse {
   public:
    explicit InUse(TranscriptionManager& m) : m_(m) { m_.uses_.fetch_add(1); }
    ~InUse() {
      m_.touch_activity();
      m_.uses_.fetch_sub(1);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    TranscriptionManager& m_;
  };

 private:
  explicit TranscriptionManager(ManagerDeps deps);
  uint64_t now_ms() const;
  void idle_watcher();
  void emit_loading_failed(const std::string& id, std::optional<std::string> name, const std::string& text) const;
  Status load_worker_model(const std::string& id, const std::filesystem::path& path, std::optional<uint64_t> index);
  Result<std::string> transcribe_window(audio::SampleWindow& window);
  // The worker's transcript of the recording in `window`: of the whole recording, or of its
  // pieces of speech (long_recording.h) within `max_audio_ms` (0: no bound), their texts joined in
  // order and the first language any of them named. One cancel ticket for them all.
  Result<engine_supervisor::Transcript> run_in_worker(const std::string& model_id,
                                                      const engine_supervisor::RunOptions& options,
                                                      audio::SampleWindow& window, int64_t max_audio_ms,
                                                      const settings::AppSettings& s);
  // Builds the voice gate that tells speech from noise in a recording cut into pieces (none
  // without a detector).
  std::function<std::unique_ptr<audio::VoiceActivityDetector>()> voice_detector_for(
      const settings::AppSettings& s) const;
  Result<std::string> run_in_process(const std::string& model_id, const settings::AppSettings& s,
                                     const std::string& resolved, audio::SampleWindow& window,
                                     std::vector<std::string>& languages, LanguageEvidence& evidence);

  ManagerDeps deps_;
  engine_supervisor::EngineHandle engine_;
  mutable std::mutex engine_mu_;
  std::shared_ptr<InProcessEngine> engine_slot_;  // guarded by engine_mu_
  // Serialises runs on the engine in the slot; replaced together with it.
  std::shared_ptr<std::mutex> engine_run_mu_ = std::make_shared<std::mutex>();  // guarded by engine_mu_
  mutable std::mutex model_id_mu_;
  std::optional<std::string> model_id_;  // guarded by model_id_mu_
  std::string last_loaded_;              // guarded by model_id_mu_: kept by unloads
  std::atomic<uint64_t> last_activity_ms_{0};
  std::atomic<int> uses_{0};  // InUse holders
  mutable std::mutex loading_mu_;
  mutable std::condition_variable loading_changed_;
  bool is_loading_ = false;  // guarded by loading_mu_
  std::atomic<bool> reload_pending_{false};
  std::shared_ptr<LiveAudioSink> live_sink_ = std::make_shared<LiveAudioSink>();
  std::mutex watcher_mu_;
  std::condition_variable watcher_cv_;
  bool watcher_shutdown_ = false;  // guarded by watcher_mu_
  std::thread watcher_;
  // Background loads and live previews. Their jobs hold the manager, so it is destroyed only
  // after they end (on the last one's thread, which TaskThreads then leaves to its reaper).
  TaskThreads threads_{"transcription"};
};

// Holds the loading flag for a load that must not overlap another (the model switch command);
// its release clears the flag and wakes every waiter.
class LoadingGuard {
 public:
  // Only after try_begin_loading() succeeded.
  explicit LoadingGuard(TranscriptionManager& manager) : manager_(manager) {}
  ~LoadingGuard() { manager_.end_loading(); }
  LoadingGuard(const LoadingGuard&) = delete;
  LoadingGuard& operator=(const LoadingGuard&) = delete;

 private:
  TranscriptionManager& manager_;
};

// ---- compute devices ----
struct GpuDeviceOption {
  std::string id;
  std::string name;
  uint64_t total_vram_mb = 0;
};
struct AvailableAccelerators {
  std::vector<std::string> transcribe{"auto", "cpu", "gpu"};
  std::vector<std::string> ort{"cpu"};
  std::vector<GpuDeviceOption> gpu_devices;
};
// The compute devices the manager's engine sees (a worker is started to ask), or the reason they
// could not be listed.
Expected<std::vector<engine_supervisor::DeviceInfo>, std::string> list_compute_devices(const TranscriptionManager& manager);
void log_compute_devices(const TranscriptionManager& manager);
AvailableAccelerators compute_device_options(const TranscriptionManager& manager);
AvailableAccelerators accelerators_from(const std::vector<engine_supervisor::DeviceInfo>& devices);

}  // namespace velto::transcription
