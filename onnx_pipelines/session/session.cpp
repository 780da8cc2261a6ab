/*
 * Wraps ONNX Runtime for the model pipelines: it finds model files, builds CPU sessions, reads
 * metadata, runs graphs and checks what they return. A caller usually resolves a path, creates a
 * session, reads names and metadata, then runs it through run, run_borrowed or a Binding and hands
 * the RunOutputs to a checker such as float_view3. Session creation and the metadata readers turn
 * runtime exceptions into PipelineError; the run functions, name lists and output checkers let
 * them through. All sessions share one environment, and each run is added to a tally kept per
 * thread.
 */
#include "onnx_pipelines/session/session.h"

#include <cpu_provider_factory.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include <sys/mman.h>

#include "logging/log.h"
#include "onnx_pipelines/session/accelerator.h"
#include "utils/file_bytes.h"
#include "utils/utf8.h"

namespace orvane::onnx::session {
namespace {

constexpr const char* kTarget = "orvane::onnx::session";

// Unless ORT_DISABLE_TELEMETRY is "1" when the first environment is made, the runtime starts a
// telemetry client with it: a device id and an event store under ~/.cache, a debug log and a
// session file in the temporary folder, and a few seconds later name lookups and uploads to
// Microsoft's collector. Its DisableTelemetryEvents call does not stop that. Nothing leaves the
// computer unasked, whatever the environment Velto is started with says (a "0" included), so the
// variable is set here, during static initialisation: before main, while the process is still a
// single thread, in every executable that can make an environment, as all of them go through
// ort_env().
[[maybe_unused]] const bool kRuntimeTelemetryOff = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

// Everything but Fp16 reads as int8, so None has to be handled before this is called, as
// resolve_model_path does.
const char* infix(ModelQuantization q) { return q == ModelQuantization::Fp16 ? "fp16" : "int8"; }

// The error_code overload does not throw on a file system error: a path that cannot be examined
// counts as absent.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Text of white space alone gives an empty string. For " 1.5 " b is 1 and e is 3, so 3 characters
// are kept.
std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

const char* element_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "other";
  }
}

// Reads the metadata value; the runtime's failure is returned as its message.
PipelineResult<std::optional<std::string>> read_value_for(const Ort::Session& session, const std::string& key,
                                                          std::string* runtime_error) {
  auto r = metadata_string(session, key);
  // Written only on failure. A key that is merely absent is a success holding an empty optional.
  if (!r.ok()) *runtime_error = r.error().detail();
  return r;
}

}  // namespace

Ort::Env& ort_env() {
  // Thread-safe lazy creation; the environment outlives every session.
  static Ort::Env* env = [] {
    // Held by pointer and never deleted, so no destructor runs at exit while a session in some
    // other static object may still need it.
    auto* made = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "orvane");
    // Off already (see kRuntimeTelemetryOff); this keeps the events off should a later runtime
    // read the variable elsewhere.
    made->DisableTelemetryEvents();
    return made;
  }();
  return *env;
}

// The plain path is returned without a look at the disk, so the caller still has to check it. For
// "model" and Int8 the candidate is model.int8.onnx and the fallback model.onnx.
std::filesystem::path resolve_model_path(const std::filesystem::path& folder, const std::string& name,
                                         ModelQuantization quantization) {
  const auto plain = folder / (name + ".onnx");
  if (quantization == ModelQuantization::None) return plain;
  const auto candidate = folder / fmt::format("{}.{}.onnx", name, infix(quantization));
  if (file_exists(candidate)) {
    velto::log::info(kTarget, "Loading {} model: {}", infix(quantization), candidate.string());
    return candidate;
  }
  velto::log::warn(kTarget, "{} model not found at {}, falling back to {}.onnx", infix(quantization),
                   candidate.string(), name);
  return plain;
}

// The folder counts before the name: both names are tried in the folder itself before either is
// tried in its "onnx" subfolder. When nothing is found, the error names default_name in the top
// folder, whichever names were searched.
PipelineResult<std::filesystem::path> find_model_file(const std::filesystem::path& folder, const std::string& first,
                                                      const std::string& second, const std::string& default_name) {
  for (const auto& dir : {folder, folder / "onnx"}) {
    for (const auto* name : {&first, &second}) {
      auto p = dir / *name;
      if (file_exists(p)) return p;
    }
  }
  return PipelineError::model_not_found((folder / default_name).string());
}

// Stricter than file_exists: a directory or a device is refused too, while a symbolic link to a
// regular file passes.
PipelineStatus require_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return PipelineError::model_not_found(path.string());
  return std::monostate{};
}

// Builds a session that runs on the CPU whatever accelerator is chosen. Failures of the runtime,
// including a damaged graph, come back as Inference errors.
PipelineResult<std::unique_ptr<Ort::Session>> create_session(const std::filesystem::path& path,
                                                             std::optional<int> intra_threads) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_LAYOUT);
    // Absent and 0 both leave the number of threads to the runtime.
    if (intra_threads && *intra_threads != 0) options.SetIntraOpNumThreads(*intra_threads);
    // Parallel mode runs independent branches of a graph on a second, inter-op pool, which is why
    // spinning is switched off for both pools below.
    options.SetExecutionMode(ORT_PARALLEL);
    // Idle pool threads sleep instead of spinning: the decoders run many tiny graphs in a row,
    // and spinning threads starve them (and the rest of the app) on a busy machine.
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");

    // An accelerator that cannot be served only causes a warning; Auto and Cpu pass without one.
    const char* unsupported = nullptr;
    switch (ort_accelerator()) {
      case OrtAccelerator::Cuda: unsupported = "CUDA"; break;
      case OrtAccelerator::DirectMl: unsupported = "DirectML"; break;
      case OrtAccelerator::Rocm: unsupported = "ROCm"; break;
      default: break;
    }
    if (unsupported) {
      velto::log::warn(kTarget, "{} acceleration requested, but support for it is not built into the pipelines; using the CPU instead",
                       unsupported);
    }
    // The CPU provider without its arena; failing to register it leaves the default provider.
    if (OrtStatus* status = OrtSessionOptionsAppendExecutionProvider_CPU(options, 0)) {
      velto::log::warn(kTarget, "Failed to register the CPU execution provider: {}",
                       Ort::GetApi().GetErrorMessage(status));
      // The message belongs to the status, so the status is released only after it has been
      // logged.
      Ort::GetApi().ReleaseStatus(status);
    }

    // Checked here as well for callers that did not use require_file; the error kind is then
    // Inference, not ModelNotFound.
    if (!file_exists(path)) return PipelineError::inference(fmt::format("File at `{}` does not exist", path.string()));
    // The runtime opens the file by name and would wait for ever on a FIFO, or read a device
    // such as /dev/zero without end.
    if (const int error = velto::regular_file_error(path); error != 0)
      return PipelineError::inference(
          fmt::format("File at `{}` cannot be read: {}", path.string(), velto::file_error_text(error)));
    auto session = std::make_unique<Ort::Session>(ort_env(), path.c_str(), options);

    for (size_t i = 0; i < session->GetInputCount(); ++i) {
      Ort::AllocatorWithDefaultOptions alloc;
      auto name = session->GetInputNameAllocated(i, alloc);
      velto::log::info(kTarget, "Model input: name={}, type={}", name.get(), describe_type(session->GetInputTypeInfo(i)));
    }
    for (size_t i = 0; i < session->GetOutputCount(); ++i) {
      Ort::AllocatorWithDefaultOptions alloc;
      auto name = session->GetOutputNameAllocated(i, alloc);
      velto::log::info(kTarget, "Model output: name={}, type={}", name.get(), describe_type(session->GetOutputTypeInfo(i)));
    }
    return session;
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

// The names come in the graph's declared order, which callers that bind inputs by position depend
// on. Each one is copied into a string before the runtime's own buffer is freed at the end of the
// expression.
std::vector<std::string> session_input_names(const Ort::Session& session) {
  std::vector<std::string> out;
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < session.GetInputCount(); ++i) out.emplace_back(session.GetInputNameAllocated(i, alloc).get());
  return out;
}

std::vector<std::string> session_output_names(const Ort::Session& session) {
  std::vector<std::string> out;
  Ort::AllocatorWithDefaultOptions alloc;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) out.emplace_back(session.GetOutputNameAllocated(i, alloc).get());
  return out;
}

// Checks that the ids a decoder can score all have an entry in the token table. It refuses only
// what it can prove: an output that is not found, is no tensor, or has no fixed last dimension
// passes.
PipelineStatus check_vocabulary_covers(const Ort::Session& decoder, const std::string& output, size_t entries) {
  try {
    const std::vector<std::string> names = session_output_names(decoder);
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] != output) continue;
      const Ort::TypeInfo info = decoder.GetOutputTypeInfo(i);
      if (info.GetONNXType() != ONNX_TYPE_TENSOR) return std::monostate{};
      const std::vector<int64_t> shape = info.GetTensorTypeAndShapeInfo().GetShape();
      // A dynamic dimension is reported as -1, so the sign is tested before the cast, which would
      // turn -1 into a huge number and refuse the model. With 1000 entries a last dimension of
      // 1000 passes and 1024 is refused.
      if (shape.empty() || shape.back() <= 0 || static_cast<uint64_t>(shape.back()) <= entries) return std::monostate{};
      return PipelineError::config(
          fmt::format("Vocabulary has {} tokens but the decoder scores {}", entries, shape.back()));
    }
    return std::monostate{};
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

// Used for the log. A float tensor with a dynamic second dimension reads tensor<float>[1,-1,80].
std::string describe_type(const Ort::TypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR: {
      auto t = info.GetTensorTypeAndShapeInfo();
      std::string dims;
      for (auto d : t.GetShape()) dims += (dims.empty() ? "" : ",") + std::to_string(d);
      return fmt::format("tensor<{}>[{}]", element_name(t.GetElementType()), dims);
    }
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    default: return "unknown";
  }
}

// An empty optional stands for a missing key, an empty value and a value that is not valid UTF-8
// alike; callers cannot tell these apart.
PipelineResult<std::optional<std::string>> metadata_string(const Ort::Session& session, const std::string& key) {
  try {
    Ort::ModelMetadata meta = session.GetModelMetadata();
    // c_str() would end the key at the NUL and look up a different, shorter key.
    if (key.find('\0') != std::string::npos) return std::optional<std::string>{};
    Ort::AllocatorWithDefaultOptions alloc;
    // Declared after alloc, so that the string is freed while its allocator still exists, and
    // outside the inner try, so that it can be used after it.
    Ort::AllocatedStringPtr value{nullptr, Ort::detail::AllocatedFree(alloc)};
    try {
      // A throw from the lookup itself counts as an absent key, while one from GetModelMetadata
      // above reaches the outer handler and becomes an error.
      value = meta.LookupCustomMetadataMapAllocated(key.c_str(), alloc);
    } catch (const Ort::Exception&) {
      return std::optional<std::string>{};
    }
    if (!value) return std::optional<std::string>{};
    std::string text(value.get());
    if (text.empty() || !velto::is_valid_utf8(text)) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(text)};
  } catch (const Ort::Exception& e) {
    return PipelineError::inference(e.what());
  }
}

namespace {

// A decimal integer with an optional sign and nothing else, within [min, max]; the errors read
// as the integer parser's own messages, reported at the first offending character.
PipelineResult<int64_t> parse_signed(const std::string& text, int64_t min, int64_t max) {
  // Empty text has its own message, and a sign without digits is an invalid digit.
  if (text.empty()) return PipelineError::other("cannot parse integer from empty string");
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return PipelineError::other("invalid digit found in string");
  }
  // The largest magnitude allowed. Negating min directly would overflow, so 1 is added before the
  // negation and again after it: for int32 this gives 2147483647 + 1 = 2147483648.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return PipelineError::other("invalid digit found in string");
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never passes limit. With limit 2147483647 and value
    // 214748364, the digit 7 gives (limit - 7) / 10 = 214748364 and is accepted; the digit 8 gives
    // 214748363 and is refused.
    if (value > (limit - digit) / 10) {
      return PipelineError::other(negative ? "number too small to fit in target type"
                                           : "number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  // The sign is applied in unsigned arithmetic because the magnitude of the smallest int64_t does
  // not fit in a positive one.
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

}  // namespace

// The range is enforced by parse_signed, so the cast loses nothing.
PipelineResult<int32_t> parse_i32(const std::string& text) {
  auto value = parse_signed(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!value.ok()) return value.error();
  return static_cast<int32_t>(value.value());
}

PipelineResult<int64_t> parse_i64(const std::string& text) {
  return parse_signed(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// Comma-separated numbers with optional white space around each. Every piece must hold a number,
// so an empty text, "1,,2" and "1,2," are all errors.
PipelineResult<std::vector<float>> parse_f32_list(const std::string& text) {
  std::vector<float> out;
  size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    // For "0.5, -1" the first comma is at 3 and gives "0.5"; start becomes 4 and the rest is
    // trimmed to "-1".
    const auto piece = trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (piece.empty()) return PipelineError::other("cannot parse float from empty string");
    // Hexadecimal floats and leading white space are not float literals here.
    if (piece.find_first_of("xX \t") != std::string::npos) return PipelineError::other("invalid float literal");
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(piece.c_str(), &end);
    // strtof stops at the first character it cannot use, so "1.5abc" is recognised by end falling
    // short of the piece's end.
    if (end != piece.c_str() + piece.size()) return PipelineError::other("invalid float literal");
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The default stands in only for an absent value. A value that is present but no int32 is a Config
// error naming the key.
PipelineResult<std::optional<int32_t>> metadata_parse(const Ort::Session& session, const std::string& key,
                                                      std::optional<int32_t> default_value) {
  std::string runtime_error;
  auto value = read_value_for(session, key, &runtime_error);
  if (!value.ok()) return PipelineError::config(fmt::format("failed to read metadata '{}': {}", key, runtime_error));
  if (!value.value()) return default_value;
  auto parsed = parse_i32(*value.value());
  if (!parsed.ok()) return PipelineError::config(fmt::format("failed to parse '{}': {}", key, parsed.error().detail()));
  return std::optional<int32_t>{parsed.value()};
}

// An empty value gives no list rather than a parse error, since metadata_string already reports it
// as absent.
PipelineResult<std::optional<std::vector<float>>> metadata_f32_list(const Ort::Session& session,
                                                                    const std::string& key) {
  std::string runtime_error;
  auto value = read_value_for(session, key, &runtime_error);
  if (!value.ok()) return PipelineError::config(fmt::format("failed to read metadata '{}': {}", key, runtime_error));
  if (!value.value()) return std::optional<std::vector<float>>{};
  auto parsed = parse_f32_list(*value.value());
  if (!parsed.ok())
    return PipelineError::config(fmt::format("failed to parse floats in '{}': {}", key, parsed.error().detail()));
  return std::optional<std::vector<float>>{std::move(parsed.value())};
}

// Relies on names[i] belonging to values[i]. The pointer leads into values and is good only while
// that vector is left unchanged; an unknown name gives null.
Ort::Value* RunOutputs::find(const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &values[i];
  }
  return nullptr;
}

namespace {

// Each thread counts its own runs, so no lock is needed. Nothing here resets it; the cost of a
// stretch of work is the difference between two readings on the same thread.
thread_local RunTally t_run_tally;

// Adds the time of one Run to this thread's tally, also when it throws.
class TallyScope {
 public:
  TallyScope() : start_(std::chrono::steady_clock::now()) {}
  ~TallyScope() {
    t_run_tally.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    ++t_run_tally.runs;
  }
  // A copy would have its own destructor and count the same run twice.
  TallyScope(const TallyScope&) = delete;
  TallyScope& operator=(const TallyScope&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// Returns a copy, so a reading taken earlier does not change with later runs.
RunTally run_tally() { return t_run_tally; }

// Without output_names every output the graph declares is computed and returned. input_names must
// hold at least as many entries as inputs, because the count passed on is that of inputs.
RunOutputs run(Ort::Session& session, const std::vector<const char*>& input_names, std::vector<Ort::Value>& inputs,
               const std::vector<std::string>* output_names) {
  RunOutputs out;
  out.names = output_names ? *output_names : session_output_names(session);
  std::vector<const char*> names;
  names.reserve(out.names.size());
  // These pointers lead into out.names, which must not change until Run has returned.
  for (const auto& n : out.names) names.push_back(n.c_str());
  // Started only now, so that collecting the names is left out of the measured time.
  const TallyScope tally;
  out.values = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), names.data(),
                           names.size());
  return out;
}

// Like run, but takes bare handles: the inputs stay the caller's and must live until the call
// returns, so one tensor can be fed to several runs without being moved.
RunOutputs run_borrowed(Ort::Session& session, const std::vector<const char*>& input_names,
                        const std::vector<const OrtValue*>& inputs, const std::vector<std::string>& output_names) {
  RunOutputs out;
  out.names = output_names;
  std::vector<const char*> names;
  names.reserve(out.names.size());
  for (const auto& n : out.names) names.push_back(n.c_str());
  // A null entry asks the runtime to allocate that output itself.
  std::vector<OrtValue*> raw(names.size(), nullptr);
  const TallyScope tally;
  // The C interface reports failure by status; turning it into an exception makes this fail the
  // same way as run.
  Ort::ThrowOnError(Ort::GetApi().Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                      names.data(), names.size(), raw.data()));
  out.values.reserve(raw.size());
  // Each Ort::Value takes over its handle and releases it later.
  for (OrtValue* v : raw) out.values.emplace_back(v);
  return out;
}

// Keeps a pointer to the session, which therefore has to outlive the binding and stay where it is.
Binding::Binding(Ort::Session& session)
    : session_(&session), binding_(session), cpu_(Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault)) {}

// A bound input stays in place for later run() calls until it is bound again or clear() drops it.
void Binding::input(const std::string& name, const Ort::Value& value) { binding_.BindInput(name.c_str(), value); }

// The graph writes straight into the caller's buffer, which must match the output's type and
// shape.
void Binding::output(const std::string& name, Ort::Value& buffer) { binding_.BindOutput(name.c_str(), buffer); }

// Names only the place, CPU memory, and leaves allocation to the runtime; this suits outputs whose
// shape is not known before the run.
void Binding::output(const std::string& name) { binding_.BindOutput(name.c_str(), cpu_); }

void Binding::clear() {
  binding_.ClearBoundInputs();
  binding_.ClearBoundOutputs();
}

RunOutputs Binding::run() {
  {
    // The inner block ends the measurement before the outputs are collected.
    const TallyScope tally;
    session_->Run(Ort::RunOptions{nullptr}, binding_);
  }
  RunOutputs out;
  // Names and values both come from the binding in its own order, which gives the pairing
  // RunOutputs::find needs.
  out.names = binding_.GetOutputNames();
  out.values = binding_.GetOutputValues();
  return out;
}

// Makes a float tensor of zeros without allocating and filling a buffer: the system hands out
// anonymous pages already zeroed. Shape [1, 2, 3] gives 6 values and 24 bytes; an empty shape is a
// scalar with one value.
PipelineResult<ZeroTensor> ZeroTensor::create(const std::vector<int64_t>& shape) {
  size_t count = 1;
  for (int64_t d : shape) {
    if (d < 0) return PipelineError::inference(fmt::format("Cannot map zeros of shape [{}]", fmt::join(shape, ", ")));
    count *= static_cast<size_t>(d);
  }
  ZeroTensor zeros;
  // mmap refuses a length of 0, which a shape with a zero dimension would otherwise ask for.
  zeros.bytes_ = std::max<size_t>(count * sizeof(float), 1);
  // The pages are read-only, so a write through the tensor would fault instead of quietly changing
  // the zeros.
  void* pages = mmap(nullptr, zeros.bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    return PipelineError::inference(
        fmt::format("Cannot map {} bytes of zeros: {}", zeros.bytes_, std::generic_category().message(errno)));
  }
  // Stored before the tensor is made: should CreateTensor throw, the destructor of zeros still
  // unmaps the pages.
  zeros.pages_ = pages;
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
  // The runtime takes a mutable pointer for every tensor; as an input it only reads it.
  zeros.value_ = Ort::Value::CreateTensor<float>(mem, static_cast<float*>(pages), count, shape.data(), shape.size());
  return zeros;
}

// The emptied source has no pages left to unmap. The mapping itself does not move, so the tensor's
// pointer stays right.
ZeroTensor::ZeroTensor(ZeroTensor&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      value_(std::move(other.value_)) {}

ZeroTensor& ZeroTensor::operator=(ZeroTensor&& other) noexcept {
  if (this != &other) {
    // Replacing the tensor first releases the old one before the pages under it are unmapped. The
    // self-assignment test keeps an object from unmapping its own pages.
    value_ = std::move(other.value_);
    if (pages_) munmap(pages_, bytes_);
    pages_ = std::exchange(other.pages_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ZeroTensor::~ZeroTensor() {
  value_ = Ort::Value{nullptr};  // the tensor goes before the pages it points at
  if (pages_) munmap(pages_, bytes_);
}

// The pointer returned belongs to outputs and must not outlive it. An output that is absent and
// one that is not a tensor give the same error.
PipelineResult<Ort::Value*> require_output(RunOutputs& outputs, const std::string& name,
                                           ONNXTensorElementDataType type) {
  Ort::Value* v = outputs.find(name);
  if (!v || !v->IsTensor()) return PipelineError::inference("Missing output: " + name);
  if (v->GetTensorTypeAndShapeInfo().GetElementType() != type) {
    return PipelineError::inference(fmt::format("Output {} has an unexpected element type", name));
  }
  return v;
}

// Only the total is compared: for 6 expected values the shapes [2,3] and [3,2] both pass.
PipelineStatus check_element_count(const Ort::Value& value, const std::string& name, size_t expected) {
  const size_t count = value.GetTensorTypeAndShapeInfo().GetElementCount();
  if (count != expected) {
    return PipelineError::inference(
        fmt::format("Output {} holds {} values where {} were expected", name, count, expected));
  }
  return std::monostate{};
}

// Gives the scores at the last position along dimension 1 of the first batch entry, as a pointer
// into value, which must therefore stay alive.
PipelineResult<ScoreRow> last_position_scores(const Ort::Value& value, const std::string& name) {
  if (!value.IsTensor()) return PipelineError::inference("Missing output: " + name);
  const auto info = value.GetTensorTypeAndShapeInfo();
  const auto shape = info.GetShape();
  if (shape.size() < 3) {
    return PipelineError::inference(fmt::format("Output {} has {} dimensions, expected at least 3", name, shape.size()));
  }
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return PipelineError::inference(fmt::format("Output {} has an unexpected element type", name));
  }
  // All dimensions from the third on form one row. Shape [1,5,100] has rows of 100 values, and the
  // last one starts at (5 - 1) × 100 = 400.
  size_t row = 1;
  for (size_t d = 2; d < shape.size(); ++d) row *= static_cast<size_t>(shape[d]);
  // Without a position, shape[1] - 1 below would wrap round to a huge offset.
  if (shape[0] < 1 || shape[1] < 1 || row == 0) {
    return PipelineError::inference(
        fmt::format("Output {} has no position to read (shape [{}])", name, fmt::join(shape, ", ")));
  }
  return ScoreRow{value.GetTensorData<float>() + (static_cast<size_t>(shape[1]) - 1) * row, row};
}

// Borrows the tensor's data without copying, so the view is valid only as long as value. The
// element type is checked before the data is read as float. Dimensions of 0 are passed on, and a
// caller that needs data has to test for them.
PipelineResult<FloatView3> float_view3(const Ort::Value& value, const std::string& name) {
  if (!value.IsTensor()) return PipelineError::inference("Missing output: " + name);
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return PipelineError::inference(fmt::format("Output {} has an unexpected element type", name));
  }
  const auto shape = info.GetShape();
  if (shape.size() != 3) {
    return PipelineError::inference(
        fmt::format("Output {} has {} dimensions, expected 3", name, shape.size()));
  }
  FloatView3 view;
  view.data = value.GetTensorData<float>();
  view.d0 = static_cast<size_t>(shape[0]);
  view.d1 = static_cast<size_t>(shape[1]);
  view.d2 = static_cast<size_t>(shape[2]);
  return view;
}

}  // namespace orvane::onnx::session
