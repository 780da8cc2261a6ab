/*
 * Opens, reopens and closes the microphone stream and keeps track of which binding is recording.
 * Opening resolves the device, builds the recorder if there is none yet and opens it, with one
 * retry; closing saves the samples of a take that was still running. is_open_mu is held across a
 * whole open or close, and the narrower mutexes are taken inside it. The idle close takes
 * recording_binding_mu before is_open_mu, so code holding is_open_mu must not wait for
 * recording_binding_mu.
 */
#include "managers/audio/audio_recording_manager.h"

#include <thread>

#include "audio_toolkit/audio/utils/duration_text.h"
#include "logging/log.h"
#include "managers/audio/build_vad.h"
#include "managers/audio/log_target.h"
#include "platform/audio/lid_state.h"
#include "utils/thread_name.h"

namespace velto::audio {
namespace {

using Steady = std::chrono::steady_clock;

}  // namespace

namespace {

// The index counts the devices kept, not those listed: with an input, an output and another input,
// the inputs get "0" and "1". The default is recognised by name, so two devices sharing the
// default's name are both marked; if the default or its name cannot be read, none is.
Result<std::vector<InputDeviceEntry>> list_devices(platform::audio::AudioHost& host, bool input) {
  auto devices = host.devices();
  if (!devices) return std::move(devices).take_error();
  std::optional<std::string> default_name;
  if (auto id = input ? host.default_input_device() : host.default_output_device())
    if (auto name = host.device_name(*id)) default_name = *name;
  std::vector<InputDeviceEntry> out;
  size_t index = 0;
  for (const auto& d : *devices) {
    if (!(input ? d.has_input : d.has_output)) continue;
    std::string name = d.name.empty() ? "Unknown" : d.name;
    out.push_back({std::to_string(index++), name, d.id, default_name && *default_name == name});
  }
  return out;
}

}  // namespace

Result<std::vector<InputDeviceEntry>> list_input_devices(platform::audio::AudioHost& host) {
  return list_devices(host, true);
}

Result<std::vector<InputDeviceEntry>> list_output_devices(platform::audio::AudioHost& host) {
  return list_devices(host, false);
}

AudioRecordingManager::AudioRecordingManager(AudioContext context, Options options)
    : ctx_(std::move(context)), options_(options) {
  mode = ctx_.get_settings().always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
}

AudioRecordingManager::~AudioRecordingManager() {
  // Joined first, because the background threads use the members, the recorder among them, that go
  // away next.
  threads_.stop_and_join();
  std::lock_guard lock(recorder_mu);
  recorder.reset();
}

// Needs a manager owned by a shared_ptr, since shared_from_this throws otherwise.
Status AudioRecordingManager::start_microphone_watchdog(uint64_t counter_value) {
  // The watchdog holds the manager for the dictation it watches; a manager dropped meanwhile is
  // destroyed once the watchdog lets go of it.
  return threads_.spawn([self = shared_from_this(), counter_value](std::stop_token stop) {
    set_current_thread_name("velto-mic-watch");
    microphone_watchdog_until_stopped(self, counter_value, stop);
  });
}

// Calling this on a running stream changes nothing, unless a reopen was requested or the
// recorder's worker has died. On any error is_open is false, so the next call tries a full open
// again.
Status AudioRecordingManager::start_microphone_stream() {
  std::lock_guard open_lock(is_open_mu);
  if (is_open) {
    // Reading the request also clears it, so one request causes one reopen.
    bool rebuild = reopen_requested.exchange(false);
    if (!rebuild) {
      std::lock_guard lock(recorder_mu);
      rebuild = recorder && recorder->has_worker() && recorder->is_dead();
    }
    if (!rebuild) {
      log::trace(kTarget, "Microphone stream already active");
      return {};
    }
    log::warn(kTarget, "Microphone stream is no longer running (device disconnected?); reopening");
    {
      std::lock_guard lock(mute_mu);
      undo_mute_locked(ctx_, mute);
    }
    {
      std::lock_guard lock(recorder_mu);
      if (recorder) recorder->shutdown();
    }
    {
      std::lock_guard lock(capturing_mu);
      capturing = false;
    }
    // Set before the new open is tried: should that fail, the manager counts as closed. The cached
    // device is dropped too, as the one that disappeared may have been it.
    is_open = false;
    clear_resolved_device();
  }

  const auto start = Steady::now();
  {
    std::lock_guard lock(mute_mu);
    undo_mute_locked(ctx_, mute);
  }
  const settings::AppSettings s = ctx_.get_settings();
  auto t = Steady::now();
  DeviceResolution resolution = resolve_input_device(s);
  const auto device_resolve = Steady::now() - t;
  t = Steady::now();
  // Must succeed before the open below, which dereferences recorder without a check.
  if (Status st = ensure_vad(); !st) return st;
  const auto vad_ensure = Steady::now() - t;
  {
    std::lock_guard lock(recorder_mu);
    t = Steady::now();
    Status st = open_recorder(*recorder, resolution.device);
    if (!st) {
      log::warn(kTarget, "Recorder open failed ({}); re-resolving device and retrying once", st.error());
      // The first attempt may have used a cached id that no longer fits. Clearing the cache makes
      // the second resolve list the devices again; a second failure is returned to the caller.
      clear_resolved_device();
      resolution = resolve_input_device(s);
      Status again = open_recorder(*recorder, resolution.device);
      if (!again) return std::move(again).with_context("Failed to open recorder");
    }
    // t is not restarted for the retry, so the open time includes a failed first attempt and the
    // second resolve.
    log::debug(kTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}", duration_text(device_resolve),
               duration_text(vad_ensure), duration_text(Steady::now() - t));
  }
  is_open = true;

  if (resolution.missing_name) {
    bool reset = false;
    auto updated = ctx_.update_settings([&](settings::AppSettings& now) {
      // Compared against the settings as they are now: a microphone chosen in the meantime is
      // kept, and so is the normal choice when the missing name was the clamshell microphone. The
      // event is sent only if the choice was really reset.
      if (now.selected_microphone == resolution.missing_name) {
        now.selected_microphone.reset();
        reset = true;
      }
    });
    if (!updated) log::warn(kTarget, "Could not store the microphone reset: {}", updated.error());
    if (reset && ctx_.events)
      ctx_.events->emit("settings-changed", {{"setting", "selected_microphone"}, {"value", "Default"}});
  }
  log::info(kTarget, "Microphone stream initialized in {}", duration_text(Steady::now() - start));
  return {};
}

// Gives one of three answers: both fields empty for the system default, a device when the name was
// found, or missing_name alone when the devices were listed and the name was not among them. With
// the lid closed, the clamshell microphone goes before the selected one.
DeviceResolution AudioRecordingManager::resolve_input_device(const settings::AppSettings& s) {
  std::string wanted;
  bool have = false;
  if (s.clamshell_microphone) {
    auto t = Steady::now();
    const bool closed = ctx_.lid_closed ? ctx_.lid_closed() : platform::audio::lid_closed();
    log::debug(kTarget, "device resolve: clamshell_check={} (clamshell={})", duration_text(Steady::now() - t), closed);
    if (closed) {
      wanted = *s.clamshell_microphone;
      have = true;
    }
  }
  if (!have) {
    if (!s.selected_microphone) {
      log::debug(kTarget, "device resolve: no mic configured -> system default");
      return {};
    }
    wanted = *s.selected_microphone;
  }
  // Held through the listing, so a second caller asking for the same name waits and then finds the
  // cached entry.
  std::lock_guard lock(device_cache_mu);
  if (device_cache.name == wanted) {
    log::debug(kTarget, "device resolve: cache hit for '{}'", wanted);
    return {std::nullopt, device_cache.device};
  }
  auto t = Steady::now();
  auto devices = list_input_devices(*ctx_.host);
  if (!devices) {
    log::debug(kTarget, "Failed to list devices, using default: {}", devices.error());
    // A failed listing does not prove the microphone is gone. missing_name stays empty, so the
    // caller leaves the user's choice stored.
    return {};
  }
  const InputDeviceEntry* found = nullptr;
  for (const auto& d : *devices)
    if (d.name == wanted) {
      found = &d;
      break;
    }
  log::debug(kTarget, "device resolve: enumerate={} (found={})", duration_text(Steady::now() - t), found != nullptr);
  // Not cached, so a microphone plugged in later is found by the next resolve.
  if (!found) return {wanted, std::nullopt};
  InputDevice device{found->id, found->is_default};
  device_cache = {wanted, device};
  return {std::nullopt, device};
}

Status AudioRecordingManager::ensure_vad() {
  std::lock_guard lock(recorder_mu);
  // An existing recorder is kept as it is; later changes to the VAD backend or channel settings do
  // not reach it through here.
  if (recorder) return {};
  const settings::AppSettings s = ctx_.get_settings();
  auto built = build_vad(s.vad_backend, ctx_, s.selected_channel, live_sink, options_.pause_timeout);
  if (!built) return std::move(built).take_error();
  recorder = std::move(built).value();
  return {};
}

// The recorder logs its own messages (under the recorder's target) while it opens.
Status AudioRecordingManager::open_recorder(AudioRecorder& rec, std::optional<InputDevice> device) {
  return rec.open(device);
}

std::optional<std::string> AudioRecordingManager::recording_binding_id() {
  if (!dictation_active.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(dictation_binding_mu);
  return dictation_binding;
}

void AudioRecordingManager::clear_resolved_device() {
  std::lock_guard lock(device_cache_mu);
  // Dropping the name is enough: an empty optional equals no wanted name, so the device left
  // behind is not used.
  device_cache.name.reset();
}

// The binding is kept twice, under separate mutexes. The idle close holds recording_binding_mu for
// as long as the stream takes to close, and recording_binding_id() reads the other copy without
// waiting for that.
void AudioRecordingManager::set_active_recording_id(std::optional<std::string> binding) {
  {
    std::lock_guard lock(recording_binding_mu);
    recording_binding = binding;
  }
  {
    std::lock_guard lock(dictation_binding_mu);
    dictation_binding = binding;
  }
  // Stored last, so a reader that sees true finds the new binding already in place.
  dictation_active.store(binding.has_value(), std::memory_order_release);
}

void AudioRecordingManager::close_microphone_stream() {
  std::lock_guard open_lock(is_open_mu);
  if (!is_open) return;
  {
    std::lock_guard lock(mute_mu);
    undo_mute_locked(ctx_, mute);
  }
  bool was_capturing;
  {
    std::lock_guard lock(capturing_mu);
    was_capturing = std::exchange(capturing, false);
  }
  std::lock_guard lock(recorder_mu);
  if (recorder) {
    if (was_capturing && recorder->has_worker()) {
      // The samples are fetched before shutdown() ends the stream. They are appended, so samples
      // carried over from an earlier close and not yet taken are kept in front.
      if (auto samples = recorder->stop()) {
        std::lock_guard carried_lock(carried_samples_mu);
        carried_samples.insert(carried_samples.end(), samples->begin(), samples->end());
        log::warn(kTarget, "Microphone closed under a recording; keeping {} samples", samples->size());
      }
    }
    recorder->shutdown();
  }
  is_open = false;
  log::info(kTarget, "Microphone stream stopped");
}

void AudioRecordingManager::schedule_idle_microphone_close(std::chrono::milliseconds delay) {
  // Makes earlier pending closes void: if two calls get 5 and 6, the first wakes, sees 6 and does
  // nothing.
  const uint64_t generation = ++close_generation;
  // The thread only looks the manager up after its delay; a manager gone by then has nothing to
  // close, and one being destroyed stops the wait.
  Clock& clock = *options_.clock;
  Status started = threads_.spawn([weak = weak_from_this(), delay, generation, &clock](std::stop_token stop) {
    if (!clock.sleep_for(delay, stop)) return;
    // The wait is already over, so the delay passed is 0; the real one goes along for the log
    // text.
    if (auto self = weak.lock()) self->run_idle_microphone_close(std::chrono::milliseconds(0), generation, delay);
  });
  if (!started) log::warn(kTarget, "Idle microphone close not scheduled: {}", started.error());
}

void AudioRecordingManager::run_idle_microphone_close(std::chrono::milliseconds delay, uint64_t generation,
                                                      std::optional<std::chrono::milliseconds> waited) {
  options_.clock->sleep_for(delay);
  if (!waited) waited = delay;
  // Held until the stream is closed, so set_active_recording_id cannot register a new recording
  // between the check and the close.
  std::lock_guard lock(recording_binding_mu);
  if (close_generation.load() == generation && !recording_binding) {
    log::info(kTarget, "Closing idle microphone stream after {}", duration_text(*waited));
    close_microphone_stream();
  }
}

void AudioRecordingManager::emit_recording_ready() {
  // Only the overlay waits for it.
  if (ctx_.events) ctx_.events->emit_to("recording_overlay", "recording-ready", nullptr);
}

}  // namespace velto::audio
