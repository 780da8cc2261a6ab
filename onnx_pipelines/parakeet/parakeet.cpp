/*
 * Turns waveforms into text with three ONNX graphs and a greedy transducer loop. The preprocessor
 * makes features, the encoder makes one vector per frame, and the joint decoder is then run step
 * by step over each row's frames until they are used up. load must succeed first, because decoding
 * relies on the input shapes, output names, vocabulary and blank id it stores in the model.
 * transcribe wraps a single recording as a batch of one, and transcribe_batch is where runtime
 * exceptions become error results. Decoder states live inside one decode_row call, so rows do not
 * influence each other.
 */
#include "onnx_pipelines/parakeet/parakeet.h"

#include <algorithm>
#include <array>
#include <optional>

#include "logging/log.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/parakeet/transcript_text.h"
#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::parakeet {

// Defined out of line so that code which only moves or destroys a model does not have to compile
// the destruction of its session members.
ParakeetOnnxModel::ParakeetOnnxModel() = default;
ParakeetOnnxModel::~ParakeetOnnxModel() = default;
ParakeetOnnxModel::ParakeetOnnxModel(ParakeetOnnxModel&&) noexcept = default;
ParakeetOnnxModel& ParakeetOnnxModel::operator=(ParakeetOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kTarget = "orvane::onnx::parakeet";
// Upper bound on tokens taken from one frame. Without it, a decoder that never predicts blank
// would keep the loop on the same frame forever.
constexpr int kMaxTokensPerFrame = 10;

using session::ModelQuantization;

using session::require_output;
using Outputs = session::RunOutputs;

// Index i must mean the same input in the name list and in GetInputTypeInfo. An input that is not
// a tensor keeps an empty shape, and its is_tensor flag lets initial_state report it differently
// from a tensor with too few dimensions.
std::vector<DeclaredInput> declared_inputs(const Ort::Session& s) {
  std::vector<DeclaredInput> out;
  const auto names = session::session_input_names(s);
  for (size_t i = 0; i < names.size(); ++i) {
    DeclaredInput d;
    d.name = names[i];
    auto info = s.GetInputTypeInfo(i);
    d.is_tensor = info.GetONNXType() == ONNX_TYPE_TENSOR;
    if (d.is_tensor) d.shape = info.GetTensorTypeAndShapeInfo().GetShape();
    out.push_back(std::move(d));
  }
  return out;
}

// A zero state [d0, 1, d2] sized from the declared input.
PipelineResult<Ort::Value> initial_state(const ParakeetOnnxModel& model, const std::string& name) {
  const auto it = std::find_if(model.decoder_inputs.begin(), model.decoder_inputs.end(),
                               [&](const DeclaredInput& d) { return d.name == name; });
  if (it == model.decoder_inputs.end()) return PipelineError::inference("Missing input: " + name);
  if (!it->is_tensor) return PipelineError::inference("Failed to get tensor shape for " + name);
  if (it->shape.size() < 3) {
    return PipelineError::inference(fmt::format("{} must have 3 dimensions, found {}", name, it->shape.size()));
  }
  // Symbolic dimensions are taken as 1; the models in use declare them fixed.
  const std::array<int64_t, 3> shape{std::max<int64_t>(it->shape[0], 1), 1, std::max<int64_t>(it->shape[2], 1)};
  // The tensor owns this allocation, so it can be returned and outlive the function. Its memory is
  // not initialised, hence the explicit fill. A declared shape of [2, -1, 640] becomes [2, 1, 640]
  // and gets 2 × 640 = 1280 zeros.
  Ort::AllocatorWithDefaultOptions alloc;
  Ort::Value v = Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size());
  std::fill_n(v.GetTensorMutableData<float>(), shape[0] * shape[2], 0.0f);
  return v;
}

// The largest logit; among equal values the later index wins.
int64_t argmax_last(const float* v, size_t n) {
  // The >= comparison is what lets a later equal value replace an earlier one: {1, 3, 3} gives 2.
  // The caller must pass n > 0, since an empty range would also give 0.
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    if (v[i] >= v[best]) best = i;
  }
  return static_cast<int64_t>(best);
}

// Greedy decoding of one row, with frames laid out as [n_frames, dim]. A token keeps the loop on
// the same frame and a blank moves it on. If frame 0 yields A, B, blank and frame 1 yields blank,
// the decoder runs four times and both tokens carry frame 0.
PipelineResult<ParakeetResult> decode_row(ParakeetOnnxModel& model, const float* frames, size_t n_frames, size_t dim,
                                          int64_t length) {
  auto s1 = initial_state(model, "input_states_1");
  if (!s1.ok()) return s1.error();
  auto s2 = initial_state(model, "input_states_2");
  if (!s2.ok()) return s2.error();
  Ort::Value state1 = std::move(s1.value());
  Ort::Value state2 = std::move(s2.value());

  std::vector<int64_t> emitted;
  std::vector<size_t> emitted_frames;
  // Keeps the frame reads inside the buffer whatever length the encoder reports: with 10 frames,
  // 12 becomes 10 and -1 becomes 0. At 0 the loop is skipped and the result holds no tokens.
  const size_t len = static_cast<size_t>(std::clamp<int64_t>(length, 0, static_cast<int64_t>(n_frames)));
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> frame(dim);
  const std::array<int64_t, 3> frame_shape{1, static_cast<int64_t>(dim), 1};
  const std::array<int64_t, 2> target_shape{1, 1};
  const std::array<int64_t, 1> length_shape{1};
  const std::vector<const char*> names = {"encoder_outputs", "targets", "target_length", "input_states_1",
                                          "input_states_2"};
  size_t t = 0;
  int per_frame = 0;
  while (t < len) {
    std::copy_n(frames + t * dim, dim, frame.begin());
    // The decoder is conditioned on the last emitted token, with blank standing in before the
    // first one. The tensors below point straight at these locals and at the frame buffer, so all
    // of them must stay alive until the run returns.
    int32_t target = emitted.empty() ? model.blank_id : static_cast<int32_t>(emitted.back());
    int32_t target_length = 1;
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, frame.data(), dim, frame_shape.data(), 3));
    inputs.push_back(Ort::Value::CreateTensor<int32_t>(mem, &target, 1, target_shape.data(), 2));
    inputs.push_back(Ort::Value::CreateTensor<int32_t>(mem, &target_length, 1, length_shape.data(), 1));
    // The states are borrowed for the run: wrap their buffers without taking ownership.
    auto borrow = [&](Ort::Value& v) {
      auto info = v.GetTensorTypeAndShapeInfo();
      auto shape = info.GetShape();
      return Ort::Value::CreateTensor<float>(mem, v.GetTensorMutableData<float>(), info.GetElementCount(),
                                             shape.data(), shape.size());
    };
    // state1 and state2 remain the owners, so after a blank the same buffers can be fed again for
    // the next frame.
    inputs.push_back(borrow(state1));
    inputs.push_back(borrow(state2));
    Outputs out = session::run(*model.decoder_joint, names, inputs, &model.decoder_outputs);

    auto logits = require_output(out, "outputs", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!logits.ok()) return logits.error();
    auto o1 = require_output(out, "output_states_1", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!o1.ok()) return o1.error();
    auto o2 = require_output(out, "output_states_2", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!o2.ok()) return o2.error();

    // Runtime tensors are always dense row-major, so the logits are contiguous here.
    const size_t count = (*logits)->GetTensorTypeAndShapeInfo().GetElementCount();
    // Only the first vocab_size logits compete, so the chosen token is a valid vocabulary index.
    // With 12 logits and a vocabulary of 10, the last two are ignored.
    const size_t used = std::min(count, model.vocab_size);
    if (used == 0) return PipelineError::inference("Empty logits");
    const int64_t token = argmax_last((*logits)->GetTensorData<float>(), used);

    // The states advance only together with an emitted token. On blank the new states are dropped,
    // because the prediction history has not changed. Moving the outputs into state1 and state2
    // keeps them alive after the run's output list is destroyed.
    if (token != model.blank_id) {
      state1 = std::move(**o1);
      state2 = std::move(**o2);
      emitted.push_back(token);
      emitted_frames.push_back(t);
      // After the tenth token on a frame the loop moves on without waiting for a blank, so a frame
      // costs at most ten decoder runs. The count restarts for the next frame.
      if (++per_frame == kMaxTokensPerFrame) {
        per_frame = 0;
        ++t;
      }
    } else {
      per_frame = 0;
      ++t;
    }
  }

  ParakeetResult result;
  std::string joined;
  for (size_t i = 0; i < emitted.size(); ++i) {
    // An id outside the vocabulary is left out of the tokens, the timestamps and the text alike,
    // which keeps tokens and timestamps the same length and matched by index.
    if (emitted[i] < 0 || static_cast<size_t>(emitted[i]) >= model.vocab.size()) continue;
    result.tokens.push_back(model.vocab[emitted[i]]);
    result.timestamps.push_back(static_cast<float>(emitted_frames[i]) * kFrameSeconds);
    joined += model.vocab[emitted[i]];
  }
  result.text = clean_token_text(joined);
  return result;
}

PipelineResult<std::vector<ParakeetResult>> transcribe_batch_impl(ParakeetOnnxModel& model, const Waveforms& w) {
  // The tensors below are shaped from batch and samples, so the buffers must match those counts
  // exactly. A batch of 2 × 1000 needs 2000 values and 2 lengths.
  if (w.data.size() != w.batch * w.samples || w.lengths.size() != w.batch) {
    return PipelineError::inference(fmt::format("waveforms of {} values and {} lengths do not form a [{}, {}] batch",
                                                w.data.size(), w.lengths.size(), w.batch, w.samples));
  }
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 2> wave_shape{static_cast<int64_t>(w.batch), static_cast<int64_t>(w.samples)};
  const std::array<int64_t, 1> lens_shape{static_cast<int64_t>(w.batch)};
  // The tensors wrap writable memory without copying it, while w is const. These copies supply
  // that memory and must outlive the preprocessor run.
  std::vector<float> wave = w.data;
  std::vector<int64_t> lens = w.lengths;
  std::vector<Ort::Value> pre_in;
  pre_in.push_back(Ort::Value::CreateTensor<float>(mem, wave.data(), wave.size(), wave_shape.data(), 2));
  pre_in.push_back(Ort::Value::CreateTensor<int64_t>(mem, lens.data(), lens.size(), lens_shape.data(), 1));
  Outputs pre = session::run(*model.preprocessor, {"waveforms", "waveforms_lens"}, pre_in);
  auto features = require_output(pre, "features", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!features.ok()) return features.error();
  auto features_lens = require_output(pre, "features_lens", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!features_lens.ok()) return features_lens.error();

  std::vector<Ort::Value> enc_in;
  // The preprocessor's tensors are handed to the encoder by moving their handles, so the feature
  // data is not copied.
  enc_in.push_back(std::move(**features));
  enc_in.push_back(std::move(**features_lens));
  Outputs enc = session::run(*model.encoder, {"audio_signal", "length"}, enc_in);
  auto outputs = require_output(enc, "outputs", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!outputs.ok()) return outputs.error();
  auto encoded_lengths = require_output(enc, "encoded_lengths", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  if (!encoded_lengths.ok()) return encoded_lengths.error();

  const auto shape = (*outputs)->GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() != 3) {
    return PipelineError::inference(
        fmt::format("encoder outputs have {} dimensions, expected 3 ([batch, dim, frames])", shape.size()));
  }
  const size_t rows = static_cast<size_t>(shape[0]), dim = static_cast<size_t>(shape[1]),
               n_frames = static_cast<size_t>(shape[2]);
  const size_t n_lengths = (*encoded_lengths)->GetTensorTypeAndShapeInfo().GetElementCount();
  // Each row reads its own length below, so too few would mean reading past the end. Extra lengths
  // are accepted and ignored.
  if (n_lengths < rows) {
    return PipelineError::inference(fmt::format("encoded_lengths holds {} values for {} rows", n_lengths, rows));
  }
  const float* data = (*outputs)->GetTensorData<float>();
  const int64_t* lengths = (*encoded_lengths)->GetTensorData<int64_t>();

  std::vector<ParakeetResult> results;
  std::vector<float> row(n_frames * dim);  // [frames, dim]
  for (size_t b = 0; b < rows; ++b) {
    // The encoder stores each dimension's frames together, whereas decode_row needs each frame's
    // values side by side. With dim 2 and 3 frames, the value for d = 1, t = 0 moves from src[3]
    // to row[1]. The row buffer is overwritten for each batch entry.
    const float* src = data + b * dim * n_frames;  // [dim, frames]
    for (size_t d = 0; d < dim; ++d) {
      for (size_t t = 0; t < n_frames; ++t) row[t * dim + d] = src[d * n_frames + t];
    }
    auto r = decode_row(model, row.data(), n_frames, dim, lengths[b]);
    // One failing row fails the whole batch, and the rows already decoded are discarded.
    if (!r.ok()) return r.error();
    results.push_back(std::move(r.value()));
  }
  return results;
}

}  // namespace

PipelineResult<ParakeetOnnxModel> load(const std::filesystem::path& folder) {
  ParakeetOnnxModel model;
  const auto encoder_path = session::resolve_model_path(folder, "encoder-model", ModelQuantization::Int8);
  const auto decoder_path = session::resolve_model_path(folder, "decoder_joint-model", ModelQuantization::Int8);
  const auto preprocessor_path = folder / "nemo128.onnx";

  auto encoder = session::create_session(encoder_path);
  if (!encoder.ok()) return encoder.error();
  auto decoder = session::create_session(decoder_path);
  if (!decoder.ok()) return decoder.error();
  auto preprocessor = session::create_session(preprocessor_path);
  if (!preprocessor.ok()) return preprocessor.error();
  model.encoder = std::move(encoder.value());
  model.decoder_joint = std::move(decoder.value());
  model.preprocessor = std::move(preprocessor.value());
  // Reading the decoder's declarations can throw, and load is called outside transcribe_batch's
  // handler, so the exception is converted here. The stored lists spare decode_row from querying
  // the session at every step.
  try {
    model.decoder_inputs = declared_inputs(*model.decoder_joint);
    model.decoder_outputs = session::session_output_names(*model.decoder_joint);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }

  auto vocab = decode::tokens::load_vocab((folder / "vocab.txt").string());
  if (!vocab.ok()) return vocab.error();
  // Decoding needs the blank id both as its first target and as the signal to leave a frame, so a
  // vocabulary without one is refused at load.
  if (!vocab->blank_id) return PipelineError::io("Missing <blk> token in vocabulary");
  model.vocab = std::move(vocab->tokens);
  model.vocab_size = model.vocab.size();
  model.blank_id = *vocab->blank_id;
  velto::log::info(kTarget, "Loaded vocabulary with {} tokens, blank_idx={}", model.vocab_size, model.blank_id);
  return model;
}

PipelineResult<std::vector<ParakeetResult>> transcribe_batch(ParakeetOnnxModel& model, const Waveforms& waveforms) {
  try {
    return transcribe_batch_impl(model, waveforms);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

// The leading kPadSamples zeros count towards both the sample count and the length, so the
// preprocessor treats them as audio. Empty input therefore still runs the graphs, on the padding
// alone.
PipelineResult<OnnxTranscription> transcribe(ParakeetOnnxModel& model, const std::vector<float>& samples) {
  Waveforms w;
  w.batch = 1;
  w.samples = kPadSamples + samples.size();
  w.data.assign(kPadSamples, 0.0f);
  w.data.insert(w.data.end(), samples.begin(), samples.end());
  w.lengths = {static_cast<int64_t>(w.samples)};
  auto results = transcribe_batch(model, w);
  if (!results.ok()) return results.error();
  if (results->empty()) return PipelineError::inference("No transcription result returned");
  ParakeetResult& first = results->front();
  OnnxTranscription out;
  out.segments = build_segments(first.tokens, first.timestamps);
  out.text = std::move(first.text);
  return out;
}

}  // namespace orvane::onnx::parakeet
