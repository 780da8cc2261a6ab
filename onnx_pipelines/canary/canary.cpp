/*
 * Turns audio samples into text with three ONNX Runtime sessions run in sequence. `load` opens the
 * sessions and parses the vocabulary, whose size then picks the variant. `transcribe` calls
 * `generate`, which runs the preprocessor and encoder once and then the decoder step by step,
 * feeding each step's hidden states back as the next step's memory. The resulting ids, prompt
 * included, go through `ids_to_text`. Errors travel as `PipelineResult` values, and no decoding
 * state stays in the model between calls.
 */
#include "onnx_pipelines/canary/canary.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "logging/log.h"
#include "onnx_pipelines/decode/greedy.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::canary {

// Defaulted here because the header only forward-declares `Ort::Session`: destroying the
// `unique_ptr` members needs the complete type, which the ONNX Runtime header included above
// provides.
CanaryOnnxModel::CanaryOnnxModel() = default;
CanaryOnnxModel::~CanaryOnnxModel() = default;
CanaryOnnxModel::CanaryOnnxModel(CanaryOnnxModel&&) noexcept = default;
CanaryOnnxModel& CanaryOnnxModel::operator=(CanaryOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kCanaryTarget = "orvane::onnx::canary";
constexpr const char* kCanaryVocabTarget = "orvane::onnx::canary::vocab";
constexpr const char* kCanaryDecoderTarget = "orvane::onnx::canary::decoder";
constexpr size_t kCanaryV2Entries = 10000;
// A token may be kept this many times in a row; the ninth repeat ends decoding and is not added.
constexpr uint32_t kCanaryMaxRepeats = 8;

double canary_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The decoder's memory input: [layers, 1, positions, hidden] with fixed layers and hidden width.
PipelineResult<std::array<int64_t, 4>> canary_empty_memory_shape(Ort::Session& decoder) {
  const auto names = session::session_input_names(decoder);
  const auto it = std::find(names.begin(), names.end(), "decoder_mems");
  if (it == names.end()) return PipelineError::inference("Decoder model missing 'decoder_mems' input");
  const Ort::TypeInfo info = decoder.GetInputTypeInfo(static_cast<size_t>(it - names.begin()));
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    return PipelineError::inference(fmt::format("decoder_mems input is not a tensor: {}", session::describe_type(info)));
  }
  const auto dims = info.GetTensorTypeAndShapeInfo().GetShape();
  if (dims.size() != 4) return PipelineError::inference(fmt::format("Expected 4D decoder_mems, got {}D", dims.size()));
  // A dynamic dimension is reported as -1. Layers and hidden width have to be real sizes because
  // the first memory tensor is allocated from them; batch and positions may be dynamic, as they
  // are set to 1 and 0 below.
  if (dims[0] <= 0 || dims[3] <= 0) {
    return PipelineError::inference(fmt::format(
        "decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", dims[0], dims[3]));
  }
  // Zero positions means nothing has been decoded yet. An input declared as [4, -1, -1, 1024]
  // gives [4, 1, 0, 1024], a valid tensor with 4 x 1 x 0 x 1024 = 0 elements.
  return std::array<int64_t, 4>{dims[0], 1, 0, dims[3]};
}

// The encoder's results for one call. Both pointers come from `outputs.find`, so they are usable
// only while `outputs` is alive, and the struct has to be kept for the whole decoding loop.
struct CanaryEncoded {
  session::RunOutputs outputs;
  Ort::Value* embeddings = nullptr;
  Ort::Value* mask = nullptr;
};

PipelineResult<CanaryEncoded> canary_encode(CanaryOnnxModel& model, const std::vector<float>& samples) {
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors below wrap this variable and the samples without copying, so both must stay in
  // place until the preprocessor has run.
  int64_t length = static_cast<int64_t>(samples.size());
  const std::array<int64_t, 2> wave_shape{1, length};
  const std::array<int64_t, 1> length_shape{1};
  std::vector<Ort::Value> pre_in;
  pre_in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(samples.data()), samples.size(),
                                                   wave_shape.data(), wave_shape.size()));
  pre_in.push_back(Ort::Value::CreateTensor<int64_t>(mem, &length, 1, length_shape.data(), length_shape.size()));
  auto pre = session::run(*model.preprocessor, {"waveforms", "waveforms_lens"}, pre_in);
  velto::log::debug(kCanaryTarget, "Preprocessor input shape: [1, {}]", samples.size());
  std::vector<Ort::Value> enc_in;
  // Order matters: the values are matched by position with the encoder's input names, `features`
  // to `audio_signal` and `features_lens` to `length`.
  for (const char* name : {"features", "features_lens"}) {
    Ort::Value* value = pre.find(name);
    if (!value || !value->IsTensor()) return PipelineError::inference(fmt::format("Missing {} output", name));
    enc_in.push_back(std::move(*value));
  }
  CanaryEncoded encoded;
  encoded.outputs = session::run(*model.encoder, {"audio_signal", "length"}, enc_in);
  encoded.embeddings = encoded.outputs.find("encoder_embeddings");
  if (!encoded.embeddings || !encoded.embeddings->IsTensor()) {
    return PipelineError::inference("Missing encoder_embeddings output");
  }
  encoded.mask = encoded.outputs.find("encoder_mask");
  if (!encoded.mask || !encoded.mask->IsTensor()) return PipelineError::inference("Missing encoder_mask output");
  return encoded;
}

PipelineResult<std::vector<int64_t>> canary_generate(CanaryOnnxModel& model, const std::vector<float>& samples,
                                                     const CanaryOptions& options) {
  auto encoded = canary_encode(model, samples);
  if (!encoded.ok()) return encoded.error();
  auto prompt = build_prompt(model.vocab, model.variant, options);
  if (!prompt.ok()) return prompt.error();
  velto::log::debug(kCanaryDecoderTarget, "Prompt ids: [{}]", fmt::join(prompt.value(), ", "));
  auto memory_shape = canary_empty_memory_shape(*model.decoder);
  if (!memory_shape.ok()) return memory_shape.error();

  std::vector<int64_t> sequence = std::move(prompt.value());
  // Prompt and generated ids share the decoder's 1024 positions: nine prompt ids leave 1024 - 9 =
  // 1015 steps. The comparison keeps the unsigned subtraction from wrapping when the prompt alone
  // fills them.
  const size_t budget = kCanaryMaxPositions > sequence.size() ? kCanaryMaxPositions - sequence.size() : 0;
  Ort::AllocatorWithDefaultOptions alloc;
  Ort::Value memory = Ort::Value::CreateTensor<float>(alloc, memory_shape->data(), memory_shape->size());
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::vector<std::string> outputs = session::session_output_names(*model.decoder);
  // Names and values are matched by position, so this order and that of `values` in the loop have
  // to change together.
  static const std::vector<const char*> kInputs{"input_ids", "encoder_embeddings", "encoder_mask", "decoder_mems"};
  decode::greedy::GreedyStepper stepper(model.vocab.end_id, kCanaryMaxRepeats);
  const auto started = std::chrono::steady_clock::now();
  for (size_t step = 0; step < budget; ++step) {
    if (sequence.empty()) return PipelineError::inference("Token list is empty");
    // The whole prompt first; afterwards only the newest id, the rest lives in the memory.
    int64_t* fed = step == 0 ? sequence.data() : &sequence.back();
    const size_t count = step == 0 ? sequence.size() : 1;
    const std::array<int64_t, 2> ids_shape{1, static_cast<int64_t>(count)};
    // Wraps the storage of `sequence` without copying. The `push_back` further down may move that
    // storage, which is why the tensor is made anew in each pass and used only before the append.
    Ort::Value ids = Ort::Value::CreateTensor<int64_t>(mem, fed, count, ids_shape.data(), ids_shape.size());
    const std::vector<const OrtValue*> values{ids, *encoded->embeddings, *encoded->mask, memory};
    auto out = session::run_borrowed(*model.decoder, kInputs, values, outputs);
    Ort::Value* logits = out.find("logits");
    if (!logits) return PipelineError::inference("Failed to extract logits: Missing output: logits");
    auto scores = session::last_position_scores(*logits, "logits");
    if (!scores.ok()) return PipelineError::inference("Failed to extract logits: " + scores.error().detail());
    const auto next = stepper.step(scores->data, scores->size);
    // The end id and the repeat limit both arrive here as an empty result, before the append, so
    // the stopping token isn't in the sequence.
    if (!next) break;
    velto::log::debug(kCanaryDecoderTarget, "Step {}: predicted {}", step, *next);
    sequence.push_back(*next);
    Ort::Value* hidden = out.find("decoder_hidden_states");
    if (!hidden || !hidden->IsTensor()) return PipelineError::inference("Missing decoder_hidden_states output");
    // Replaces the memory only after the run that read the old one has returned; the assignment
    // releases the old tensor.
    memory = std::move(*hidden);
  }
  velto::log::debug(kCanaryDecoderTarget, "Decoding took {:.2f}s", canary_seconds_since(started));
  return sequence;
}

}  // namespace

CanaryVariant variant_for(size_t entries) { return entries >= kCanaryV2Entries ? CanaryVariant::V2 : CanaryVariant::Flash; }

const char* variant_name(CanaryVariant variant) { return variant == CanaryVariant::V2 ? "V2" : "Flash"; }

// Fills two maps that are kept as exact inverses: each id has one text and each text one id.
// `ids_to_text` relies on one direction and `build_prompt` on the other.
PipelineResult<CanaryVocabulary> parse_canary_vocab(std::string_view text) {
  CanaryVocabulary vocab;
  size_t line_no = 0;
  size_t start = 0;
  // `<=` lets an empty text, or the empty rest after a final newline, pass through as one blank
  // line, which is skipped. `start` is then past the size and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = decode::trim(line);
    if (line.empty()) continue;
    // The last space separates, so a token may itself contain spaces: `a b 5` gives `a b` and 5.
    // Trimming came first, so trailing blanks can't be taken for the separator.
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) {
      return PipelineError::config(fmt::format("Invalid vocab line {}: missing space separator", line_no));
    }
    const std::string token(line.substr(0, space));
    const std::string_view field = line.substr(space + 1);
    auto id = session::parse_i64(std::string(field));
    if (!id.ok()) {
      return PipelineError::config(fmt::format("Invalid token ID on line {}: {}", line_no, id.error().detail()));
    }
    if (id.value() < 0 || static_cast<uint64_t>(id.value()) > decode::tokens::kMaxVocabId) {
      return PipelineError::config(decode::tokens::vocab_id_error(field, line_no));
    }
    // A later line with the same id or text replaces the earlier entry in both directions.
    if (auto old = vocab.by_id.find(id.value()); old != vocab.by_id.end()) vocab.by_text.erase(old->second);
    // With `x 8` followed by `x 9`, the text `x` still points at 8; erasing id 8 here leaves 9 as
    // its only id. Otherwise both ids would decode to `x` and be counted.
    if (auto old = vocab.by_text.find(token); old != vocab.by_text.end()) vocab.by_id.erase(old->second);
    vocab.by_id[id.value()] = token;
    vocab.by_text[token] = id.value();
    if (end == text.size()) break;
  }
  const auto end_token = vocab.by_text.find("<|endoftext|>");
  if (end_token == vocab.by_text.end()) return PipelineError::config("Vocabulary missing required <|endoftext|> token");
  vocab.end_id = end_token->second;
  vocab.entries = vocab.by_id.size();
  return vocab;
}

PipelineResult<CanaryOnnxModel> load(const std::filesystem::path& folder) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return PipelineError::model_not_found(folder.string());
  CanaryOnnxModel model;
  const auto preprocessor_path = folder / "nemo128.onnx";
  velto::log::info(kCanaryTarget, "Loading Canary preprocessor from {}...", preprocessor_path.string());
  auto preprocessor = session::create_session(preprocessor_path);
  if (!preprocessor.ok()) return preprocessor.error();
  model.preprocessor = std::move(preprocessor.value());
  const auto encoder_path = session::resolve_model_path(folder, "encoder-model", session::ModelQuantization::Int8);
  velto::log::info(kCanaryTarget, "Loading Canary encoder from {}...", encoder_path.string());
  auto encoder = session::create_session(encoder_path);
  if (!encoder.ok()) return encoder.error();
  model.encoder = std::move(encoder.value());
  const auto decoder_path = session::resolve_model_path(folder, "decoder-model", session::ModelQuantization::Int8);
  velto::log::info(kCanaryTarget, "Loading Canary decoder from {}...", decoder_path.string());
  auto decoder = session::create_session(decoder_path);
  if (!decoder.ok()) return decoder.error();
  model.decoder = std::move(decoder.value());

  const auto vocab_path = folder / "vocab.txt";
  auto file = decode::read_text_file(vocab_path.string());
  if (!file.text) return PipelineError::config(fmt::format("Failed to read vocab file: {}", file.error));
  auto vocab = parse_canary_vocab(*file.text);
  if (!vocab.ok()) return vocab.error();
  model.vocab = std::move(vocab.value());
  velto::log::info(kCanaryVocabTarget, "Loaded vocabulary with {} tokens from {}", model.vocab.entries,
                   vocab_path.string());
  // Compares the vocabulary with the decoder's score width at load time, because an id without a
  // text would later be dropped silently from the transcript.
  if (auto covered = session::check_vocabulary_covers(*model.decoder, "logits", model.vocab.entries); !covered.ok()) {
    return covered.error();
  }
  model.variant = variant_for(model.vocab.entries);
  velto::log::info(kCanaryTarget, "Canary model loaded in {:.2f}s (variant: {}, vocab: {} tokens)",
                   canary_seconds_since(started), variant_name(model.variant), model.vocab.entries);
  return model;
}

PipelineResult<std::vector<int64_t>> build_prompt(const CanaryVocabulary& vocab, CanaryVariant variant,
                                                  const CanaryOptions& options) {
  const std::string source = options.language.value_or("en");
  // Language `de` gives de and de, with translation de and en. Without a language both are en,
  // whether or not translation is on.
  const std::string target = options.translate ? "en" : source;
  const std::string texts[] = {
      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|" + source + "|>", "<|" + target + "|>",
      "<|pnc|>", variant == CanaryVariant::V2 ? "<|itn|>" : "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>",
  };
  std::vector<int64_t> ids;
  for (const auto& text : texts) {
    const auto it = vocab.by_text.find(text);
    // A missing text ends the build instead of being skipped, which would shift all later tokens
    // to other positions.
    if (it == vocab.by_text.end()) return PipelineError::config("Prompt token not found in vocabulary: " + text);
    ids.push_back(it->second);
  }
  return ids;
}

PipelineResult<std::vector<int64_t>> generate(CanaryOnnxModel& model, const std::vector<float>& samples,
                                              const CanaryOptions& options) {
  // The runtime reports failures by throwing `Ort::Exception`, which becomes an error value here.
  // Exceptions of other types pass through.
  try {
    return canary_generate(model, samples, options);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

std::string ids_to_text(const CanaryVocabulary& vocab, const std::vector<int64_t>& ids) {
  std::string text;
  for (int64_t id : ids) {
    const auto it = vocab.by_id.find(id);
    // Unknown ids and tokens starting with `<|` add nothing, which is how the prompt at the front
    // of the sequence disappears. The other pieces are joined without a separator, so spaces come
    // from the pieces themselves.
    if (it == vocab.by_id.end() || it->second.starts_with("<|")) continue;
    text += decode::replace_word_marker(it->second);
  }
  return std::string(decode::trim(text));
}

PipelineResult<OnnxTranscription> transcribe(CanaryOnnxModel& model, const std::vector<float>& samples,
                                             const CanaryOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  auto ids = generate(model, samples, options);
  if (!ids.ok()) return ids.error();
  OnnxTranscription result;
  result.text = ids_to_text(model.vocab, ids.value());
  velto::log::info(kCanaryTarget, "Transcription completed in {:.2f}s: \"{}\"", canary_seconds_since(started),
                   result.text);
  return result;
}

}  // namespace orvane::onnx::canary
