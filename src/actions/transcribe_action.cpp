// The dictation bindings' start and stop, run on the coordinator thread.
#include <algorithm>
#include <cctype>
#include <thread>

#include "actions/action_table.h"
#include "actions/log_target.h"
#include "actions/pipeline.h"
#include "actions/recording_file.h"
#include "engine_supervisor/worker_process.h"
#include "logging/log.h"

namespace velto::actions {
namespace {

// The same target string as kTarget in chimes.cpp, so the chime output lines of both files are
// logged under one name.
constexpr const char* kFeedbackTarget = "nodra_app_lib::audio_feedback";

using Steady = std::chrono::steady_clock;
using engine_supervisor::format_duration;

std::string optional_debug(const std::optional<std::string>& s) {
  return s ? fmt::format("Some(\"{}\")", *s) : std::string("None");
}

// Claims the live-preview slot and starts the worker; false when another worker holds it.
void start_live_preview(DictationApp& app) {
  auto& tm = *app.transcription;
  // A slot value of 0 means that no worker holds it. A refusal is only logged: start() does not
  // learn of it and goes on to record.
  if (tm.live_sink()->active() || tm.live_worker_slot.load(std::memory_order_acquire) != 0) {
    log::warn(kLogTarget, "start_stream called while a stream worker is already active");
    return;
  }
  uint64_t number = tm.next_stream_number.fetch_add(1);
  uint64_t expected = 0;
  // The slot may have been taken since the load above, so the claim is one compare-and-swap from
  // 0. Of two callers that both saw it free, one wins and the other leaves before touching the
  // sink.
  if (!tm.live_worker_slot.compare_exchange_strong(expected, number)) {
    log::warn(kLogTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [tx, rx] = Channel<transcription::LiveInput>::make();
  tm.live_sink()->connect(std::move(tx));
  // stop() reads this flag to choose the overlay phase, so a value left by an earlier stream must
  // not survive. It is cleared before the worker starts, so nothing set during the new stream is
  // overwritten.
  tm.live_stream_running.store(false, std::memory_order_release);
  if (Status started = tm.start_live_preview(std::move(rx), number); !started)
    log::warn(kLogTarget, "Live preview not started: {}", started.error());
}

}  // namespace

std::string recording_error_type(ErrorCode code) {
  switch (code) {
    case ErrorCode::PermissionDenied: return "microphone_permission_denied";
    case ErrorCode::NotFound: return "no_input_device";
    default: return "unknown";
  }
}

void set_overlay_phase(DictationApp& app, const std::string& phase) {
  if (app.settings().overlay_style == settings::OverlayStyle::None) return;
  app.ui->show_recording_overlay(phase);
}

void emit_stream_phase_event(DictationApp& app, const std::string& kind) {
  if (app.events) app.events->emit("stream-phase-event", {{"phase", "working"}, {"kind", kind}});
}

// Starts the slow loads first, then checks the model, shows the overlay, connects the live preview
// and picks the chime output, and only then opens the recording. A refused recording has to undo
// the visible steps before it, so a new step placed above begin_recording may need its own line in
// the failure branch.
void TranscribeAction::start(DictationApp& app, const std::string& binding_id, const std::string&) {
  const auto t_start = Steady::now();
  log::debug(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);
  // Drops a request left from before this dictation; otherwise stop() would pass it on as an
  // interruption of this one.
  finish_early_requested().store(false, std::memory_order_release);

  auto t = Steady::now();
  app.transcription->begin_background_load();
  // The task holds its own copy of app.audio, not a reference to app. Its failure is logged at
  // debug level and does not stop the dictation.
  Status preloading = app.tasks.spawn([audio = app.audio] {
    if (Status st = audio->ensure_vad(); !st) log::debug(kLogTarget, "VAD pre-load failed: {}", st.error());
  });
  if (!preloading) log::debug(kLogTarget, "VAD pre-load not started: {}", preloading.error());
  auto model_kickoff = Steady::now() - t;

  auto s = app.settings();
  // The path is looked up only while no model is loaded. Returning here comes before the overlay,
  // tray and recording flag change, so there is nothing on screen to take back.
  if (!app.transcription->model_loaded()) {
    auto path = app.transcription->models().get_model_path(s.selected_model);
    if (!path) {
      log::warn(kLogTarget, "Not starting recording: no model can transcribe it ({})", path.error());
      return;
    }
  }

  t = Steady::now();
  auto info = app.transcription->models().get_model_info(s.selected_model);
  const bool streaming = info && info->supports_streaming;
  // With voice detection off the mode is 0 whatever the model; with it on, a streaming model gives
  // 2 and any other gives 1. A model without info counts as not streaming.
  const uint8_t mode = !s.vad_enabled ? 0 : streaming ? 2 : 1;
  auto plan = Steady::now() - t;

  t = Steady::now();
  if (s.overlay_style == settings::OverlayStyle::Minimal) app.ui->show_recording_overlay("recording");
  if (s.overlay_style == settings::OverlayStyle::Live) app.ui->show_recording_overlay(streaming ? "streaming" : "recording");
  app.ui->hide_dictation_card();
  auto overlay = Steady::now() - t;

  t = Steady::now();
  // Done before begin_recording, so the sink is already connected when capture begins.
  if (streaming) start_live_preview(app);
  auto stream_start = Steady::now() - t;

  log::debug(kLogTarget, "start-path pre-recording steps: model_kickoff={} settings+stream_plan={} overlay={} stream_start={}",
             format_duration(model_kickoff), format_duration(plan), format_duration(overlay),
             format_duration(stream_start));
  log::debug(kLogTarget, "Microphone mode - always_on: {}", s.always_on_microphone);

  t = Steady::now();
  std::optional<std::string> pin;
  // Only a dictation that chimes on the system output gets a pin. Otherwise pin stays empty, and
  // setting it still replaces the pin of the previous dictation.
  if (s.audio_feedback && (!s.selected_output_device || s.selected_output_device->empty() ||
                           *s.selected_output_device == "Default"))
    pin = app.ui->default_output_device_name();
  log::debug(kFeedbackTarget, "Chimes for this recording play to: {}", optional_debug(pin));
  set_pinned_chime_output(pin);
  log::debug(kLogTarget, "Pinned chime output in {}", format_duration(Steady::now() - t));

  // What is said reaches its file as it is captured, so a crash cannot take it with it.
  std::shared_ptr<RecordingFile> file;
  // Failing to create or attach the file is not fatal: file stays null and the recording goes
  // ahead without it.
  if (app.history) {
    auto made = RecordingFile::create(recording_path(app.history->recordings_dir(), app.clock->unix_seconds()));
    if (!made) {
      log::warn(kAudioTarget, "The recording stays in memory until it ends: {}", made.error());
    } else if (app.audio->record_into(*made)) {
      file = std::move(made).value();
    } else {
      (*made)->discard();
    }
  }

  const auto t_rec = Steady::now();
  Status started = app.audio->begin_recording(binding_id, mode);
  if (!started) {
    // The recorder was given this file by record_into, so it is asked to hand it back before the
    // file is discarded.
    if (file) {
      (void)app.audio->take_recording_file();
      file->discard();
    }
    log::debug(kLogTarget, "Failed to start recording: {}", started.error());
    app.transcription->close_live_sink();
    app.ui->hide_recording_overlay();
    app.ui->set_tray_state(TrayState::Idle);
    if (app.events)
      app.events->emit("recording-error",
                       {{"error_type", recording_error_type(started.code())}, {"detail", started.error()}});
  } else {
    log::debug(kAudioTarget, "Recording requested for binding {}", binding_id);
    log::debug(kLogTarget, "Recording request accepted in {}; waiting for first microphone samples",
               format_duration(Steady::now() - t_rec));
    // The readiness watcher gets the epoch of this recording. stop() raises the epoch, so a value
    // kept from here no longer matches afterwards.
    if (app.readiness)
      app.readiness->start(app, app.audio->take_readiness_signal(),
                           app.audio->recording_epoch.load(std::memory_order_acquire));
    app.ui->set_tray_state(TrayState::Recording);
    dictation_recording().store(true, std::memory_order_release);
    if (app.hooks) app.hooks->dictation_active_changed(true);
  }
  log::debug(kLogTarget, "TranscribeAction::start completed in {}", format_duration(Steady::now() - t_start));
}

void TranscribeAction::stop(DictationApp& app, const std::string& binding_id, const std::string&) {
  app.audio->recording_epoch.fetch_add(1, std::memory_order_acq_rel);
  dictation_recording().store(false, std::memory_order_release);
  if (app.hooks) app.hooks->dictation_active_changed(false);
  pipeline_busy().store(true, std::memory_order_release);
  // Reading and clearing in one step means that a request is consumed by one stop and cannot be
  // lost between the two.
  bool interrupted = finish_early_requested().exchange(false);

  PipelineInputs in;
  const auto stopped_at = Steady::now();
  in.stopped_at = stopped_at;
  log::debug(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);
  app.ui->set_tray_state(TrayState::Transcribing);

  auto s = app.settings();
  // The live phase needs both the Live style and a stream that is running. With the Live style but
  // no running stream, the ordinary overlay is set to "transcribing" instead.
  bool stream_phase = s.overlay_style == settings::OverlayStyle::Live &&
                      app.transcription->live_stream_running.load(std::memory_order_acquire);
  if (stream_phase) {
    emit_stream_phase_event(app, "transcribing");
  } else {
    set_overlay_phase(app, "transcribing");
  }
  // Run as a task so that the pipeline need not wait for the chime; if the task cannot start, only
  // the chime is lost.
  Status chiming = app.tasks.spawn([audio = app.audio] { audio->unmute_then_play_stop_chime(); });
  if (!chiming) log::warn(kLogTarget, "Stop chime not played: {}", chiming.error());

  in.binding_id = binding_id;
  in.generation = app.audio->operation_generation.load(std::memory_order_acquire);
  in.post_process = post_process_;
  in.stream_phase = stream_phase;
  in.interrupted = interrupted;
  spawn_dictation_pipeline(app, std::move(in));
  log::debug(kLogTarget, "TranscribeAction::stop completed in {}", format_duration(Steady::now() - stopped_at));
}

}  // namespace velto::actions
