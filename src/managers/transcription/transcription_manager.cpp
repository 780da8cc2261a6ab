/*
 * Keeps at most one transcription model ready, in the worker process or in an in-process slot, and
 * loads, reports and unloads it. A load empties the in-process slot, forgets the current id, fills
 * one of the two places and only then publishes the new id. The is_loading_ flag, taken before
 * load_model and given back by end_loading, makes loads started here follow one another, and
 * waiters sleep on loading_changed_ meanwhile. Unloading runs on request, after a transcription
 * under the immediate policy, or from the idle watcher thread. Separate mutexes guard the slot,
 * the id and the loading flag.
 */
#include "managers/transcription/transcription_manager.h"

#include <cmath>

#include "engine_supervisor/worker_process.h"
#include "logging/log.h"

namespace velto::transcription {

namespace es = engine_supervisor;

namespace {

const char* accelerator_name(settings::TranscribeAcceleratorSetting a) {
  switch (a) {
    case settings::TranscribeAcceleratorSetting::Cpu: return "Cpu";
    case settings::TranscribeAcceleratorSetting::Gpu: return "Gpu";
    default: return "Auto";
  }
}

const char* ort_name(settings::OrtAcceleratorSetting a) {
  switch (a) {
    case settings::OrtAcceleratorSetting::Cpu: return "cpu";
    case settings::OrtAcceleratorSetting::Cuda: return "cuda";
    case settings::OrtAcceleratorSetting::DirectMl: return "directml";
    case settings::OrtAcceleratorSetting::Rocm: return "rocm";
    default: return "auto";
  }
}

std::string device_debug(const es::DeviceSelector& d) {
  switch (d.kind) {
    case es::DeviceSelector::Kind::Index: return fmt::format("Index({})", d.index);
    case es::DeviceSelector::Kind::Key: return fmt::format("Key(\"{}\")", d.key);
    default: return "Auto";
  }
}

// The in-process family as the log names it.
const char* onnx_pipeline_name(EngineType type) {
  switch (type) {
    case EngineType::Parakeet: return "parakeet";
    case EngineType::Moonshine: return "moonshine";
    case EngineType::MoonshineStreaming: return "moonshine streaming";
    case EngineType::SenseVoice: return "SenseVoice";
    case EngineType::GigaAM: return "GigaAM";
    case EngineType::Canary: return "canary";
    case EngineType::Cohere: return "cohere";
    // A worker model has no ONNX pipeline. As the switch has no default, a compiler can warn when
    // a new engine type is not named here.
    case EngineType::TranscribeCpp: break;
  }
  return "unknown";
}

// No value means no idle limit. The immediate setting lands there too, but idle_watcher turns it
// away before asking.
std::optional<uint64_t> idle_limit_s(settings::ModelUnloadTimeout t) {
  using T = settings::ModelUnloadTimeout;
  switch (t) {
    case T::Min2: return 120;
    case T::Min5: return 300;
    case T::Min10: return 600;
    case T::Min15: return 900;
    case T::Hour1: return 3600;
    case T::Sec15: return 15;
    default: return std::nullopt;
  }
}

// An unset value becomes a JSON null, so the event has the same four keys whatever happened.
nlohmann::json nullable(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// The process-wide ONNX accelerator choice the in-process families read when they build sessions.
std::atomic<settings::OrtAcceleratorSetting> g_ort_accelerator{settings::OrtAcceleratorSetting::Auto};

}  // namespace

// Gives the choice stored by the latest load_model, so a changed setting counts from the next load
// on.
settings::OrtAcceleratorSetting current_ort_accelerator() { return g_ort_accelerator.load(); }

// ---- LiveAudioSink ------------------------------------------------------------------------------

void LiveAudioSink::push(std::span<const float> samples) {
  // The flag turns samples away without the mutex while nothing is connected. It can change right
  // after this look, so the sender is tested again under the lock. The samples are copied because
  // the span belongs to the caller and the receiver reads them later.
  if (!active_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  if (sender_) (void)sender_->send(LiveInput::audio(std::vector<float>(samples.begin(), samples.end())));
}

// Hands the sender back so that the caller can still send through it. A push holds the mutex for
// its whole send, so once this returns no more audio follows from here. A second call returns
// nothing: the reset is needed because an optional that was moved from still counts as holding a
// value.
std::optional<LiveSender> LiveAudioSink::close() {
  active_.store(false, std::memory_order_release);
  std::lock_guard lock(mu_);
  auto out = std::move(sender_);
  sender_.reset();
  return out;
}

void LiveAudioSink::disconnect() { (void)close(); }

void LiveAudioSink::connect(LiveSender sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
  // Raised last, when the sender is in place.
  active_.store(true, std::memory_order_release);
}

// Reads and drops live input until a finalize, a cancel or the channel's end. A finalize is
// answered with a fallback, so whoever waits for its reply is not left waiting.
void drain_live_input(LiveReceiver& receiver) {
  while (auto m = receiver.recv()) {
    if (m->kind == LiveInput::Kind::Finalize) {
      (void)m->reply->send(LiveFallback{});
      break;
    }
    if (m->kind == LiveInput::Kind::Cancel) break;
  }
  receiver.close();
}

// ---- construction -------------------------------------------------------------------------------

TranscriptionManager::TranscriptionManager(ManagerDeps deps) : deps_(std::move(deps)) {
  engine_ = deps_.spawn_supervisor ? deps_.spawn_supervisor() : es::spawn_engine_supervisor();
  // Without this the idle time would count from zero on the clock, and the watcher would find the
  // first model long past its limit.
  last_activity_ms_.store(now_ms());
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(ManagerDeps deps) {
  bool watch = deps.start_idle_watcher && !deps.quiet;
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(std::move(deps)));
  // The thread starts only once the manager is fully built. It holds a plain pointer: a shared one
  // would keep the manager alive for as long as the thread runs, and the destructor that ends the
  // thread would not be reached. The plain pointer stays valid because the destructor joins.
  if (watch) m->watcher_ = std::thread([raw = m.get()] { raw->idle_watcher(); });
  return m;
}

TranscriptionManager::~TranscriptionManager() {
  {
    // The flag is set under the watcher's mutex, so the watcher either sees it before it sleeps or
    // is woken by the notification. The join then waits for an unload already under way.
    std::lock_guard lock(watcher_mu_);
    watcher_shutdown_ = true;
  }
  watcher_cv_.notify_all();
  if (watcher_.joinable()) {
    watcher_.join();
    log::debug(kLogTarget, "Idle watcher thread joined successfully");
  }
}

uint64_t TranscriptionManager::now_ms() const { return static_cast<uint64_t>(deps_.clock->unix_millis()); }

// ---- state --------------------------------------------------------------------------------------

std::optional<es::LoadedInfo> TranscriptionManager::get_loaded_info() const { return engine_.shared->loaded(); }

bool TranscriptionManager::has_in_process_engine() const {
  std::lock_guard lock(engine_mu_);
  return engine_slot_ != nullptr;
}

bool TranscriptionManager::model_loaded() const { return get_loaded_info().has_value() || has_in_process_engine(); }

std::optional<std::string> TranscriptionManager::current_model_id() const {
  std::lock_guard lock(model_id_mu_);
  return model_id_;
}

void TranscriptionManager::emit_model_state(const ModelStateEvent& e) const {
  if (deps_.quiet || !deps_.events) return;
  try {
    deps_.events->emit("model-state-changed", nlohmann::json{{"event_type", e.event_type},
                                                             {"model_id", nullable(e.model_id)},
                                                             {"model_name", nullable(e.model_name)},
                                                             {"error", nullable(e.error)}});
  } catch (...) {
    // A front end that cannot take the event changes nothing here.
  }
}

// ---- unloading ----------------------------------------------------------------------------------

std::optional<Channel<es::Unit>::Receiver> TranscriptionManager::unload_engine_model() {
  auto [tx, rx] = Channel<es::Unit>::make();
  // Held until the command is sent, so that raising the generation, clearing the loaded
  // information and queuing the unload appear as one step to others that take this mutex.
  std::lock_guard lock(engine_.shared->loaded_info_mu);
  engine_.shared->unload_generation.fetch_add(1);
  engine_.shared->loaded_info.reset();
  // No receiver means that the command could not be sent, so there is no answer to wait for.
  if (!engine_.send(es::UnloadCommand{std::move(tx)})) return std::nullopt;
  return std::move(rx);
}

// Empties both places without waiting for the worker; the caller may wait on the returned
// receiver. The "unloaded" event can therefore precede the worker's answer. An in-process engine
// in the middle of a run lives on until that run lets go of it.
std::optional<Channel<es::Unit>::Receiver> TranscriptionManager::release_model() {
  auto pending = unload_engine_model();
  {
    std::lock_guard lock(engine_mu_);
    engine_slot_.reset();
  }
  {
    std::lock_guard lock(model_id_mu_);
    model_id_.reset();
  }
  emit_model_state({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  return pending;
}

void TranscriptionManager::unload_model() {
  auto started = std::chrono::steady_clock::now();
  log::debug(kLogTarget, "Starting to unload model");
  // Returns when the worker has answered or its end of the channel has closed, unlike
  // unload_if_immediate_policy, which drops the receiver so that a finished text is not held up.
  if (auto pending = release_model()) (void)pending->recv();
  log::debug(kLogTarget, "Model unloaded manually (took {}ms)",
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

void TranscriptionManager::unload_if_immediate_policy(const std::string& reason) {
  if (deps_.quiet) return;
  if (deps_.settings().model_unload_timeout != settings::ModelUnloadTimeout::Immediately) return;
  if (!model_loaded()) return;
  log::info(kLogTarget, "Immediately unloading model after {}", reason);
  (void)release_model();
}

void TranscriptionManager::idle_watcher() {
  log::debug(kLogTarget, "Idle watcher thread started");
  while (true) {
    {
      std::unique_lock lock(watcher_mu_);
      // Sleeps one poll interval or until the shutdown wakes it. The lock ends with this block, so
      // the destructor can set its flag while the checks or an unload below are running.
      deps_.clock->wait_until(lock, watcher_cv_, deps_.clock->now() + deps_.idle_poll, [&] { return watcher_shutdown_; });
      if (watcher_shutdown_) break;
    }
    auto s = deps_.settings();
    // This policy is carried out by unload_if_immediate_policy after a transcription.
    if (s.model_unload_timeout == settings::ModelUnloadTimeout::Immediately) continue;
    // A recording in progress will need the model the moment it ends, and a model in use is not
    // idle however long the use takes.
    if ((deps_.is_recording && deps_.is_recording()) || uses_.load() > 0) {
      // Renewing the time here makes the limit count from about the end of the use, not from its
      // start.
      touch_activity();
      if (model_loaded())
        log::debug(kLogTarget, "A recording or a transcription is in progress; the model stays loaded");
      continue;
    }
    auto limit = idle_limit_s(s.model_unload_timeout);
    if (!limit) continue;
    uint64_t now = now_ms(), last = last_activity_ms_.load();
    // This is wall-clock time and can be set back. The subtraction is unsigned and would then wrap
    // to a huge idle time, so such a case counts as no idle time.
    uint64_t idle_ms = now > last ? now - last : 0;
    // Exactly the limit is not yet over it: with two minutes, 120,000 ms keeps the model and
    // 120,001 ms unloads it, at the first poll that sees it.
    if (idle_ms <= *limit * 1000) continue;
    if (!model_loaded()) continue;
    log::info(kLogTarget, "Model idle for {}s (limit: {}s), unloading", idle_ms / 1000, *limit);
    auto started = std::chrono::steady_clock::now();
    unload_model();
    log::info(kLogTarget, "Model unloaded due to inactivity (took {}ms)",
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  }
  log::debug(kLogTarget, "Idle watcher thread shutting down gracefully");
}

// ---- loading ------------------------------------------------------------------------------------

bool TranscriptionManager::is_loading() const {
  std::lock_guard lock(loading_mu_);
  return is_loading_;
}

// Returns once no load is running, which does not say that the last one succeeded.
void TranscriptionManager::wait_for_load() const {
  std::unique_lock lock(loading_mu_);
  loading_changed_.wait(lock, [&] { return !is_loading_; });
}

// The test and the claim share one lock, so of several callers only one gets true. That one must
// call end_loading, or the waiters sleep on.
bool TranscriptionManager::try_begin_loading() {
  std::lock_guard lock(loading_mu_);
  if (is_loading_) return false;
  is_loading_ = true;
  return true;
}

void TranscriptionManager::end_loading() {
  {
    std::lock_guard lock(loading_mu_);
    is_loading_ = false;
  }
  loading_changed_.notify_all();
}

void TranscriptionManager::emit_loading_failed(const std::string& id, std::optional<std::string> name,
                                               const std::string& text) const {
  emit_model_state({"loading_failed", id, std::move(name), text});
}

// Does not touch is_loading_ itself; ensure_model_loaded and begin_background_load claim it around
// this call. Each return after "loading_started" follows a "loading_failed" or "loading_completed"
// event. The catalogue checks come first, so an id that fails them leaves the present model as it
// is.
Status TranscriptionManager::load_model(const std::string& model_id, std::optional<uint64_t> device_index) {
  auto s = deps_.settings();
  log::info(kLogTarget, "sonvex accelerator preference: {} (applied on next model load)",
            accelerator_name(s.transcribe_accelerator));
  // Stored before build_engine is called, as the sessions take their accelerator from it.
  g_ort_accelerator.store(s.ort_accelerator);
  log::info(kLogTarget, "ORT accelerator set to: {}", ort_name(s.ort_accelerator));

  auto started = std::chrono::steady_clock::now();
  log::debug(kLogTarget, "Starting to load model: {}", model_id);
  emit_model_state({"loading_started", model_id, std::nullopt, std::nullopt});

  // No model chosen yet is not a missing model: the pages say so instead of naming a blank one.
  if (model_id.empty()) {
    const std::string text = "No model selected";
    emit_loading_failed(model_id, std::nullopt, text);
    return make_error(text);
  }
  auto info = deps_.models->get_model_info(model_id);
  if (!info) {
    std::string text = fmt::format("Model not found: {}", model_id);
    emit_loading_failed(model_id, std::nullopt, text);
    return make_error(text);
  }
  if (!info->is_downloaded) {
    emit_loading_failed(model_id, info->name, "Model not downloaded");
    return make_error("Model not downloaded");
  }
  auto path = deps_.models->get_model_path(model_id);
  if (!path) {
    emit_loading_failed(model_id, info->name, path.error());
    return std::move(path).take_error();
  }
  {
    // The old engine is let go before the new one is built, so that two need not be in memory at
    // once. The price is that a load failing after this point leaves the slot empty.
    std::lock_guard lock(engine_mu_);
    engine_slot_.reset();
  }
  // An in-process model takes over from the worker's, whose unload is waited for before the build
  // starts. A worker model is instead sent as a load command below.
  if (info->engine_type != EngineType::TranscribeCpp) {
    if (auto pending = unload_engine_model()) (void)pending->recv();
  }
  {
    std::lock_guard lock(model_id_mu_);
    model_id_.reset();
  }

  if (info->engine_type == EngineType::TranscribeCpp) {
    if (Status st = load_worker_model(model_id, *path, device_index); !st) {
      emit_loading_failed(model_id, info->name, st.error());
      return st;
    }
  } else {
    auto built = deps_.build_engine ? deps_.build_engine(model_id, info->engine_type, *path)
                                    : Result<std::shared_ptr<InProcessEngine>>(make_error(
                                          fmt::format("Failed to load model {}: in-process models are not available in this build", model_id)));
    if (!built) {
      emit_loading_failed(model_id, info->name, built.error());
      return std::move(built).take_error();
    }
    // The slot and its run mutex change under one lock, which is what lets run_in_process copy a
    // matching pair.
    std::lock_guard lock(engine_mu_);
    engine_slot_ = std::move(*built);
    engine_run_mu_ = std::make_shared<std::mutex>();
    log::info(kLogTarget, "Model '{}' runs in this process on the {} ONNX pipeline", model_id,
              onnx_pipeline_name(info->engine_type));
  }
  {
    std::lock_guard lock(model_id_mu_);
    model_id_ = model_id;
    // release_model clears the current id but not this one, so ensure_model_loaded can bring back
    // the model that was in use.
    last_loaded_ = model_id;
  }
  touch_activity();
  emit_model_state({"loading_completed", model_id, info->name, std::nullopt});
  log::debug(kLogTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id,
             std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  return {};
}

Status TranscriptionManager::load_worker_model(const std::string& id, const std::filesystem::path& path,
                                               std::optional<uint64_t> index) {
  es::ModelSpec spec;
  spec.path = path.string();
  // A device index from the caller overrides the accelerator setting. Otherwise Cpu fixes the
  // backend, Gpu names a device only if one was chosen, and in the remaining cases the spec keeps
  // its defaults.
  if (index) {
    spec.device = es::DeviceSelector::by_index(*index);
  } else {
    auto s = deps_.settings();
    using A = settings::TranscribeAcceleratorSetting;
    if (s.transcribe_accelerator == A::Cpu) spec.backend = es::WorkerBackend::Cpu;
    if (s.transcribe_accelerator == A::Gpu && s.transcribe_gpu_device)
      spec.device = es::DeviceSelector::by_key(*s.transcribe_gpu_device);
  }
  auto [tx, rx] = Channel<Result<es::LoadedInfo>>::make();
  std::string stopped = "the transcription engine has stopped";
  // A command that cannot be sent and a channel closed without a reply both report a stopped
  // engine; an error in the reply is the load's own and gains the model's id as context.
  if (!engine_.send(es::LoadCommand{spec, std::move(tx)}))
    return make_error(ErrorCode::Unavailable, fmt::format("Failed to load model {}: {}", id, stopped));
  auto reply = rx.recv();
  if (!reply) return make_error(ErrorCode::Unavailable, fmt::format("Failed to load model {}: {}", id, stopped));
  if (!*reply) return std::move(*reply).with_context(fmt::format("Failed to load model {}", id)).take_error();
  const auto& li = reply->value();
  // The abilities are known only from the loaded model, so the catalogue is told of them here.
  deps_.models->record_engine_capabilities(id, li.capabilities.supports_streaming, li.capabilities.supports_translate,
                                           li.capabilities.supports_language_detect, li.capabilities.languages);
  log::info(kLogTarget,
            "Loaded sonvex model '{}' (requested {}, requested device {}, bound backend '{}', bound device '{}', "
            "supports_streaming={}, supports_translate={}, supports_language_detect={})",
            id, es::name_of(spec.backend), device_debug(spec.device), li.backend, li.device,
            li.capabilities.supports_streaming, li.capabilities.supports_translate,
            li.capabilities.supports_language_detect);
  log::info(kLogTarget, "Model '{}' runs in the speech engine's worker as the {} family{}", id,
            li.arch.empty() ? "unnamed" : li.arch, li.variant.empty() ? "" : fmt::format(" ({} variant)", li.variant));
  return {};
}

// Waits for a load in progress, then looks again, since that load may have failed. With nothing
// loaded it claims the flag and loads on the calling thread.
Status TranscriptionManager::ensure_model_loaded() {
  std::unique_lock lock(loading_mu_);
  loading_changed_.wait(lock, [&] { return !is_loading_; });
  if (model_loaded()) return {};
  // The last loaded model is tried first and the selected one after it, if it differs: with A last
  // loaded and B selected, the order is A, B; with A for both, A is tried once.
  std::vector<std::string> candidates;
  {
    std::lock_guard id_lock(model_id_mu_);
    if (!last_loaded_.empty()) candidates.push_back(last_loaded_);
  }
  if (const std::string selected = deps_.settings().selected_model;
      !selected.empty() && (candidates.empty() || candidates[0] != selected))
    candidates.push_back(selected);
  if (candidates.empty()) return make_error("No model selected");
  // Set under the same lock as the check above, so no other load can begin in between. The lock is
  // then released because load_model can take long and end_loading locks the same mutex.
  is_loading_ = true;
  lock.unlock();
  Status loaded;
  for (const std::string& id : candidates) {
    log::info(kLogTarget, "No model is loaded for the audio that is ready; loading '{}' for it", id);
    loaded = load_model(id);
    if (loaded) break;
  }
  end_loading();
  // If no candidate loads, this is the error of the last one tried.
  return loaded;
}

// Starts a load on another thread and returns at once. A pending reload loads the selected model
// even if one is loaded; without it a loaded model is enough.
void TranscriptionManager::begin_background_load() {
  std::lock_guard lock(loading_mu_);
  if (is_loading_) return;
  bool reload = reload_pending_.load(std::memory_order_acquire);
  if (!reload && model_loaded()) return;
  is_loading_ = true;
  // The captured shared pointer keeps the manager alive until the load is over. The thread may
  // start while loading_mu_ is still held here; its end_loading then waits for this function to
  // return.
  Status started = threads_.spawn([self = shared_from_this(), reload] {
    // Cleared before the settings are read, so a reload asked for during the load stays pending
    // for the next call.
    if (reload) self->reload_pending_.store(false);
    auto s = self->deps_.settings();
    if (Status st = self->load_model(s.selected_model); !st) log::error(kLogTarget, "Failed to load model: {}", st.error());
    self->end_loading();
  });
  if (!started) {
    // Done by hand because end_loading would lock loading_mu_ a second time, and this function
    // still holds it.
    is_loading_ = false;
    loading_changed_.notify_all();
    log::error(kLogTarget, "Failed to load model: {}", started.error());
  }
}

}  // namespace velto::transcription
