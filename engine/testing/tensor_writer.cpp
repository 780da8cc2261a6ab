/*
 * Sends each tensor to the GGUF builder and, when a dump folder is set, its unconverted floats and
 * shape to that folder; random and around draw values and end in put.
 */
#include "engine/testing/tensor_writer.h"

namespace velto::engine_testing {

TensorWriter::TensorWriter(GgufBuilder& b, const std::filesystem::path& dump_dir, uint32_t seed)
    : b_(b), dir_(dump_dir), seed_(seed) {
  // The folder must exist by now: opening a stream does not create it.
  if (!dir_.empty()) manifest_.open(dir_ / "manifest.txt");
}

void TensorWriter::put(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                       const std::vector<float>& v) {
  b_.add_tensor(name, type, ne, v);
  if (dir_.empty()) return;
  write_f32_file(dir_ / (name + ".f32"), v);
  manifest_ << name;
  for (int64_t n : ne) manifest_ << ' ' << n;
  manifest_ << '\n';
  // Keeps the manifest on disk in step with the tensors while the writer is still open.
  manifest_.flush();
}

std::vector<float> TensorWriter::random(const std::string& name, ggml_type type, const std::vector<int64_t>& ne,
                                        float scale) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  std::vector<float> v = random_values(n, next_seed(), scale);
  put(name, type, ne, v);
  return v;
}

void TensorWriter::around(const std::string& name, int64_t n, float centre, float spread) {
  std::vector<float> v = random_values(static_cast<size_t>(n), next_seed(), spread);
  // With centre 2 and spread 0.1, a draw of 0.05 becomes 2.1.
  for (float& x : v) x = (x + 1.0f) * centre;
  put(name, GGML_TYPE_F32, {n}, v);
}

}  // namespace velto::engine_testing
