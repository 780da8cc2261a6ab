// Fuzzes model loading: GGUF files (through the registry into the test family, which binds and
// reads tensors) and legacy whisper files. Malformed files must end in a status, never a crash.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/core/legacy_whisper.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/test_family.h"

namespace {

const std::string& scratch_path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/velto-model-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  return path;
}

void remove_scratch() { std::remove(scratch_path().c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transcribe_log_set(nullptr, nullptr);  // the refusals are expected; keep the output readable
  velto::engine_testing::register_test_family();
  // Every fuzz run would otherwise leave its scratch file behind in /tmp.
  scratch_path();
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  transcribe_model* raw_model = nullptr;
  if (transcribe_model_load_file(path.c_str(), nullptr, &raw_model) == TRANSCRIBE_OK) {
    const transcribe_model_ptr model(raw_model);
    transcribe_session* raw_session = nullptr;
    if (transcribe_session_init(model.get(), nullptr, &raw_session) == TRANSCRIBE_OK) {
      const transcribe_session_ptr session(raw_session);
      float samples[64] = {};
      transcribe_run(session.get(), samples, 64, nullptr);
    }
  }
  transcribe::LegacyWhisperHeader header;
  (void)transcribe::read_legacy_whisper_header(path.c_str(), &header);
  return 0;
}
