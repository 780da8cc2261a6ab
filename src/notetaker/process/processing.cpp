/*
 * Turns a recorded meeting into stored transcript lines. The live transcript is used when there is
 * a usable one; otherwise a full pass scans the tracks for speech regions and loudness,
 * transcribes the regions, drops echoes and sorts the lines. A processor runs one full pass at a
 * time, since a pass may exchange the model of the speech manager it shares. The closing order
 * matters: lines are stored before the meeting becomes Ready, and audio is removed only after both
 * have succeeded.
 */
#include "notetaker/process/processing.h"

#include <sndfile.h>

#include <algorithm>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "logging/log.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/process/meeting_model.h"
#include "notetaker/process/meeting_track.h"
#include "notetaker/process/text_trim.h"
#include "notetaker/process/to_16k.h"
#include "notetaker/speech_regions/speech_regions.h"
#include "notetaker/store/notes_writes.h"

namespace velto::notetaker {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kRate = 16000;

const char* language_display_name(MeetingLanguage l) {
  switch (l) {
    case MeetingLanguage::English: return "English";
    case MeetingLanguage::French: return "French";
    case MeetingLanguage::Hinglish: return "Hinglish";
    case MeetingLanguage::Dictation: return "Dictation";
  }
  return "English";
}

// The live thread is told to stop and joined; its segments, or why a full pass is needed.
Result<std::vector<notes::TranscriptSegment>> take_live_result(LiveTranscriptHandle& live) {
  // Asked before the join, as the answer need not be the same afterwards.
  const bool had_thread = live.has_thread();
  live.stop_and_join();
  if (!had_thread) return make_error("live transcript thread did not start");
  auto state = std::dynamic_pointer_cast<LiveTranscriptResult>(live.state());
  if (!state) return make_error("live transcript thread panicked");
  std::lock_guard lock(state->mu);
  // Empty when the live thread ended without storing an outcome, for instance after an exception.
  if (!state->result) return make_error("live transcript thread panicked");
  // Moves the lines out of the shared state, so the result can be taken only once.
  return std::move(*state->result);
}

void report_processing_progress(Notetaker& n, const std::string& meeting_id, size_t done, size_t total) {
  // The total must not be 0; transcribe_speaker_track passes at least 1.
  const float p = static_cast<float>(done) / static_cast<float>(total);
  n.set_processing_progress(meeting_id, p);
  n.update_panel(meeting_id, [p](PanelState& panel) { panel.progress = p; });
  n.emit_status();
}

}  // namespace

Result<std::vector<float>> read_meeting_wav(const fs::path& path) {
  // The whole file as one block: its samples are those of any smaller block.
  auto source = MeetingTrackSource::open(path, MeetingTrackSource::kWholeFile);
  if (!source) return std::move(source).take_error();
  return audio::read_all(**source);
}

Result<TrackScan> scan_meeting_track(const fs::path& path) {
  auto source = MeetingTrackSource::open(path);
  if (!source) return std::move(source).take_error();
  TrackScan scan;
  // Whole 30 ms frames per block, so a block's frame energies are the track's.
  std::vector<float> block(256 * kRegionFrame);
  while (true) {
    auto got = (*source)->read(block);
    if (!got) return std::move(got).take_error();
    const std::span<const float> samples(block.data(), *got);
    const std::vector<float> energies = frame_energies(samples);
    scan.energies.insert(scan.energies.end(), energies.begin(), energies.end());
    scan.loudness.append(samples);
    scan.samples += *got;
    // Relies on read filling the block until the track ends. A track of exactly whole blocks ends
    // with a read of 0 samples, which adds nothing.
    if (*got < block.size()) {
      // The count covers only what has been read, so it is asked for at the end of the track.
      if (const uint64_t replaced = (*source)->non_finite_samples(); replaced > 0)
        log::warn(kProcessTarget, "Notetaker: {} holds {} NaN or infinite samples; they are taken as silence",
                  path.string(), replaced);
      return scan;
    }
  }
}

// For samples already in memory: finds the regions itself and runs the windowed form below.
// Setting progress.total is left to the caller.
TrackTranscript transcribe_speaker_track(MeetingSpeech& speech, std::span<const float> samples, const std::string& speaker,
                                         PassProgress& progress, std::stop_token stop) {
  audio::SampleWindow window(samples);
  return transcribe_speaker_track(speech, window, find_speech_regions(samples), speaker, progress, stop);
}

// A region that fails to transcribe is counted and the rest go on, while a failed read or a stop
// ends the track with the segments gathered so far. Regions must ascend by start, because the
// window lets go of everything before the next one.
TrackTranscript transcribe_speaker_track(MeetingSpeech& speech, audio::SampleWindow& window,
                                         const std::vector<SpeechRegion>& regions, const std::string& speaker,
                                         PassProgress& progress, std::stop_token stop) {
  TrackTranscript track;
  for (size_t i = 0; i < regions.size(); ++i) {
    const SpeechRegion& region = regions[i];
    // Looked at between regions only: a transcription under way is not given the token and runs to
    // its end.
    if (stop.stop_requested()) {
      track.stopped = true;
      break;
    }
    // The silence before the region is read past, not held: a long call's memory follows its
    // longest region, not its longest pause.
    Status read = window.skip_to(region.start);
    if (read) read = window.read_to(region.end);
    if (!read) {
      track.unread = std::move(read).take_error();
      break;
    }
    // The end is capped at what the window has read, so a track that ends inside the region gives
    // a shorter chunk.
    const std::span<const float> samples = window.samples(region.start, std::min(region.end, window.read()));
    // Copied before the release below, since the span only views the window's samples.
    std::vector<float> chunk(samples.begin(), samples.end());
    // Regions may share their margins: the next one's start is kept.
    window.release_before(i + 1 < regions.size() ? regions[i + 1].start : region.end);
    auto text = speech.transcribe(std::move(chunk));
    if (!text) {
      log::warn(kProcessTarget, "Notetaker: a {} chunk failed to transcribe: {}", speaker, text.error());
      // This count later makes process keep the audio, even when the settings would delete it.
      ++track.failed_regions;
    } else if (std::string t = trim_transcript_text(text.value()); !t.empty()) {
      // Multiplying before dividing keeps the milliseconds: sample 24000 becomes 1500, where
      // dividing first would give 1000.
      track.segments.push_back({speaker, static_cast<int64_t>(region.start) * 1000 / kRate,
                                static_cast<int64_t>(region.end) * 1000 / kRate, std::move(t)});
    }
    // Failed and wordless regions count as done too, so the progress still reaches its total.
    ++progress.done;
    if (progress.report) progress.report(progress.done, std::max<size_t>(progress.total, 1));
  }
  return track;
}

namespace {

// The track's regions, read from its file a region at a time.
TrackTranscript transcribe_track_file(MeetingSpeech& speech, const fs::path& path,
                                      const std::vector<SpeechRegion>& regions, const std::string& speaker,
                                      PassProgress& progress, std::stop_token stop) {
  auto source = MeetingTrackSource::open(path);
  if (!source) {
    TrackTranscript track;
    // Failing to open is reported in the same field as failing halfway, so full_pass treats both
    // alike.
    track.unread = std::move(source).take_error();
    return track;
  }
  // The window reads from source, which must outlive it.
  audio::SampleWindow window(**source);
  return transcribe_speaker_track(speech, window, regions, speaker, progress, stop);
}

}  // namespace

// True means the caller holds the pass and must call leave_full_pass; after false it must not. The
// wait returns the predicate's value, so a free pass is granted even when a stop has already been
// requested.
bool MeetingProcessor::enter_full_pass(std::stop_token stop) {
  std::unique_lock lock(pass_mu_);
  ++waiting_;
  const bool turn = pass_cv_.wait(lock, stop, [&] { return !pass_running_; });
  --waiting_;
  if (!turn) return false;
  pass_running_ = true;
  return true;
}

// The flag changes under the lock, so that a waiter cannot miss it between its check and its
// sleep. All waiters wake, and the first to get the lock takes the pass.
void MeetingProcessor::leave_full_pass() {
  {
    std::lock_guard lock(pass_mu_);
    pass_running_ = false;
  }
  pass_cv_.notify_all();
}

// Runs between enter_full_pass and leave_full_pass. Errors come back in pass.segments, and a stop
// in pass.stopped.
MeetingProcessor::PassResult MeetingProcessor::full_pass(Notetaker& n, const ProcessingContext& context,
                                                         MeetingLanguage language, std::stop_token stop) {
  PassResult pass;
  auto model = speech_->choose_model(language);
  if (!model) {
    pass.segments = std::move(model).take_error();
    return pass;
  }
  const std::optional<std::string> previous = speech_->loaded_model();
  // With nothing loaded, previous is empty and differs from any id, so the model is loaded then as
  // well.
  if (previous != model.value()) {
    log::info(kProcessTarget, "Notetaker: loading {} for a {} call", model.value(), language_display_name(language));
    if (Status loaded = speech_->load_model(model.value()); !loaded) {
      pass.segments = Error{loaded.error()};
      return pass;
    }
  }

  // A lambda, so that its early returns leave only the reading and transcribing, and the switch
  // back to the previous model below is still reached.
  [&] {
    // Each track is read twice and never held: once for its regions and loudness, then a region
    // at a time as they are transcribed.
    const fs::path me_path = context.dir / "me.wav", them_path = context.dir / "them.wav";
    auto me = scan_meeting_track(me_path);
    if (!me) {
      pass.segments = std::move(me).take_error();
      return;
    }
    // Without system audio this stays empty; there are then no "them" lines, and no microphone
    // line can be dropped as an echo.
    TrackScan them;
    if (context.system_audio) {
      auto read = scan_meeting_track(them_path);
      if (!read) {
        pass.segments = std::move(read).take_error();
        return;
      }
      them = std::move(read).value();
    }
    const std::vector<SpeechRegion> me_regions = find_speech_regions(me->energies, me->samples);
    const std::vector<SpeechRegion> them_regions = find_speech_regions(them.energies, them.samples);
    PassProgress progress;
    // Covers both tracks before either starts, so one bar runs through both: with 6 "them" and 4
    // "me" regions it stands at 0.6 when the second track begins.
    progress.total = me_regions.size() + them_regions.size();
    log::debug(kProcessTarget, "Notetaker: {} speech regions to transcribe", progress.total);
    const std::string id = context.meeting_id;
    progress.report = [&n, id](size_t done, size_t total) { report_processing_progress(n, id, done, total); };

    TrackTranscript them_track;
    if (context.system_audio)
      them_track = transcribe_track_file(*speech_, them_path, them_regions, "them", progress, stop);
    // Stays empty when the first track was stopped or could not be read, as the outcome of the
    // pass is then settled.
    TrackTranscript me_track;
    if (!them_track.stopped && !them_track.unread)
      me_track = transcribe_track_file(*speech_, me_path, me_regions, "me", progress, stop);
    // A track that could not be read again is a failure, as one that could not be read at all.
    if (them_track.unread || me_track.unread) {
      pass.segments = them_track.unread ? std::move(*them_track.unread) : std::move(*me_track.unread);
      return;
    }
    // A stopped pass still fills in the lines it has; process discards them.
    pass.stopped = them_track.stopped || me_track.stopped;
    pass.failed_regions = them_track.failed_regions + me_track.failed_regions;

    const EchoAudio audio{me->loudness, them.loudness};
    std::vector<notes::TranscriptSegment> all = drop_echoed_segments(me_track.segments, them_track.segments, &audio);
    // The "me" lines come first, and the stable sort then keeps them ahead of "them" lines with
    // the same times.
    all.insert(all.end(), them_track.segments.begin(), them_track.segments.end());
    sort_segments(all);
    pass.segments = std::move(all);
  }();

  // The model dictation had goes back, also after a file could not be read; not on the way out
  // of the application.
  if (previous && *previous != model.value() && !pass.stopped) {
    // Failing to switch back costs a warning only; the transcript stands.
    if (Status back = speech_->load_model(*previous); !back)
      log::warn(kProcessTarget, "Notetaker: could not switch back to {}: {}", *previous, back.error());
  }
  return pass;
}

void MeetingProcessor::process(Notetaker& n, ProcessingContext context, std::stop_token stop) {
  // Refers into context, which must therefore stay intact to the end of this function.
  const std::string& id = context.meeting_id;
  // This copy fixes the language for the pass. keep_audio and auto_summary are read afresh further
  // down, so a change made during a long pass still counts.
  const NotetakerSettings settings = n.settings();
  const Clock::TimePoint began = n.clock().now();

  std::optional<Result<std::vector<notes::TranscriptSegment>>> transcript;
  if (context.live) {
    auto live = take_live_result(*context.live);
    if (live)
      transcript = std::move(live);
    else
      log::warn(kNotetakerTarget, "Notetaker: live transcript unusable for {}, doing a full pass: {}", id, live.error());
  }
  size_t lost_regions = 0;
  if (!transcript) {
    // A stop while waiting, like a stopped pass below, returns before any transcript or status is
    // stored.
    if (!enter_full_pass(stop)) return;
    PassResult pass = full_pass(n, context, settings.meeting_language, stop);
    leave_full_pass();
    if (pass.stopped) {
      log::info(kNotetakerTarget, "Notetaker: processing of {} ends with the application; it is taken up again at the next launch", id);
      return;
    }
    lost_regions = pass.failed_regions;
    transcript = std::move(pass.segments);
  }

  const auto elapsed = n.clock().now() - began;
  // The time includes joining the live thread and waiting for a turn. The lower bound of 0 covers
  // a clock that was set back meanwhile.
  n.complete_meeting_perf(id, std::max(std::chrono::duration<double>(elapsed).count(), 0.0));

  // A transcript that was not stored is a failure too: the audio is the only copy of the call.
  if (*transcript) {
    const auto& segments = transcript->value();
    Status stored = notes::replace_segments(n.store(), id, segments);
    // Ready is set only once the lines are in the store.
    if (stored) stored = set_meeting_status(n.store(), id, notes::MeetingStatus::Ready, std::nullopt);
    if (stored) {
      log::info(kNotetakerTarget, "Notetaker: {} transcribed ({} lines)", id, segments.size());
      // Audio with lost regions stays whatever keep_audio says, as those words exist nowhere else.
      if (lost_regions > 0) {
        log::warn(kNotetakerTarget, "Notetaker: {} speech regions of {} could not be transcribed; its audio is kept",
                  lost_regions, id);
      } else if (!n.settings().keep_audio) {
        // Only the meeting's own folder in the recordings folder goes, whatever its id says.
        if (auto own = n.meeting_dir(id); own && *own == context.dir) {
          // The error_code form does not throw when a file cannot be deleted, so the stored
          // transcript does not turn into a failure.
          std::error_code ec;
          fs::remove_all(context.dir, ec);
        } else {
          log::warn(kNotetakerTarget, "Notetaker: keeping {}: it is not the folder of meeting {}", context.dir.string(),
                    id);
        }
      }
    } else {
      // Lets the block below handle a failed save like a failed transcription. The segments
      // reference points into transcript and must not be used after this assignment.
      transcript = make_error("Could not save the transcript: " + stored.error());
    }
  }
  const bool failed = !*transcript;
  if (failed) {
    const std::string error = transcript->error();
    log::error(kNotetakerTarget, "Notetaker: transcription of {} failed: {}", id, error);
    (void)set_meeting_status(n.store(), id, notes::MeetingStatus::Failed, error);
    n.update_panel(id, [&](PanelState& p) {
      p.phase = PanelPhase::Failed;
      p.error = error;
    });
  }

  // Even when end_processing allows it, a panel that shows this meeting's failure must not be
  // overwritten with Done.
  bool may_finish = n.end_processing(id);
  if (may_finish) {
    auto panel = n.panel_state();
    if (panel && panel->meeting_id == id && panel->phase == PanelPhase::Failed) may_finish = false;
  }
  n.emit_meetings_changed();

  // A failed transcription has nothing to summarise, and its panel stays at the failure.
  if (!failed && summaries_ && n.settings().auto_summary && summaries_->available()) {
    // Set only after the lines are stored. A summary that fails is logged, and the panel can still
    // move on to Done.
    n.update_panel(id, [](PanelState& p) { p.phase = PanelPhase::Summarizing; });
    if (auto summary = summaries_->summarize(n, id); !summary)
      log::warn(kNotetakerTarget, "Notetaker: auto-summary for {} failed: {}", id, summary.error());
    n.emit_meetings_changed();
  }

  if (may_finish)
    n.update_panel(id, [](PanelState& p) {
      // Comes last, so that Done appears only after the attempt at a summary.
      p.phase = PanelPhase::Done;
      p.progress = 1.0f;
    });
}

}  // namespace velto::notetaker
