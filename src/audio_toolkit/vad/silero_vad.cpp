/*
 * Feeds audio frames one at a time to an ONNX session and turns the returned probability into a
 * yes/no decision or a VadFrame. push() calls is_speech(), which calls probability(), so a call to
 * any of the three is one model run and advances the shared recurrent state; using two of them on
 * the same frame would feed it to the model twice. A successful run replaces that state in Impl,
 * and reset() zeroes it.
 */
#include "audio_toolkit/vad/silero_vad.h"

#include <onnxruntime_cxx_api.h>

#include <array>

#include <fmt/format.h>

#include "onnx_pipelines/session/session.h"

namespace velto::audio {
using orvane::onnx::session::ort_env;

struct SileroVad::Impl {
  Ort::Session session{nullptr};
  // The tensor built in probability() points at this element instead of copying it, so it lives
  // here and not in a temporary.
  std::array<int64_t, 1> sample_rate_input{16000};
  bool sr_scalar = false;  // the model declares "sr" as a scalar rather than [1]
  // h and c are flat storage for the 2 x 1 x 64 = 128 values of the shape used in probability().
  std::array<float, 128> h{};
  std::array<float, 128> c{};
  float threshold = kThreshold;
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

SileroVad::SileroVad(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroVad::~SileroVad() = default;

Result<std::unique_ptr<SileroVad>> SileroVad::create(const std::filesystem::path& model_path) {
  try {
    auto impl = std::make_unique<Impl>();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    impl->session = Ort::Session(ort_env(), model_path.c_str(), options);
    for (size_t i = 0; i < impl->session.GetInputCount(); ++i) {
      Ort::AllocatorWithDefaultOptions alloc;
      // A scalar has zero dimensions. If no input has this name, the flag stays false and the rate
      // is passed with shape [1].
      if (std::string(impl->session.GetInputNameAllocated(i, alloc).get()) == "sr")
        impl->sr_scalar = impl->session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetDimensionsCount() == 0;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<SileroVad>(new SileroVad(std::move(impl)));
  } catch (const Ort::Exception& e) {
    return make_error(fmt::format("Failed to create VAD: {}", e.what()));
  }
}

Result<float> SileroVad::probability(std::span<const float> frame) {
  // Checked before the model runs, so a refused frame leaves h and c as they were.
  if (frame.size() != kFrameSize) return make_error(fmt::format("expected {} samples, got {}", kFrameSize, frame.size()));
  Impl& im = *impl_;
  try {
    const std::array<int64_t, 2> input_shape{1, static_cast<int64_t>(kFrameSize)};
    const std::array<int64_t, 1> sr_shape{1};
    const std::array<int64_t, 3> state_shape{2, 1, 64};
    // These tensors borrow the frame and the Impl arrays, which must stay in place until Run
    // returns. CreateTensor takes a mutable pointer, hence the const_cast. The rate is one element
    // either way; only its rank changes between 0 and 1.
    std::array<Ort::Value, 4> inputs{
        Ort::Value::CreateTensor<float>(im.memory, const_cast<float*>(frame.data()), frame.size(), input_shape.data(),
                                        input_shape.size()),
        Ort::Value::CreateTensor<int64_t>(im.memory, im.sample_rate_input.data(), 1, sr_shape.data(),
                                          im.sr_scalar ? 0 : 1),
        Ort::Value::CreateTensor<float>(im.memory, im.h.data(), im.h.size(), state_shape.data(), state_shape.size()),
        Ort::Value::CreateTensor<float>(im.memory, im.c.data(), im.c.size(), state_shape.data(), state_shape.size())};
    const char* in_names[] = {"input", "sr", "h", "c"};
    const char* out_names[] = {"output", "hn", "cn"};
    auto outputs = im.session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, 3);
    auto count = [](const Ort::Value& v) { return v.GetTensorTypeAndShapeInfo().GetElementCount(); };
    if (outputs.size() != 3 || count(outputs[0]) < 1) return make_error("Silero VAD error: no output");
    // The copies below read exactly 128 floats from each output, so the sizes are checked first.
    if (count(outputs[1]) != 128 || count(outputs[2]) != 128)
      return make_error("Silero VAD error: recurrent state is not 128 values");
    const float* hn = outputs[1].GetTensorData<float>();
    const float* cn = outputs[2].GetTensorData<float>();
    // The output tensors are freed when this call returns, so the new state has to be copied out.
    std::copy(hn, hn + 128, im.h.begin());
    std::copy(cn, cn + 128, im.c.begin());
    return outputs[0].GetTensorData<float>()[0];
  } catch (const Ort::Exception& e) {
    return make_error(fmt::format("Silero VAD error: {}", e.what()));
  }
}

Result<bool> SileroVad::is_speech(std::span<const float> frame) {
  auto p = probability(frame);
  if (!p) return std::move(p).take_error();
  // The comparison is strict: a probability equal to the threshold counts as noise.
  return *p > impl_->threshold;
}

Result<VadFrame> SileroVad::push(std::span<const float> frame) {
  auto v = is_speech(frame);
  if (!v) return std::move(v).take_error();
  // Speech points into the caller's frame without copying, so the samples last only as long as
  // that buffer.
  return *v ? VadFrame::Speech(frame) : VadFrame::Noise();
}

void SileroVad::reset() {
  impl_->h.fill(0);
  impl_->c.fill(0);
}

}  // namespace velto::audio
