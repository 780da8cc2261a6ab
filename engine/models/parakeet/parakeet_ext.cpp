// Initialisers of the family's extension records (parakeet_ext.h).

#include "engine/models/parakeet/parakeet_ext.h"

#include <cstring>

extern "C" transcribe_parakeet_stream_ext* transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext) {
  if (ext == nullptr) return nullptr;
  // Has to come first: it clears every field, so running it later would wipe the size, type and -1
  // set below.
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE;
  // The one setting whose default is not zero.
  ext->att_context_right = -1;
  return ext;
}

extern "C" transcribe_parakeet_buffered_stream_ext* transcribe_parakeet_buffered_stream_ext_init(
    transcribe_parakeet_buffered_stream_ext* ext) {
  // A null record is passed straight back, untouched.
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE;
  // All three durations start at -1, distinct from an explicit 0.
  ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
  return ext;
}
