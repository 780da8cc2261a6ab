/*
 * Turns a recording into text by running an encoder graph once and then a decoder graph step by
 * step. load fills a model with two sessions, their declared input names and the tokenizer tables,
 * and transcribe passes it through token_budget, generate and ids_to_text. Within generate, each
 * step's cache outputs replace the next step's cache inputs, while the encoder's share of the
 * cache stays as step 0 made it. Tensors built over local buffers do not copy them, so those
 * buffers must outlive the runs that read them.
 */
#include "onnx_pipelines/moonshine/moonshine.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "logging/log.h"
#include "onnx_pipelines/decode/greedy.h"
#include "onnx_pipelines/decode/spm_decode.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/session/session.h"
#include "utils/utf8.h"

namespace orvane::onnx::moonshine::model {

// These are defaulted here because the header only forward-declares Ort::Session, and a unique_ptr
// needs the complete type to destroy what it holds.
MoonshineOnnxModel::MoonshineOnnxModel() = default;
MoonshineOnnxModel::~MoonshineOnnxModel() = default;
MoonshineOnnxModel::MoonshineOnnxModel(MoonshineOnnxModel&&) noexcept = default;
MoonshineOnnxModel& MoonshineOnnxModel::operator=(MoonshineOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kMoonshineTarget = "orvane::onnx::moonshine::model";
constexpr float kMoonshineSampleRate = 16000.0f;
constexpr float kMinSeconds = 0.1f;
constexpr float kMaxSeconds = 64.0f;
constexpr uint32_t kMaxRepeats = 8;
constexpr int64_t kCacheHeads = 8;

// Each row is layers, head width and tokens per second. Row 7, which load selects, gives 8 layers,
// heads 52 wide and 6 tokens per second.
constexpr std::array<MoonshineVariant, kVariantCount> kVariants{{
    {6, 36, 6}, {6, 36, 13}, {6, 36, 13}, {6, 36, 13}, {6, 36, 13}, {6, 36, 8}, {6, 36, 13}, {8, 52, 6}, {8, 52, 6},
}};

bool declares(const std::vector<std::string>& names, const char* name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Fills vocab from model.vocab and special_ids from added_tokens. On an error the model may be
// partly filled, so the caller has to drop it.
PipelineStatus read_tokenizer(const std::filesystem::path& path, MoonshineOnnxModel& m) {
  auto file = decode::read_text_file(path.string());
  if (!file.text) return PipelineError::io(file.error);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*file.text);
  } catch (const nlohmann::json::exception& e) {
    return PipelineError::other(fmt::format("failed to parse {}: {}", path.string(), e.what()));
  }
  const auto model = doc.find("model");
  if (model == doc.end() || !model->is_object() || !model->contains("vocab") || !(*model)["vocab"].is_object() ||
      (*model)["vocab"].empty()) {
    return PipelineError::config("No vocabulary found in tokenizer.json");
  }
  for (const auto& [text, id] : (*model)["vocab"].items()) {
    // An id that is not a number drops the entry quietly, while a number outside the token range
    // fails the whole load.
    if (!id.is_number()) continue;
    // A piece filed under no token's id would leave the token it was written for without text.
    const bool token_id = id.is_number_unsigned() ? id.get<uint64_t>() <= decode::tokens::kMaxVocabId
                                                  : id.is_number_integer() && id.get<int64_t>() == 0;
    // The parser stores non-negative integers as unsigned, so 5 takes the first branch; "-0" is
    // stored as signed and passes as id 0. -5 and 1e+20 are refused. The upper limit also keeps
    // the cast to int32_t below from losing bits.
    if (!token_id) {
      return PipelineError::config(fmt::format("{}: the id {} of \"{}\" is not a token id (0 to {})", path.string(),
                                               id.dump(), text, decode::tokens::kMaxVocabId));
    }
    m.vocab[static_cast<int32_t>(id.get<uint64_t>())] = text;
  }
  // The list is optional. Only ids are taken from it, so a token's text has to come from the
  // vocabulary.
  if (const auto added = doc.find("added_tokens"); added != doc.end() && added->is_array()) {
    for (const auto& token : *added) {
      if (!token.is_object()) continue;
      const auto special = token.find("special");
      const auto id = token.find("id");
      if (special == token.end() || !special->is_boolean() || id == token.end() || !id->is_number_integer()) continue;
      if (special->get<bool>()) m.special_ids.insert(id->get<int64_t>());
    }
  }
  return std::monostate{};
}

// An all-ones mask [1, n] for the inputs that declare one.
struct Mask {
  std::vector<int64_t> ones;
  std::array<int64_t, 2> shape;
};

// Runs the encoder once, then the decoder until the stepper stops or max_tokens steps are done.
// Runtime exceptions pass through to generate, which turns them into errors.
PipelineResult<std::vector<int64_t>> generate_impl(MoonshineOnnxModel& model, const std::vector<float>& samples,
                                                   size_t max_tokens) {
  const float seconds = static_cast<float>(samples.size()) / kMoonshineSampleRate;
  // Both bounds are inclusive: 1600 samples pass and 1599 do not, 1024000 pass and 1024001 do not.
  // An empty recording stops here too, before a tensor is made.
  if (!(seconds >= kMinSeconds && seconds <= kMaxSeconds)) {
    return PipelineError::inference(fmt::format("Audio duration must be between 0.1s and 64s, got {:.2f}s", seconds));
  }
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t n = static_cast<int64_t>(samples.size());
  // The [1, n] shape serves the samples as well as the mask, and the decoder's mask reads the same
  // ones, so this must live until the last step.
  Mask mask{std::vector<int64_t>(samples.size(), 1), {1, n}};

  // The runtime only reads its inputs, so the samples are lent to it rather than copied.
  std::vector<Ort::Value> enc_in;
  // Names and values are matched by position, so each push to one list needs its counterpart in
  // the other.
  std::vector<const char*> enc_names{"input_values"};
  enc_in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(samples.data()), samples.size(),
                                                   mask.shape.data(), mask.shape.size()));
  if (declares(model.encoder_inputs, "attention_mask")) {
    enc_names.push_back("attention_mask");
    enc_in.push_back(Ort::Value::CreateTensor<int64_t>(mem, mask.ones.data(), mask.ones.size(), mask.shape.data(),
                                                       mask.shape.size()));
  }
  const std::vector<std::string> hidden_name{"last_hidden_state"};
  auto enc = session::run(*model.encoder, enc_names, enc_in, &hidden_name);
  // This points into enc, which therefore has to stay alive for the whole decoding loop.
  Ort::Value* hidden = enc.find("last_hidden_state");
  if (!hidden || !hidden->IsTensor()) return PipelineError::inference("Missing output: last_hidden_state");

  // The cache: one entry per layer, part and kind, empty ([0, 8, 1, head width]) before step 0.
  const MoonshineVariant& variant = moonshine_variant(model.variant);
  // Map nodes do not move, so the name pointers handed to each run stay valid while the values are
  // replaced. With 8 layers there are 8 × 2 × 2 = 32 entries.
  std::map<std::string, Ort::Value> cache;
  Ort::AllocatorWithDefaultOptions alloc;
  // The zero sits in the first dimension, so the tensors hold no values although their length axis
  // is 1.
  const std::array<int64_t, 4> empty_shape{0, kCacheHeads, 1, static_cast<int64_t>(variant.head_width)};
  for (uint32_t layer = 0; layer < variant.layers; ++layer) {
    for (const char* part : {"decoder", "encoder"}) {
      for (const char* kind : {"key", "value"}) {
        cache.emplace(fmt::format("past_key_values.{}.{}.{}", layer, part, kind),
                      Ort::Value::CreateTensor<float>(alloc, empty_shape.data(), empty_shape.size()));
      }
    }
  }
  const bool decoder_mask = declares(model.decoder_inputs, "encoder_attention_mask");
  Ort::Value encoder_mask{nullptr};
  if (decoder_mask) {
    encoder_mask = Ort::Value::CreateTensor<int64_t>(mem, mask.ones.data(), mask.ones.size(), mask.shape.data(),
                                                     mask.shape.size());
  }

  std::vector<int64_t> sequence{kStartId};
  int64_t current = kStartId;
  decode::greedy::GreedyStepper stepper(kEndId, kMaxRepeats);
  const std::array<int64_t, 2> id_shape{1, 1};
  const std::array<int64_t, 1> flag_shape{1};
  // With max_tokens 0 no step runs and the result is the start id alone.
  for (size_t step = 0; step < max_tokens; ++step) {
    // The flag tensor points at this variable, so it has to be a named bool that lives through the
    // run. It is false at step 0 and true afterwards.
    bool use_cache = step > 0;
    Ort::Value ids = Ort::Value::CreateTensor<int64_t>(mem, &current, 1, id_shape.data(), id_shape.size());
    Ort::Value flag = Ort::Value::CreateTensor<bool>(mem, &use_cache, 1, flag_shape.data(), flag_shape.size());
    std::vector<const char*> names{"input_ids", "encoder_hidden_states", "use_cache_branch"};
    // These are borrowed handles: ids, flag, the hidden state and the cache keep ownership and
    // must not change before the run returns.
    std::vector<const OrtValue*> values{ids, *hidden, flag};
    if (decoder_mask) {
      names.push_back("encoder_attention_mask");
      values.push_back(encoder_mask);
    }
    for (const auto& [name, value] : cache) {
      names.push_back(name.c_str());
      values.push_back(value);
    }
    auto out = session::run_borrowed(*model.decoder, names, values, session::session_output_names(*model.decoder));

    Ort::Value* logits = out.find("logits");
    if (!logits || !logits->IsTensor()) return PipelineError::inference("Missing output: logits");
    auto scores = session::last_position_scores(*logits, "logits");
    if (!scores.ok()) return scores.error();
    // An empty result means the end id or the repeat limit was reached. The id that triggers the
    // stop is not added, so a run of nine equal ids leaves eight.
    const auto next = stepper.step(scores->data, scores->size);
    if (!next) break;
    sequence.push_back(*next);
    current = *next;

    for (size_t i = 0; i < out.names.size(); ++i) {
      const std::string& name = out.names[i];
      if (!name.starts_with("present.")) continue;
      // Encoder entries are taken at step 0 and kept; what later steps return under those names is
      // ignored, since overwriting would lose the values made from the audio.
      if (step > 0 && name.find(".encoder.") != std::string::npos) continue;
      // The prefix is 8 characters without its terminator, so "present.3.decoder.key" becomes
      // "past_key_values.3.decoder.key". A name with no such entry is ignored.
      auto entry = cache.find("past_key_values." + name.substr(sizeof("present.") - 1));
      if (entry != cache.end()) entry->second = std::move(out.values[i]);
    }
  }
  return sequence;
}

}  // namespace

// at() checks the index, so 9 or more throws std::out_of_range.
const MoonshineVariant& moonshine_variant(size_t index) { return kVariants.at(index); }

// Files are checked and opened in the order encoder, decoder, tokenizer, so when several are
// missing the first of these is the one reported.
PipelineResult<MoonshineOnnxModel> load(const std::filesystem::path& folder) {
  const auto encoder_path = session::resolve_model_path(folder, "encoder_model", session::ModelQuantization::None);
  const auto decoder_path =
      session::resolve_model_path(folder, "decoder_model_merged", session::ModelQuantization::None);
  const auto tokenizer_path = folder / "tokenizer.json";
  MoonshineOnnxModel model;
  if (auto found = session::require_file(encoder_path); !found.ok()) return found.error();
  velto::log::info(kMoonshineTarget, "Loading Moonshine encoder from {}...", encoder_path.string());
  auto encoder = session::create_session(encoder_path);
  if (!encoder.ok()) return encoder.error();
  model.encoder = std::move(encoder.value());
  if (auto found = session::require_file(decoder_path); !found.ok()) return found.error();
  velto::log::info(kMoonshineTarget, "Loading Moonshine decoder from {}...", decoder_path.string());
  auto decoder = session::create_session(decoder_path);
  if (!decoder.ok()) return decoder.error();
  model.decoder = std::move(decoder.value());
  // The names are read once here so that generate can test for optional masks without asking the
  // sessions again.
  try {
    model.encoder_inputs = session::session_input_names(*model.encoder);
    model.decoder_inputs = session::session_input_names(*model.decoder);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
  if (auto found = session::require_file(tokenizer_path); !found.ok()) return found.error();
  if (auto st = read_tokenizer(tokenizer_path, model); !st.ok()) return st.error();
  model.variant = kLoadedVariant;
  return model;
}

// 8000 samples are 0.5 s, and 0.5 × 6 gives 3; 1600 samples give 0.6, rounded up to 1. No duration
// check is made here.
size_t token_budget(const MoonshineOnnxModel& model, size_t samples) {
  const float seconds = static_cast<float>(samples) / kMoonshineSampleRate;
  return static_cast<size_t>(std::ceil(seconds * static_cast<float>(moonshine_variant(model.variant).tokens_per_second)));
}

PipelineResult<std::vector<int64_t>> generate(MoonshineOnnxModel& model, const std::vector<float>& samples,
                                              size_t max_tokens) {
  try {
    return generate_impl(model, samples, max_tokens);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

// Bytes are gathered across all ids before the UTF-8 is checked, because one character may be
// spread over several byte pieces.
std::string ids_to_text(const MoonshineOnnxModel& model, const std::vector<int64_t>& ids) {
  std::string bytes;
  for (int64_t id : ids) {
    // The range test must precede the cast, or a large id could wrap onto another token's entry.
    if (model.special_ids.contains(id) || id < INT32_MIN || id > INT32_MAX) continue;
    const auto it = model.vocab.find(static_cast<int32_t>(id));
    if (it == model.vocab.end()) continue;
    if (auto byte = decode::sentencepiece::parse_byte_piece(it->second)) {
      bytes.push_back(static_cast<char>(*byte));
    } else {
      bytes += decode::replace_word_marker(it->second);
    }
  }
  std::string text = velto::utf8_lossy(bytes);
  if (text.starts_with(' ')) text.erase(0, 1);
  return text;
}

// The budget is worked out before the duration is checked; a recording outside the bounds then
// fails inside generate.
PipelineResult<OnnxTranscription> transcribe(MoonshineOnnxModel& model, const std::vector<float>& samples) {
  const size_t budget = token_budget(model, samples.size());
  velto::log::debug(kMoonshineTarget, "Transcribing {} samples ({:.2f}s), max_length={}", samples.size(),
                    static_cast<float>(samples.size()) / kMoonshineSampleRate, budget);
  auto ids = generate(model, samples, budget);
  if (!ids.ok()) return ids.error();
  OnnxTranscription result;
  result.text = ids_to_text(model, ids.value());
  return result;
}

}  // namespace orvane::onnx::moonshine::model
