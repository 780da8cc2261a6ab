/*
 * Transcribes a recording through five graphs: a frontend that works chunk by chunk, an encoder,
 * an adapter, a cross key/value graph and a cached decoder. load reads the configuration, the
 * sessions and the token table; transcribe then calls generate and tokens_to_text. MssState
 * carries a recording's buffers and frame counts between the stages, and is created afresh for
 * each call. The stages must run in order, because each reads what the one before left in that
 * state. The configuration's dimensions size the input tensors and are checked against the outputs
 * before data is copied or kept.
 */
#include "onnx_pipelines/moonshine_streaming/moonshine_streaming.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "logging/log.h"
#include "onnx_pipelines/decode/greedy.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "onnx_pipelines/session/session.h"
#include "utils/file_bytes.h"
#include "utils/utf8.h"

namespace orvane::onnx::moonshine::streaming {

// The model holds its sessions through unique_ptr, whose destruction needs the complete
// Ort::Session type, so these members are defaulted in this source file.
MoonshineStreamingModel::MoonshineStreamingModel() = default;
MoonshineStreamingModel::~MoonshineStreamingModel() = default;
MoonshineStreamingModel::MoonshineStreamingModel(MoonshineStreamingModel&&) noexcept = default;
MoonshineStreamingModel& MoonshineStreamingModel::operator=(MoonshineStreamingModel&&) noexcept = default;

namespace {

constexpr const char* kMssTarget = "orvane::onnx::moonshine::streaming";
constexpr float kMssSampleRate = 16000.0f;
constexpr float kMssTokensPerSecond = 6.5f;
constexpr uint32_t kMssMaxRepeats = 8;
constexpr int64_t kMssContextPerLayer = 16;  // encoder frames of left context per decoder layer

// Per-recording state: the frontend's carried buffers, the accumulated features and memory.
struct MssState {
  // Written with an explicit constructor call, because a braced list would make a vector of two
  // floats instead of kSampleBufferLen zeros.
  std::vector<float> sample_buffer = std::vector<float>(kSampleBufferLen, 0.0f);
  // Passed to the frontend by address and replaced by its sample_len_out after each chunk.
  int64_t sample_len = 0;
  // conv1 and conv2 get their sizes from the configuration in mss_generate, before the first
  // chunk, and keep them from then on.
  std::vector<float> conv1;
  std::vector<float> conv2;
  // The frontend graph's own counter, carried from chunk to chunk; it is separate from
  // total_frames, which counts the feature rows received.
  int64_t frame_count = 0;
  // Rows of encoder_dim values, total_frames of them, one after another.
  std::vector<float> features;
  int32_t total_frames = 0;
  // Never above total_frames; the rows from here up to total_frames still wait for the encoder.
  int32_t encoded_frames = 0;
  // The position of the next new frame, given to the adapter and advanced by the number of frames
  // it has handled.
  int64_t pos_offset = 0;
  // Rows of decoder_dim values, memory_frames of them.
  std::vector<float> memory;
  int32_t memory_frames = 0;
};

// Reads a missing key, a negative number, a fraction or float such as 2.0, and a value above 32
// bits all as 0, so 0 stands for "not usable" and parse_streaming_config decides which keys may
// have it.
uint32_t mss_config_value(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return 0;
  const auto value = it->get<uint64_t>();
  return value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// The output must hold at least `count` values; the reader takes that many from its start.
PipelineStatus mss_at_least(const Ort::Value& value, const std::string& name, size_t count) {
  const size_t have = value.GetTensorTypeAndShapeInfo().GetElementCount();
  if (have < count) {
    return PipelineError::inference(
        fmt::format("Output {} holds {} values where at least {} were expected", name, have, count));
  }
  return std::monostate{};
}

// A cache output [depth, 1, nheads, length, head_dim]: its length, after checking that it holds
// exactly the values the configuration says such a cache has.
PipelineResult<int64_t> mss_cache_length(const Ort::Value& value, const std::string& name, const StreamingConfig& c) {
  const auto shape = value.GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() < 4) {
    return PipelineError::inference(fmt::format("Output {} has {} dimensions, expected at least 4", name, shape.size()));
  }
  const int64_t length = shape[3];
  // The first factor is widened so that the product is not computed in 32 bits. With depth 2, 4
  // heads, length 10 and head_dim 8, the output has to hold 640 values.
  const size_t expected = static_cast<size_t>(c.depth) * c.nheads * static_cast<size_t>(length) * c.head_dim;
  if (auto st = session::check_element_count(value, name, expected); !st.ok()) return st.error();
  return length;
}

// Copies the first values of a float output into `buffer`, zero-filling what the output lacks.
void mss_take_prefix(const Ort::Value& value, std::vector<float>& buffer) {
  const size_t have = value.GetTensorTypeAndShapeInfo().GetElementCount();
  // The buffer keeps its size, which the input shapes rely on. For a buffer of 8, an output of 6
  // values is copied and followed by two zeros, and an output of 10 gives its first 8.
  const size_t n = std::min(have, buffer.size());
  const float* data = value.GetTensorData<float>();
  std::copy(data, data + n, buffer.begin());
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(n), buffer.end(), 0.0f);
}

// Feeds the samples in chunks and appends the resulting feature rows to the state. Each run starts
// from the buffers the previous one returned, so chunks can be neither reordered nor run in
// parallel. With no samples, nothing runs and the state stays as it was.
PipelineStatus mss_run_frontend(MoonshineStreamingModel& model, const std::vector<float>& samples, MssState& st) {
  // The tensors below are pushed in this order, and names and values are matched by position.
  static const std::vector<const char*> kInputs{"audio_chunk", "sample_buffer", "sample_len",
                                                "conv1_buffer", "conv2_buffer", "frame_count"};
  const StreamingConfig& c = model.config;
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 2> buffer_shape{1, static_cast<int64_t>(kSampleBufferLen)};
  const std::array<int64_t, 1> one_shape{1};
  const std::array<int64_t, 3> conv1_shape{1, static_cast<int64_t>(c.d_model_frontend), 4};
  const std::array<int64_t, 3> conv2_shape{1, static_cast<int64_t>(c.c1), 4};
  for (size_t at = 0; at < samples.size();) {
    // The last chunk may be shorter; it is sent at its real length, without padding.
    const size_t n = std::min(kChunkSamples, samples.size() - at);
    const std::array<int64_t, 2> chunk_shape{1, static_cast<int64_t>(n)};
    // The runtime only reads its inputs, so the chunk and the state are lent, not copied.
    std::vector<Ort::Value> in;
    // CreateTensor takes a pointer to non-const data, hence the cast. The tensors point straight
    // into samples and st, so the state may be updated only after the run.
    in.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(samples.data() + at), n, chunk_shape.data(),
                                                 chunk_shape.size()));
    in.push_back(Ort::Value::CreateTensor<float>(mem, st.sample_buffer.data(), st.sample_buffer.size(),
                                                 buffer_shape.data(), buffer_shape.size()));
    in.push_back(Ort::Value::CreateTensor<int64_t>(mem, &st.sample_len, 1, one_shape.data(), one_shape.size()));
    in.push_back(
        Ort::Value::CreateTensor<float>(mem, st.conv1.data(), st.conv1.size(), conv1_shape.data(), conv1_shape.size()));
    in.push_back(
        Ort::Value::CreateTensor<float>(mem, st.conv2.data(), st.conv2.size(), conv2_shape.data(), conv2_shape.size()));
    in.push_back(Ort::Value::CreateTensor<int64_t>(mem, &st.frame_count, 1, one_shape.data(), one_shape.size()));
    auto out = session::run(*model.frontend, kInputs, in);

    auto features = session::require_output(out, "features", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!features.ok()) return features.error();
    const auto shape = (*features)->GetTensorTypeAndShapeInfo().GetShape();
    // Frames are read from the second dimension, so an output with fewer than three is refused
    // before shape[1] is used.
    if (shape.size() < 3) return PipelineError::inference("features not contiguous");
    const auto frames = static_cast<size_t>(shape[1]);
    // This check makes the copy below stay within the output: frames × encoder_dim values are read
    // from its start.
    if (auto ok = session::check_element_count(**features, "features", frames * c.encoder_dim); !ok.ok()) {
      return ok.error();
    }
    // A chunk may yield no frame yet; its buffers are still carried on to the next chunk.
    if (frames > 0) {
      const float* data = (*features)->GetTensorData<float>();
      st.features.insert(st.features.end(), data, data + frames * c.encoder_dim);
      st.total_frames += static_cast<int32_t>(frames);
    }

    struct Carried {
      const char* name;
      ONNXTensorElementDataType type;
    };
    // Presence and type are tested for all five first, because the lookups below dereference what
    // find returns.
    for (const Carried& carried : {Carried{"sample_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
                                   Carried{"sample_len_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
                                   Carried{"conv1_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
                                   Carried{"conv2_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
                                   Carried{"frame_count_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64}}) {
      auto value = session::require_output(out, carried.name, carried.type);
      if (!value.ok()) return value.error();
    }
    Ort::Value& sample_buffer = *out.find("sample_buffer_out");
    // The sample buffer and the two counters must be complete, while the convolution buffers may
    // come back shorter and are then filled up with zeros.
    if (auto ok = mss_at_least(sample_buffer, "sample_buffer_out", kSampleBufferLen); !ok.ok()) return ok.error();
    Ort::Value& sample_len = *out.find("sample_len_out");
    if (auto ok = mss_at_least(sample_len, "sample_len_out", 1); !ok.ok()) return ok.error();
    Ort::Value& frame_count = *out.find("frame_count_out");
    if (auto ok = mss_at_least(frame_count, "frame_count_out", 1); !ok.ok()) return ok.error();
    mss_take_prefix(sample_buffer, st.sample_buffer);
    st.sample_len = *sample_len.GetTensorData<int64_t>();
    mss_take_prefix(*out.find("conv1_buffer_out"), st.conv1);
    mss_take_prefix(*out.find("conv2_buffer_out"), st.conv2);
    st.frame_count = *frame_count.GetTensorData<int64_t>();
    // The position moves on by the samples really sent, so the loop ends exactly at the end of the
    // recording.
    at += n;
  }
  return std::monostate{};
}

// Encodes the frames not yet encoded (with up to 16 × depth frames of left context) and adapts
// them into decoder memory.
PipelineStatus mss_encode_and_adapt(MoonshineStreamingModel& model, MssState& st) {
  const StreamingConfig& c = model.config;
  // Without new frames this succeeds and adds no memory, which mss_generate later sees as
  // memory_frames of 0.
  const int32_t fresh = st.total_frames - st.encoded_frames;
  if (fresh <= 0) return std::monostate{};
  // With depth 2 the context is 32 frames: if 100 of 120 frames were encoded, the window starts at
  // 68 and is 52 long. mss_generate calls this once per recording, with encoded_frames at 0, so
  // there the window is the whole recording.
  const int64_t start = std::max<int64_t>(0, st.encoded_frames - kMssContextPerLayer * c.depth);
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  const std::array<int64_t, 3> window_shape{1, st.total_frames - start, static_cast<int64_t>(c.encoder_dim)};
  std::vector<Ort::Value> enc_in;
  enc_in.push_back(Ort::Value::CreateTensor<float>(mem, st.features.data() + start * c.encoder_dim,
                                                   static_cast<size_t>(window_shape[1]) * c.encoder_dim,
                                                   window_shape.data(), window_shape.size()));
  auto enc = session::run(*model.encoder, {"features"}, enc_in);
  auto encoded = session::require_output(enc, "encoded", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!encoded.ok()) return encoded.error();
  const auto shape = (*encoded)->GetTensorTypeAndShapeInfo().GetShape();
  if (shape.size() < 3) return PipelineError::inference("encoded not contiguous");
  const int64_t total = shape[1];
  const int64_t width = shape[2];
  // The number of context rows at the head of the output, which are already in memory and must be
  // skipped; 100 - 68 = 32 in the example above.
  const int64_t offset = st.encoded_frames - start;
  // The output needs a row for each context and new frame, or the adapter's input would reach past
  // its end. Extra rows at the tail are tolerated and ignored.
  if (total < offset + fresh) {
    return PipelineError::inference(
        fmt::format("Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, total));
  }

  const std::array<int64_t, 3> fresh_shape{1, fresh, width};
  const std::array<int64_t, 1> one_shape{1};
  std::vector<Ort::Value> adapt_in;
  // This tensor points into the encoder's output after the context rows, so enc must live until
  // the adapter has run. The row width comes from the output's own shape, not from the
  // configuration.
  adapt_in.push_back(Ort::Value::CreateTensor<float>(
      mem, const_cast<float*>((*encoded)->GetTensorData<float>()) + offset * width,
      static_cast<size_t>(fresh * width), fresh_shape.data(), fresh_shape.size()));
  adapt_in.push_back(Ort::Value::CreateTensor<int64_t>(mem, &st.pos_offset, 1, one_shape.data(), one_shape.size()));
  auto adapted = session::run(*model.adapter, {"encoded", "pos_offset"}, adapt_in);
  auto memory = session::require_output(adapted, "memory", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  if (!memory.ok()) return memory.error();
  // The adapter has to return one memory row of decoder_dim values for each new frame, or the row
  // count in memory_frames would no longer fit the data.
  const size_t values = static_cast<size_t>(fresh) * c.decoder_dim;
  if (auto ok = session::check_element_count(**memory, "memory", values); !ok.ok()) return ok.error();
  const float* data = (*memory)->GetTensorData<float>();
  st.memory.insert(st.memory.end(), data, data + values);
  // The counters move only after both graphs have succeeded and the rows are stored. Setting
  // encoded_frames to total_frames makes a second call without new features do nothing.
  st.memory_frames += fresh;
  st.pos_offset += fresh;
  st.encoded_frames = st.total_frames;
  return std::monostate{};
}

// Owns the two cross tensors, which the decoder borrows at every step; both are null until
// mss_cross_kv fills them.
struct MssCross {
  Ort::Value keys{nullptr};
  Ort::Value values{nullptr};
};

// Computes the cross keys and values from the whole accumulated memory at once, so memory added
// later would need another call.
PipelineResult<MssCross> mss_cross_kv(MoonshineStreamingModel& model, MssState& st) {
  // mss_generate returns before this call when there is no memory, so the test guards against use
  // from elsewhere.
  if (st.memory_frames == 0) return PipelineError::inference("Memory is empty, cannot compute cross K/V");
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 3> shape{1, st.memory_frames, static_cast<int64_t>(model.config.decoder_dim)};
  std::vector<Ort::Value> in;
  in.push_back(Ort::Value::CreateTensor<float>(mem, st.memory.data(), st.memory.size(), shape.data(), shape.size()));
  auto out = session::run(*model.cross_kv, {"memory"}, in);
  MssCross cross;
  for (const std::string name : {"k_cross", "v_cross"}) {
    auto value = session::require_output(out, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!value.ok()) return value.error();
    // The size is checked before the tensor is moved out, so the decoder is not given a cache that
    // disagrees with the configuration.
    if (auto length = mss_cache_length(**value, name, model.config); !length.ok()) return length.error();
    (name == "k_cross" ? cross.keys : cross.values) = std::move(**value);
  }
  return cross;
}

// Runs the stages in order and then decodes greedily. The returned ids hold neither the start id
// nor the end id.
PipelineResult<std::vector<int64_t>> mss_generate(MoonshineStreamingModel& model, const std::vector<float>& samples) {
  const StreamingConfig& c = model.config;
  MssState st;
  // Four values per channel, matching the [1, channels, 4] shapes mss_run_frontend gives these
  // buffers.
  st.conv1.assign(static_cast<size_t>(c.d_model_frontend) * 4, 0.0f);
  st.conv2.assign(static_cast<size_t>(c.c1) * 4, 0.0f);
  if (auto ok = mss_run_frontend(model, samples, st); !ok.ok()) return ok.error();
  if (auto ok = mss_encode_and_adapt(model, st); !ok.ok()) return ok.error();
  std::vector<int64_t> ids;
  // A recording too short to produce a frame gives an empty list, not an error.
  if (st.memory_frames == 0) return ids;
  auto cross = mss_cross_kv(model, st);
  if (!cross.ok()) return cross.error();
  const size_t budget = token_budget(c, samples.size());

  // The self cache starts empty; each step's outputs become the next step's inputs as they are.
  Ort::AllocatorWithDefaultOptions alloc;
  // The zero is the cache length, the same dimension mss_cache_length reads from later outputs.
  const std::array<int64_t, 5> empty{static_cast<int64_t>(c.depth), 1, static_cast<int64_t>(c.nheads), 0,
                                     static_cast<int64_t>(c.head_dim)};
  Ort::Value k_self = Ort::Value::CreateTensor<float>(alloc, empty.data(), empty.size());
  Ort::Value v_self = Ort::Value::CreateTensor<float>(alloc, empty.data(), empty.size());
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::array<int64_t, 2> token_shape{1, 1};
  // The decoder calls its cross inputs out_k_cross and out_v_cross, while the graph that makes
  // them calls its outputs k_cross and v_cross.
  static const std::vector<const char*> kInputs{"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
  // All declared outputs are fetched, so a graph lacking one is named rather than refused by the runtime.
  const std::vector<std::string> outputs = session::session_output_names(*model.decoder_kv);
  // token_value points at this variable, so it is overwritten only after the step's run has
  // returned.
  int64_t token = c.bos_id;
  decode::greedy::GreedyStepper stepper(c.eos_id, kMssMaxRepeats);
  // At budget 0 no step runs and the list stays empty.
  for (size_t step = 0; step < budget; ++step) {
    Ort::Value token_value = Ort::Value::CreateTensor<int64_t>(mem, &token, 1, token_shape.data(), token_shape.size());
    // The list borrows its tensors. The cross pair is the same at each step; the self pair is what
    // the previous step returned.
    const std::vector<const OrtValue*> values{token_value, k_self, v_self, cross->keys, cross->values};
    auto out = session::run_borrowed(*model.decoder_kv, kInputs, values, outputs);
    // Both caches are checked before either is moved, so one bad output ends generation without
    // mixing an old and a new cache.
    for (const char* name : {"out_k_self", "out_v_self"}) {
      auto value = session::require_output(out, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
      if (!value.ok()) return value.error();
      if (auto length = mss_cache_length(**value, name, c); !length.ok()) return length.error();
    }
    // Assigning releases the previous cache, so the handles in values must not be used after this
    // point.
    k_self = std::move(*out.find("out_k_self"));
    v_self = std::move(*out.find("out_v_self"));
    auto logits = session::require_output(out, "logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    if (!logits.ok()) return logits.error();
    // The stepper reads vocab_size scores from the start of the output, which one input token per
    // step makes its first position.
    if (auto ok = mss_at_least(**logits, "logits", c.vocab_size); !ok.ok()) return ok.error();
    const auto next = stepper.step((*logits)->GetTensorData<float>(), c.vocab_size);
    // The end id or the repeat limit ends the loop, and the id that caused it is not added.
    if (!next) break;
    ids.push_back(*next);
    token = *next;
  }
  return ids;
}

}  // namespace

// Text that is not JSON fails with the parser's message. Unusable keys read as 0 and are judged
// together at the end.
PipelineResult<StreamingConfig> parse_streaming_config(std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return PipelineError::other(e.what());
  }
  StreamingConfig c;
  if (doc.is_object()) {
    c.max_seq_len = mss_config_value(doc, "max_seq_len");
    c.encoder_dim = mss_config_value(doc, "encoder_dim");
    c.decoder_dim = mss_config_value(doc, "decoder_dim");
    c.depth = mss_config_value(doc, "depth");
    c.nheads = mss_config_value(doc, "nheads");
    c.head_dim = mss_config_value(doc, "head_dim");
    c.vocab_size = mss_config_value(doc, "vocab_size");
    c.bos_id = mss_config_value(doc, "bos_id");
    c.eos_id = mss_config_value(doc, "eos_id");
    c.frame_len = mss_config_value(doc, "frame_len");
    c.total_lookahead = mss_config_value(doc, "total_lookahead");
    c.d_model_frontend = mss_config_value(doc, "d_model_frontend");
    c.c1 = mss_config_value(doc, "c1");
    c.c2 = mss_config_value(doc, "c2");
  }
  // These three are mandatory; a missing key ends up here because it reads as 0. Other keys may be
  // 0, as max_seq_len is when token_budget should use its default.
  if (c.decoder_dim == 0 || c.depth == 0 || c.vocab_size == 0) {
    return PipelineError::config("Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
  }
  return c;
}

// Lists the file names to try, best first. Int8 for "encoder" gives encoder.int8.ort, encoder.ort,
// encoder.int8.onnx, encoder.onnx, so a plain .ort file wins over a quantized .onnx one.
std::vector<std::string> component_candidates(const std::string& name, ComponentPrecision precision) {
  const char* infix = nullptr;
  switch (precision) {
    case ComponentPrecision::Full: return {name + ".ort", name + ".onnx"};
    case ComponentPrecision::Fp16: infix = "fp16"; break;
    case ComponentPrecision::Int8: infix = "int8"; break;
    case ComponentPrecision::Int4: infix = "int4"; break;
  }
  return {fmt::format("{}.{}.ort", name, infix), name + ".ort", fmt::format("{}.{}.onnx", name, infix),
          name + ".onnx"};
}

// Opens the first candidate that exists. If that file fails to open, its error is returned and the
// remaining candidates are not tried.
PipelineResult<std::unique_ptr<Ort::Session>> load_component(const std::filesystem::path& folder,
                                                             const std::string& name, ComponentPrecision precision,
                                                             std::optional<int> intra_threads) {
  const auto candidates = component_candidates(name, precision);
  for (const auto& candidate : candidates) {
    const auto path = folder / candidate;
    // With an error code the test does not throw; a path that cannot be examined counts as absent.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    velto::log::info(kMssTarget, "Loading streaming model component: {}", path.string());
    // A thread count of zero or less is treated as if none had been given.
    if (intra_threads && *intra_threads <= 0) intra_threads.reset();
    return session::create_session(path, intra_threads);
  }
  // The message names the first candidate, although every candidate was looked for.
  return PipelineError::model_not_found((folder / candidates.front()).string());
}

// Reads a sequence of length-prefixed byte strings; a string's place in the result is its token
// id. A truncated entry ends the reading, and the tokens before it are kept.
std::vector<std::string> parse_token_table(std::string_view bytes) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // The byte goes through uint8_t because char may be signed, which would turn 128 and above
    // into huge lengths.
    size_t length = static_cast<uint8_t>(bytes[pos]);
    if (length < 128) {
      pos += 1;
    } else {
      if (pos + 1 >= bytes.size()) break;
      // Lengths from 128 take two bytes, low seven bits first: 133 followed by 2 gives 5 + 256 =
      // 261. The largest possible length is 127 + 128 × 255 = 32767.
      length = (length - 128) + 128 * static_cast<size_t>(static_cast<uint8_t>(bytes[pos + 1]));
      pos += 2;
    }
    // Comparing with the bytes left, instead of adding to pos, cannot overflow, since pos is at
    // most the size here.
    if (length > bytes.size() - pos) break;
    // An entry of length 0 is stored as an empty string, because skipping it would shift the ids
    // of the tokens after it.
    tokens.emplace_back(bytes.substr(pos, length));
    pos += length;
  }
  return tokens;
}

// The configuration is read and checked before any session is opened, so a bad one fails early.
// Any later failure returns an error and destroys the sessions opened so far with the local model.
PipelineResult<MoonshineStreamingModel> load(const std::filesystem::path& folder, ComponentPrecision precision) {
  const auto config_path = folder / "streaming_config.json";
  if (auto found = session::require_file(config_path); !found.ok()) return found.error();
  auto text = decode::read_text_file(config_path.string());
  if (!text.text) return PipelineError::io(text.error);
  auto config = parse_streaming_config(*text.text);
  if (!config.ok()) return config.error();

  MoonshineStreamingModel model;
  model.config = config.value();
  // Each slot points into the local model, so the table is valid only while that model stays in
  // place.
  const std::pair<const char*, std::unique_ptr<Ort::Session>*> components[] = {
      {"frontend", &model.frontend}, {"encoder", &model.encoder},       {"adapter", &model.adapter},
      {"cross_kv", &model.cross_kv}, {"decoder_kv", &model.decoder_kv},
  };
  for (const auto& [name, slot] : components) {
    auto session = load_component(folder, name, precision);
    if (!session.ok()) return session.error();
    *slot = std::move(session.value());
  }

  const auto tokens_path = folder / "tokenizer.bin";
  if (auto found = session::require_file(tokens_path); !found.ok()) return found.error();
  auto bytes = velto::read_file_bytes(tokens_path, decode::kMaxTextFileBytes);
  if (!bytes) return PipelineError::io(fmt::format("{}: {}", tokens_path.string(), velto::file_error_text(bytes.error())));
  model.tokens = parse_token_table(*bytes);
  if (model.tokens.empty()) return PipelineError::config("No tokens found in tokenizer.bin");
  velto::log::info(kMssTarget, "Loaded streaming model from {}", folder.string());
  return model;
}

// One second gives 6.5, rounded up to 7 tokens; ten seconds give 65. The result is then limited by
// the sequence length.
size_t token_budget(const StreamingConfig& config, size_t samples) {
  const float seconds = static_cast<float>(samples) / kMssSampleRate;
  const auto budget = static_cast<size_t>(std::ceil(seconds * kMssTokensPerSecond));
  // A max_seq_len of 0 means the configuration gave no usable value, so the default takes its
  // place.
  const size_t cap = config.max_seq_len == 0 ? kDefaultMaxSeqLen : config.max_seq_len;
  return std::min(budget, cap);
}

// Turns runtime exceptions into an inference error, so callers have one way to see a failure;
// other exception types pass through.
PipelineResult<std::vector<int64_t>> generate(MoonshineStreamingModel& model, const std::vector<float>& samples) {
  try {
    return mss_generate(model, samples);
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

std::string tokens_to_text(const std::vector<std::string>& tokens, const std::vector<int64_t>& ids) {
  std::string bytes;
  for (int64_t id : ids) {
    // The sign is tested first, because a negative id cast to unsigned would be meaningless as an
    // index. Ids without a table entry are skipped.
    if (id < 0 || static_cast<uint64_t>(id) >= tokens.size()) continue;
    const std::string& token = tokens[static_cast<size_t>(id)];
    // Drops pieces in angle brackets, such as "<s>", including byte pieces like "<0x0A>". The size
    // test lets "<>" through as text.
    if (token.size() >= 3 && token.front() == '<' && token.back() == '>') continue;
    bytes += token;
  }
  // The order matters: UTF-8 is repaired on the joined bytes, since a character may be split
  // between tokens, and trimming follows the marker replacement so that spaces made from markers
  // at the ends go too.
  return std::string(decode::trim(decode::replace_word_marker(velto::utf8_lossy(bytes))));
}

// A recording that yields no ids succeeds with empty text.
PipelineResult<OnnxTranscription> transcribe(MoonshineStreamingModel& model, const std::vector<float>& samples) {
  auto ids = generate(model, samples);
  if (!ids.ok()) return ids.error();
  OnnxTranscription result;
  result.text = tokens_to_text(model.tokens, ids.value());
  return result;
}

}  // namespace orvane::onnx::moonshine::streaming
