/*
 * Puts the bytes built up in memory on disk, creating missing parent folders first and replacing
 * any earlier content of the file.
 */
#include "managers/model/testing/gguf_bytes.h"

#include <fstream>

namespace velto::models::testing {

void GgufBytes::write(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes_.data()), std::streamsize(bytes_.size()));
}

}  // namespace velto::models::testing
