/*
 * Fills extension records: zeroes them, writes size and tag, then sets the optional fields to -1.
 */
#include "sonvex/ext_records.h"

#include <cstring>

namespace velto::sonvex {
namespace {

template <class T>
void header(T* ext, uint32_t tag) {
  // Zeroing comes first, because it would wipe the size and tag written after it.
  std::memset(ext, 0, sizeof(T));
  ext->struct_size = sizeof(T);
  ext->type = tag;
}

}  // namespace

void init_moonshine_stream_ext(MoonshineStreamExt* ext) {
  if (ext == nullptr) return;
  header(ext, kMoonshineStreamTag);
  ext->min_decode_interval_ms = -1;
}

void init_voxtral_stream_ext(VoxtralStreamExt* ext) {
  if (ext == nullptr) return;
  header(ext, kVoxtralStreamTag);
  ext->num_delay_tokens = -1;
  ext->min_decode_interval_ms = -1;
}

}  // namespace velto::sonvex
