#pragma once
// A bounds-checked walk over a GGUF file's header before the tensor library's reader sees it.
// That reader stops the process (assertion or division by zero) on a few malformed inputs: an
// empty key, a "general.alignment" that is not a UINT32, and a tensor extent of 0. Model files
// come from outside, so those are refused here with a message instead.

#include <string>

namespace transcribe {

// True when the file is safe to hand to the GGUF reader (it may still refuse it); otherwise
// false with the reason. Structural damage the reader handles itself is left to it.
bool gguf_precheck(const char* path, std::string* reason);

}  // namespace transcribe
