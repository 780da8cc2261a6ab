/*
 * Exercises the session layer from choosing a graph file to reading tensors out of a run, using
 * throwaway files in temporary folders and graphs loaded from kModels. Tests that need a graph
 * build it with create_session, then pass the session to the metadata readers or to a Binding.
 * Many checks compare error and log texts word for word, so rewording a message means changing the
 * expectation here too. Two pieces of state reach beyond one test: the accelerator setting, which
 * is put back to Auto after use, and the run tally, which is read as a difference.
 */
#include "onnx_pipelines/session/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <variant>

#include <array>
#include <tuple>

#include "onnx_pipelines/session/accelerator.h"
#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvane::onnx::session {
namespace {

using test_kit::failed_with;
using velto::testing_support::LogCapture;
using velto::testing_support::TempDir;
using velto::testing_support::write_file;

// Root of the test graphs; the tests take metadata.onnx and step.onnx from its session subfolder.
const std::filesystem::path kModels = VELTO_ONNX_TEST_MODELS;

// Counts matching lines, not occurrences: each line adds the 0 or 1 of its comparison, so a line
// holding the needle twice still counts once.
size_t count_containing(const LogCapture& log, const std::string& needle) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

TEST(ResolveModelPath, PrefersQuantisedFileAndFallsBackWithWarning) {
  TempDir dir;
  write_file(dir.path() / "model.onnx", "x");
  {
    // Each phase has its own capture in its own block, so a message logged in one phase cannot
    // satisfy a check in the other.
    LogCapture log;
    EXPECT_EQ(resolve_model_path(dir.path(), "model", ModelQuantization::Int8), dir.path() / "model.onnx");
    EXPECT_TRUE(log.contains("WARN"));
    EXPECT_TRUE(log.contains(fmt::format("int8 model not found at {}, falling back to model.onnx",
                                         (dir.path() / "model.int8.onnx").string())));
  }
  // Both quantised files exist from here on, so a resolver that took whichever quantised file it
  // met first, rather than the one asked for, would fail one of the two lookups below.
  write_file(dir.path() / "model.int8.onnx", "x");
  write_file(dir.path() / "model.fp16.onnx", "x");
  {
    LogCapture log;
    EXPECT_EQ(resolve_model_path(dir.path(), "model", ModelQuantization::Int8), dir.path() / "model.int8.onnx");
    EXPECT_TRUE(log.contains("Loading int8 model: " + (dir.path() / "model.int8.onnx").string()));
    EXPECT_EQ(resolve_model_path(dir.path(), "model", ModelQuantization::Fp16), dir.path() / "model.fp16.onnx");
  }
}

// The resolver hands back a path even when the folder itself does not exist; finding that out is
// left to whoever opens the file.
TEST(ResolveModelPath, NoQuantisationAndMissingFilesNeverFail) {
  LogCapture log;
  const std::filesystem::path nowhere = "/nonexistent/folder";
  EXPECT_EQ(resolve_model_path(nowhere, "enc", ModelQuantization::None), nowhere / "enc.onnx");
  // Has to stand before the Int8 lookup, which logs its fallback warning into this same capture.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(resolve_model_path(nowhere, "enc", ModelQuantization::Int8), nowhere / "enc.onnx");
}

// Files are added from the lowest priority to the highest while the earlier ones stay in place, so
// each new file has to displace the previous answer. With b.onnx and both files of the onnx
// subfolder present, for example, the folder's own b.onnx wins over onnx/a.onnx: the folder counts
// before the name.
TEST(FindModelFile, SearchOrderFolderThenSubfolderFirstNameThenSecond) {
  TempDir dir;
  const auto& d = dir.path();
  // Searches again on every call, so each check sees the files as they are at that moment.
  auto find = [&] { return find_model_file(d, "a.onnx", "b.onnx", "default.onnx"); };

  auto missing = find();
  ASSERT_TRUE(
      failed_with(missing, PipelineError::Kind::ModelNotFound, "model not found: " + (d / "default.onnx").string()));
  // Turning the error into the application's type maps the kind to a code but keeps the full text,
  // prefix included.
  velto::Error as_app_error = missing.error().to_error();
  EXPECT_EQ(as_app_error.code, velto::ErrorCode::NotFound);
  EXPECT_EQ(as_app_error.message, missing.error().to_string());

  // The onnx subfolder is not created here; the test relies on write_file to make it.
  write_file(d / "onnx" / "b.onnx", "x");
  EXPECT_EQ(find().value(), d / "onnx" / "b.onnx");
  write_file(d / "onnx" / "a.onnx", "x");
  EXPECT_EQ(find().value(), d / "onnx" / "a.onnx");
  write_file(d / "b.onnx", "x");
  EXPECT_EQ(find().value(), d / "b.onnx");
  write_file(d / "a.onnx", "x");
  EXPECT_EQ(find().value(), d / "a.onnx");
}

// The missing file has a fixed text to compare, while for the garbage file only the kind and a
// non-empty detail are checked, because its wording comes from the runtime.
TEST(CreateSession, MissingFileAndGarbageAreInferenceErrors) {
  auto missing = create_session("/nonexistent/model.onnx");
  ASSERT_TRUE(failed_with(missing, PipelineError::Kind::Inference,
                          "inference error: File at `/nonexistent/model.onnx` does not exist"));

  TempDir dir;
  write_file(dir.path() / "bad.onnx", "not a graph");
  auto bad = create_session(dir.path() / "bad.onnx");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), PipelineError::Kind::Inference);
  EXPECT_FALSE(bad.error().detail().empty());
}

// The runtime never gets a FIFO (its open would wait for a writer for ever) or a device.
TEST(CreateSession, OnlyRegularFilesReachTheRuntime) {
  TempDir dir;
  const auto fifo = dir.path() / "encoder-model.onnx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link itself is neither a file nor a device, so the check has to look at what it points to.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.onnx");
  for (const auto& path : {fifo, dir.path() / "zero.onnx"}) {
    EXPECT_TRUE(failed_with(create_session(path), PipelineError::Kind::Inference,
                            "inference error: File at `" + path.string() + "` cannot be read: not a regular file"))
        << path;
  }
}

TEST(CreateSession, RealSileroModelLoadsAndLogsItsInterface) {
  LogCapture log;
  auto session = create_session(VELTO_SILERO_VAD_MODEL, 1);
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  EXPECT_EQ(session_input_names(**session), (std::vector<std::string>{"input", "sr", "h", "c"}));
  EXPECT_EQ(session_output_names(**session), (std::vector<std::string>{"output", "hn", "cn"}));
  EXPECT_TRUE(log.contains("Model input: name=input, type=tensor<float>"));
  EXPECT_TRUE(log.contains("Model output: name=hn, type=tensor<float>"));

  // One step of the model on silence gives a speech probability in [0, 1].
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The tensors below wrap this memory without copying it, so the vectors and sr must stay alive
  // and in place until Run returns. Their sizes match the shapes: 1 * 512 samples, and 2 * 1 * 64
  // = 128 values for each state.
  std::vector<float> audio(512, 0.0f), h(2 * 64, 0.0f), c(2 * 64, 0.0f);
  int64_t sr = 16000;
  std::array<int64_t, 2> audio_shape{1, 512};
  std::array<int64_t, 3> state_shape{2, 1, 64};
  std::array<int64_t, 1> sr_shape{1};
  std::vector<Ort::Value> inputs;
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, audio.data(), audio.size(), audio_shape.data(), 2));
  inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, sr_shape.data(), 1));
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, h.data(), h.size(), state_shape.data(), 3));
  inputs.push_back(Ort::Value::CreateTensor<float>(mem, c.data(), c.size(), state_shape.data(), 3));
  // Run pairs names and tensors by index, so this order must be the one in which the inputs were
  // pushed; the 4 below is the length of both lists.
  const char* in_names[] = {"input", "sr", "h", "c"};
  const char* out_names[] = {"output"};
  auto out = (*session)->Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 4, out_names, 1);
  // Only one output was requested, so out holds a single value and the new states are not fetched.
  const float p = out[0].GetTensorData<float>()[0];
  EXPECT_GE(p, 0.0f);
  EXPECT_LE(p, 1.0f);
}

// Two sessions are built under each setting, so a warning given just once per process would be
// counted as 1 and fail where 2 is expected. An unsupported accelerator must still yield a working
// session.
TEST(CreateSession, UnsupportedAcceleratorWarnsOncePerSessionAndUsesCpu) {
  const auto model = kModels / "session" / "metadata.onnx";
  struct Case {
    OrtAccelerator accelerator;
    const char* name;  // nullptr: no warning expected
  };
  for (const Case& c : {Case{OrtAccelerator::Auto, nullptr}, Case{OrtAccelerator::Cpu, nullptr},
                        Case{OrtAccelerator::Cuda, "CUDA"}, Case{OrtAccelerator::DirectMl, "DirectML"},
                        Case{OrtAccelerator::Rocm, "ROCm"}}) {
    SCOPED_TRACE(static_cast<int>(c.accelerator));
    set_ort_accelerator(c.accelerator);
    LogCapture log;
    auto a = create_session(model);
    auto b = create_session(model);
    // Restored before the assertion, which returns from the test on failure and would otherwise
    // leave the setting in force for the tests that follow.
    set_ort_accelerator(OrtAccelerator::Auto);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(count_containing(log, "using the CPU instead"), c.name ? 2u : 0u);
    if (c.name) {
      EXPECT_EQ(count_containing(log, c.name), 2u);
    }
  }
}

// An index beyond the known settings, such as 9, falls back to Auto instead of failing.
TEST(Accelerator, SettingsIndexMapsInOrder) {
  EXPECT_EQ(ort_accelerator_from_index(0), OrtAccelerator::Auto);
  EXPECT_EQ(ort_accelerator_from_index(2), OrtAccelerator::Cuda);
  EXPECT_EQ(ort_accelerator_from_index(4), OrtAccelerator::Rocm);
  EXPECT_EQ(ort_accelerator_from_index(9), OrtAccelerator::Auto);
}

// Gives each test its own session on the metadata graph. A failed assertion in SetUp keeps the
// test body from running, so the tests can dereference session_ without checking it.
class Metadata : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = create_session(kModels / "session" / "metadata.onnx");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    session_ = std::move(s.value());
  }
  std::unique_ptr<Ort::Session> session_;
};

TEST_F(Metadata, StringValuesEmptyAndMissingAreAbsent) {
  EXPECT_EQ(metadata_string(*session_, "comment").value(), std::optional<std::string>("FunASR Nano model"));
  EXPECT_EQ(metadata_string(*session_, "empty").value(), std::nullopt);
  EXPECT_EQ(metadata_string(*session_, "missing").value(), std::nullopt);
  // The length is spelled out (5 + 1 + 4 = 10) because building the string from the bare literal
  // would stop at the null character. The lookup must not shorten such a key to "vocab" either; it
  // counts as absent.
  EXPECT_EQ(metadata_string(*session_, std::string("vocab\0size", 10)).value(), std::nullopt);
}

// A default stands in for an absent value, and an empty value counts as absent: "empty" with
// default 3 gives 3. With no default, absence is a success holding nothing, not an error. Unlike
// the pieces of a float list, an integer is not trimmed, so surrounding space is an invalid digit.
TEST_F(Metadata, IntegerParsing) {
  struct Case {
    const char* key;
    std::optional<int32_t> default_value;
    std::optional<int32_t> expected;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"vocab_size", std::nullopt, 42, nullptr},
      {"negative", std::nullopt, -17, nullptr},
      {"plus", std::nullopt, 8, nullptr},
      {"missing", 7, 7, nullptr},
      {"missing", std::nullopt, std::nullopt, nullptr},
      {"empty", 3, 3, nullptr},
      {"spaced_int", std::nullopt, std::nullopt, "config error: failed to parse 'spaced_int': invalid digit found in string"},
      {"not_int", std::nullopt, std::nullopt, "config error: failed to parse 'not_int': invalid digit found in string"},
      {"too_big", std::nullopt, std::nullopt,
       "config error: failed to parse 'too_big': number too large to fit in target type"},
      {"too_small", std::nullopt, std::nullopt,
       "config error: failed to parse 'too_small': number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = metadata_parse(*session_, c.key, c.default_value);
    if (c.error) {
      ASSERT_TRUE(failed_with(r, PipelineError::Kind::Config, c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), c.expected);
    }
  }
  // The lower limit needs care in the parser: its magnitude, 2147483648, does not fit in an
  // int32_t, so it cannot be read as a positive number and then negated.
  EXPECT_EQ(parse_i32("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483647").value(), INT32_MAX);
  EXPECT_FALSE(parse_i32("-").ok());
  // Digits are judged from left to right: 214748364 * 10 + 8 already exceeds the maximum, so the
  // overflow is reported before the letter is reached.
  EXPECT_EQ(parse_i32("2147483648a").error().detail(), "number too large to fit in target type");
}

// The variant holds the number when parsing should succeed and the message when it should fail.
// The long row of nines overflows at its nineteenth digit, ahead of the trailing x, so the range
// error wins; in "12a" the letter comes first and is the fault reported.
TEST(ParseI64, LimitsSignsAndFirstFaultWins) {
  const std::pair<const char*, std::variant<int64_t, const char*>> cases[] = {
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775807", INT64_MAX},
      {"2147483648", int64_t{2147483648}},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"12a", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"99999999999999999999x", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_i64(text);
    if (std::holds_alternative<int64_t>(expected)) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r.value(), std::get<int64_t>(expected));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().detail(), std::get<const char*>(expected));
    }
  }
}

// One bad piece refuses the whole list. An empty piece is an error too, not skipped, since
// dropping it would shift the values after it.
TEST_F(Metadata, FloatListsTrimPiecesAndNameTheKeyOnError) {
  EXPECT_EQ(metadata_f32_list(*session_, "floats").value(), (std::vector<float>{1.5f, -2.0f, 30.0f}));
  EXPECT_EQ(metadata_f32_list(*session_, "missing").value(), std::nullopt);
  auto bad = metadata_f32_list(*session_, "bad_floats");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "config error: failed to parse floats in 'bad_floats': invalid float literal");
  auto empty = metadata_f32_list(*session_, "empty_piece");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(),
            "config error: failed to parse floats in 'empty_piece': cannot parse float from empty string");
}

// Four kinds put a prefix before their text; io and other pass theirs through unchanged.
TEST(PipelineErrorText, EachVariantShowsItsText) {
  EXPECT_EQ(PipelineError::model_not_found("/m/x.onnx").to_string(), "model not found: /m/x.onnx");
  EXPECT_EQ(PipelineError::inference("boom").to_string(), "inference error: boom");
  EXPECT_EQ(PipelineError::audio("short").to_string(), "audio error: short");
  EXPECT_EQ(PipelineError::config("bad").to_string(), "config error: bad");
  EXPECT_EQ(PipelineError::io("No such file").to_string(), "No such file");
  EXPECT_EQ(PipelineError::other("else").to_string(), "else");
}

// Readers of run outputs refuse a tensor that is not what they are about to read, naming it.
TEST(RunOutputs, ShapeAndCountChecksNameTheOutput) {
  Ort::AllocatorWithDefaultOptions alloc;
  // Both shapes hold 24 elements (2 * 3 * 4 and 6 * 4), so "flat" differs from "logits" in rank
  // alone and a check by count could not tell them apart.
  const std::array<int64_t, 3> shape3{2, 3, 4};
  const std::array<int64_t, 2> shape2{6, 4};
  RunOutputs outs;
  // Names and values are matched by index, so the tensors must be pushed in this order.
  outs.names = {"logits", "flat", "ids"};
  outs.values.push_back(Ort::Value::CreateTensor<float>(alloc, shape3.data(), shape3.size()));
  outs.values.push_back(Ort::Value::CreateTensor<float>(alloc, shape2.data(), shape2.size()));
  outs.values.push_back(Ort::Value::CreateTensor<int64_t>(alloc, shape2.data(), shape2.size()));

  auto view = float_view3(*outs.find("logits"), "logits");
  ASSERT_TRUE(view.ok());
  // With these extents the last element, (1, 2, 3), lies at (1 * 3 + 2) * 4 + 3 = 23, the end of
  // the 24 values.
  EXPECT_EQ(std::make_tuple(view->d0, view->d1, view->d2), std::make_tuple(size_t{2}, size_t{3}, size_t{4}));
  EXPECT_EQ(float_view3(*outs.find("flat"), "flat").error().to_string(),
            "inference error: Output flat has 2 dimensions, expected 3");
  // This tensor is wrong in both type and rank; the expected text shows that the type is checked
  // first.
  EXPECT_EQ(float_view3(*outs.find("ids"), "ids").error().to_string(),
            "inference error: Output ids has an unexpected element type");

  EXPECT_TRUE(check_element_count(*outs.find("flat"), "flat", 24).ok());
  EXPECT_EQ(check_element_count(*outs.find("flat"), "flat", 25).error().to_string(),
            "inference error: Output flat holds 24 values where 25 were expected");

  EXPECT_TRUE(require_output(outs, "ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64).ok());
  EXPECT_EQ(require_output(outs, "ids", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT).error().to_string(),
            "inference error: Output ids has an unexpected element type");
  EXPECT_EQ(require_output(outs, "cache", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT).error().to_string(),
            "inference error: Missing output: cache");
}

// Copies the elements out so that tensors can be compared by value. The tensor must hold floats,
// as its type is not checked here.
std::vector<float> session_values(const Ort::Value& value) {
  const float* data = value.GetTensorData<float>();
  return {data, data + value.GetTensorTypeAndShapeInfo().GetElementCount()};
}

TEST(ZeroTensor, IsAReadableTensorOfZeros) {
  auto zeros = ZeroTensor::create({2, 3, 4});
  ASSERT_TRUE(zeros.ok()) << zeros.error().to_string();
  const auto info = zeros->value().GetTensorTypeAndShapeInfo();
  EXPECT_EQ(info.GetShape(), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  EXPECT_EQ(session_values(zeros->value()), std::vector<float>(24, 0.0f));

  // The moved-from object lives on to the end of the test and is destroyed as well, so the move
  // must leave just one owner of the mapping.
  ZeroTensor moved = std::move(zeros.value());  // the pages go with the tensor
  EXPECT_EQ(session_values(moved.value()), std::vector<float>(24, 0.0f));

  // A negative extent gives no size to map and must come back as an error.
  EXPECT_EQ(ZeroTensor::create({2, -1}).error().kind(), PipelineError::Kind::Inference);
}

// The step graph writes y = x + 1. Handing y back as the next x through two buffers in turn,
// as a decoder hands over its caches, must write each buffer in place and read the other.
TEST(Binding, OutputsBoundToBuffersAreWrittenInPlace) {
  auto session = create_session(kModels / "session" / "step.onnx");
  ASSERT_TRUE(session.ok()) << session.error().to_string();
  const std::array<int64_t, 2> shape{1, 4};
  Ort::AllocatorWithDefaultOptions alloc;
  std::array<Ort::Value, 2> buffers{Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size()),
                                    Ort::Value::CreateTensor<float>(alloc, shape.data(), shape.size())};
  auto zeros = ZeroTensor::create({1, 4});
  ASSERT_TRUE(zeros.ok());

  Binding binding(**session);
  // The first step reads the zeros, so neither buffer is read before it has been written.
  const Ort::Value* in = &zeros->value();
  // The tally runs from the start of the thread and may already include other tests' runs, so only
  // the difference is meaningful.
  const RunTally before = run_tally();
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    // Step 1 writes buffer 1 from the zeros, step 2 writes buffer 0 from buffer 1, and step 3
    // writes buffer 1 from buffer 0. The target is therefore never the tensor being read, and the
    // values go 1, 2, 3.
    Ort::Value& target = buffers[static_cast<size_t>(step) % 2];
    binding.input("x", *in);
    binding.output("y", target);
    auto out = binding.run();
    ASSERT_EQ(out.names, std::vector<std::string>{"y"});
    // Equal addresses show that the output is the caller's buffer itself; equal values alone would
    // also pass for a copy.
    EXPECT_EQ(out.find("y")->GetTensorData<float>(), target.GetTensorData<float>());
    EXPECT_EQ(session_values(target), std::vector<float>(4, static_cast<float>(step)));
    in = &target;
  }
  EXPECT_EQ(run_tally().runs - before.runs, 3);
  // The zeros served as input and must come through the runs unchanged.
  EXPECT_EQ(session_values(zeros->value()), std::vector<float>(4, 0.0f));

  // Left to the runtime, an output takes each run's shape; a buffer of another shape is refused.
  std::array<float, 3> three{5, 6, 7};
  const std::array<int64_t, 2> shape3{1, 3};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  // Wraps the array without copying it, so three has to outlive the runs that read x3.
  Ort::Value x3 = Ort::Value::CreateTensor<float>(mem, three.data(), three.size(), shape3.data(), shape3.size());
  binding.input("x", x3);
  // Replaces the buffer left bound by the last step, whose shape {1, 4} could not take this run's
  // {1, 3} output.
  binding.output("y");
  auto out = binding.run();
  EXPECT_EQ(session_values(*out.find("y")), (std::vector<float>{6, 7, 8}));
  // The input x3 is still bound, so the run yields three values for a buffer shaped for four and
  // must throw rather than fill it partly.
  binding.output("y", buffers[0]);
  EXPECT_THROW(binding.run(), Ort::Exception);

  // Clearing drops the input along with the output, so the next run lacks x and fails.
  binding.clear();
  EXPECT_THROW(binding.run(), Ort::Exception);
}

}  // namespace
}  // namespace orvane::onnx::session
