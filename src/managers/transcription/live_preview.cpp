// The live-preview worker: drives one stream in the engine supervisor while a dictation records,
// shows its text in the overlay and answers the pipeline's finalise request.
#include "managers/transcription/live_preview.h"

#include <cctype>

#include "logging/log.h"
#include "managers/transcription/transcription_manager.h"

namespace velto::transcription {

namespace es = engine_supervisor;

namespace {

enum class ChineseVariant : uint8_t { None, Mandarin, Cantonese };

// Only the primary subtag counts, in any case: "zh-Hant" and "ZH_tw" both give Mandarin. A code
// without a separator is taken whole.
ChineseVariant chinese_variant_for_language(const std::string& code) {
  std::string p = code.substr(0, code.find_first_of("-_"));
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p == "zh") return ChineseVariant::Mandarin;
  if (p == "yue") return ChineseVariant::Cantonese;
  return ChineseVariant::None;
}

// Shared by the worker, which counts the frames it feeds, and the update callback on the
// supervisor thread. The methods don't lock, so callers hold mu around them and around every
// field.
struct LivePreviewStats {
  std::mutex mu;
  es::Duration compute{};
  std::chrono::steady_clock::time_point last_perf_log = std::chrono::steady_clock::now();
  uint64_t frames_fed = 0, updates_emitted = 0, samples_fed = 0;
  int64_t input_received_ms = 0, audio_committed_ms = 0, buffered_ms = 0;
  int32_t revision = 0;

  // Compute time adds up over the updates, while the other figures are replaced by the latest
  // ones.
  void take(const es::StreamUpdate& u, es::Duration elapsed) {
    compute += elapsed;
    revision = u.revision;
    input_received_ms = u.input_received_ms;
    audio_committed_ms = u.audio_committed_ms;
    buffered_ms = u.buffered_ms;
  }
  double streamed_s() const { return static_cast<double>(samples_fed) / 16000.0; }
  double compute_s() const { return std::chrono::duration<double>(compute).count(); }
  // Seconds of audio per second of compute, so higher is faster: 10 s streamed in 2 s gives 5.0.
  // It is 0 until some compute time has been recorded.
  double rtf() const { return compute_s() > 0 ? streamed_s() / compute_s() : 0.0; }
};

// State of the update callback, which runs on the supervisor thread.
struct CallbackState {
  std::shared_ptr<shell::EventEmitter> events;
  std::vector<std::string> languages;
  std::shared_ptr<LivePreviewStats> stats;
  settings::ChineseScript script = settings::ChineseScript::AsTranscribed;
  // Set only when the evidence is Unknown; otherwise the variant is settled before the stream
  // starts.
  bool detect_from_text = false;
  // Once it leaves None it stays for the rest of the stream. It needs no lock, as the worker
  // writes it only before the stream starts.
  ChineseVariant cached = ChineseVariant::None;
  std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)> detect;
  std::function<std::string(const std::string&, bool, settings::ChineseScript)> convert;
};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is three bytes and
// gives 2.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The stats lock is taken in short stretches, so that detection, conversion and the emit run
// without it and don't hold up the worker, which needs it for every chunk it feeds.
void emit_stream_text_event(CallbackState& st, const es::LiveStreamEvent& ev) {
  {
    std::lock_guard lock(st.stats->mu);
    st.stats->take(ev.update, ev.elapsed);
  }
  if (ev.text) {
    {
      std::lock_guard lock(st.stats->mu);
      ++st.stats->updates_emitted;
    }
    std::string committed = ev.text->committed, tentative = ev.text->tentative;
    // Conversion touches only the text shown in the overlay; the final text is handed to the
    // pipeline as the engine gave it.
    if (st.script != settings::ChineseScript::AsTranscribed && st.convert) {
      // Detection runs again on each text update until it finds a Chinese variant; another
      // language leaves cached at None and the text unconverted.
      if (st.cached == ChineseVariant::None && st.detect_from_text && st.detect) {
        // Both parts count towards the minimum of six characters: four committed and two tentative
        // are enough.
        std::string joined = committed + tentative;
        if (char_count(joined) >= 6)
          if (auto lang = st.detect(joined, st.languages)) st.cached = chinese_variant_for_language(*lang);
      }
      if (st.cached != ChineseVariant::None) {
        bool cantonese = st.cached == ChineseVariant::Cantonese;
        committed = st.convert(committed, cantonese, st.script);
        tentative = st.convert(tentative, cantonese, st.script);
      }
    }
    if (st.events) st.events->emit("stream-text-event", {{"committed", committed}, {"tentative", tentative}});
  }
  std::lock_guard lock(st.stats->mu);
  // Checked only when an event arrives, so a silent stream logs nothing, and a busy one at most
  // every five seconds.
  auto now = std::chrono::steady_clock::now();
  if (now - st.stats->last_perf_log >= std::chrono::seconds(5)) {
    auto& x = *st.stats;
    log::debug(kLogTarget,
               "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
               "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
               "updates emitted",
               x.streamed_s(), x.compute_s(), x.rtf(), x.input_received_ms / 1000.0, x.audio_committed_ms / 1000.0,
               x.buffered_ms, x.revision, x.frames_fed, x.updates_emitted);
    x.last_perf_log = now;
  }
}

// Dropping it before the stream was finalised stops the stream in the supervisor.
struct StreamHandle {
  // A reference, so the handle must not outlive the engine it points to.
  const es::EngineHandle& engine;
  std::shared_ptr<std::atomic<bool>> closed;
  uint64_t id = 0;
  bool finished = false;
  ~StreamHandle() {
    if (finished) return;
    // The flag is shared with the ActiveStream, so it already reads closed before the supervisor
    // gets to the command.
    closed->store(true);
    (void)engine.send(es::StreamCloseCommand{id});
  }
};

}  // namespace

// The sender is taken out of the sink first, so no later push can follow the Cancel through it.
// The running flag is cleared here without waiting for the worker to end.
void TranscriptionManager::close_live_sink() {
  if (auto sender = live_sink_->close()) (void)sender->send(LiveInput::cancel());
  live_stream_running.store(false, std::memory_order_release);
}

Status TranscriptionManager::start_live_preview(LiveReceiver receiver, uint64_t number) {
  // The captured shared_ptr keeps the manager alive for as long as the worker runs.
  return threads_.spawn([self = shared_from_this(), receiver = std::move(receiver), number]() mutable {
    self->run_live_preview(std::move(receiver), number);
  });
}

// Waits for the model, settles language and task, begins the stream, then handles messages until a
// Finalize, a Cancel or the loss of all senders. Exits before the stream has begun drain the
// channel, so a waiting Finalize still gets an answer.
void TranscriptionManager::run_live_preview(LiveReceiver receiver, uint64_t number) {
  InUse in_use(*this);
  // A newer worker may already own the slot. If this one is number 3 and the slot holds 4, both
  // the slot and the running flag are left alone.
  auto finish = [&] {
    if (live_worker_slot.load() == number) live_stream_running.store(false, std::memory_order_release);
    uint64_t expected = number;
    live_worker_slot.compare_exchange_strong(expected, 0);
  };
  wait_for_load();
  const std::string model_id = current_model_id().value_or("");
  auto loaded = get_loaded_info();
  if (!loaded) {
    log::info(kLogTarget,
              "Live preview: model '{}' is not a loaded sonvex model; streaming is unavailable, using batch "
              "transcription",
              model_id);
    // Disconnecting first stops new audio from coming in; the drain then answers a Finalize with
    // LiveFallback.
    live_sink_->disconnect();
    drain_live_input(receiver);
    return finish();
  }
  const auto& caps = loaded->capabilities;
  log::info(kLogTarget, "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} languages={}",
            model_id, loaded->arch, loaded->variant, caps.supports_streaming, caps.supports_translate,
            list_form(caps.languages));
  if (!caps.supports_streaming) {
    live_sink_->disconnect();
    drain_live_input(receiver);
    return finish();
  }

  // A copy, so settings changed during the dictation don't affect this stream.
  const auto s = deps_.settings();
  ModelLanguageInfo info;
  // A model without a record leaves info.known false, and the user's choice is then used
  // unchanged.
  if (auto rec = deps_.models->get_model_info(model_id)) {
    info.known = true;
    info.supported_languages = rec->supported_languages;
    info.supports_language_detection = rec->supports_language_detection;
  }
  std::string resolved = resolve_language_intent(s.selected_language, info);
  // The choice was resolved against the catalogue's languages; the run is checked against those
  // the loaded model reports.
  auto plan = select_run_language_and_task(s.translate_to_english, resolved, caps.languages, caps.supports_translate);
  LanguageEvidence evidence =
      decide_language_evidence(s.selected_language, plan.language, caps.languages, plan.target_language == "en");

  es::RunOptions run;
  run.task = plan.task;
  run.language = plan.language;
  run.target_language = plan.target_language;
  es::StreamOptions stream_options;

  auto stats = std::make_shared<LivePreviewStats>();
  auto cb = std::make_shared<CallbackState>();
  cb->events = deps_.events;
  cb->languages = caps.languages;
  cb->stats = stats;
  cb->script = s.chinese_script;
  cb->detect = deps_.detect_text_language;
  cb->convert = deps_.convert_chinese_script;
  // Known evidence fixes the variant now, Unknown leaves it to the text, and a translation into
  // English needs neither.
  if (s.chinese_script != settings::ChineseScript::AsTranscribed) {
    if (evidence.kind == LanguageEvidence::Kind::Unknown) {
      cb->detect_from_text = true;
    } else if (evidence.kind != LanguageEvidence::Kind::TranslatedToEnglish) {
      cb->cached = chinese_variant_for_language(evidence.language);
    }
  }

  es::ActiveStream active;
  active.id = engine_.next_stream_id();
  active.ticket = engine_.ticket();
  active.on_update = [cb](const es::LiveStreamEvent& ev) { emit_stream_text_event(*cb, ev); };
  // Takes its copies of the flag and the id before active is moved into the start command, as does
  // ticket below.
  StreamHandle handle{engine_, active.closed, active.id};
  handle.finished = true;  // nothing to reset until the stream has begun
  const uint64_t ticket = active.ticket;

  auto [btx, brx] = Channel<Expected<es::Unit, es::EngineFailure>>::make();
  std::optional<Expected<es::Unit, es::EngineFailure>> begun;
  // begun stays empty when the command can't be sent, which is reported below as a stopped engine.
  if (engine_.send(es::StreamStartCommand{run, stream_options, std::move(active), std::move(btx)})) begun = brx.recv();
  if (!begun || !*begun) {
    std::string text = !begun ? "the transcription engine has stopped"
                              : begun->error().cancelled() ? "transcription was cancelled" : *begun->error().text;
    log::error(kLogTarget, "Failed to begin stream: {}", text);
    handle_engine_failure(model_id, text);
    drain_live_input(receiver);
    return finish();
  }
  // From here on, leaving without a finalise closes the stream through the handle's destructor.
  handle.finished = false;
  live_stream_running.store(true, std::memory_order_release);
  touch_activity();
  log::info(kLogTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id, loaded->backend);

  // Locks the stats itself, so it must be called without holding the mutex.
  auto finalized_log = [&](size_t chars) {
    std::lock_guard lock(stats->mu);
    auto& x = *stats;
    log::info(kLogTarget,
              "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
              "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} updates "
              "emitted, {} chars",
              x.compute_s(), x.streamed_s(), x.rtf(), x.input_received_ms / 1000.0, x.audio_committed_ms / 1000.0,
              x.buffered_ms, x.revision, x.frames_fed, x.updates_emitted, chars);
  };

  // The loop also ends when recv gives nothing; the stream is then closed as after a Cancel.
  while (auto message = receiver.recv()) {
    if (message->kind == LiveInput::Kind::Audio) {
      auto* audio = &*message;
      touch_activity();
      {
        std::lock_guard lock(stats->mu);
        ++stats->frames_fed;
        // Counted before the samples are moved into the feed command, after which their size can't
        // be relied on.
        stats->samples_fed += audio->samples.size();
      }
      (void)engine_.send(es::StreamFeedCommand{std::move(audio->samples), handle.id});
      continue;
    }
    if (message->kind == LiveInput::Kind::Finalize) {
      auto& reply = *message->reply;
      auto [ftx, frx] = Channel<es::FinalizeOutcome>::make();
      // A detected language only ever replaces Unknown, so the engine is asked for one in that
      // case alone.
      bool want_language = evidence.kind == LanguageEvidence::Kind::Unknown;
      std::optional<es::FinalizeOutcome> outcome;
      if (engine_.send(es::StreamFinalizeCommand{handle.id, ticket, want_language, std::move(ftx)})) outcome = frx.recv();
      // Set whatever the outcome, so the destructor sends no close after a finalise.
      handle.finished = true;
      // A failed send, a lost reply and NoResult are treated alike: the caller gets LiveFallback
      // and can transcribe the recording as a batch.
      if (!outcome || outcome->kind == es::FinalizeOutcome::Kind::NoResult) {
        log::error(kLogTarget, "Live transcription could not be finalized; falling back to batch transcription");
        handle_engine_failure(model_id, "live transcription failed and the model could not be restarted");
        finalized_log(0);
        (void)reply.send(LiveFallback{});
      } else if (outcome->kind == es::FinalizeOutcome::Kind::Cancelled) {
        // A cancel is no engine failure, so handle_engine_failure isn't called and the caller is
        // told to stop, not to fall back.
        log::info(kLogTarget, "Live transcription finalize stopped: {}", "transcription was cancelled");
        finalized_log(0);
        (void)reply.send(LiveStopped{"transcription was cancelled"});
      } else {
        auto& final = *outcome->final;
        {
          // The last update must be counted before the summary is logged. The block ends the lock
          // first, as finalized_log takes the same non-recursive mutex and would deadlock.
          std::lock_guard lock(stats->mu);
          stats->take(final.update, final.elapsed);
        }
        finalized_log(char_count(final.text.full));
        (void)reply.send(LiveFinal{final.text.full, with_detected_language(evidence, final.language), caps.languages});
      }
      // One Finalize ends the worker; messages queued behind it are not handled.
      break;
    }
    break;  // Cancel: dropping the handle resets the stream
  }
  receiver.close();
  finish();
}

}  // namespace velto::transcription
