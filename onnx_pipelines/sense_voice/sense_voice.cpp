/*
 * Turns recorded samples into text and timed segments with a CTC speech graph. load() opens the
 * graph and its token table and copies the graph's metadata into the model struct; transcribe()
 * takes its settings from that struct, so it needs a model that load() has filled. One call
 * computes the filter bank, stacks frames, may normalise them, runs the graph once, decodes
 * greedily and joins the token texts. The is_nano flag, set while the metadata is read, steers the
 * branches along this path. Runtime exceptions are turned into PipelineError before they reach the
 * caller.
 */
#include "onnx_pipelines/sense_voice/sense_voice.h"

#include <algorithm>
#include <array>

#include "logging/log.h"
#include "onnx_pipelines/decode/ctc.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "onnx_pipelines/features/lfr.h"
#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::sense_voice {

// The special members are defined here because the header only forward-declares Ort::Session, and
// unique_ptr needs the complete type to delete it.
SenseVoiceOnnxModel::SenseVoiceOnnxModel() = default;
SenseVoiceOnnxModel::~SenseVoiceOnnxModel() = default;
SenseVoiceOnnxModel::SenseVoiceOnnxModel(SenseVoiceOnnxModel&&) noexcept = default;
SenseVoiceOnnxModel& SenseVoiceOnnxModel::operator=(SenseVoiceOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kSenseVoiceTarget = "orvane::onnx::sense_voice";
constexpr size_t kSenseVoiceBands = 80;
// A normal graph puts four tag positions (language, emotion, event, normalisation) first.
constexpr size_t kTagCount = 4;
// Each stacked frame advances the shift in 10 ms filter-bank frames.
constexpr float kFilterBankFrameSeconds = 0.01f;
// The last segment has no next token to end at.
constexpr float kLastSegmentSeconds = 0.06f;

// Used when the graph names no language at all.
const std::map<std::string, int32_t>& fallback_languages() {
  // Built on first use; read_metadata copies it, so a change to one model's table does not reach
  // another model.
  static const std::map<std::string, int32_t> table{{"auto", 0}, {"zh", 3}, {"en", 4}, {"yue", 7}, {"ja", 11}, {"ko", 12}};
  return table;
}

// Reads an integer key with its default into `out`; absent without a default leaves `out`.
PipelineStatus read_i32(const Ort::Session& s, const char* key, std::optional<int32_t> fallback, int32_t& out) {
  // A value that is present but malformed is an error even when there is a default: a blank_id of
  // "abc" stops the load instead of giving 0.
  auto v = session::metadata_parse(s, key, fallback);
  if (!v.ok()) return v.error();
  if (*v) out = **v;
  return std::monostate{};
}

// Needs m.session to be set. The comment is read first because is_nano decides whether the second
// half of the keys is read at all.
PipelineStatus read_metadata(SenseVoiceOnnxModel& m) {
  const Ort::Session& s = *m.session;
  auto comment = session::metadata_string(s, "comment");
  if (!comment.ok()) {
    return PipelineError::config(fmt::format("failed to read metadata 'comment': {}", comment.error().detail()));
  }
  // The match is case-sensitive and may sit anywhere in the comment; a graph without a comment
  // counts as a normal one.
  m.is_nano = comment.value() && comment.value()->find("Nano") != std::string::npos;

  auto vocab_size = session::metadata_parse(s, "vocab_size", std::nullopt);
  if (!vocab_size.ok()) return vocab_size.error();
  if (!*vocab_size) return PipelineError::config("Missing required metadata key: vocab_size");
  m.vocab_size = **vocab_size;
  int32_t normalize = 0;
  // Each entry holds a key, its default and where the value goes. normalize passes through a local
  // integer because the model keeps it as a bool.
  for (auto [key, fallback, out] : {std::tuple{"blank_id", 0, &m.blank_id},
                                    {"lfr_window_size", 7, &m.lfr_window_size},
                                    {"lfr_window_shift", 6, &m.lfr_window_shift},
                                    {"normalize_samples", 0, &normalize}}) {
    if (auto st = read_i32(s, key, fallback, *out); !st.ok()) return st.error();
  }
  m.normalize_samples = normalize != 0;
  // Both numbers are later cast to size_t, where -1 would become an enormous count, and the shift
  // is also the time step: with 0 all segments would start at 0 s.
  if (m.lfr_window_size <= 0 || m.lfr_window_shift <= 0) {
    return PipelineError::config(fmt::format("LFR window size {} and shift {} must both be positive",
                                             m.lfr_window_size, m.lfr_window_shift));
  }
  // For Nano the language table and both normalisation lists stay empty and the two normalisation
  // ids keep their defaults; run_sense_voice passes none of them to such a graph.
  if (m.is_nano) return std::monostate{};

  if (auto st = read_i32(s, "with_itn", 14, m.with_itn); !st.ok()) return st.error();
  if (auto st = read_i32(s, "without_itn", 15, m.without_itn); !st.ok()) return st.error();
  // There is no default here, so the table holds just the languages the graph names. A graph with
  // only lang_en accepts "en" and "" but refuses "auto".
  for (const char* lang : {"auto", "zh", "en", "ja", "ko", "yue"}) {
    auto id = session::metadata_parse(s, fmt::format("lang_{}", lang), std::nullopt);
    if (!id.ok()) return id.error();
    if (*id) m.languages[lang] = **id;
  }
  // The fallback is all or nothing: a single lang_ key in the graph keeps the whole fallback table
  // out.
  if (m.languages.empty()) m.languages = fallback_languages();
  for (auto [key, out] : {std::pair{"neg_mean", &m.neg_mean}, {"inv_stddev", &m.inv_stddev}}) {
    // A missing key is no error; it gives an empty list.
    auto list = session::metadata_f32_list(s, key);
    if (!list.ok()) return list.error();
    *out = list.value().value_or(std::vector<float>{});
  }
  // Normalisation touches every column of a stacked row, so shorter lists could never be used.
  const size_t columns = static_cast<size_t>(m.lfr_window_size) * kSenseVoiceBands;
  // With 7 stacked frames of 80 bands a row has 560 columns, so lists of 559 values are refused.
  // An empty neg_mean needs no check because it also switches the normalisation off in
  // run_sense_voice.
  if (!m.neg_mean.empty() && (m.neg_mean.size() < columns || m.inv_stddev.size() < columns)) {
    return PipelineError::config(
        fmt::format("normalisation lists hold {} and {} values, a stacked frame has {} columns", m.neg_mean.size(),
                    m.inv_stddev.size(), columns));
  }
  return std::monostate{};
}

// Lets Ort::Exception pass through; transcribe catches it.
PipelineResult<OnnxTranscription> run_sense_voice(SenseVoiceOnnxModel& model, const std::vector<float>& samples,
                                                  const std::string& language, bool use_itn) {
  const features::Matrix bank = features::mel::compute(samples, mel_config(model.normalize_samples));
  velto::log::debug(kSenseVoiceTarget, "FBANK features: [{}, {}]", bank.rows, bank.cols);
  // With the default window 7 and shift 6, a row joins 7 bank frames into 560 columns and the next
  // row starts 6 frames later. One second of audio gives 98 bank frames and so 16 rows.
  features::Matrix stacked = features::lfr::apply_lfr(bank, static_cast<size_t>(model.lfr_window_size),
                                                      static_cast<size_t>(model.lfr_window_shift));
  if (!model.neg_mean.empty() && !model.is_nano) features::lfr::apply_cmvn(stacked, model.neg_mean, model.inv_stddev);
  velto::log::debug(kSenseVoiceTarget, "After LFR: [{}, {}]", stacked.rows, stacked.cols);

  // A normal graph takes features, frame count, language id and normalisation id, in that order.
  // The count is checked first because the names are later picked by index.
  const size_t needed_inputs = model.is_nano ? 1 : 4;
  if (model.session_input_names.size() < needed_inputs) {
    return PipelineError::inference(fmt::format("the model declares {} inputs, {} are needed",
                                                model.session_input_names.size(), needed_inputs));
  }
  int32_t frames = static_cast<int32_t>(stacked.rows);
  int32_t language_id = 0;
  int32_t itn_id = use_itn ? model.with_itn : model.without_itn;
  // An empty language skips the lookup and sends id 0, even when the table has no entry for it.
  if (!model.is_nano && !language.empty()) {
    const auto it = model.languages.find(language);
    if (it == model.languages.end()) return PipelineError::config(fmt::format("Unknown language: {}", language));
    language_id = it->second;
  }

  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 3> features_shape{1, static_cast<int64_t>(stacked.rows), static_cast<int64_t>(stacked.cols)};
  const std::array<int64_t, 1> scalar_shape{1};
  std::vector<Ort::Value> inputs;
  // The tensors only point at the caller's memory. stacked, frames, language_id and itn_id must
  // therefore stay alive and unmoved until session::run has returned.
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, stacked.data.data(), stacked.data.size(),
                                                   features_shape.data(), features_shape.size()));
  if (!model.is_nano) {
    // The order must match the graph's declared inputs, since names and values are paired by
    // index.
    for (int32_t* value : {&frames, &language_id, &itn_id}) {
      inputs.push_back(Ort::Value::CreateTensor<int32_t>(mem, value, 1, scalar_shape.data(), 1));
    }
  }
  std::vector<const char*> names;
  for (size_t i = 0; i < needed_inputs; ++i) names.push_back(model.session_input_names[i].c_str());
  auto out = session::run(*model.session, names, inputs);
  if (out.values.empty()) return PipelineError::inference("The model returned no output");
  // The view points into out.values, so out has to outlive the decoding below.
  auto scores = session::float_view3(out.values[0], out.names[0]);
  if (!scores.ok()) return scores.error();
  const auto& v = scores.value();
  velto::log::debug(kSenseVoiceTarget, "Logits shape: [{}, {}, {}]", v.d0, v.d1, v.d2);

  const size_t skip = model.is_nano ? 0 : kTagCount;
  // A normal graph puts its tags in front of the speech frames: 16 stacked rows need 16 + 4 = 20
  // output frames.
  const size_t valid = model.is_nano ? v.d1 : static_cast<size_t>(frames) + kTagCount;
  // Only a shorter output is refused; frames past valid are accepted, and valid is what the
  // decoder gets as the sequence length.
  if (v.d0 == 0 || v.d1 < valid) {
    return PipelineError::inference(fmt::format("Output {} has {} frames where {} were expected", out.names[0],
                                                v.d0 == 0 ? 0 : v.d1, valid));
  }
  auto decoded = decode::ctc::greedy_decode(v.data, 1, v.d1, v.d2, {static_cast<int64_t>(valid)}, model.blank_id);
  const auto& ids = decoded[0].ids;
  const auto& at = decoded[0].frames;

  OnnxTranscription result;
  std::string transcript;
  std::vector<OnnxSegment> segments;
  const float step = static_cast<float>(model.lfr_window_shift) * kFilterBankFrameSeconds;
  // Here skip counts decoded tokens, while in the start time below it counts output frames. Both
  // uses rely on the tags filling the first four places.
  for (size_t i = skip; i < ids.size(); ++i) {
    // An id missing from the table adds no text but still gets a segment, so it also ends the
    // segment before it.
    const auto it = model.tokens.find(ids[i]);
    const std::string text = it == model.tokens.end() ? std::string() : it->second;
    transcript += decode::replace_word_marker(text);
    // The subtraction is signed so that a frame before skip gives a negative time instead of
    // wrapping. For a normal graph with shift 6, frame 10 starts at (10 - 4) × 0.06 = 0.36 s.
    const float start = static_cast<float>(static_cast<int64_t>(at[i]) - static_cast<int64_t>(skip)) * step;
    segments.push_back({text, start, start});
  }
  // A second pass is needed because a segment ends where the next one starts. A last segment
  // starting at 0.60 s ends at 0.66 s.
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].end = i + 1 < segments.size() ? segments[i + 1].start : segments[i].start + kLastSegmentSeconds;
  }
  // Word markers, trimming and apostrophes are handled only in the full text; the segments keep
  // the token texts as the table has them.
  result.text = decode::fix_apostrophes(decode::trim(transcript));
  if (!segments.empty()) result.segments = std::move(segments);
  return result;
}

}  // namespace

// At 16 kHz a hop of 160 samples is 10 ms, which kFilterBankFrameSeconds must match or the segment
// times drift.
features::mel::MelConfig mel_config(bool samples_normalized) {
  features::mel::MelConfig c;
  c.kaldi = true;
  c.n_mels = kSenseVoiceBands;
  c.n_fft = 400;
  c.hop_length = 160;
  c.preemphasis = 0.97f;
  c.f_min = 20.0f;
  c.window = features::mel::WindowKind::Hamming;
  c.snip_edges = true;
  c.samples_normalized = samples_normalized;
  return c;
}

PipelineResult<SenseVoiceOnnxModel> load(const std::filesystem::path& folder) {
  const auto model_path = session::resolve_model_path(folder, "model", session::ModelQuantization::Int8);
  const auto tokens_path = folder / "tokens.txt";
  // Both files are checked before the session is built, so a missing tokens.txt is reported
  // without first loading the graph. When no int8 file exists, model_path is the plain model.onnx,
  // and that is the name the error shows.
  if (auto found = session::require_file(model_path); !found.ok()) return found.error();
  if (auto found = session::require_file(tokens_path); !found.ok()) return found.error();

  velto::log::info(kSenseVoiceTarget, "Loading SenseVoice model from {}...", model_path.string());
  auto created = session::create_session(model_path);
  if (!created.ok()) return created.error();
  SenseVoiceOnnxModel model;
  model.session = std::move(created.value());
  // Reading the names can throw, and create_session's own handler no longer covers it here.
  try {
    model.session_input_names = session::session_input_names(*model.session);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
  std::vector<std::string> quoted;
  for (const auto& n : model.session_input_names) quoted.push_back(fmt::format("\"{}\"", n));
  velto::log::debug(kSenseVoiceTarget, "Model inputs: [{}]", fmt::join(quoted, ", "));

  if (auto st = read_metadata(model); !st.ok()) return st.error();
  velto::log::info(kSenseVoiceTarget, "Model metadata: vocab_size={}, lfr_window_size={}, lfr_window_shift={}, is_nano={}",
                   model.vocab_size, model.lfr_window_size, model.lfr_window_shift, model.is_nano);

  auto tokens = decode::tokens::load_tokens(tokens_path.string());
  if (!tokens.ok()) return tokens.error();
  model.tokens = std::move(tokens.value());
  // Decoding comes before the check for empty texts, so that check judges the texts transcribe
  // will really use.
  if (model.is_nano) {
    velto::log::info(kSenseVoiceTarget, "FunASR Nano model detected, applying base64 decode to tokens");
    decode::tokens::base64_decode_token(model.tokens);
  }
  // A file without one token text (empty, or damaged past reading) could only ever spell
  // nothing: the model would load and answer empty text for every recording.
  if (std::none_of(model.tokens.begin(), model.tokens.end(), [](const auto& t) { return !t.second.empty(); }))
    return PipelineError::config("No tokens found in tokens.txt");
  return model;
}

// A failed run leaves the model's fields as they were, since run_sense_voice only reads them.
PipelineResult<OnnxTranscription> transcribe(SenseVoiceOnnxModel& model, const std::vector<float>& samples,
                                             const std::string& language, bool use_itn) {
  try {
    return run_sense_voice(model, samples, language, use_itn);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

}  // namespace orvane::onnx::sense_voice
