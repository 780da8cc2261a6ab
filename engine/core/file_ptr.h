#pragma once
// An owning handle for a C stdio file.

#include <cstdio>
#include <memory>

namespace transcribe {

struct FileClose {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

using FilePtr = std::unique_ptr<FILE, FileClose>;

}  // namespace transcribe
