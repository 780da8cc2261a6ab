#pragma once
// A bounds-checked walk over a GGUF file's header before the tensor library's reader sees it.
// That reader stops the process (assertion or division by zero) on a few malformed inputs: an
// empty key, a "general.alignment" that is not a UINT32, and a tensor extent of 0. It also hands
// out every key, string and tensor name as a C string, so one holding a NUL byte would be read
// as its part before the NUL ("parakeet\0whisper" as "parakeet"), and it allocates every array
// element before anyone can look at the count: a vocabulary of ten million pieces costs hundreds
// of megabytes and seconds before a family could say it has a head of 55 outputs. Model files
// come from outside, so those are refused here with a message instead: a NUL in a key, a string
// or a tensor name; a vocabulary array (its pieces, scores, types or merges) longer than the
// file's largest tensor extent plus 4,096 pieces past its rows; a language list of more than
// 4,096 codes and more than 65,536 translation pairs.

#include <string>

namespace transcribe {

// True when the file is safe to hand to the GGUF reader (it may still refuse it); otherwise
// false with the reason. Structural damage the reader handles itself is left to it.
bool gguf_precheck(const char* path, std::string* reason);

}  // namespace transcribe
