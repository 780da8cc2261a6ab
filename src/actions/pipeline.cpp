/*
 * Takes a dictation from the stop of its recording to pasted text and a history entry. The
 * recording is written on the blocking pool while the transcript is made, from the live stream if
 * that gives a usable answer and from the whole recording otherwise. The text is then
 * post-processed, handed to the delivery and saved. Between the steps the pipeline compares the
 * app's operation generation with its own, and a difference means the dictation was cancelled and
 * its recording must go. FinishGuard reports the end on every way out, and a separate path rescues
 * a running recording when the process exits.
 */
#include "actions/pipeline.h"

#include <sndfile.h>

#include <asio/post.hpp>
#include <exception>
#include <future>
#include <thread>

#include "actions/action_table.h"
#include "actions/log_target.h"
#include "actions/recording_file.h"
#include "actions/transcript_bound.h"
#include "audio_toolkit/audio/utils/sndfile_ptr.h"
#include "logging/log.h"
#include "managers/history/recording_files.h"

namespace velto::actions {
namespace {

// At the 16000 Hz mono that save_wav_file writes, this is one second, and the padded length below
// is 1.25 seconds. A capture of 8000 samples gets 12000 zeros and becomes 20000, one of 16000 is
// left alone, and an empty one stays empty so it can be reported as such.
constexpr size_t kShortRecordingSamples = 16000;
constexpr size_t kPaddedRecordingSamples = 20000;

using Steady = std::chrono::steady_clock;

std::string debug_duration(Steady::duration d) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(d).count());
}

// Any difference counts, not just a higher number. The answer can change right after it is given,
// so callers ask again before each step that has an effect outside the pipeline.
bool cancelled(DictationApp& app, uint64_t generation) {
  return app.audio->operation_generation.load(std::memory_order_acquire) != generation;
}

void hide_and_idle(DictationApp& app) {
  app.ui->hide_recording_overlay();
  app.ui->set_tray_state(TrayState::Idle);
}

// For the exits before finalize_live_transcription, which closes the sink itself. Exits after that
// call need hide_and_idle alone.
void close_sink_hide_and_idle(DictationApp& app) {
  app.transcription->close_live_sink();
  hide_and_idle(app);
}

bool is_blank(const std::string& s) {
  // The bytes are read as unsigned because std::isspace is undefined for negative values, which
  // the bytes of non-ASCII UTF-8 text can be as plain char. An empty string counts as blank.
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

// Runs `work` on the blocking pool; the future's value is the work's, or its failure text.
template <class T, class F>
std::future<Result<T>> on_blocking_pool(DictationApp& app, F work) {
  // A future taken from a promise does not block when destroyed, unlike one from std::async. A
  // cancelled pipeline can therefore return while the work still runs, and so the work must not
  // hold references to the caller's locals.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  asio::post(*app.blocking, [promise, work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (const std::exception& e) {
      // When work() throws, nothing has been stored in the promise yet, so it can still take the
      // failure. The waiter gets an error result and not an exception.
      promise->set_value(make_error(std::string(e.what())));
    } catch (...) {
      promise->set_value(make_error("unknown failure"));
    }
  });
  return future;
}

// WAV task outcome: the task's own failure is told apart from the save's.
struct WavOutcome {
  // Still holds its default, which reads as success, when the task threw. Readers must therefore
  // look at panic as well.
  Status saved;
  std::optional<std::string> panic;
};

// Where a recording ends up: named by the second the recording stopped, which the file written
// while capturing (named when it began) already is when both fall in the same second.
std::filesystem::path final_recording_path(const std::filesystem::path& folder, int64_t unix_seconds,
                                           const std::shared_ptr<RecordingFile>& file) {
  // A file begun in second 100 and stopped in second 100 keeps its path. Asking recording_path
  // there would find the name taken by this same file and add a suffix. If it stopped in second
  // 104, the target is velto-104.wav.
  if (file && history::recording_name_seconds(file->path().filename().string()) == unix_seconds &&
      file->path().parent_path() == folder)
    return file->path();
  return recording_path(folder, unix_seconds);
}

void remove_unsaved_recording(const std::filesystem::path& path, const std::shared_ptr<RecordingFile>& file) {
  // The failure may have come before or after the data reached its final name, so both places are
  // tried. If they are the same path, the second removal finds nothing and is skipped without a
  // log line.
  for (const auto& p : {path, file ? file->path() : std::filesystem::path()}) {
    std::error_code ec;
    if (p.empty() || !std::filesystem::remove(p, ec)) continue;
    log::info(kLogTarget, "Removed the recording {} that could not be saved", p.filename().string());
  }
}

// Writes the recording on the blocking pool (finishing the file it was captured into, when there
// is one), counted among the writes an orderly stop of the process waits for.
std::future<WavOutcome> write_recording_in_background(DictationApp& app, std::filesystem::path path,
                                                      std::vector<float> samples, std::shared_ptr<RecordingFile> file) {
  auto promise = std::make_shared<std::promise<WavOutcome>>();
  auto future = promise->get_future();
  auto writes = app.recording_writes;
  {
    // Counted before the task is posted. If the task counted itself, an exit falling between the
    // post and its start would see zero writes and not wait for this one.
    std::lock_guard lock(writes->mu);
    ++writes->in_flight;
  }
  asio::post(*app.blocking,
             [promise, writes, path = std::move(path), samples = std::move(samples), file = std::move(file)]() {
               WavOutcome out;
               try {
                 out.saved = file ? file->finish(samples, path) : save_wav_file(path, samples);
               } catch (const std::exception& e) {
                 out.panic = e.what();
               }
               // A recording that could not be written whole (a full disk) is no recording: what
               // part of it reached the disk would only come back as a broken entry.
               if (!out.saved || out.panic) remove_unsaved_recording(path, file);
               // Comes after the clean-up, so whoever learns of a failed save finds the partial
               // file already dealt with. The count drops last and under the lock, so the waiter
               // at exit cannot miss the change between its check and its sleep.
               promise->set_value(std::move(out));
               std::lock_guard lock(writes->mu);
               --writes->in_flight;
               writes->done.notify_all();
             });
  return future;
}

// A cancelled dictation leaves nothing behind: its recording goes once it is written, or it
// would stay in the folder with no entry to reach it by (and come back as a failed dictation at
// the next start).
void discard_recording(std::future<WavOutcome>& task, const std::filesystem::path& path) {
  // An empty path means there is no history, and then nothing was written.
  if (path.empty()) return;
  try {
    // Removing earlier could come before the write, which would then create the file after all.
    // Waiting does not consume the result.
    task.wait();
  } catch (...) {
  }
  std::error_code ec;
  // A file that is already gone sets no error, so a failed save that cleaned up after itself
  // causes no warning here.
  std::filesystem::remove(path, ec);
  if (ec)
    log::warn(kLogTarget, "Could not remove the cancelled recording {}: {}", path.filename().string(), ec.message());
}

// The recording's save: success, or why it failed.
Status check_wav_save_result(std::future<WavOutcome>& task) {
  WavOutcome out;
  try {
    // Takes the result out of the future, so this function may be called once per task. If the
    // task was destroyed without running, get() throws, and that is reported like a failure inside
    // the task.
    out = task.get();
  } catch (const std::exception& e) {
    out.panic = e.what();
  }
  if (out.panic) {
    log::error(kLogTarget, "WAV save task panicked: {}", *out.panic);
    return make_error(*out.panic);
  }
  if (!out.saved) {
    log::error(kLogTarget, "Failed to save or verify WAV file: {}", out.saved.error());
    return out.saved;
  }
  return {};
}

// A recording that arrived with no samples: a microphone that sent nothing (or only digital
// silence) is told apart from sound in which the voice gate found no speech.
DictationNotice nothing_recorded_notice(DictationApp& app) {
  const auto heard = app.audio->last_capture();
  if (heard)
    log::debug(kLogTarget, "The microphone delivered {} samples (loudest {:.6f}) before the voice gate",
               heard->input_samples, heard->peak);
  // With no capture to report on, the answer is NoSound, the same as for a silent one.
  return !heard || heard->silent() ? DictationNotice::NoSound : DictationNotice::NoSpeech;
}

}  // namespace

// The busy flag is cleared before the coordinator and the callback are told, so a new dictation
// started in answer to them does not find it still set by this one. An exception leaving a
// destructor would end the process, hence the catch around the unload.
FinishGuard::~FinishGuard() {
  pipeline_busy().store(false, std::memory_order_release);
  try {
    app_->transcription->unload_if_immediate_policy("transcription session");
  } catch (...) {
    // The coordinator must hear of the end whatever happened here.
  }
  if (app_->coordinator) app_->coordinator->send_processing_finished();
  if (app_->pipeline_finished) app_->pipeline_finished();
}

std::filesystem::path recording_path(const std::filesystem::path& folder, int64_t unix_seconds) {
  auto path = folder / fmt::format("velto-{}.wav", unix_seconds);
  // Anything at a name takes it, a link too: a recording is never written through one.
  auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  // With velto-100.wav taken it tries velto-100-1.wav, then velto-100-2.wav, until a name is free.
  for (int n = 1; taken(path); ++n) path = folder / fmt::format("velto-{}-{}.wav", unix_seconds, n);
  return path;
}

// Success means the samples were accepted by the writer and the closed file, opened again, reports
// the same number of frames. Frames and samples can be compared directly because the file is mono.
// A failure can leave a file behind, which the caller has to remove.
Status save_wav_file(const std::filesystem::path& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  std::string why;
  SNDFILE* f = audio::create_sound_file(path, &info, &why);
  if (!f) return make_error(why);
  // Samples beyond full scale are held at the limit. Without this they could wrap around in the
  // 16-bit conversion and be heard as loud clicks.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_count_t written = sf_write_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
  if (written != static_cast<sf_count_t>(samples.size()))
    return make_error(fmt::format("WAV sample count mismatch: expected {}, got {}", samples.size(), written));
  SF_INFO back{};
  SNDFILE* r = sf_open(path.c_str(), SFM_READ, &back);
  if (!r) return make_error(sf_strerror(nullptr));
  sf_close(r);
  if (back.frames != static_cast<sf_count_t>(samples.size()))
    return make_error(fmt::format("WAV sample count mismatch: expected {}, got {}", samples.size(), back.frames));
  log::debug(kAudioTarget, "Saved WAV file: \"{}\"", path.string());
  return {};
}

// The event is best effort. The pipeline calls this before it hides the overlay and saves the
// failed entry, and an exception from here would skip both.
void emit_transcription_error(DictationApp& app, const std::string& message) {
  if (!app.events) return;
  try {
    app.events->emit("transcription-error", nlohmann::json(message));
  } catch (...) {
  }
}

// An absent result means the stop was not granted for this binding or the dictation was cancelled.
// An empty vector means the stop went through but gave no sound. The pipeline shows a notice for
// the second and stays quiet for the first.
std::optional<std::vector<float>> stop_recording(DictationApp& app, const std::string& binding_id, uint64_t generation) {
  auto& audio = *app.audio;
  audio.recording_epoch.fetch_add(1, std::memory_order_acq_rel);
  if (!audio.mark_stopping(binding_id)) return std::nullopt;
  auto s = app.settings();
  if (s.extra_recording_buffer_ms > 0) {
    log::debug(kAudioTarget, "Extra recording buffer: sleeping {}ms before stopping", s.extra_recording_buffer_ms);
    const auto buffer = std::chrono::milliseconds(s.extra_recording_buffer_ms);
    Clock& clock = *app.clock;
    const auto start = clock.now();
    // The recorder is still running here, so this time is captured too. A 250 ms buffer with a 100
    // ms step sleeps 100, 100 and 50 ms, and a cancel is noticed within one step. It breaks out
    // and does not return, because the recorder must still be stopped and finish_stop called.
    while (true) {
      auto elapsed = clock.now() - start;
      if (elapsed >= buffer) break;
      if (cancelled(app, generation)) {
        log::debug(kAudioTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      clock.sleep_for(std::min<Clock::Duration>(buffer - elapsed, app.extra_buffer_step));
    }
  }
  std::vector<float> samples;
  auto stopped = audio.stop_recorder();
  // The outer optional is empty when there is no recorder, and the inner result fails when the
  // stop itself did. Both leave samples empty and carry on, since samples kept from earlier may
  // still make a recording.
  if (!stopped) {
    log::error(kAudioTarget, "Recorder not available");
  } else if (!*stopped) {
    log::error(kAudioTarget, "stop() failed: {}", stopped->error());
  } else {
    samples = std::move(stopped->value());
  }
  auto kept = audio.take_kept_samples();
  if (!kept.empty()) {
    log::info(kAudioTarget, "Recording kept {} samples from before a microphone reopen", kept.size());
    // The kept samples are the older ones, so the new ones go behind them to keep the speech in
    // order.
    kept.insert(kept.end(), samples.begin(), samples.end());
    samples = std::move(kept);
  }
  // Reached on every normal path once mark_stopping has agreed, whether the recorder failed or the
  // dictation was cancelled. An early return added above would leave the stop half done.
  audio.finish_stop();
  if (audio.on_demand()) {
    using std::chrono::milliseconds;
    // Lazy closing wins over audio feedback: with both set the delay is 30 seconds, with feedback
    // alone 1.2 seconds, with neither zero.
    audio.schedule_idle_microphone_close(s.lazy_stream_close ? milliseconds(30000)
                                         : s.audio_feedback  ? milliseconds(1200)
                                                             : milliseconds(0));
  }
  if (cancelled(app, generation)) {
    log::debug(kAudioTarget, "Recording stop cancelled; discarding captured samples");
    return std::nullopt;
  }
  if (!samples.empty() && samples.size() < kShortRecordingSamples) samples.resize(kPaddedRecordingSamples, 0.0f);
  return samples;
}

// An absent result tells the caller to transcribe the whole recording: there was no live stream,
// it ended without answering, or it asked for the fallback. An error means the live transcription
// stopped with a failure, and a string is the final text after filtering.
std::optional<Result<std::string>> finalize_live_transcription(DictationApp& app) {
  auto sender = app.transcription->live_sink()->close();
  if (!sender) return std::nullopt;
  auto [tx, rx] = Channel<transcription::LiveResult>::make();
  if (!sender->send(transcription::LiveInput::finalize(std::move(tx)))) return std::nullopt;
  // Lets go of this side's sender before waiting, so the wait does not hold the live channel open.
  // If the other side drops the reply channel without answering, recv() comes back empty.
  sender.reset();
  auto answer = rx.recv();
  if (!answer) return std::nullopt;
  if (std::holds_alternative<transcription::LiveFallback>(*answer)) return std::nullopt;
  if (auto* stopped = std::get_if<transcription::LiveStopped>(&*answer))
    return Result<std::string>(make_error(stopped->error));
  auto& final = std::get<transcription::LiveFinal>(*answer);
  auto s = app.settings();
  std::string text = app.transcription->filter_text(final.text, s, false, final.evidence, final.model_languages);
  app.transcription->unload_if_immediate_policy("streaming transcription");
  return Result<std::string>(std::move(text));
}

// The task owns a share of the app, which keeps it alive until the pipeline ends. The app must
// therefore already be held by a shared_ptr.
void spawn_dictation_pipeline(DictationApp& app, PipelineInputs inputs) {
  asio::post(*app.runtime, [app = app.shared_from_this(), inputs = std::move(inputs)]() mutable {
    run_dictation_pipeline(std::move(app), std::move(inputs));
  });
}

void run_dictation_pipeline(std::shared_ptr<DictationApp> app_ptr, PipelineInputs in) {
  // Declared outside the try block, so it is destroyed after the locals in it and after the catch
  // handler. The end is thus reported once the overlay and tray have been reset.
  FinishGuard guard(app_ptr);
  DictationApp& app = *app_ptr;
  try {
    log::debug(kLogTarget, "Starting async transcription task for binding: {}", in.binding_id);
    const auto pipeline_start = Steady::now();

    auto samples = stop_recording(app, in.binding_id, in.generation);
    // The file the recording went into as it was captured: finished below, or thrown away with
    // a recording that is not kept.
    std::shared_ptr<RecordingFile> file = app.audio->take_recording_file();
    auto drop_file = [&file] {
      if (file) file->discard();
      file.reset();
    };
    if (!samples) {
      log::debug(kLogTarget, "No samples retrieved from recording stop");
      drop_file();
      return close_sink_hide_and_idle(app);
    }
    log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
               debug_duration(Steady::now() - pipeline_start), samples->size());
    if (cancelled(app, in.generation)) {
      log::debug(kLogTarget, "Transcription operation cancelled after recording stop");
      drop_file();
      return close_sink_hide_and_idle(app);
    }
    if (samples->empty()) {
      log::debug(kLogTarget, "Recording produced no audio samples; skipping persistence");
      drop_file();
      close_sink_hide_and_idle(app);
      // Said where the user looks, or the dictation would vanish without a word.
      app.ui->show_notice(nothing_recorded_notice(app), "");
      return;
    }

    const int64_t now_s = app.clock->unix_seconds();
    std::future<WavOutcome> wav_task;
    std::string file_name;
    std::filesystem::path wav_path;
    if (app.history) {
      wav_path = final_recording_path(app.history->recordings_dir(), now_s, file);
      file_name = wav_path.filename().string();
      // The samples are copied here because the transcription below moves them away. The captured
      // file is handed over for good, so drop_file has nothing left to discard from here on.
      wav_task = write_recording_in_background(app, wav_path, *samples, std::move(file));
    } else {
      drop_file();
      // Without a history there is no recordings folder: the text is still delivered, and the
      // failed save below keeps the entry from being written anywhere.
      std::promise<WavOutcome> none;
      wav_task = none.get_future();
      none.set_value(WavOutcome{make_error("the history is unavailable"), std::nullopt});
    }

    const auto transcription_start = Steady::now();
    // Read before transcribe() takes the samples, as the length check needs it afterwards.
    const size_t recorded = samples->size();
    Result<std::string> result = make_error("");
    auto live = finalize_live_transcription(app);
    // Live text that is not blank is used, and a live error is kept as the result with no second
    // attempt. Blank live text, or no live answer, sends the whole recording through transcribe().
    if (live && (!*live || !is_blank(live->value()))) {
      result = std::move(*live);
    } else {
      result = app.transcription->transcribe(std::move(*samples));
    }
    // A transcript no speech of the recording's length could give (a damaged model's) is not
    // typed out: it fails as a transcription does, and the recording stays for another model.
    if (result) {
      if (Status fits = check_transcript_length(*result, recorded); !fits) result = std::move(fits).take_error();
    }

    // Asked before the result is looked at, so a cancelled dictation whose transcription also
    // failed reports no error and leaves no entry.
    if (cancelled(app, in.generation)) {
      log::debug(kLogTarget, "Transcription operation cancelled before output handling");
      discard_recording(wav_task, wav_path);
      return hide_and_idle(app);
    }
    if (!result) {
      if (cancelled(app, in.generation)) {
        log::debug(kLogTarget, "Transcription operation cancelled after transcription error");
        discard_recording(wav_task, wav_path);
        return hide_and_idle(app);
      }
      log::error(kLogTarget, "Transcription failed: {}", result.error());
      emit_transcription_error(app, result.error());
      hide_and_idle(app);
      // A good save also means app.history is set, since without a history the task was filled
      // with an error above. The entry gets an empty text, which marks a recording still to be
      // transcribed.
      if (check_wav_save_result(wav_task).ok()) {
        auto saved = app.history->save_entry(file_name, "", in.post_process, std::nullopt, std::nullopt);
        if (!saved) log::error(kLogTarget, "Failed to save failed history entry: {}", saved.error());
      }
      return;
    }
    const std::string transcription = *result;
    log::debug(kLogTarget, "Transcription completed in {}: '{}'", debug_duration(Steady::now() - transcription_start),
               "[REDACTED]");

    if (in.post_process) {
      if (in.stream_phase) {
        emit_stream_phase_event(app, "polishing");
      } else {
        set_overlay_phase(app, "processing");
      }
    }

    auto settings_copy = app.settings();
    // The work captures its settings, model client and transcript by value, because the pipeline
    // may return on a cancel while it is still running.
    auto output = on_blocking_pool<ProcessedText>(
        app, [settings_copy, llm = app.llm, transcription, post = in.post_process]() -> Result<ProcessedText> {
          return run_llm_post_processing(settings_copy, *llm, transcription, post);
        });
    // Waits in slices of output_poll so that a cancel is noticed within one of them. The
    // post-processing is not interrupted by this, its result is just dropped.
    while (true) {
      if (cancelled(app, in.generation)) {
        log::debug(kLogTarget, "Transcription operation cancelled during output handling");
        discard_recording(wav_task, wav_path);
        return hide_and_idle(app);
      }
      if (output.wait_for(app.output_poll) == std::future_status::ready) break;
    }
    auto processed_result = output.get();
    // If post-processing failed, the plain transcript is delivered, with no processed text or
    // prompt for the history.
    ProcessedText processed =
        processed_result ? std::move(*processed_result) : ProcessedText{transcription, std::nullopt, std::nullopt};

    if (cancelled(app, in.generation)) {
      log::debug(kLogTarget, "Transcription operation cancelled before paste");
      discard_recording(wav_task, wav_path);
      return hide_and_idle(app);
    }
    if (processed.text.empty()) {
      hide_and_idle(app);
      // Text that post-processing emptied gets no such notice, because there was speech. Either
      // way the code goes on to the history entry below.
      if (is_blank(transcription)) app.ui->show_notice(DictationNotice::NoSpeech, "");
    } else {
      log::debug(kLogTarget, "Text ready {} after stop; pasting", debug_duration(Steady::now() - in.stopped_at));
      PasteJob job{processed.text, Steady::now(), in.generation, in.interrupted};
      // With the delivery thread of this module, success means the job was queued and not yet that
      // it was pasted. The overlay is reset here when queuing failed, and otherwise left to the
      // delivery.
      if (Status st = app.delivery->run_on_main_thread(std::move(job)); !st) {
        log::error(kLogTarget, "Failed to run paste on main thread: {}", st.error());
        hide_and_idle(app);
      }
    }
    // The text is kept whatever became of its recording: without the audio, the entry still
    // holds what the user said.
    const Status wav = check_wav_save_result(wav_task);
    if (app.history) {
      // The plain transcript is stored beside the processed text, so both can be read later. An
      // empty file name stands for a recording that could not be saved.
      auto saved = app.history->save_entry(wav.ok() ? file_name : std::string(), transcription, in.post_process,
                                           processed.post_processed_text, processed.post_process_prompt);
      if (!saved) {
        log::error(kLogTarget, "Failed to save history entry: {}", saved.error());
        app.ui->show_notice(DictationNotice::NotKept, saved.error());
      } else if (!wav.ok()) {
        log::warn(kLogTarget, "Saved history entry {} without its recording", saved->id);
        app.ui->show_notice(DictationNotice::RecordingNotSaved, wav.error());
      }
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Dictation pipeline failed: {}", e.what());
    hide_and_idle(app);
  }
}

namespace {

// Does the work of stop_recording and the save on the calling thread, without the extra buffer or
// the cancel checks. No transcription is tried: the entry is saved with an empty text, like that
// of a failed one.
void keep_recording_at_exit(DictationApp& app) {
  if (!app.audio) return;
  // The speakers come back first: nothing below may keep them quiet any longer than needed.
  app.audio->undo_mute();
  // Asks for the stop as stop_recording does. If mark_stopping refuses, the recorder is left alone
  // and just the wait for pending writes remains.
  if (auto binding = app.audio->recording_binding(); binding && app.audio->mark_stopping(*binding)) {
    dictation_recording().store(false, std::memory_order_release);
    std::vector<float> samples;
    if (auto stopped = app.audio->stop_recorder(); stopped && *stopped) samples = std::move(stopped->value());
    auto kept = app.audio->take_kept_samples();
    kept.insert(kept.end(), samples.begin(), samples.end());
    samples = std::move(kept);
    app.audio->finish_stop();
    auto file = app.audio->take_recording_file();
    if (samples.empty() || !app.history) {
      if (file) file->discard();
    } else {
      if (samples.size() < kShortRecordingSamples) samples.resize(kPaddedRecordingSamples, 0.0f);
      const auto path = final_recording_path(app.history->recordings_dir(), app.clock->unix_seconds(), file);
      // Written right here and not on the pool, so it is complete before the wait below and is not
      // part of in_flight.
      if (Status saved = file ? file->finish(samples, path) : save_wav_file(path, samples); !saved) {
        log::error(kLogTarget, "Failed to save or verify WAV file: {}", saved.error());
      } else if (auto entry =
                     app.history->save_entry(path.filename().string(), "", *binding == "transcribe_with_post_process",
                                             std::nullopt, std::nullopt);
                 !entry) {
        log::error(kLogTarget, "Failed to save failed history entry: {}", entry.error());
      } else {
        // The length is taken after padding, so half a second of speech counts as 1.25 seconds
        // here.
        log::info(kLogTarget, "Kept the dictation recording at exit ({:.1f}s) to be transcribed again",
                  static_cast<double>(samples.size()) / 16000.0);
      }
    }
  }
  // A recording still being written is let finish, so the next start finds it whole.
  auto& writes = *app.recording_writes;
  std::unique_lock lock(writes.mu);
  // Returns at once when nothing is being written. Otherwise it gives up the lock while it sleeps,
  // which the writers need to lower the count, and stops waiting after exit_write_wait even if
  // some are unfinished.
  if (!app.clock->wait_until(lock, writes.done, app.clock->now() + app.exit_write_wait,
                             [&] { return writes.in_flight == 0; }))
    log::warn(kLogTarget, "Leaving with {} recordings still being written", writes.in_flight);
}

}  // namespace

// The clipboard comes second, so its step can start as late as exit_write_wait after the recording
// has been dealt with.
void keep_dictation_at_exit(DictationApp& app) {
  keep_recording_at_exit(app);
  if (app.delivery) app.delivery->keep_clipboard_at_exit();
}

}  // namespace velto::actions
