/*
 * Builds GGUF model files in memory, and reads existing ones back for editing. A builder keeps its
 * metadata in a gguf_context and its tensors apart from it, as shapes with encoded bytes; write
 * joins the two in a temporary context, so the builder can be changed and written again. Setters
 * return the builder for chaining, and a bad shape or a missing key to rename throws
 * std::invalid_argument. The free functions near the end work on finished files or bytes: they
 * locate the end of the tensor data, plant NUL characters, and export front-end settings as JSON.
 */
#include "engine/testing/gguf_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gguf.h>

namespace velto::engine_testing {

namespace {

// ggml_quantize_chunk over the rows, shared out among the cores when there are many: a benchmark's
// model of a few billion K-quantized weights took minutes to write on one. Rows are quantized
// independently, so the bytes are those of a single call.
void quantize_rows(ggml_type type, const float* src, unsigned char* dst, int64_t rows, int64_t row) {
  constexpr int64_t kValuesPerThread = int64_t{1} << 20;
  // One worker per 2^20 values, at least one and at most one per core: 4·2^20 values use four
  // threads on a machine with four or more cores, and anything below 2·2^20 stays on the calling
  // thread. hardware_concurrency may return 0, and the inner max keeps the upper bound of the
  // clamp from falling below its lower one.
  const int64_t workers = std::clamp<int64_t>(rows * row / kValuesPerThread, 1,
                                              std::max<int64_t>(1, std::thread::hardware_concurrency()));
  if (workers == 1) {
    ggml_quantize_chunk(type, src, dst, 0, rows, row, nullptr);
    return;
  }
  std::vector<std::thread> threads;
  // Rounded up so that no rows are left over: 10 rows for 4 workers give shares of 3, 3, 3 and 1.
  // With 5 rows the share is 2, and three threads are enough.
  const int64_t per = (rows + workers - 1) / workers;
  for (int64_t r0 = 0; r0 < rows; r0 += per) {
    const int64_t n = std::min(per, rows - r0);
    // The start is counted in values, hence r0 * row. ggml works out both offsets from it, so
    // every thread gets the same base pointers and writes its own separate range of `dst`.
    threads.emplace_back([=] { ggml_quantize_chunk(type, src, dst, r0 * row, n, row, nullptr); });
  }
  // The threads use the caller's buffers, so all must finish before this returns.
  for (std::thread& t : threads) t.join();
}

}  // namespace

// The same seed gives the same values with a given standard library; the standard fixes the
// generator's sequence but not how the distribution maps it to floats.
std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

struct GgufBuilder::Impl {
  struct Tensor {
    std::string name;
    ggml_type type;
    // Extents in ggml's order, innermost first: ne[0] is the row length, the unit in which
    // quantized types are encoded.
    std::vector<int64_t> ne;
    // The data as encoded for `type`, in the form in which it goes into the file.
    std::vector<unsigned char> bytes;
  };
  // Owned by the builder: created in its constructor and freed in its destructor.
  gguf_context* gguf = nullptr;
  std::vector<Tensor> tensors;  // in file order; a name added again replaces its entry
};

GgufBuilder::GgufBuilder() : impl_(std::make_unique<Impl>()) { impl_->gguf = gguf_init_empty(); }

GgufBuilder::~GgufBuilder() { gguf_free(impl_->gguf); }

// Both metadata and tensor bytes are copied, so changes to either builder leave the other alone.
std::unique_ptr<GgufBuilder> GgufBuilder::clone() const {
  auto copy = std::make_unique<GgufBuilder>();
  gguf_set_kv(copy->impl_->gguf, impl_->gguf);
  copy->impl_->tensors = impl_->tensors;
  return copy;
}

// gguf drops an existing key of the same name first, whatever its type, so setting a key twice
// leaves one entry. The value passes as a C string and would end at an embedded NUL; nul_at_mark
// puts one in afterwards.
GgufBuilder& GgufBuilder::set_str(const std::string& key, const std::string& value) {
  gguf_set_val_str(impl_->gguf, key.c_str(), value.c_str());
  return *this;
}
GgufBuilder& GgufBuilder::set_u32(const std::string& key, uint32_t value) {
  gguf_set_val_u32(impl_->gguf, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_i32(const std::string& key, int32_t value) {
  gguf_set_val_i32(impl_->gguf, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_f32(const std::string& key, float value) {
  gguf_set_val_f32(impl_->gguf, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_bool(const std::string& key, bool value) {
  gguf_set_val_bool(impl_->gguf, key.c_str(), value);
  return *this;
}
GgufBuilder& GgufBuilder::set_str_array(const std::string& key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  // The pointers borrow from `values`, which outlives the call; gguf makes its own copies.
  for (const auto& s : values) ptrs.push_back(s.c_str());
  gguf_set_arr_str(impl_->gguf, key.c_str(), ptrs.data(), ptrs.size());
  return *this;
}
GgufBuilder& GgufBuilder::set_i32_array(const std::string& key, const std::vector<int32_t>& values) {
  gguf_set_arr_data(impl_->gguf, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
  return *this;
}
// Removing a key that is not there changes nothing.
GgufBuilder& GgufBuilder::remove_key(const std::string& key) {
  gguf_remove_key(impl_->gguf, key.c_str());
  return *this;
}

namespace {

// Key `id` of `src` set in `dst` under `name`, as the type it holds.
void copy_key(gguf_context* dst, const char* name, const gguf_context* src, int64_t id) {
  switch (gguf_get_kv_type(src, id)) {
    case GGUF_TYPE_UINT8: gguf_set_val_u8(dst, name, gguf_get_val_u8(src, id)); break;
    case GGUF_TYPE_INT8: gguf_set_val_i8(dst, name, gguf_get_val_i8(src, id)); break;
    case GGUF_TYPE_UINT16: gguf_set_val_u16(dst, name, gguf_get_val_u16(src, id)); break;
    case GGUF_TYPE_INT16: gguf_set_val_i16(dst, name, gguf_get_val_i16(src, id)); break;
    case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, name, gguf_get_val_u32(src, id)); break;
    case GGUF_TYPE_INT32: gguf_set_val_i32(dst, name, gguf_get_val_i32(src, id)); break;
    case GGUF_TYPE_FLOAT32: gguf_set_val_f32(dst, name, gguf_get_val_f32(src, id)); break;
    case GGUF_TYPE_UINT64: gguf_set_val_u64(dst, name, gguf_get_val_u64(src, id)); break;
    case GGUF_TYPE_INT64: gguf_set_val_i64(dst, name, gguf_get_val_i64(src, id)); break;
    case GGUF_TYPE_FLOAT64: gguf_set_val_f64(dst, name, gguf_get_val_f64(src, id)); break;
    case GGUF_TYPE_BOOL: gguf_set_val_bool(dst, name, gguf_get_val_bool(src, id)); break;
    case GGUF_TYPE_STRING: gguf_set_val_str(dst, name, gguf_get_val_str(src, id)); break;
    case GGUF_TYPE_ARRAY: {
      const gguf_type type = gguf_get_arr_type(src, id);
      const size_t n = gguf_get_arr_n(src, id);
      // gguf keeps string arrays as separate strings without one flat buffer, so they are
      // collected item by item; other element types are copied as a block.
      if (type == GGUF_TYPE_STRING) {
        std::vector<const char*> items;
        for (size_t i = 0; i < n; ++i) items.push_back(gguf_get_arr_str(src, id, i));
        gguf_set_arr_str(dst, name, items.data(), items.size());
      } else {
        gguf_set_arr_data(dst, name, type, gguf_get_arr_data(src, id), n);
      }
      break;
    }
    default: throw std::invalid_argument(std::string("GgufBuilder: key of an unknown type: ") + name);
  }
}

}  // namespace

GgufBuilder& GgufBuilder::rename_key(const std::string& from, const std::string& to) {
  const int64_t id = gguf_find_key(impl_->gguf, from.c_str());
  if (id < 0) throw std::invalid_argument("GgufBuilder: no key " + from);
  // The copy comes before the removal, which would destroy the value being copied. Since gguf
  // appends new keys, the renamed one ends up last in the metadata.
  copy_key(impl_->gguf, to.c_str(), impl_->gguf, id);
  return remove_key(from);
}

std::unique_ptr<GgufBuilder> GgufBuilder::read(const std::filesystem::path& path) {
  ggml_context* data = nullptr;
  // With no_alloc off, gguf also creates a ggml context in `data` holding the contents of the
  // tensors, which are copied out below before both contexts are freed.
  gguf_context* g = gguf_init_from_file(path.c_str(), {/*no_alloc=*/false, &data});
  if (g == nullptr) return nullptr;
  auto b = std::make_unique<GgufBuilder>();
  gguf_set_kv(b->impl_->gguf, g);
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const ggml_tensor* t = ggml_get_tensor(data, gguf_get_tensor_name(g, i));
    const auto* bytes = static_cast<const unsigned char*>(t->data);
    // ggml_n_dims leaves out trailing extents of 1, so a tensor written as {4, 1} reads back as
    // {4}.
    b->impl_->tensors.push_back({t->name, t->type, std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)),
                                 std::vector<unsigned char>(bytes, bytes + ggml_nbytes(t))});
  }
  ggml_free(data);
  gguf_free(g);
  return b;
}

GgufBuilder& GgufBuilder::add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                     const std::vector<float>& values) {
  if (ne.empty() || ne.size() > 4) throw std::invalid_argument("GgufBuilder: 1 to 4 extents");
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  // Quantized types pack several values into a block. Q8_0 stores 32 values in 34 bytes, so 64
  // values take 2 blocks or 68 bytes, while 50 values are refused.
  const int64_t block = ggml_blck_size(type);
  if (n % block != 0) throw std::invalid_argument("GgufBuilder: element count is not a whole block");
  // Starts zeroed, so an empty `values` gives a tensor of zeros.
  std::vector<unsigned char> bytes(static_cast<size_t>(n / block) * ggml_type_size(type), 0);
  if (!values.empty()) {
    if (values.size() != static_cast<size_t>(n)) throw std::invalid_argument("GgufBuilder: value count does not match shape");
    if (type == GGML_TYPE_F32) {
      std::memcpy(bytes.data(), values.data(), values.size() * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes.data()), n);
    } else if (type == GGML_TYPE_BF16) {
      ggml_fp32_to_bf16_row(values.data(), reinterpret_cast<ggml_bf16_t*>(bytes.data()), n);
    } else if (ggml_get_type_traits(type)->is_quantized) {
      // ggml's own quantisers, row by row, so the file holds what a converter would write.
      const int64_t row = ne[0];
      // Rows are encoded one at a time, so a whole number of blocks in total is not enough: shape
      // {16, 4} holds 64 values and passes the check above for a block of 32, but its rows of 16
      // are refused.
      if (row % block != 0) throw std::invalid_argument("GgufBuilder: a row of " + name + " is not a whole block");
      quantize_rows(type, values.data(), bytes.data(), n / row, row);
    }
  }
  // The old entry goes only after all checks have passed, so a refused call leaves the builder as
  // it was. The replacement is placed last in file order.
  remove_tensor(name);
  impl_->tensors.push_back({name, type, ne, std::move(bytes)});
  return *this;
}

GgufBuilder& GgufBuilder::remove_tensor(const std::string& name) {
  auto& ts = impl_->tensors;
  ts.erase(std::remove_if(ts.begin(), ts.end(), [&](const Impl::Tensor& t) { return t.name == name; }), ts.end());
  return *this;
}

GgufBuilder& GgufBuilder::add_random_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                            uint32_t seed, float scale) {
  // The number of values is needed before add_tensor sees the shape: {3, 4} draws 12.
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return add_tensor(name, type, ne, random_values(n, seed, scale));
}

std::vector<GgufBuilder::KeyInfo> GgufBuilder::keys() const {
  std::vector<KeyInfo> out;
  const gguf_context* g = impl_->gguf;
  for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
    const gguf_type type = gguf_get_kv_type(g, i);
    const bool array = type == GGUF_TYPE_ARRAY;
    // For a key that is not an array, GGUF_TYPE_COUNT stands for "no element type" and the count
    // is 1.
    out.push_back({gguf_get_key(g, i), type, array ? gguf_get_arr_type(g, i) : GGUF_TYPE_COUNT,
                   array ? gguf_get_arr_n(g, i) : 1});
  }
  return out;
}

std::vector<GgufBuilder::TensorInfo> GgufBuilder::tensors() const {
  std::vector<TensorInfo> out;
  for (const auto& t : impl_->tensors) out.push_back({t.name, t.type, t.ne});
  return out;
}

namespace {

// The key's id when it holds an array of `type`; -1 otherwise.
int64_t array_of(const gguf_context* g, const std::string& key, gguf_type type) {
  const int64_t id = gguf_find_key(g, key.c_str());
  // The order matters: gguf asserts on a getter used with the wrong type, so the key must be known
  // to exist and to be an array before its element type is asked for.
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != type) return -1;
  return id;
}

// `T` must be the C++ type that matches `type`, because the stored bytes are read through a T
// pointer. A missing key, another element type and an empty array all give an empty vector.
template <class T>
std::vector<T> numeric_array(const gguf_context* g, const std::string& key, gguf_type type) {
  const int64_t id = array_of(g, key, type);
  if (id < 0 || gguf_get_arr_n(g, id) == 0) return {};
  const auto* data = static_cast<const T*>(gguf_get_arr_data(g, id));
  return std::vector<T>(data, data + gguf_get_arr_n(g, id));
}

}  // namespace

std::optional<uint32_t> GgufBuilder::u32(const std::string& key) const {
  const int64_t id = gguf_find_key(impl_->gguf, key.c_str());
  // Nothing is converted: a key stored as INT32 gives nullopt here, just like an absent one.
  if (id < 0 || gguf_get_kv_type(impl_->gguf, id) != GGUF_TYPE_UINT32) return std::nullopt;
  return gguf_get_val_u32(impl_->gguf, id);
}

std::optional<std::string> GgufBuilder::str(const std::string& key) const {
  const int64_t id = gguf_find_key(impl_->gguf, key.c_str());
  if (id < 0 || gguf_get_kv_type(impl_->gguf, id) != GGUF_TYPE_STRING) return std::nullopt;
  return gguf_get_val_str(impl_->gguf, id);
}

std::vector<std::string> GgufBuilder::str_array(const std::string& key) const {
  const int64_t id = array_of(impl_->gguf, key, GGUF_TYPE_STRING);
  std::vector<std::string> out;
  if (id < 0) return out;
  for (size_t i = 0; i < gguf_get_arr_n(impl_->gguf, id); ++i) out.emplace_back(gguf_get_arr_str(impl_->gguf, id, i));
  return out;
}

std::vector<int32_t> GgufBuilder::i32_array(const std::string& key) const {
  return numeric_array<int32_t>(impl_->gguf, key, GGUF_TYPE_INT32);
}

std::vector<float> GgufBuilder::f32_array(const std::string& key) const {
  return numeric_array<float>(impl_->gguf, key, GGUF_TYPE_FLOAT32);
}

GgufBuilder& GgufBuilder::set_f32_array(const std::string& key, const std::vector<float>& values) {
  gguf_set_arr_data(impl_->gguf, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
  return *this;
}

// Gives direct access to the stored bytes, so a change shows in the next write. The pointer holds
// only until tensors are added or removed, and the length must stay the same, since write takes
// the size from type and shape. Null when there is no such tensor.
std::vector<unsigned char>* GgufBuilder::tensor_bytes(const std::string& name) {
  for (auto& t : impl_->tensors) {
    if (t.name == name) return &t.bytes;
  }
  return nullptr;
}

GgufBuilder& GgufBuilder::add_raw_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                         std::vector<unsigned char> bytes) {
  if (ne.empty() || ne.size() > 4) throw std::invalid_argument("GgufBuilder: 1 to 4 extents");
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  const int64_t block = ggml_blck_size(type);
  if (n % block != 0) throw std::invalid_argument("GgufBuilder: element count is not a whole block");
  // Makes the data fit the shape exactly, filling with zeros or cutting the end: an F32 tensor of
  // {3} needs 12 bytes, so 8 given bytes leave its last value 0.
  bytes.resize(static_cast<size_t>(n / block) * ggml_type_size(type), 0);
  remove_tensor(name);
  impl_->tensors.push_back({name, type, ne, std::move(bytes)});
  return *this;
}

bool GgufBuilder::write(const std::filesystem::path& path) const {
  // A copy of the metadata plus this builder's tensors, so write() can be called again.
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, impl_->gguf);
  // The last argument is no_alloc: this context holds only tensor headers, with room for one more
  // than needed, and the data stays in the builder.
  ggml_init_params params{ggml_tensor_overhead() * (impl_->tensors.size() + 1), nullptr, true};
  ggml_context* ctx = ggml_init(params);
  for (const auto& t : impl_->tensors) {
    ggml_tensor* tensor = ggml_new_tensor(ctx, t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    // The tensor borrows the builder's bytes. The cast drops const only to fit ggml's field;
    // writing the file just reads them.
    tensor->data = const_cast<unsigned char*>(t.bytes.data());
    // gguf aborts on a second tensor of the same name, which the replacement in add_tensor and
    // add_raw_tensor prevents.
    gguf_add_tensor(out, tensor);
  }
  bool ok = gguf_write_to_file(out, path.c_str(), /*only_meta=*/false);
  gguf_free(out);
  ggml_free(ctx);
  return ok;
}

// Replaces each occurrence of `marked` in a file's bytes by the same text with a NUL at its mark.
// The length does not change, so the string lengths and offsets stored in the file stay right.
// `marked` must contain kNulMark, as the position found is used as an index without a check.
void nul_at_mark(std::string& bytes, const std::string& marked) {
  std::string with_nul = marked;
  with_nul[marked.find(kNulMark)] = '\0';
  for (size_t at = bytes.find(marked); at != std::string::npos; at = bytes.find(marked, at + 1)) {
    bytes.replace(at, marked.size(), with_nul);
  }
}

uint64_t gguf_tensor_data_end(const std::filesystem::path& path) {
  gguf_context* g = gguf_init_from_file(path.c_str(), {true, nullptr});
  if (g == nullptr) return 0;
  uint64_t end = 0;
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    // Tensor offsets count from the start of the data section: data at 1024 with a tensor of 12
    // bytes at offset 64 ends at 1100. The maximum makes the result independent of tensor order,
    // and padding after the last tensor is not counted. An unreadable file or one without tensors
    // gives 0.
    end = std::max<uint64_t>(end, gguf_get_data_offset(g) + gguf_get_tensor_offset(g, i) + gguf_get_tensor_size(g, i));
  }
  gguf_free(g);
  return end;
}

namespace {

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b".
    if (*c == '"' || *c == '\\') out.push_back('\\');
    out.push_back(*c);
  }
  return out + "\"";
}

// One key's value as JSON; empty for the types a front end never has.
std::string json_value(const gguf_context* g, int64_t id) {
  std::ostringstream v;
  // Nine significant digits are enough for a float32 to be read back as the same value.
  v << std::setprecision(9);
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_STRING: return json_string(gguf_get_val_str(g, id));
    case GGUF_TYPE_BOOL: return gguf_get_val_bool(g, id) ? "true" : "false";
    case GGUF_TYPE_UINT32: v << gguf_get_val_u32(g, id); break;
    case GGUF_TYPE_INT32: v << gguf_get_val_i32(g, id); break;
    case GGUF_TYPE_UINT64: v << gguf_get_val_u64(g, id); break;
    case GGUF_TYPE_INT64: v << gguf_get_val_i64(g, id); break;
    case GGUF_TYPE_FLOAT32: v << gguf_get_val_f32(g, id); break;
    case GGUF_TYPE_FLOAT64: v << gguf_get_val_f64(g, id); break;
    // Arrays and the remaining types give an empty text, which the caller takes as a sign to skip
    // the key. An empty string value is not mistaken for that, as it comes back as two quotes.
    default: return {};
  }
  return v.str();
}

}  // namespace

bool write_frontend_settings(const std::filesystem::path& model_file, const std::filesystem::path& json) {
  static constexpr char kPrefix[] = "stt.frontend.";
  // Only metadata is loaded here; the values of the two tensors are read from the file itself
  // further down.
  gguf_context* g = gguf_init_from_file(model_file.c_str(), {true, nullptr});
  if (g == nullptr) return false;
  std::ostringstream out;
  out << std::setprecision(9) << "{\"keys\": {";
  const char* sep = "";
  for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
    const std::string key = gguf_get_key(g, i);
    const std::string value = json_value(g, i);
    // rfind from position 0 can match only at the start, so this tests for the prefix without
    // searching the rest of the key.
    if (key.rfind(kPrefix, 0) != 0 || value.empty()) continue;
    out << sep << json_string(key.c_str() + std::strlen(kPrefix)) << ": " << value;
    sep = ", ";
  }
  out << "}, \"tensors\": {";
  sep = "";
  bool ok = true;
  std::ifstream data(model_file, std::ios::binary);
  for (const char* name : {"frontend.mel_filterbank", "frontend.window"}) {
    const int64_t id = gguf_find_tensor(g, name);
    // A tensor that is absent or not F32 is left out without counting as a failure, so the reader
    // of the JSON has to allow for its absence.
    if (id < 0 || gguf_get_tensor_type(g, id) != GGML_TYPE_F32) continue;
    std::vector<float> values(gguf_get_tensor_size(g, id) / sizeof(float));
    data.seekg(static_cast<std::streamoff>(gguf_get_data_offset(g) + gguf_get_tensor_offset(g, id)));
    data.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    // A short read is remembered and makes the result false, but the JSON is still completed and
    // written.
    ok = ok && static_cast<bool>(data);
    out << sep << json_string(name) << ": [";
    for (size_t k = 0; k < values.size(); ++k) out << (k > 0 ? ", " : "") << values[k];
    out << "]";
    sep = ", ";
  }
  out << "}}\n";
  gguf_free(g);
  std::ofstream file(json, std::ios::trunc);
  file << out.str();
  return ok && static_cast<bool>(file);
}

// Writes the bare floats in the machine's byte order with no header, so the number of values
// follows from the file size alone. An existing file is replaced.
void write_f32_file(const std::filesystem::path& path, const std::vector<float>& values) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
}

}  // namespace velto::engine_testing
