#include "notetaker/process/processing.h"

#include <sndfile.h>

#include <algorithm>

#include "audio_toolkit/audio/utils/wav_read.h"
#include "logging/log.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/process/meeting_model.h"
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

struct SndFileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

// The live thread is told to stop and joined; its segments, or why a full pass is needed.
Result<std::vector<notes::TranscriptSegment>> take_live_result(LiveTranscriptHandle& live) {
  const bool had_thread = live.has_thread();
  live.stop_and_join();
  if (!had_thread) return make_error("live transcript thread did not start");
  auto state = std::dynamic_pointer_cast<LiveTranscriptResult>(live.state());
  if (!state) return make_error("live transcript thread panicked");
  std::lock_guard lock(state->mu);
  if (!state->result) return make_error("live transcript thread panicked");
  return std::move(*state->result);
}

void report_processing_progress(Notetaker& n, const std::string& meeting_id, size_t done, size_t total) {
  const float p = static_cast<float>(done) / static_cast<float>(total);
  n.set_processing_progress(meeting_id, p);
  n.update_panel(meeting_id, [p](PanelState& panel) { panel.progress = p; });
  n.emit_status();
}

}  // namespace

Result<std::vector<float>> read_meeting_wav(const fs::path& path) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndFileCloser> file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return make_error(fmt::format("{}: {}", path.string(), sf_strerror(nullptr)));
  if (info.samplerate <= 0) return make_error(fmt::format("{}: the sample rate is 0", path.string()));
  const int channels = std::max(info.channels, 1);
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(channels));
  const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), info.frames);
  if (got < 0 || sf_error(file.get()) != SF_ERR_NO_ERROR)
    return make_error(fmt::format("{}: {}", path.string(), sf_strerror(file.get())));
  // A track cut before or while it was read would give a transcript of part of the call as if it
  // were the whole of it.
  if (Status whole = audio::check_wav_read_whole(path, info.frames, got); !whole)
    return make_error(fmt::format("{}: {}", path.string(), whole.error()));
  interleaved.resize(static_cast<size_t>(got) * static_cast<size_t>(channels));

  std::vector<float> mono;
  if (channels == 1) {
    mono = std::move(interleaved);
  } else {
    mono.reserve(static_cast<size_t>(got));
    for (size_t i = 0; i < interleaved.size(); i += static_cast<size_t>(channels)) {
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += interleaved[i + static_cast<size_t>(c)];
      mono.push_back(static_cast<float>(sum / channels));
    }
  }
  if (info.samplerate == kRate) return mono;

  auto resampler = To16k::create(static_cast<uint32_t>(info.samplerate));
  if (!resampler) return make_error(fmt::format("{}: {}", path.string(), resampler.error()));
  std::vector<float> out;
  out.reserve(mono.size() * kRate / static_cast<size_t>(info.samplerate) + 1);
  resampler.value().push(mono, out);
  resampler.value().finish(out);
  return out;
}

TrackTranscript transcribe_speaker_track(MeetingSpeech& speech, std::span<const float> samples, const std::string& speaker,
                                         PassProgress& progress, std::stop_token stop) {
  TrackTranscript track;
  for (const SpeechRegion& region : find_speech_regions(samples)) {
    if (stop.stop_requested()) {
      track.stopped = true;
      break;
    }
    std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(region.start),
                             samples.begin() + static_cast<std::ptrdiff_t>(region.end));
    auto text = speech.transcribe(std::move(chunk));
    if (!text) {
      log::warn(kProcessTarget, "Notetaker: a {} chunk failed to transcribe: {}", speaker, text.error());
      ++track.failed_regions;
    } else if (std::string t = trim_transcript_text(text.value()); !t.empty()) {
      track.segments.push_back({speaker, static_cast<int64_t>(region.start) * 1000 / kRate,
                                static_cast<int64_t>(region.end) * 1000 / kRate, std::move(t)});
    }
    ++progress.done;
    if (progress.report) progress.report(progress.done, std::max<size_t>(progress.total, 1));
  }
  return track;
}

bool MeetingProcessor::enter_full_pass(std::stop_token stop) {
  std::unique_lock lock(pass_mu_);
  ++waiting_;
  const bool turn = pass_cv_.wait(lock, stop, [&] { return !pass_running_; });
  --waiting_;
  if (!turn) return false;
  pass_running_ = true;
  return true;
}

void MeetingProcessor::leave_full_pass() {
  {
    std::lock_guard lock(pass_mu_);
    pass_running_ = false;
  }
  pass_cv_.notify_all();
}

MeetingProcessor::PassResult MeetingProcessor::full_pass(Notetaker& n, const ProcessingContext& context,
                                                         MeetingLanguage language, std::stop_token stop) {
  PassResult pass;
  auto model = speech_->choose_model(language);
  if (!model) {
    pass.segments = std::move(model).take_error();
    return pass;
  }
  const std::optional<std::string> previous = speech_->loaded_model();
  if (previous != model.value()) {
    log::info(kProcessTarget, "Notetaker: loading {} for a {} call", model.value(), language_display_name(language));
    if (Status loaded = speech_->load_model(model.value()); !loaded) {
      pass.segments = Error{loaded.error()};
      return pass;
    }
  }

  [&] {
    auto me = read_meeting_wav(context.dir / "me.wav");
    if (!me) {
      pass.segments = std::move(me).take_error();
      return;
    }
    std::vector<float> them;
    if (context.system_audio) {
      auto read = read_meeting_wav(context.dir / "them.wav");
      if (!read) {
        pass.segments = std::move(read).take_error();
        return;
      }
      them = std::move(read).value();
    }
    PassProgress progress;
    progress.total = find_speech_regions(me.value()).size() + (context.system_audio ? find_speech_regions(them).size() : 0);
    log::debug(kProcessTarget, "Notetaker: {} speech regions to transcribe", progress.total);
    const std::string id = context.meeting_id;
    progress.report = [&n, id](size_t done, size_t total) { report_processing_progress(n, id, done, total); };

    TrackTranscript them_track;
    if (context.system_audio) them_track = transcribe_speaker_track(*speech_, them, "them", progress, stop);
    TrackTranscript me_track;
    if (!them_track.stopped) me_track = transcribe_speaker_track(*speech_, me.value(), "me", progress, stop);
    pass.stopped = them_track.stopped || me_track.stopped;
    pass.failed_regions = them_track.failed_regions + me_track.failed_regions;

    std::vector<notes::TranscriptSegment> all = drop_echoed_segments(me_track.segments, them_track.segments);
    all.insert(all.end(), them_track.segments.begin(), them_track.segments.end());
    sort_segments(all);
    pass.segments = std::move(all);
  }();

  // The model dictation had goes back, also after a file could not be read; not on the way out
  // of the application.
  if (previous && *previous != model.value() && !pass.stopped) {
    if (Status back = speech_->load_model(*previous); !back)
      log::warn(kProcessTarget, "Notetaker: could not switch back to {}: {}", *previous, back.error());
  }
  return pass;
}

void MeetingProcessor::process(Notetaker& n, ProcessingContext context, std::stop_token stop) {
  const std::string& id = context.meeting_id;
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
  n.complete_meeting_perf(id, std::max(std::chrono::duration<double>(elapsed).count(), 0.0));

  // A transcript that was not stored is a failure too: the audio is the only copy of the call.
  if (*transcript) {
    const auto& segments = transcript->value();
    Status stored = notes::replace_segments(n.store(), id, segments);
    if (stored) stored = set_meeting_status(n.store(), id, notes::MeetingStatus::Ready, std::nullopt);
    if (stored) {
      log::info(kNotetakerTarget, "Notetaker: {} transcribed ({} lines)", id, segments.size());
      if (lost_regions > 0) {
        log::warn(kNotetakerTarget, "Notetaker: {} speech regions of {} could not be transcribed; its audio is kept",
                  lost_regions, id);
      } else if (!n.settings().keep_audio) {
        std::error_code ec;
        fs::remove_all(context.dir, ec);
      }
    } else {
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

  bool may_finish = n.end_processing(id);
  if (may_finish) {
    auto panel = n.panel_state();
    if (panel && panel->meeting_id == id && panel->phase == PanelPhase::Failed) may_finish = false;
  }
  n.emit_meetings_changed();

  // A failed transcription has nothing to summarise, and its panel stays at the failure.
  if (!failed && summaries_ && n.settings().auto_summary && summaries_->available()) {
    n.update_panel(id, [](PanelState& p) { p.phase = PanelPhase::Summarizing; });
    if (auto summary = summaries_->summarize(n, id); !summary)
      log::warn(kNotetakerTarget, "Notetaker: auto-summary for {} failed: {}", id, summary.error());
    n.emit_meetings_changed();
  }

  if (may_finish)
    n.update_panel(id, [](PanelState& p) {
      p.phase = PanelPhase::Done;
      p.progress = 1.0f;
    });
}

}  // namespace velto::notetaker
