/*
 * Turns audio samples into text with an encoder session that runs once per call and a decoder
 * session that runs step by step with key and value caches. `load` finds the files, reads the
 * vocabulary and works out which input names the decoder uses. `generate` chooses the language,
 * builds the prompt and loops over the decoder; `transcribe` decodes the new ids to text. The
 * decoder's binding and cache buffers are made at first use, belong to the model and are reused by
 * later calls, so calls on one model must not overlap.
 */
#include "onnx_pipelines/cohere/cohere.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>

#include "logging/log.h"
#include "onnx_pipelines/decode/greedy.h"
#include "onnx_pipelines/decode/spm_decode.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::cohere {

// A step can't write the cache it is reading, so there are two pairs. Old contents need no reset
// between calls: each call starts from `zeros` and reads a pair only after one of its own steps
// has written it.
struct CohereDecoderState {
  CohereDecoderState(Ort::Session& decoder, session::ZeroTensor zero_caches)
      : binding(decoder), zeros(std::move(zero_caches)) {}

  session::Binding binding;
  session::ZeroTensor zeros;  // the first step's keys and values
  // The two pairs the steps write in turn: allocated by the runtime at the first steps that
  // write them, then written in place (2 x 67 MB kept for the model's life).
  std::array<Ort::Value, 2> keys{Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::array<Ort::Value, 2> values{Ort::Value{nullptr}, Ort::Value{nullptr}};
};

// Defaulted here because `CohereDecoderState`, which the model owns through a `unique_ptr`, is
// defined just above and has to be complete when it is destroyed.
CohereOnnxModel::CohereOnnxModel() = default;
CohereOnnxModel::~CohereOnnxModel() = default;
CohereOnnxModel::CohereOnnxModel(CohereOnnxModel&&) noexcept = default;
CohereOnnxModel& CohereOnnxModel::operator=(CohereOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kCohereTarget = "orvane::onnx::cohere";
constexpr uint32_t kCohereMaxRepeats = 8;

// The order of `names` is the order of preference, whatever order the model declares. When none of
// them is declared the first one is returned, so `names` must not be empty.
std::string cohere_pick(const std::vector<std::string>& declared, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) return name;
  }
  return *names.begin();
}

constexpr const char* kCohereLogits = "logits";
constexpr const char* kCohereKeysOut = "out_n_layer_self_k_cache";
constexpr const char* kCohereValuesOut = "out_n_layer_self_v_cache";

// Drops a call's bindings when it ends, so that none outlives the buffers it points into.
class CohereUnbind {
 public:
  explicit CohereUnbind(session::Binding& binding) : binding_(binding) {}
  ~CohereUnbind() { binding_.clear(); }
  CohereUnbind(const CohereUnbind&) = delete;
  CohereUnbind& operator=(const CohereUnbind&) = delete;

 private:
  session::Binding& binding_;
};

// The model's decoder state, made once (the zeros cost no memory).
PipelineResult<CohereDecoderState*> cohere_decoder_state(CohereOnnxModel& model) {
  // Does its work on the first call only. If the zeros can't be made, `state` stays null and the
  // next call tries again.
  if (!model.state) {
    auto zeros = session::ZeroTensor::create({kSelfCacheShape.begin(), kSelfCacheShape.end()});
    if (!zeros.ok()) return zeros.error();
    model.state = std::make_unique<CohereDecoderState>(*model.decoder, std::move(zeros.value()));
  }
  return model.state.get();
}

// Binds a cache output to the pair's buffer once there is one; until then the runtime allocates
// it, and the step keeps what it returns once its size is checked.
void cohere_bind_cache(session::Binding& binding, const char* name, Ort::Value& buffer) {
  // An `Ort::Value` without a tensor tests false, which is the state of both pairs in a new model.
  if (buffer) {
    binding.output(name, buffer);
  } else {
    binding.output(name);
  }
}

size_t cohere_cache_values() {
  size_t n = 1;
  for (int64_t d : kSelfCacheShape) n *= static_cast<size_t>(d);
  return n;
}

PipelineResult<std::vector<int64_t>> cohere_generate(CohereOnnxModel& model, const std::vector<float>& samples,
                                                     const CohereOptions& options) {
  if (options.translate) {
    velto::log::warn(kCohereTarget, "Cohere ONNX export does not support local translation; ignoring translate=true");
  }
  const std::string language = prompt_language(options.language, model.index);
  std::vector<int64_t> prompt = build_prompt(model, language);
  // Counts new tokens only, and depends on the prompt's real length, which is below nine when
  // vocabulary entries are missing.
  const size_t budget = token_budget(prompt.size());

  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 2> audio_shape{1, static_cast<int64_t>(samples.size())};
  std::vector<Ort::Value> enc_in;
  enc_in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(samples.data()), samples.size(),
                                                   audio_shape.data(), audio_shape.size()));
  auto encoded = session::run(*model.encoder, {model.audio_input.c_str()}, enc_in);
  Ort::Value* cross[2] = {encoded.find("n_layer_cross_k"), encoded.find("n_layer_cross_v")};
  for (size_t i = 0; i < 2; ++i) {
    if (!cross[i] || !cross[i]->IsTensor()) {
      return PipelineError::inference(
          fmt::format("Missing expected output: {}", i == 0 ? "n_layer_cross_k" : "n_layer_cross_v"));
    }
  }

  auto state = cohere_decoder_state(model);
  if (!state.ok()) return state.error();
  CohereDecoderState& st = *state.value();
  session::Binding& binding = st.binding;
  // Inputs bound here point into this call's ids and encoder outputs: unbind them on every way out.
  const CohereUnbind unbind{binding};
  // Bound once, as the cross caches are the same for every step. The guard above was declared
  // after `encoded` and is therefore destroyed first, so the bindings are dropped before these
  // tensors are freed.
  binding.input(model.names.cross_keys, *cross[0]);
  binding.input(model.names.cross_values, *cross[1]);

  // Outputs the decoder does not declare stay unbound, so that their absence is reported at the
  // step that needs them.
  const std::vector<std::string> declared = session::session_output_names(*model.decoder);
  const auto declares = [&](const char* name) {
    return std::find(declared.begin(), declared.end(), name) != declared.end();
  };
  const bool has_logits = declares(kCohereLogits);
  const bool has_keys = declares(kCohereKeysOut);
  const bool has_values = declares(kCohereValuesOut);

  const size_t cache_values = cohere_cache_values();
  const Ort::Value* keys_in = &st.zeros.value();
  const Ort::Value* values_in = &st.zeros.value();
  size_t pair = 0;  // the pair this step writes; the other one (or the zeros) is read
  const std::array<int64_t, 1> offset_shape{1};
  int64_t offset = 0;
  decode::greedy::GreedyStepper stepper(model.end_id, kCohereMaxRepeats);
  std::vector<int64_t> generated;
  // `generated` doesn't hold the prompt, so being empty marks the first step. With a budget of
  // zero no step runs and the result is empty.
  while (generated.size() < budget) {
    const bool first = generated.empty();
    int64_t* fed = first ? prompt.data() : &generated.back();
    const size_t count = first ? prompt.size() : 1;
    const std::array<int64_t, 2> ids_shape{1, static_cast<int64_t>(count)};
    // Wraps the prompt or the last element of `generated` without copying; the later `push_back`
    // can move that storage, so the tensor is rebuilt each pass.
    Ort::Value ids = Ort::Value::CreateTensor<int64_t>(mem, fed, count, ids_shape.data(), ids_shape.size());
    // Wraps the variable itself, which is why `offset` is advanced only after the run.
    Ort::Value offset_value = Ort::Value::CreateTensor<int64_t>(mem, &offset, 1, offset_shape.data(), offset_shape.size());
    binding.input(model.names.tokens, ids);
    binding.input(model.names.offset, offset_value);
    binding.input(model.names.self_keys, *keys_in);
    binding.input(model.names.self_values, *values_in);
    // Bound afresh each step: the number of logits positions follows the ids fed.
    if (has_logits) binding.output(kCohereLogits);
    if (has_keys) cohere_bind_cache(binding, kCohereKeysOut, st.keys[pair]);
    if (has_values) cohere_bind_cache(binding, kCohereValuesOut, st.values[pair]);
    auto out = binding.run();

    Ort::Value* logits = out.find(kCohereLogits);
    if (!logits || !logits->IsTensor()) return PipelineError::inference("Missing logits output");
    auto scores = session::last_position_scores(*logits, kCohereLogits);
    if (!scores.ok()) return scores.error();
    const auto next = stepper.step(scores->data, scores->size);
    // Stopping comes before the cache checks, because the last step's caches are no longer needed:
    // their absence there is no error.
    if (!next) break;
    generated.push_back(*next);
    for (const char* name : {kCohereKeysOut, kCohereValuesOut}) {
      Ort::Value* value = out.find(name);
      if (!value || !value->IsTensor()) return PipelineError::inference(fmt::format("Missing expected output: {}", name));
      // Checked before the buffer is kept: it would be bound as an output in later steps and
      // calls, so one of the wrong size must not get into the state.
      if (auto ok = session::check_element_count(*value, name, cache_values); !ok.ok()) return ok.error();
    }
    // Holds only the first time this pair is written. Afterwards the run has written into the
    // bound buffer and there is nothing to take over.
    if (!st.keys[pair]) st.keys[pair] = std::move(*out.find(kCohereKeysOut));
    if (!st.values[pair]) st.values[pair] = std::move(*out.find(kCohereValuesOut));
    // What this step wrote is what the next one reads; the next one writes the other pair.
    keys_in = &st.keys[pair];
    values_in = &st.values[pair];
    // Step 1 reads the zeros and writes pair 0, step 2 reads 0 and writes 1, step 3 reads 1 and
    // writes 0.
    pair ^= 1;
    // Counts the positions fed so far: with nine prompt ids it is 0, 9, 10 and 11 in the first
    // four steps.
    offset += static_cast<int64_t>(count);
  }
  return generated;
}

}  // namespace

CohereDecoderNames decoder_names(const std::vector<std::string>& declared) {
  CohereDecoderNames names;
  names.tokens = cohere_pick(declared, {"tokens", "input_ids"});
  names.self_keys = cohere_pick(declared, {"in_n_layer_self_k_cache", "past_key_values", "past_key_values.key"});
  names.self_values = cohere_pick(declared, {"in_n_layer_self_v_cache", "past_key_values.value"});
  names.cross_keys = cohere_pick(declared, {"n_layer_cross_k", "encoder_kv_cache.key"});
  names.cross_values = cohere_pick(declared, {"n_layer_cross_v", "encoder_kv_cache.value"});
  names.offset = cohere_pick(declared, {"offset", "cache_position"});
  return names;
}

PipelineResult<CohereOnnxModel> load(const std::filesystem::path& folder) {
  // All three paths are resolved before any session is opened, so a missing file is reported
  // without first loading a model.
  auto encoder_path =
      session::find_model_file(folder, "cohere-encoder.int8.onnx", "encoder_model.int8.onnx", "cohere-encoder.int4.onnx");
  if (!encoder_path.ok()) return encoder_path.error();
  auto decoder_path = session::find_model_file(folder, "cohere-decoder.int8.onnx", "decoder_model_merged.int8.onnx",
                                               "cohere-decoder.int4.onnx");
  if (!decoder_path.ok()) return decoder_path.error();
  auto vocab_path = session::find_model_file(folder, "tokens.txt", "vocabulary.txt", "tokens.txt");
  if (!vocab_path.ok()) return vocab_path.error();

  CohereOnnxModel model;
  velto::log::info(kCohereTarget, "Loading Cohere encoder from {}...", encoder_path->string());
  auto encoder = session::create_session(*encoder_path);
  if (!encoder.ok()) return encoder.error();
  model.encoder = std::move(encoder.value());
  velto::log::info(kCohereTarget, "Loading Cohere decoder from {}...", decoder_path->string());
  auto decoder = session::create_session(*decoder_path);
  if (!decoder.ok()) return decoder.error();
  model.decoder = std::move(decoder.value());

  auto vocab = decode::tokens::load_vocab(vocab_path->string());
  if (!vocab.ok()) {
    if (vocab.error().kind() != PipelineError::Kind::Io) return vocab.error();
    return PipelineError::io(fmt::format("Failed to read vocab file: {}", vocab.error().detail()));
  }
  model.vocab = std::move(vocab->tokens);
  if (auto covered = session::check_vocabulary_covers(*model.decoder, "logits", model.vocab.size()); !covered.ok()) {
    return covered.error();
  }
  model.index = decode::tokens::vocab_index(model.vocab);
  const auto end = model.index.find("<|endoftext|>");
  // A vocabulary without the end token is accepted and gets a fixed id instead.
  model.end_id = end == model.index.end() ? kFallbackEndId : end->second;
  try {
    const auto encoder_inputs = session::session_input_names(*model.encoder);
    model.audio_input = encoder_inputs.empty() ? "audio" : encoder_inputs.front();
    model.decoder_inputs = session::session_input_names(*model.decoder);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
  model.names = decoder_names(model.decoder_inputs);
  return model;
}

std::string prompt_language(const std::optional<std::string>& language,
                            const std::unordered_map<std::string, int64_t>& index) {
  std::string chosen = language.value_or("auto");
  if (chosen == "auto") chosen = "en";
  if (chosen == "zh-Hans" || chosen == "zh-Hant") chosen = "zh";
  // Looked up after the renaming: `zh-Hant` becomes `zh` and is kept if `<|zh|>` exists. An
  // unknown code such as `xx` ends as `en`, which isn't looked up itself.
  if (index.empty() || !index.contains("<|" + chosen + "|>")) chosen = "en";
  return chosen;
}

std::vector<int64_t> build_prompt(const CohereOnnxModel& model, const std::string& language) {
  const std::string tag = "<|" + language + "|>";
  const std::string texts[] = {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", tag, tag,
                               "<|pnc|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
  std::vector<int64_t> ids;
  for (const auto& text : texts) {
    const auto it = model.index.find(text);
    // A missing text is skipped with a warning, so the prompt can have fewer than nine ids; the
    // order of the rest is kept.
    if (it == model.index.end()) {
      velto::log::warn(kCohereTarget, "Prompt token not found in vocab: {}", text);
      continue;
    }
    ids.push_back(it->second);
  }
  return ids;
}

size_t token_budget(size_t prompt_length) {
  // Compared first, because the unsigned subtraction would wrap for a prompt longer than the
  // limit. The smaller of the room left and the cap on new tokens wins.
  const size_t room = prompt_length < kCohereMaxPositions ? kCohereMaxPositions - prompt_length : 0;
  return std::min(room, kCohereMaxNewTokens);
}

PipelineResult<std::vector<int64_t>> generate(CohereOnnxModel& model, const std::vector<float>& samples,
                                              const CohereOptions& options) {
  // When the runtime throws, unwinding also destroys the `CohereUnbind` guard, so the binding is
  // already cleared when the error is returned and the next call can start afresh.
  try {
    return cohere_generate(model, samples, options);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

PipelineResult<OnnxTranscription> transcribe(CohereOnnxModel& model, const std::vector<float>& samples,
                                             const CohereOptions& options) {
  auto ids = generate(model, samples, options);
  if (!ids.ok()) return ids.error();
  OnnxTranscription result;
  result.text = decode::sentencepiece::decode_sentencepiece_ids(ids.value(), model.vocab);
  return result;
}

}  // namespace orvane::onnx::cohere
