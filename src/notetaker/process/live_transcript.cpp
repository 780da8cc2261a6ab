#include "notetaker/process/live_transcript.h"

#include <algorithm>

#include "audio_toolkit/audio/utils/finite_samples.h"
#include "logging/log.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/process/meeting_model.h"
#include "notetaker/process/processing.h"
#include "notetaker/process/text_trim.h"
#include "notetaker/speech_regions/speech_regions.h"
#include "notetaker/store/notes_json.h"
#include "notetaker/store/notes_writes.h"

namespace velto::notetaker {

namespace {

using namespace std::chrono_literals;
using notes::TranscriptSegment;

constexpr size_t kFollowingAudio = 10080;  // 630 ms must follow a region before it is cut
constexpr size_t kKeptTail = 13280;        // 830 ms stay when nothing was found
constexpr auto kPassPeriod = 30s;
constexpr auto kPoll = 250ms;

void deactivate(LiveTranscriptArgs& args) {
  for (const auto& feed : {args.mic_feed, args.system_feed}) {
    if (!feed) continue;
    feed->active.store(false);
    (void)feed->take();
  }
}

}  // namespace

void resample_track(LiveTrack& track, bool flush) {
  if (!track.feed) return;
  const size_t before = track.pcm.size();
  std::vector<float> samples = track.feed->take();
  track.non_finite += audio::silence_non_finite(samples);
  if (flush && track.non_finite > 0)
    log::warn(kLiveTarget, "Notetaker live: the {} track held {} NaN or infinite samples; they are taken as silence",
              track.speaker, track.non_finite);
  const uint32_t rate = track.feed->sample_rate.load();
  if (rate == 16000) {
    track.pcm.insert(track.pcm.end(), samples.begin(), samples.end());
  } else if (rate != 0) {
    if (!track.resampler || track.resampler->input_rate() != rate) {
      auto made = To16k::create(rate);
      if (made)
        track.resampler.emplace(std::move(made).value());
      else
        track.resampler.reset();
    }
    if (track.resampler) track.resampler->push(samples, track.pcm);
  }
  if (flush && track.resampler) track.resampler->finish(track.pcm);
  track.loudness.append(std::span<const float>(track.pcm).subspan(before));
}

std::vector<TranscriptSegment> transcribe_finished_regions(LiveTrack& track, bool final, MeetingSpeech& speech,
                                                           Notetaker* notetaker) {
  const std::vector<SpeechRegion> regions = find_speech_regions(track.pcm);
  const size_t len = track.pcm.size();
  size_t chosen = 0, cut = 0;
  if (final) {
    chosen = regions.size();
    cut = len;
  } else {
    while (chosen < regions.size() && len >= std::max<size_t>(regions[chosen].end, 3200) + kFollowingAudio) ++chosen;
    if (chosen > 0)
      cut = std::min(regions[chosen - 1].end, len);
    else if (!regions.empty())
      cut = std::min(regions.front().start, len);
    else
      cut = len > kKeptTail ? len - kKeptTail : 0;
  }

  std::vector<TranscriptSegment> lines;
  for (size_t i = 0; i < chosen; ++i) {
    const SpeechRegion& r = regions[i];
    std::vector<float> chunk(track.pcm.begin() + static_cast<std::ptrdiff_t>(r.start),
                             track.pcm.begin() + static_cast<std::ptrdiff_t>(r.end));
    const size_t count = chunk.size();
    const auto began = std::chrono::steady_clock::now();
    auto text = speech.transcribe(std::move(chunk));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (notetaker) notetaker->perf_live_chunk(count, seconds);
    if (!text) {
      log::warn(kLiveTarget, "Notetaker live: a {} chunk failed: {}", track.speaker, text.error());
      ++track.failed_regions;
      continue;
    }
    if (std::string t = trim_transcript_text(text.value()); !t.empty())
      lines.push_back({track.speaker, static_cast<int64_t>((r.start + track.consumed) * 1000 / 16000),
                       static_cast<int64_t>((r.end + track.consumed) * 1000 / 16000), std::move(t)});
  }
  track.pcm.erase(track.pcm.begin(), track.pcm.begin() + static_cast<std::ptrdiff_t>(cut));
  track.consumed += cut;
  return lines;
}

Result<std::vector<TranscriptSegment>> run_live_transcript(Notetaker& n, MeetingSpeech& chooser,
                                                           const PrivateSpeechFactory& make_speech, LiveTranscriptArgs args,
                                                           std::stop_token stop) {
  auto model = chooser.choose_model(args.language);
  if (!model) return std::move(model).take_error();
  std::shared_ptr<MeetingSpeech> speech = make_speech ? make_speech() : nullptr;
  if (!speech) return make_error("no speech engine for the live transcript");

  for (const auto& feed : {args.mic_feed, args.system_feed})
    if (feed) feed->active.store(true);
  Clock& clock = n.clock();
  // The passes count from the recording's start: the feeds keep its audio while the model loads,
  // and the panel promises the first lines about 30 s in.
  Clock::TimePoint last_pass = clock.now();
  // The model loads in the engine's own worker: real time, not the notetaker's clock.
  const auto load_real = std::chrono::steady_clock::now();
  if (Status loaded = speech->load_model(model.value()); !loaded) {
    deactivate(args);
    log::warn(kLiveTarget, "Notetaker live: could not load {}: {}", model.value(), loaded.error());
    return Error{loaded.error()};
  }
  const auto load_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - load_real).count());
  log::info(kLiveTarget, "Notetaker live: {} ready in {} ms", model.value(), load_ms);
  n.perf_live_model_loaded(model.value(), load_ms);

  auto state = std::dynamic_pointer_cast<LiveTranscriptResult>(args.state);
  if (state) {
    // A panel opened mid-call shows what was published so far.
    std::weak_ptr<LiveTranscriptResult> weak = state;
    n.set_live_segments_source([weak] {
      auto s = weak.lock();
      if (!s) return std::vector<TranscriptSegment>{};
      std::lock_guard lock(s->mu);
      return s->segments;
    });
  }
  LiveTrack me{{}, std::nullopt, 0, "me", args.mic_feed, 0};
  LiveTrack them{{}, std::nullopt, 0, "them", args.system_feed, 0};
  std::vector<TranscriptSegment> all_me, all_them;
  StopSignal wake;
  std::stop_callback on_stop(stop, [&] { wake.request_stop(); });
  const auto stopping = [&] { return args.state->stop.load(std::memory_order_acquire) || stop.stop_requested(); };

  for (;;) {
    while (!stopping() && clock.now() - last_pass < kPassPeriod) (void)clock.sleep_for(kPoll, wake);
    const bool final = stopping();
    last_pass = clock.now();
    resample_track(me, final);
    resample_track(them, final);
    std::vector<TranscriptSegment> them_new = transcribe_finished_regions(them, final, *speech, &n);
    std::vector<TranscriptSegment> me_new = transcribe_finished_regions(me, final, *speech, &n);
    const EchoAudio audio{me.loudness, them.loudness};
    me_new = drop_echoed_segments(me_new, all_them, &audio);
    me_new = drop_echoed_segments(me_new, them_new, &audio);

    if (final) {
      all_them.insert(all_them.end(), them_new.begin(), them_new.end());
      all_me.insert(all_me.end(), me_new.begin(), me_new.end());
      deactivate(args);
      const size_t lost = me.failed_regions + them.failed_regions;
      // A transcript with a hole is no final transcript: the recording is transcribed again.
      if (lost > 0) return make_error(fmt::format("{} speech regions failed to transcribe live", lost));
      std::vector<TranscriptSegment> mine, theirs;
      for (auto* list : {&all_me, &all_them})
        for (auto& s : *list) (s.speaker == "me" ? mine : theirs).push_back(std::move(s));
      std::vector<TranscriptSegment> result = drop_echoed_segments(mine, theirs, &audio);
      result.insert(result.end(), theirs.begin(), theirs.end());
      sort_segments(result);
      return result;
    }
    if (me_new.empty() && them_new.empty()) continue;

    std::vector<TranscriptSegment> batch = me_new;
    batch.insert(batch.end(), them_new.begin(), them_new.end());
    sort_segments(batch);
    all_me.insert(all_me.end(), me_new.begin(), me_new.end());
    all_them.insert(all_them.end(), them_new.begin(), them_new.end());
    if (state) {
      std::lock_guard lock(state->mu);
      state->segments.insert(state->segments.end(), batch.begin(), batch.end());
      sort_segments(state->segments);
      // A failed store is repaired by the next pass, which stores the whole list again.
      (void)notes::replace_segments(n.store(), args.meeting_id, state->segments);
    }
    nlohmann::ordered_json payload;
    payload["meeting_id"] = args.meeting_id;
    payload["segments"] = nlohmann::ordered_json::array();
    for (const auto& s : batch) payload["segments"].push_back(notes::to_json(s));
    n.events().emit_ordered(kLiveSegmentEvent, payload);
  }
}

}  // namespace velto::notetaker
