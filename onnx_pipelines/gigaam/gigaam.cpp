/*
 * Loads a CTC speech model and its vocabulary from a folder and turns samples into text. load
 * checks the files, then gathers session, tokens and blank id into one model. transcribe hands
 * that model to run_gigaam, which computes mel features, reorders them bands first, runs the graph
 * and decodes the scores greedily. Failures travel as PipelineError values; an Ort::Exception
 * thrown during a run is converted to one in transcribe.
 */
#include "onnx_pipelines/gigaam/gigaam.h"

#include <algorithm>
#include <array>

#include "logging/log.h"
#include "onnx_pipelines/decode/ctc.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/session/session.h"

namespace orvane::onnx::gigaam {

// These are defaulted here because the header only forward-declares Ort::Session, and unique_ptr
// needs the complete type to destroy it.
GigaAmOnnxModel::GigaAmOnnxModel() = default;
GigaAmOnnxModel::~GigaAmOnnxModel() = default;
GigaAmOnnxModel::GigaAmOnnxModel(GigaAmOnnxModel&&) noexcept = default;
GigaAmOnnxModel& GigaAmOnnxModel::operator=(GigaAmOnnxModel&&) noexcept = default;

namespace {

constexpr const char* kGigaAmTarget = "orvane::onnx::gigaam";

std::string bracketed(const std::vector<int64_t>& dims) {
  return fmt::format("[{}]", fmt::join(dims, ", "));
}

PipelineResult<OnnxTranscription> run_gigaam(GigaAmOnnxModel& model, const std::vector<float>& samples) {
  const features::Matrix mel = features::mel::compute(samples, model.mel);  // [F, 64]
  const size_t frames = mel.rows, bands = mel.cols;
  velto::log::debug(kGigaAmTarget, "Mel spectrogram shape: [{}, {}]", frames, bands);

  // The graph takes bands before frames, while mel is stored frame by frame. With 99 frames, band
  // 1 of frame 0 moves from index 1 to index 99.
  std::vector<float> transposed(bands * frames);  // [64, F]
  for (size_t t = 0; t < frames; ++t) {
    for (size_t b = 0; b < bands; ++b) transposed[b * frames + t] = mel.at(t, b);
  }
  // CreateTensor wraps this variable and `transposed` without copying them, so both must stay
  // alive and unmoved until the run has finished.
  int64_t feature_length = static_cast<int64_t>(frames);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 3> features_shape{1, static_cast<int64_t>(bands), static_cast<int64_t>(frames)};
  const std::array<int64_t, 1> length_shape{1};
  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, transposed.data(), transposed.size(), features_shape.data(),
                                                   features_shape.size()));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, &feature_length, 1, length_shape.data(), 1));
  auto out = session::run(*model.session, {"features", "feature_lengths"}, inputs);
  if (out.values.empty()) return PipelineError::inference("The model returned no output");

  auto scores = session::float_view3(out.values[0], out.names[0]);
  if (!scores.ok()) return scores.error();
  const auto& s = scores.value();
  velto::log::debug(kGigaAmTarget, "Log probs shape: {}",
                    bracketed({static_cast<int64_t>(s.d0), static_cast<int64_t>(s.d1), static_cast<int64_t>(s.d2)}));
  // An empty batch has no row to decode and counts as empty text, not as an error.
  if (s.d0 == 0) return OnnxTranscription{};
  // Only row 0 is decoded; its valid length is the graph's own frame count.
  auto decoded = decode::ctc::greedy_decode(s.data, 1, s.d1, s.d2, {static_cast<int64_t>(s.d1)}, model.blank_id);
  OnnxTranscription result;
  result.text = decode::join_tokens(decode::select_pieces(decoded[0].ids, model.vocab));
  return result;
}

}  // namespace

// Pre-emphasis and edge snipping keep their defaults because the plain path does not read them.
// One second of audio gives (16000 - 320) / 160 + 1 = 99 frames.
features::mel::MelConfig mel_config() {
  features::mel::MelConfig c;
  c.kaldi = false;
  c.n_mels = 64;
  c.n_fft = 320;
  c.hop_length = 160;
  c.sample_rate = 16000;
  c.f_min = 0.0f;
  c.f_max = 8000.0f;
  c.window = features::mel::WindowKind::Hann;
  return c;
}

PipelineResult<GigaAmOnnxModel> load(const std::filesystem::path& folder) {
  const auto model_path = session::resolve_model_path(folder, "model", session::ModelQuantization::Int8);
  const auto vocab_path = folder / "vocab.txt";
  // Both files are checked before the session is created, so a missing vocabulary is reported
  // without loading the graph first.
  if (auto found = session::require_file(model_path); !found.ok()) return found.error();
  if (auto found = session::require_file(vocab_path); !found.ok()) return found.error();

  velto::log::info(kGigaAmTarget, "Loading GigaAM model from {}...", model_path.string());
  auto created = session::create_session(model_path);
  if (!created.ok()) return created.error();
  auto vocab = decode::tokens::load_vocab(vocab_path.string());
  if (!vocab.ok()) return vocab.error();
  // Without one token text besides the blank (an empty or damaged file) the model could only
  // ever spell nothing, and would answer empty text for every recording.
  if (std::none_of(vocab->tokens.begin(), vocab->tokens.end(), [](const std::string& t) { return !t.empty() && t != "<blk>"; }))
    return PipelineError::config("No vocabulary found in vocab.txt");

  // Filled only after the last check, so no error return leaves a partly built model behind.
  GigaAmOnnxModel model;
  model.session = std::move(created.value());
  model.vocab = std::move(vocab->tokens);
  // Has to follow the move into model.vocab, whose size it reads. Seven tokens without a blank
  // have ids 0 to 6, so the blank becomes 7.
  model.blank_id = vocab->blank_id.value_or(static_cast<int32_t>(model.vocab.size()));
  velto::log::info(kGigaAmTarget, "Loaded vocabulary with {} tokens, blank_idx={}", model.vocab.size(), model.blank_id);
  return model;
}

PipelineResult<OnnxTranscription> transcribe(GigaAmOnnxModel& model, const std::vector<float>& samples) {
  // Below one window the plain path yields zero rows, so this return keeps a tensor with no frames
  // from reaching the graph.
  if (samples.size() < model.mel.n_fft) return OnnxTranscription{};
  // Only ONNX Runtime's exceptions become error values here; other types pass on to the caller.
  try {
    return run_gigaam(model, samples);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

}  // namespace orvane::onnx::gigaam
