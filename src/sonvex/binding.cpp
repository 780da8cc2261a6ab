/*
 * Adapts the C transcription engine to the supervisor's model, session and stream interfaces.
 * Loading gives a SonvexModel, session_init() opens a SonvexSession on it, and a session either
 * transcribes a whole buffer with run() or hands out a SonvexStream that is fed piece by piece.
 * Engine structs are copied into the supervisor's own types on the way out, and failed statuses
 * become BindingErrors that carry the engine's text. Sessions of one model share its mutex and its
 * stream mark, which keep a run or a second stream from starting while a stream is active.
 */
#include "sonvex/binding.h"

#include <mutex>

#include <fmt/format.h>

#include "engine/include/transcribe_cpp.h"
#include "utils/utf8.h"
#include "logging/log.h"
#include "sonvex/params.h"

namespace velto::sonvex {

using namespace engine_supervisor;

namespace {

constexpr std::string_view kEngineTarget = "sonvex";

// Engine strings may be null, which becomes an empty string here; callers that need "absent" test
// for empty themselves.
std::string engine_text(const char* text) { return text ? utf8_lossy(text) : std::string(); }

// The error for a failed call, with the engine's reason for it when it gave one:
// "load m.gguf: gguf load error (status 4): parakeet: missing tensor "enc.blocks.1...."".
BindingError status_err(transcribe_status status, std::string_view context, const char* reason) {
  BindingError error = status_error(status, context, transcribe_status_string(status));
  if (reason != nullptr && reason[0] != '\0') error.message += ": " + utf8_lossy(reason);
  return error;
}

BindingError status_err(transcribe_status status, std::string_view context) {
  return status_err(status, context, nullptr);
}

// Keeps an engine value without an enumerator here from being cast into the enum: 3 is converted,
// while 4 or -1 becomes Unknown.
DeviceType device_type_of(int32_t t) {
  return t >= 0 && t <= 3 ? static_cast<DeviceType>(t) : DeviceType::Unknown;
}

TimestampKind timestamp_kind_of(int32_t k) {
  return k >= 0 && k <= 4 ? static_cast<TimestampKind>(k) : TimestampKind::None;
}

// Leaves index at its default, because a handle alone does not tell the position; list_devices()
// fills it in. A null or empty device id leaves device_id unset.
EngineDevice device_from(const transcribe_device_info& info, transcribe_device handle) {
  EngineDevice d;
  d.name = engine_text(info.name);
  d.description = engine_text(info.description);
  d.kind = engine_text(info.kind);
  if (info.device_id && info.device_id[0] != '\0') d.device_id = engine_text(info.device_id);
  d.memory_total = info.memory_total;
  d.memory_free = info.memory_free;
  d.handle = handle;
  d.device_type = device_type_of(info.device_type);
  return d;
}

std::vector<std::string> text_list(const char* const* items, int32_t count) {
  std::vector<std::string> out;
  // Has to come before reserve(): a count of -1 cast to size_t would ask for an enormous
  // allocation.
  if (!items || count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) out.push_back(engine_text(items[i]));
  return out;
}

// Reads the session's last result.
Transcript collect_transcript(const transcribe_session* s) {
  Transcript t;
  int32_t n_segments = transcribe_n_segments(s), n_words = transcribe_n_words(s), n_tokens = transcribe_n_tokens(s),
          n_speakers = transcribe_n_speaker_segments(s);
  t.text = engine_text(transcribe_full_text(s));
  t.raw_text = engine_text(transcribe_raw_text(s));
  // An empty string from the engine means no language to report, so t.language stays unset rather
  // than set to "".
  std::string language = engine_text(transcribe_detected_language(s));
  if (!language.empty()) t.language = std::move(language);
  t.timestamp_kind = timestamp_kind_of(transcribe_returned_timestamp_kind(s));
  // Here and in the loops below the getter's status is dropped and a row is added regardless, so
  // each list is as long as the engine's count and a row keeps its engine index.
  for (int32_t i = 0; i < n_segments; ++i) {
    transcribe_segment r;
    transcribe_segment_init(&r);
    (void)transcribe_get_segment(s, i, &r);
    t.segments.push_back(
        Segment{r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens, engine_text(r.text), r.speaker_id});
  }
  for (int32_t i = 0; i < n_speakers; ++i) {
    transcribe_speaker_segment r;
    transcribe_speaker_segment_init(&r);
    (void)transcribe_get_speaker_segment(s, i, &r);
    t.speaker_segments.push_back(SpeakerSegment{r.t0_ms, r.t1_ms, r.speaker_id, r.p});
  }
  for (int32_t i = 0; i < n_words; ++i) {
    transcribe_word r;
    transcribe_word_init(&r);
    (void)transcribe_get_word(s, i, &r);
    t.words.push_back(Word{r.t0_ms, r.t1_ms, r.seg_index, r.first_token, r.n_tokens, engine_text(r.text)});
  }
  for (int32_t i = 0; i < n_tokens; ++i) {
    transcribe_token r;
    transcribe_token_init(&r);
    (void)transcribe_get_token(s, i, &r);
    t.tokens.push_back(Token{r.id, r.p, r.t0_ms, r.t1_ms, r.seg_index, r.word_index, engine_text(r.text)});
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  (void)transcribe_get_timings(s, &timings);
  t.timings = Timings{timings.load_ms, timings.mel_ms, timings.encode_ms, timings.decode_ms};
  return t;
}

// The values are matched to StreamUpdate by position. Reordering fields of the same type there
// would still compile and silently swap them here.
StreamUpdate update_from(const transcribe_stream_update& u) {
  return StreamUpdate{u.result_changed, u.is_final, u.revision, u.input_received_ms, u.audio_committed_ms,
                      u.buffered_ms, u.committed_changed, u.tentative_changed};
}

// The version check runs once per process; every load consults its result.
const std::optional<std::string>& version_mismatch() {
  static std::once_flag once;
  static std::optional<std::string> mismatch;
  // Concurrent first callers wait here until the check is done. The string is not written again
  // after that, so the returned reference can be read without a lock.
  std::call_once(once, [] { mismatch = check_version_text(transcribe_version()); });
  return mismatch;
}

// Owns the engine model and the state its sessions must agree on. Each session holds a shared_ptr
// to it, so the engine model lives until the last of them is gone, even if the loader's own
// pointer is dropped earlier.
class SonvexModel : public EngineModelApi {
 public:
  explicit SonvexModel(transcribe_model_ptr m) : model_(std::move(m)) {}

  std::string arch() override { return engine_text(transcribe_model_arch_string(model_.get())); }
  std::string variant() override { return engine_text(transcribe_model_variant_string(model_.get())); }
  std::string backend() override { return engine_text(transcribe_model_backend(model_.get())); }

  BindingResult<EngineDevice> device_info() override {
    transcribe_device dev = transcribe_model_device(model_.get());
    // A null device is refused here, before its information is asked for.
    if (!dev) return BindingError{BindingErrorKind::Backend, "model has no resolved device", std::nullopt};
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    transcribe_status st = transcribe_device_get_info(dev, &info);
    if (st != TRANSCRIBE_OK) return status_err(st, "device_get_info");
    return device_from(info, dev);
  }

  Capabilities capabilities() override {
    transcribe_capabilities c;
    transcribe_capabilities_init(&c);
    (void)transcribe_model_get_capabilities(model_.get(), &c);
    Capabilities out;
    out.native_sample_rate = c.native_sample_rate;
    out.languages = text_list(c.languages, c.n_languages);
    out.translate_target_languages = text_list(c.translate_target_languages, c.n_translate_target_languages);
    out.max_timestamp_kind = timestamp_kind_of(c.max_timestamp_kind);
    out.supports_language_detect = c.supports_language_detect;
    out.supports_translate = c.supports_translate;
    out.supports_streaming = c.supports_streaming;
    out.supports_spec_decode = c.supports_spec_decode;
    out.max_audio_ms = c.max_audio_ms;
    return out;
  }

  bool supports(int32_t feature) override { return transcribe_model_supports(model_.get(), feature) != 0; }

  transcribe_model* handle() const { return model_.get(); }
  // Taken around every engine call on this model's sessions and every use of stream_active.
  std::mutex mu;
  // True from a successful stream_begin() until that stream is finalized, reset or destroyed.
  // Meanwhile run() and stream_begin() on any session of this model return ModelBusy instead of
  // waiting.
  bool stream_active = false;  // guarded by mu

 private:
  transcribe_model_ptr model_;
};

class SonvexSession;

// A stream in progress on one session. It keeps only a reference, and its destructor still uses
// the session, so the session must outlive it.
class SonvexStream : public EngineStreamApi {
 public:
  SonvexStream(SonvexSession& session) : session_(session) {}
  // Dropping a stream without finalize() must still free the model for others, so destruction goes
  // through reset().
  ~SonvexStream() override { reset(); }
  BindingResult<StreamUpdate> feed(std::span<const float> samples) override;
  BindingResult<StreamUpdate> finalize() override;
  void reset() override;
  StreamText text() override;
  std::optional<std::string> detected_language() override;

 private:
  SonvexSession& session_;
  // True while the model's stream_active mark belongs to this stream. Suppose stream A is
  // finalized, stream B begins on another session of the model, and then A is destroyed: A no
  // longer owns the mark, so its reset() leaves B's in place.
  bool owns_mark_ = true;
};

class SonvexSession : public EngineSessionApi {
 public:
  SonvexSession(std::shared_ptr<SonvexModel> model, transcribe_session_ptr s)
      : model_(std::move(model)), session_(std::move(s)) {}

  BindingResult<Transcript> run(std::span<const float> samples, const RunOptions& options) override {
    auto params = build_run_params(options);
    if (!params) return params.error();
    // The length is checked as a size_t, before it is narrowed to the int32_t the engine takes.
    if (auto e = length_error(samples.size())) return *e;
    transcribe_status st;
    {
      // The busy check and the engine call share one lock, so no stream can begin on this model
      // between them. A run on another session of the model waits here until this one is done.
      std::lock_guard lock(model_->mu);
      if (model_->stream_active)
        return BindingError{BindingErrorKind::ModelBusy,
                            "a stream is active on this model; finish or drop it before run()", std::nullopt};
      st = transcribe_run(session_.get(), samples.data(), static_cast<int32_t>(samples.size()), &(*params)->params);
    }
    if (st == TRANSCRIBE_OK) return collect_transcript(session_.get());
    BindingError error = status_err(st, "run", transcribe_session_last_error(session_.get()));
    // For these three statuses the session still has a result to read, so what was transcribed
    // travels with the error. Other failures carry no partial transcript.
    if (st == TRANSCRIBE_ERR_ABORTED || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
      error.partial = collect_transcript(session_.get());
    return error;
  }

  BindingResult<std::unique_ptr<EngineStreamApi>> stream_begin(const RunOptions& run,
                                                               const StreamOptions& stream) override {
    auto params = build_run_params(run);
    if (!params) return params.error();
    auto stream_params = build_stream_params(stream);
    // Held until the mark is set. Otherwise two sessions could both find the model free and both
    // begin a stream.
    std::lock_guard lock(model_->mu);
    if (model_->stream_active)
      return BindingError{BindingErrorKind::ModelBusy, "a stream is already active on this model", std::nullopt};
    transcribe_status st = transcribe_stream_begin(session_.get(), &(*params)->params, &stream_params->params);
    if (st != TRANSCRIBE_OK) return status_err(st, "stream begin", transcribe_session_last_error(session_.get()));
    // Set only once the engine has accepted the stream; a failed begin returns above and leaves
    // the model free.
    model_->stream_active = true;
    return std::unique_ptr<EngineStreamApi>(std::make_unique<SonvexStream>(*this));
  }

  SonvexModel& model() { return *model_; }
  transcribe_session* handle() const { return session_.get(); }

 private:
  std::shared_ptr<SonvexModel> model_;  // declared first: the session is freed before its model
  transcribe_session_ptr session_;
};

// A failed feed does not release the model: the stream keeps its mark until finalize(), reset() or
// destruction.
BindingResult<StreamUpdate> SonvexStream::feed(std::span<const float> samples) {
  if (auto e = length_error(samples.size())) return *e;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  std::lock_guard lock(session_.model().mu);
  transcribe_status st =
      transcribe_stream_feed(session_.handle(), samples.data(), static_cast<int32_t>(samples.size()), &u);
  if (st != TRANSCRIBE_OK) return status_err(st, "stream feed", transcribe_session_last_error(session_.handle()));
  return update_from(u);
}

BindingResult<StreamUpdate> SonvexStream::finalize() {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  transcribe_status st;
  {
    std::lock_guard lock(session_.model().mu);
    st = transcribe_stream_finalize(session_.handle(), &u);
    // A finished stream, failed or not, no longer holds the model.
    session_.model().stream_active = false;
    owns_mark_ = false;
  }
  if (st != TRANSCRIBE_OK) {
    return status_err(st, "stream finalize", transcribe_session_last_error(session_.handle()));
  }
  return update_from(u);
}

// May be called repeatedly, and the destructor calls it once more; the mark is given up only the
// first time. It takes the model's mutex, which is not recursive, so callers must not hold it.
void SonvexStream::reset() {
  std::lock_guard lock(session_.model().mu);
  transcribe_stream_reset(session_.handle());
  if (owns_mark_) {
    session_.model().stream_active = false;
    owns_mark_ = false;
  }
}

StreamText SonvexStream::text() {
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  (void)transcribe_stream_get_text(session_.handle(), &t);
  return StreamText{engine_text(t.text), engine_text(t.committed), engine_text(t.tentative)};
}

std::optional<std::string> SonvexStream::detected_language() {
  std::string language = engine_text(transcribe_detected_language(session_.handle()));
  if (language.empty()) return std::nullopt;
  return language;
}

}  // namespace

// Cuts a version down to its leading digits and dots: "0.3.1-dev" gives "0.3.1", and "1.2.-rc"
// gives "1.2" because trailing dots are dropped. Text that starts with another character, such as
// "v1.0", gives an empty string.
std::string version_base(const std::string& version) {
  size_t n = 0;
  while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
  while (n > 0 && version[n - 1] == '.') --n;
  return version.substr(0, n);
}

// Returns nothing when the base versions agree, otherwise the message for the user. Suffixes do
// not count: an engine "0.3.1-dev" fits bindings for "0.3.1", but "0.3.2" does not. A null version
// is treated as empty text.
std::optional<std::string> check_version_text(const char* engine_version) {
  std::string full = engine_version ? engine_version : "";
  std::string binding = version_base(kBindingVersion);
  if (version_base(full) == binding) return std::nullopt;
  return fmt::format(
      "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match pre-1.0)",
      full, binding);
}

// Receives the engine's log lines. Trailing newlines are cut because the engine ends its own
// lines, levels without a case below are dropped, and continuation text is logged as Info whatever
// level it continues.
void log_bridge(int32_t level, const char* text, void*) {
  if (!text) return;
  std::string message = utf8_lossy(text);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  log::Level host;
  switch (level) {
    case TRANSCRIBE_LOG_INFO: host = log::Level::Info; break;
    case TRANSCRIBE_LOG_WARN: host = log::Level::Warn; break;
    case TRANSCRIBE_LOG_ERROR: host = log::Level::Error; break;
    case TRANSCRIBE_LOG_DEBUG: host = log::Level::Debug; break;
    case TRANSCRIBE_LOG_CONT: host = log::Level::Info; break;
    default: return;
  }
  if (log::enabled(host, kEngineTarget)) log::write(host, kEngineTarget, message);
}

void SonvexEngine::install_log_bridge() { transcribe_log_set(&log_bridge, nullptr); }

BindingStatus SonvexEngine::init_backends_default() {
  transcribe_status st = transcribe_init_backends_default();
  // No session exists at this point, so the reason comes from the engine-wide last error; failures
  // of a run or stream read the session's own.
  if (st != TRANSCRIBE_OK) return status_err(st, "init_backends_default", transcribe_last_error());
  return Unit{};
}

BindingStatus SonvexEngine::init_backends_with(const std::optional<std::string>& module_dir, uint32_t allowed_mask) {
  transcribe_backend_init_params p;
  transcribe_backend_init_params_init(&p);
  // An absent folder is passed as null and an empty one as "", so the two stay distinct for the
  // engine. The pointer refers to the caller's string, which outlives the call.
  p.module_dir = module_dir ? module_dir->c_str() : nullptr;
  p.allowed_backends = allowed_mask;
  transcribe_status st = transcribe_init_backends_ex(&p);
  if (st != TRANSCRIBE_OK) return status_err(st, "init_backends_with", transcribe_last_error());
  return Unit{};
}

uint32_t SonvexEngine::allowed_backends() { return transcribe_allowed_backends(); }

std::vector<EngineDevice> SonvexEngine::list_devices() {
  std::vector<EngineDevice> out;
  auto count = static_cast<int32_t>(transcribe_device_count());
  for (int32_t i = 0; i < count; ++i) {
    transcribe_device dev = transcribe_device_get(i);
    if (!dev) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(dev, &info) != TRANSCRIBE_OK) continue;
    EngineDevice d = device_from(info, dev);
    // The engine's own position, not the place in the returned list. If the second of three
    // devices cannot be read, the list holds indexes 0 and 2.
    d.index = static_cast<uint64_t>(i);
    out.push_back(std::move(d));
  }
  return out;
}

BindingResult<std::shared_ptr<EngineModelApi>> SonvexEngine::load_model(const std::string& path,
                                                                        int32_t backend_request,
                                                                        const EngineDevice* device) {
  if (const auto& mismatch = version_mismatch())
    return BindingError{BindingErrorKind::VersionMismatch, *mismatch, std::nullopt};
  // c_str() ends at the first NUL for the engine, so a path with one inside would silently name a
  // different, shorter path.
  if (auto e = interior_nul_error(path)) return *e;
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  p.backend = backend_request;
  // The handle is the one device_from() stored, so device should come from list_devices() or
  // device_info(). Without a device the engine gets null.
  p.device = device ? static_cast<transcribe_device>(device->handle) : nullptr;
  transcribe_model* model = nullptr;
  transcribe_status st = transcribe_model_load_file(path.c_str(), &p, &model);
  if (st != TRANSCRIBE_OK) return status_err(st, fmt::format("load {}", path), transcribe_last_error());
  // The raw pointer gets its owner only here, after the status check, and is released together
  // with the SonvexModel.
  return std::shared_ptr<EngineModelApi>(std::make_shared<SonvexModel>(transcribe_model_ptr(model)));
}

BindingResult<std::unique_ptr<EngineSessionApi>> SonvexEngine::session_init(
    const std::shared_ptr<EngineModelApi>& model) {
  // The cast is not checked at run time: model must be one that load_model() returned, and must
  // not be null, since handle() is called on it below.
  auto sonvex_model = std::static_pointer_cast<SonvexModel>(model);
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  p.n_threads = 0;
  p.kv_type = 0;
  p.context_limit = 0;
  transcribe_session* session = nullptr;
  transcribe_status st = transcribe_session_init(sonvex_model->handle(), &p, &session);
  if (st != TRANSCRIBE_OK) return status_err(st, "session init", transcribe_last_error());
  // The session takes over this shared_ptr, so the caller may drop its own while the session is in
  // use.
  return std::unique_ptr<EngineSessionApi>(
      std::make_unique<SonvexSession>(std::move(sonvex_model), transcribe_session_ptr(session)));
}

}  // namespace velto::sonvex
