// Feeds arbitrary bytes to the GGUF header reader through an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "managers/model/gguf_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("gguf", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  (void)velto::models::read_gguf_metadata("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return 0;
}
