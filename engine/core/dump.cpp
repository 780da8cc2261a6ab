/*
 * Writes float tensors to disk for debugging, each as a raw data file plus a small JSON
 * description. One process-wide state holds the target directory and a stack of name prefixes;
 * until it has been configured with a non-empty directory, the dump calls return without doing
 * anything. Graph tensors are first copied to host memory and their dimensions reversed, while
 * host arrays come with a shape that is checked against the element count. Both paths then meet in
 * write_dump, which computes the statistics and writes the two files. Refused input and failed
 * writes are reported on stderr and the caller carries on.
 */
#include "engine/core/dump.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iomanip>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <ggml-backend.h>

#include "engine/core/env.h"

namespace transcribe {
namespace {

// `initialised` records that a configuration was made, even one that left dumping off, so it is
// kept apart from `active`. The innermost scope is at the back of `scopes`.
struct DumpState {
  bool initialised = false;
  bool active = false;
  std::string dir;
  std::vector<std::string> scopes;
};

// A function-local static is built on the first call, so code that runs during static
// initialisation can use it too.
DumpState& state() {
  static DumpState s;
  return s;
}

bool ready() { return state().initialised && state().active; }

// The name becomes part of a file name, so null, empty, control characters and both path
// separators are refused: "a/b" fails, "enc.block.0.out" passes. The unsigned cast matters where
// char is signed: UTF-8 bytes above 127 would otherwise be negative and fail the `< 32` test.
bool safe_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  for (const char* p = name; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 32 || c == '/' || c == '\\') return false;
  }
  return true;
}

// Only the innermost prefix is used; nested scopes do not add up. With "a." and then "b." pushed,
// "x" becomes "b.x". A prefix brings its own separator.
std::string file_stem(const char* name) {
  const auto& scopes = state().scopes;
  return scopes.empty() ? std::string(name) : scopes.back() + name;
}

// JSON has no literal for infinity or NaN, so those become null. Nine significant digits are
// enough to tell any two float32 values apart; the mean, a double, is rounded to them.
std::string number(double v) {
  if (!std::isfinite(v)) return "null";
  std::ostringstream os;
  os << std::setprecision(9) << v;
  return os.str();
}

// Writes the data file then the description; `who` prefixes the diagnostics.
void write_dump(const char* who, const char* label_name, const std::string& stem,
                const std::string& json_name, const float* data, int64_t n,
                const std::vector<int64_t>& shape, const char* stage) {
  // Starting from the opposite infinities lets the first ordinary value replace both. Callers
  // guarantee n > 0, which the division for the mean relies on.
  float mn = std::numeric_limits<float>::infinity();
  float mx = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  bool nan_seen = false;
  for (int64_t i = 0; i < n; ++i) {
    float v = data[i];
    if (std::isnan(v)) nan_seen = true;
    // The accumulator must stay the first argument: std::min and std::max return it when the
    // comparison with a NaN is false, so NaNs are skipped here. The range then covers the other
    // values, and data of nothing but NaNs leaves the infinities, written as null.
    mn = std::min(mn, v);
    mx = std::max(mx, v);
    sum += v;
  }
  double mean = sum / static_cast<double>(n);
  if (nan_seen) mean = std::numeric_limits<double>::quiet_NaN();

  const std::string base = state().dir + "/" + stem;
  const std::string data_path = base + ".f32";
  const std::string json_path = base + ".json";
  {
    // The data goes first and its stream closes with this block, so a failed data write returns
    // before the description is opened.
    std::ofstream f(data_path, std::ios::binary | std::ios::trunc);
    if (!f) {
      std::fprintf(stderr, "transcribe-debug: %s(\"%s\"): cannot open %s for write\n", who,
                   label_name, data_path.c_str());
      return;
    }
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * 4));
    // Without the flush a full disk might show only when the destructor closes the file, where the
    // error would go unnoticed.
    f.flush();
    if (!f) {
      std::fprintf(stderr, "transcribe-debug: %s(\"%s\"): write failed for %s\n", who,
                   label_name, data_path.c_str());
      return;
    }
  }
  std::ofstream j(json_path, std::ios::trunc);
  if (!j) {
    std::fprintf(stderr, "transcribe-debug: %s(\"%s\"): cannot open %s for write\n", who,
                 label_name, json_path.c_str());
    return;
  }
  j << "{\n";
  j << "  \"name\": \"" << json_name << "\",\n";
  if (stage != nullptr && stage[0] != '\0') j << "  \"stage\": \"" << stage << "\",\n";
  j << "  \"shape\": [";
  for (size_t i = 0; i < shape.size(); ++i) j << (i ? ", " : "") << shape[i];
  j << "],\n";
  j << "  \"dtype\": \"f32\",\n";
  j << "  \"layout\": \"row-major\",\n";
  j << "  \"min\": " << number(mn) << ",\n";
  j << "  \"max\": " << number(mx) << ",\n";
  j << "  \"mean\": " << number(mean) << ",\n";
  j << "  \"source\": {\"kind\": \"cpp\"}\n";
  j << "}\n";
  j.flush();
  if (!j) {
    std::fprintf(stderr, "transcribe-debug: %s(\"%s\"): write failed for %s\n", who, label_name,
                 json_path.c_str());
  }
}

}  // namespace

namespace internal {
// Replaces the whole configuration and drops leftover scopes. Passing null or an empty string
// still sets `initialised`, so a later dump_init keeps dumping off instead of reading the
// environment.
void dump_configure(const char* dir) {
  DumpState& s = state();
  s.initialised = true;
  s.active = dir != nullptr && dir[0] != '\0';
  s.dir = s.active ? dir : "";
  s.scopes.clear();
  if (s.active) std::fprintf(stderr, "transcribe-debug: dumping tensors to %s\n", dir);
}
}  // namespace internal

bool dump_init() {
  if (!state().initialised) internal::dump_configure(getenv_nonempty("TRANSCRIBE_DUMP_DIR"));
  return state().active;
}

bool dump_enabled() { return ready(); }

// A null prefix is pushed as an empty one so that the matching pop does not remove an outer scope.
void dump_push_scope(const char* prefix) {
  if (ready()) state().scopes.emplace_back(prefix != nullptr ? prefix : "");
}

void dump_pop_scope() {
  if (ready() && !state().scopes.empty()) state().scopes.pop_back();
}

// The output flag keeps ggml's graph allocator from reusing the tensor's memory for later nodes,
// so it has to be set before the graph is allocated. A view owns no memory, hence the walk along
// view_src to the tensor that does.
ggml_tensor* dump_mark_output(ggml_tensor* tensor) {
  if (!ready()) return tensor;
  for (ggml_tensor* t = tensor; t != nullptr; t = t->view_src) ggml_set_output(t);
  return tensor;
}

// The checks run in order: null tensor, name, type, size. The copy is made only after they pass,
// so for a graph tensor call this once its values have been computed.
void dump_tensor(const char* name, const ggml_tensor* tensor, const char* stage) {
  if (!ready()) return;
  if (tensor == nullptr) {
    std::fprintf(stderr, "transcribe-debug: dump_tensor(\"%s\"): null tensor\n",
                 name != nullptr ? name : "(null)");
    return;
  }
  if (!safe_name(name)) {
    std::fprintf(stderr, "transcribe-debug: dump_tensor: rejecting unsafe name \"%s\"\n",
                 name != nullptr ? name : "(null)");
    return;
  }
  if (tensor->type != GGML_TYPE_F32) {
    std::fprintf(stderr, "transcribe-debug: dump_tensor(\"%s\"): only fp32 supported, got %s\n",
                 name, ggml_type_name(tensor->type));
    return;
  }
  size_t nbytes = ggml_nbytes(tensor);
  if (nbytes == 0) {
    std::fprintf(stderr, "transcribe-debug: dump_tensor(\"%s\"): tensor has 0 bytes\n", name);
    return;
  }
  if (nbytes % sizeof(float) != 0) {
    std::fprintf(stderr,
                 "transcribe-debug: dump_tensor(\"%s\"): nbytes (%zu) not a multiple of "
                 "sizeof(float)\n",
                 name, nbytes);
    return;
  }
  std::vector<float> host;
  try {
    host.resize(nbytes / sizeof(float));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "transcribe-debug: dump_tensor(\"%s\"): malloc failed for %zu bytes\n",
                 name, nbytes);
    return;
  }
  // A tensor in a backend buffer may live in device memory and has to be read through the backend;
  // one without a buffer, such as a tensor allocated inside a ggml context, is read straight from
  // its data pointer.
  if (tensor->buffer != nullptr) {
    ggml_backend_tensor_get(tensor, host.data(), 0, nbytes);
  } else if (tensor->data != nullptr) {
    std::memcpy(host.data(), tensor->data, nbytes);
  } else {
    std::fprintf(stderr, "transcribe-debug: dump_tensor(\"%s\"): null tensor\n", name);
    return;
  }
  // Outermost non-trivial dimension first, down to ne0.
  int last = 0;
  // Finds the highest dimension that is not 1, so ggml's padding ones are dropped: ne = [3, 2, 1,
  // 1] gives last = 1 and shape [2, 3]. Ones further in stay, and a single element keeps last = 0
  // and shape [1].
  for (int d = GGML_MAX_DIMS - 1; d >= 0; --d) {
    if (tensor->ne[d] != 1) {
      last = d;
      break;
    }
  }
  std::vector<int64_t> shape;
  for (int d = last; d >= 0; --d) shape.push_back(tensor->ne[d]);
  // The JSON name is the bare name here, though the file name carries the scope prefix;
  // dump_host_f32 puts the prefixed stem in both.
  write_dump("dump_tensor", name, file_stem(name), name, host.data(),
             static_cast<int64_t>(host.size()), shape, stage);
}

void dump_host_f32(const char* name, const float* data, int64_t n_elem, const int64_t* shape,
                   int n_dims, const char* stage) {
  if (!ready()) return;
  const char* shown = name != nullptr ? name : "(null)";
  if (data == nullptr || n_elem <= 0) {
    std::fprintf(stderr, "transcribe-debug: dump_host_f32(\"%s\"): null data or zero elements\n",
                 shown);
    return;
  }
  if (!safe_name(name)) {
    std::fprintf(stderr, "transcribe-debug: dump_host_f32: rejecting unsafe name \"%s\"\n", shown);
    return;
  }
  if (shape == nullptr || n_dims <= 0) {
    std::fprintf(stderr, "transcribe-debug: dump_host_f32(\"%s\"): missing shape\n", name);
    return;
  }
  int64_t product = 1;
  for (int d = 0; d < n_dims; ++d) {
    if (shape[d] < 1) {
      std::fprintf(stderr, "transcribe-debug: dump_host_f32(\"%s\"): non-positive shape[%d]=%lld\n",
                   name, d, static_cast<long long>(shape[d]));
      return;
    }
    // After an overflow the product is -1, and it stays negative through the remaining positive
    // factors, so it cannot equal n_elem, which is positive by now.
    if (__builtin_mul_overflow(product, shape[d], &product)) product = -1;
  }
  if (product != n_elem) {
    std::fprintf(stderr, "transcribe-debug: dump_host_f32(\"%s\"): shape product %lld != n_elem %lld\n",
                 name, static_cast<long long>(product), static_cast<long long>(n_elem));
    return;
  }
  std::string stem = file_stem(name);
  write_dump("dump_host_f32", name, stem, stem, data, n_elem,
             std::vector<int64_t>(shape, shape + n_dims), stage);
}

// `data` holds the rows one after another, `cols` floats each. Zero rows or columns give a zero
// element count, which dump_host_f32 refuses with a message.
void dump_rows(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage) {
  if (!dump_enabled()) return;
  const int64_t shape[2] = {rows, cols};
  dump_host_f32(name, data, rows * cols, shape, 2, stage);
}

int dump_stub_zero() { return 0; }
const char* dump_stub_null() { return nullptr; }

}  // namespace transcribe
