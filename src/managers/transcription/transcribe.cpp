// Batch transcription: one finished recording becomes filtered text with the model the manager
// holds at that moment, in the worker process or in process.
#include <cmath>

#include "audio_toolkit/audio/utils/finite_samples.h"
#include "logging/log.h"
#include "managers/transcription/language.h"
#include "managers/transcription/long_recording.h"
#include "managers/transcription/transcription_manager.h"

namespace velto::transcription {

namespace es = engine_supervisor;

namespace {

// With a start position of 0, rfind tries only the beginning of the id: "velto-small" matches,
// "my-velto-small" does not. A match turns off the initial prompt and translation for a worker
// model, and sends the text through clean_nan_artifacts.
bool is_hinglish(const std::string& id) { return id.rfind("velto-", 0) == 0; }

// Only spaces, tabs and newlines are cut, so a carriage return stays. Text that is all blank
// returns early, as its npos must not enter the length below: for "  hi \n", b is 2, the last kept
// character is at 3 and the length is 3 - 2 + 1 = 2.
std::string trim_copy(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\n");
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t\n") - b + 1);
}

// The pieces' texts, trimmed, one space apart.
void append_text(std::string& joined, const std::string& piece) {
  // A blank piece adds nothing, not even its space: "one", " " and "two" join as "one two".
  const std::string text = trim_copy(piece);
  if (!text.empty()) joined += (joined.empty() ? "" : " ") + text;
}

void log_pieces(size_t samples, size_t bound, const PiecePlanner& planner) {
  if (planner.whole()) return;
  const double seconds = static_cast<double>(samples) / 16000.0;
  const double kept = static_cast<double>(planner.samples_in_pieces()) / 16000.0;
  log::info(kLogTarget,
            "The recording of {:.1f}s was transcribed a stretch of speech at a time{}: {:.1f}s of speech in {} pieces, "
            "{:.1f}s of silence and noise left out",
            seconds, bound > 0 ? fmt::format(" (the model takes {:.1f}s)", static_cast<double>(bound) / 16000.0) : "",
            kept, planner.pieces_handed(), seconds - kept);
}

// Where each piece lies, for a debug log that shows what the model was given of a recording.
void log_piece(const PiecePlanner& planner, const Piece& piece) {
  if (planner.whole()) return;
  const auto seconds = [](size_t samples) { return static_cast<double>(samples) / 16000.0; };
  log::debug(kLogTarget, "Piece {} of the recording: {:.2f}s to {:.2f}s{}{}", planner.pieces_handed(),
             seconds(piece.start), seconds(piece.end),
             piece.silenced_before > 0
                 ? fmt::format(", noise silenced to {:.2f}s", seconds(piece.start + piece.silenced_before))
                 : "",
             piece.silenced_after > 0
                 ? fmt::format(", noise silenced from {:.2f}s", seconds(piece.end - piece.silenced_after))
                 : "");
}

// An id the catalogue does not have leaves `known` as it was constructed, so the language
// resolution can tell a missing model from one that lists no languages.
ModelLanguageInfo language_info(ModelCatalog& models, const std::string& id) {
  ModelLanguageInfo out;
  if (auto info = models.get_model_info(id)) {
    out.known = true;
    out.supported_languages = info->supported_languages;
    out.supports_language_detection = info->supports_language_detection;
  }
  return out;
}

// These are format strings that run_in_process hands to fmt::runtime, which checks them only when
// they are used: each must keep exactly one placeholder for the engine's error. The default passes
// that error on unchanged.
const char* family_failure(EngineType t) {
  switch (t) {
    case EngineType::Parakeet: return "Parakeet transcription failed: {}";
    case EngineType::Moonshine: return "Moonshine transcription failed: {}";
    case EngineType::MoonshineStreaming: return "Moonshine streaming transcription failed: {}";
    case EngineType::SenseVoice: return "SenseVoice transcription failed: {}";
    case EngineType::GigaAM: return "GigaAM transcription failed: {}";
    case EngineType::Canary: return "Canary transcription failed: {}";
    case EngineType::Cohere: return "Cohere transcription failed: {}";
    default: return "{}";
  }
}

}  // namespace

// Called when a run in the worker has failed. If the worker still holds a model, the failure was
// the run's own and the state stays. Otherwise the id is cleared, but only if it still names the
// model of the failed run, so that a model loaded in the meantime keeps its id. The event goes out
// after the lock is released, so a listener may ask for the current model id.
void TranscriptionManager::handle_engine_failure(const std::string& model_id, const std::string& error) {
  if (get_loaded_info()) return;
  {
    std::lock_guard lock(model_id_mu_);
    if (!model_id_ || *model_id_ != model_id) return;
    model_id_.reset();
  }
  log::warn(kLogTarget, "Transcription model '{}' is no longer loaded: {}", model_id, error);
  emit_model_state({"unloaded", std::nullopt, std::nullopt, error});
}

// Runs the model held in engine_slot_ over the recording, a piece at a time, and joins the texts.
// `languages` is filled from the catalogue before the run, `evidence` only once the run has
// succeeded.
Result<std::string> TranscriptionManager::run_in_process(const std::string& model_id, const settings::AppSettings& s,
                                                         const std::string& resolved, audio::SampleWindow& window,
                                                         std::vector<std::string>& languages,
                                                         LanguageEvidence& evidence) {
  if (auto info = deps_.models->get_model_info(model_id)) languages = info->supported_languages;
  std::shared_ptr<InProcessEngine> engine;
  std::shared_ptr<std::mutex> run_mu;
  {
    // The engine and its run mutex are copied under one lock, so they belong together. The shared
    // pointers keep both alive if the slot is emptied or refilled during the run, and the lock is
    // not held for the run itself, which would block model_loaded() until its end.
    std::lock_guard lock(engine_mu_);
    engine = engine_slot_;
    run_mu = engine_run_mu_;
  }
  // The slot can have been emptied since ensure_model_loaded() found a model.
  if (!engine) return make_error("Model failed to load after auto-load attempt. Please check your model settings.");

  InProcessRequest request;
  std::optional<std::string> requested;
  bool translated = false;
  switch (engine->family()) {
    case EngineType::SenseVoice:
      // A language outside these five is not requested: "de" leaves `requested` empty and the
      // engine gets "auto". The evidence is later decided from `requested`, so it does not claim a
      // language that was never asked for.
      for (const char* code : {"zh", "en", "ja", "ko", "yue"})
        if (resolved == code) requested = resolved;
      request.language = requested.value_or("auto");
      break;
    case EngineType::Canary:
      if (resolved != "auto") request.language = requested = resolved;
      request.translate = translated = s.translate_to_english;
      break;
    case EngineType::Cohere:
      if (resolved != "auto") request.language = requested = resolved;
      break;
    default:
      break;
  }
  // The slot keeps its model during the run, so a concurrent caller waits here instead of
  // failing, and a background load does not see an empty slot and reload it mid-run.
  Result<std::string> result = std::string();
  std::optional<Error> unread;  // the recording could not be read: no fault of the model's
  {
    // The mutex comes with the engine it was created for, so runs of one engine follow each other,
    // while a newly loaded engine does not wait for the old one's last run.
    std::lock_guard run_lock(*run_mu);
    // The families state no bound: a long recording is cut only into its stretches of speech.
    PiecePlanner planner(window, 0, voice_detector_for(s));
    std::string joined;
    // Room for a piece's samples with their noise silenced. It is declared outside the loop
    // because the span from heard_samples may point into it while the engine runs.
    std::vector<float> silenced;
    // Three things end the loop: a read error, the planner's last piece, and an engine error,
    // which replaces `result` and drops the texts joined so far. A whole recording's text goes to
    // `result` as the engine gave it, untrimmed.
    while (result) {
      auto piece = planner.next();
      if (!piece) {
        unread = std::move(piece).take_error();
        break;
      }
      if (!*piece) break;
      log_piece(planner, **piece);
      auto part = engine->run(heard_samples(window, **piece, silenced), request);
      if (!part || planner.whole())
        result = std::move(part);
      else
        append_text(joined, *part);
    }
    // A recording cut into pieces gives the joined text, which is empty if the planner handed out
    // no piece at all.
    if (result && !planner.whole()) result = std::move(joined);
    if (!unread) log_pieces(window.read(), 0, planner);
  }
  // This only leaves a note in the log: the finished text is still returned, and the engine is
  // freed when the last shared pointer to it goes.
  if (current_model_id() != std::optional<std::string>(model_id))
    log::info(kLogTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')", model_id);
  // The read error has to be looked at before `result`, which at that point still holds a success
  // with the text of the pieces before it; that text would otherwise pass for the whole
  // recording's.
  if (unread) return std::move(*unread);
  if (!result) return make_error(fmt::format(fmt::runtime(family_failure(engine->family())), result.error()));
  evidence = decide_language_evidence(s.selected_language, requested, languages, translated);
  return std::move(*result);
}

// Sends the recording to the worker one piece at a time, waiting for each answer before planning
// the next piece. Any failure ends the run without the text of earlier pieces.
Result<es::Transcript> TranscriptionManager::run_in_worker(const std::string& model_id, const es::RunOptions& options,
                                                           audio::SampleWindow& window, int64_t max_audio_ms,
                                                           const settings::AppSettings& s) {
  // The model's own limit in samples at 16 kHz: 30,000 ms are 480,000 samples. The planner takes
  // it as the bound of a piece.
  const size_t bound = samples_of_ms(max_audio_ms);
  PiecePlanner planner(window, bound, voice_detector_for(s));
  // One cancel epoch for every piece: a cancel or an unload during a long recording ends it.
  const uint64_t ticket = engine_.ticket();
  es::Transcript joined;
  while (true) {
    auto piece = planner.next();
    if (!piece) return std::move(piece).take_error();
    if (!*piece) break;
    log_piece(planner, **piece);
    std::vector<float> part;
    const std::span<const float> samples = heard_samples(window, **piece, part);
    // A piece with noise silenced is a copy of its own in `part` already.
    if (samples.data() != part.data()) part.assign(samples.begin(), samples.end());
    // Each piece has its own reply channel, so an answer cannot be taken for another piece's.
    // `reply` stays empty both when the command cannot be sent and when the channel closes without
    // an answer; either way the engine counts as stopped.
    auto [tx, rx] = Channel<Expected<es::Transcript, es::EngineFailure>>::make();
    std::optional<Expected<es::Transcript, es::EngineFailure>> reply;
    if (engine_.send(es::TranscribeCommand{options, std::move(part), ticket, std::move(tx)})) reply = rx.recv();
    if (!reply) {
      std::string text = "the transcription engine has stopped";
      handle_engine_failure(model_id, text);
      return make_error(ErrorCode::Unavailable, fmt::format("sonvex transcription failed: {}", text));
    }
    // A cancel is told apart first: it says nothing about the model, so the model's state is left
    // alone, and the failure's text is read only for the other failures.
    if (!*reply) {
      const auto& failure = reply->error();
      if (failure.cancelled()) return make_error(ErrorCode::Cancelled, "transcription was cancelled");
      handle_engine_failure(model_id, *failure.text);
      return make_error(failure.code, fmt::format("sonvex transcription failed: {}", *failure.text));
    }
    // An uncut recording returns the engine's transcript with all its fields; a joined one carries
    // only the text and the language.
    if (planner.whole()) return std::move(reply->value());
    const es::Transcript& got = reply->value();
    append_text(joined.text, got.text);
    // As an engine names the language of its first window for a whole run, the first piece that
    // names one names the recording's: later pieces, often a few words, are weaker evidence.
    if (!joined.language && is_detected_language(got.language)) joined.language = got.language;
  }
  log_pieces(window.read(), bound, planner);
  return joined;
}

// The returned function owns copies of the factory and the settings, so the planner may call it
// after the caller's settings have gone. An empty function stands for no detector.
std::function<std::unique_ptr<audio::VoiceActivityDetector>()> TranscriptionManager::voice_detector_for(
    const settings::AppSettings& s) const {
  if (!deps_.voice_detector) return {};
  return [factory = deps_.voice_detector, s] { return factory(s); };
}

Result<std::string> TranscriptionManager::transcribe(std::vector<float> samples) {
  log::debug(kLogTarget, "Audio vector length: {}", samples.size());
  // A faulty microphone's NaN or infinite samples reach a dictation as they were captured.
  if (const size_t replaced = audio::silence_non_finite(samples); replaced > 0)
    log::warn(kLogTarget, "The audio holds {} NaN or infinite samples; they are taken as silence", replaced);
  // The window is made after the cleaning, so the samples it hands out are finite; the vector is
  // this call's own and outlives it.
  audio::SampleWindow window(samples);
  return transcribe_window(window);
}

Result<std::string> TranscriptionManager::transcribe(audio::SampleSource& source) {
  audio::SampleWindow window(source);
  return transcribe_window(window);
}

// The common path of both overloads: look for audio, make sure of a model, settle the language,
// run in the worker or in process, then clean and filter the text. Both branches fill `languages`
// and `evidence`, which the filter needs.
Result<std::string> TranscriptionManager::transcribe_window(audio::SampleWindow& window) {
  touch_activity();
  InUse in_use(*this);
  auto started = std::chrono::steady_clock::now();
  // One sample is enough to tell an empty recording, and asking before the model is looked for
  // means that an empty recording does not load one.
  if (Status read = window.read_to(1); !read) return std::move(read).take_error();
  if (window.read() == 0) {
    log::debug(kLogTarget, "Empty audio vector");
    unload_if_immediate_policy("empty audio");
    return std::string();
  }
  // The cause goes to the log, while the caller gets one fixed message whatever went wrong.
  if (Status ready = ensure_model_loaded(); !ready) {
    log::error(kLogTarget, "No model for the transcription: {}", ready.error());
    return make_error("Model is not loaded for transcription.");
  }
  const auto s = deps_.settings();
  // An unload between the check above and this line leaves no current id; the selected model then
  // stands in for it.
  const std::string model_id = current_model_id().value_or(s.selected_model);

  std::string resolved = resolve_language_intent(s.selected_language, language_info(*deps_.models, model_id));
  if (resolved != s.selected_language)
    log::debug(kLogTarget, "Language intent '{}' resolved to '{}' for model '{}'", s.selected_language, resolved,
               model_id);

  std::string raw;
  std::vector<std::string> languages;
  LanguageEvidence evidence;
  bool skip_custom_words = false;

  // Loaded information means that the worker holds the model. Without it the model is taken to be
  // in the in-process slot, and run_in_process reports an empty one.
  if (auto loaded = get_loaded_info()) {
    languages = loaded->capabilities.languages;
    bool prompt_allowed = loaded->arch == "whisper" && !is_hinglish(model_id);
    bool translate_allowed = loaded->capabilities.supports_translate && !is_hinglish(model_id);
    log::debug(kLogTarget, "sonvex model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
               s.selected_model, loaded->backend, loaded->supports_initial_prompt, translate_allowed,
               list_form(languages));
    std::optional<std::string> initial_prompt;
    // The words go in as one comma-separated line: "Ada" and "Linux" become "Ada, Linux".
    if (!s.custom_words.empty() && prompt_allowed) initial_prompt = fmt::format("{}", fmt::join(s.custom_words, ", "));
    auto plan = select_run_language_and_task(s.translate_to_english, resolved, languages, translate_allowed);
    es::RunOptions options;
    options.task = plan.task;
    options.language = plan.language;
    options.target_language = plan.target_language;
    if (initial_prompt) {
      es::WhisperRunOptions w;
      w.initial_prompt = initial_prompt;
      options.family = es::RunFamily(w);
    }
    log::debug(kLogTarget, "sonvex run: task={}, language={}, initial_prompt={}", es::name_of(plan.task),
               plan.language ? fmt::format("Some(\"{}\")", *plan.language) : std::string("None"),
               initial_prompt.has_value());
    auto transcript = run_in_worker(model_id, options, window, loaded->capabilities.max_audio_ms, s);
    if (!transcript) return std::move(transcript).take_error();
    raw = std::move(transcript->text);
    // The evidence is first decided from what was asked of the model, then completed with the
    // language the transcript names. A target language of "en" marks the text as translated.
    evidence = with_detected_language(
        decide_language_evidence(s.selected_language, plan.language, languages, plan.target_language == "en"),
        transcript->language);
    // A model that takes a prompt has already been given the custom words, so the filter is told
    // to skip them. With no custom words this is set as well, and there is nothing to skip.
    skip_custom_words = prompt_allowed;
  } else {
    auto result = run_in_process(model_id, s, resolved, window, languages, evidence);
    if (!result) return std::move(result).take_error();
    raw = std::move(*result);
  }
  log::debug(kLogTarget, "Output language evidence: {}", debug_form(evidence));

  // The cleaning comes before the filter, which therefore works on text without these artifacts.
  if (is_hinglish(model_id)) raw = clean_nan_artifacts(raw);
  std::string text = deps_.filter ? deps_.filter(raw, s, skip_custom_words, evidence, languages) : raw;

  // The clock started before the model was ensured, so a load, or the wait for one, counts here:
  // 30 s of audio after a 2 s load and a 1 s run is logged as 10.00x. The guard on zero in the log
  // call avoids a division by zero.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (elapsed < 0) elapsed = 0;
  // By now the planner has read the recording through, so read() gives its full length: 480,000
  // samples are 30 s.
  double audio_s = static_cast<double>(window.read()) / 16000.0;
  log::info(kLogTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
            audio_s, elapsed > 0 ? audio_s / elapsed : 0.0, s.translate_to_english ? " (translated)" : "");
  if (text.empty()) {
    log::info(kLogTarget, "Transcription result is empty");
  } else {
    log::info(kLogTarget, "Transcription result: {}", "[REDACTED]");
  }
  // Reached only after a successful run; the error returns above leave the model loaded under the
  // immediate policy.
  unload_if_immediate_policy("transcription");
  return text;
}

}  // namespace velto::transcription
