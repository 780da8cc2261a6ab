/*
 * Gives a caller a stream extension record with a valid header and preset 0, at the 24 bytes
 * read_run_preset requires.
 */
#include "engine/models/sortformer/sortformer_ext.h"

#include <cstring>

static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);

extern "C" void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  if (ext == nullptr) return;
  // Clears bytes 8 to 23; the 8 before them are struct_size, set next.
  std::memset(reinterpret_cast<char*>(ext) + 8, 0, 16);
  ext->struct_size = sizeof(transcribe_sortformer_stream_ext);
  ext->type = TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE;
}
