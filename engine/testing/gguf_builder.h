#pragma once
// Writes small GGUF model files for engine tests with ggml's own GGUF writer: metadata keys of
// every type the engine reads, and tensors with chosen or seeded random values.
//
//   GgufBuilder b;
//   b.set_str("general.architecture", "velto_test");
//   b.add_tensor("w", GGML_TYPE_F16, {4, 3}, random_values(12, /*seed=*/1));
//   b.write(path);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>

namespace velto::engine_testing {

// Deterministic values uniform in [-scale, scale).
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f);

class GgufBuilder {
 public:
  GgufBuilder();
  ~GgufBuilder();
  GgufBuilder(const GgufBuilder&) = delete;
  GgufBuilder& operator=(const GgufBuilder&) = delete;
  // An equal builder: what a test fills once (random weights take most of the time) and then
  // damages a copy of for each case.
  std::unique_ptr<GgufBuilder> clone() const;

  GgufBuilder& set_str(const std::string& key, const std::string& value);
  GgufBuilder& set_u32(const std::string& key, uint32_t value);
  GgufBuilder& set_i32(const std::string& key, int32_t value);
  GgufBuilder& set_f32(const std::string& key, float value);
  GgufBuilder& set_bool(const std::string& key, bool value);
  GgufBuilder& set_str_array(const std::string& key, const std::vector<std::string>& values);
  GgufBuilder& set_i32_array(const std::string& key, const std::vector<int32_t>& values);
  GgufBuilder& remove_key(const std::string& key);
  // Moves a key, with its type and value, to another name (placed last).
  GgufBuilder& rename_key(const std::string& from, const std::string& to);

  // Adds a tensor with extents innermost first. `values` are converted to `type` (F32, F16 and
  // BF16 directly, quantised types with ggml's quantisers row by row; any other type takes raw
  // zero bytes and ignores values). An empty `values` gives zeros. Adding a name again replaces that tensor.
  GgufBuilder& add_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                          const std::vector<float>& values = {});
  GgufBuilder& remove_tensor(const std::string& name);
  // Seeded random values in [-scale, scale).
  GgufBuilder& add_random_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                 uint32_t seed, float scale = 0.5f);

  // What the builder holds, read back so that a test can derive damaged files from a valid one.
  struct KeyInfo {
    std::string name;
    gguf_type type;
    gguf_type element_type;  // of an array (GGUF_TYPE_COUNT otherwise)
    size_t count;            // array elements (1 otherwise)
  };
  struct TensorInfo {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
  };
  std::vector<KeyInfo> keys() const;
  std::vector<TensorInfo> tensors() const;
  // A UINT32 key's value (empty when the key is absent or holds another type).
  std::optional<uint32_t> u32(const std::string& key) const;
  // A STRING key's value (empty when the key is absent or holds another type).
  std::optional<std::string> str(const std::string& key) const;
  // An array's elements (empty when the key is absent or holds another type).
  std::vector<std::string> str_array(const std::string& key) const;
  std::vector<int32_t> i32_array(const std::string& key) const;
  std::vector<float> f32_array(const std::string& key) const;
  GgufBuilder& set_f32_array(const std::string& key, const std::vector<float>& values);
  // The stored bytes of a tensor, to damage in place; null when there is no such tensor.
  std::vector<unsigned char>* tensor_bytes(const std::string& name);
  // Declares a tensor over raw bytes, padded with zeros or cut to the size its type and extents
  // give (a test retypes or reshapes a tensor on purpose). Adding a name again replaces it.
  GgufBuilder& add_raw_tensor(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                              std::vector<unsigned char> bytes);

  // Writes the file; false when it cannot be written.
  bool write(const std::filesystem::path& path) const;
  // A builder holding what the GGUF file at `path` holds (its keys and its tensors' bytes), to be
  // damaged and written again; null when the file cannot be read.
  static std::unique_ptr<GgufBuilder> read(const std::filesystem::path& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A damage the writer cannot make itself, a NUL byte inside a key, a string or a tensor name: the
// builder is given the text with kNulMark where the NUL goes, and nul_at_mark turns every `marked`
// text (one kNulMark in it) of the written bytes into one holding a NUL there.
inline constexpr char kNulMark = '\x01';
void nul_at_mark(std::string& bytes, const std::string& marked);

// The file offset just past the last tensor byte (GGUF pads the data section, so cutting a file
// to test truncation must cut before this point).
uint64_t gguf_tensor_data_end(const std::filesystem::path& path);

// A model file's front-end settings for a numpy reference, as one JSON object in `json`: "keys"
// holds every "stt.frontend.*" key by its name past the prefix (a string, number or bool),
// "tensors" the F32 tensors "frontend.mel_filterbank" and "frontend.window" when the file has
// them. A reference that builds its features from these (features_reference.file_config) checks
// that a family reads its front end off the file. False when the file cannot be read.
bool write_frontend_settings(const std::filesystem::path& model_file, const std::filesystem::path& json);

// Raw little-endian float32, for handing arrays to the numpy reference scripts.
void write_f32_file(const std::filesystem::path& path, const std::vector<float>& values);

}  // namespace velto::engine_testing
