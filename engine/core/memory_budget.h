#pragma once
// Whether a graph's compute buffers can be backed by memory. A buffer far larger than the machine
// holds is still handed out by the system (it commits pages only as they are written), and its
// computation then has the process killed halfway; a long recording's attention scores grow with
// the square of its length and get there. Refused before the computation instead, the run fails
// as out of memory and its caller can split the audio.

#include <cstddef>

namespace transcribe {

// Memory the system can still give: what it reports available plus free swap, in bytes; 0 when it
// does not say (no /proc/meminfo).
size_t available_memory_bytes();

// Buffers below this are not weighed against the system's figure (which costs a file read).
inline constexpr size_t kUnweighedBufferBytes = size_t{64} << 20;

// Whether compute buffers of `bytes` in all can be backed: true below kUnweighedBufferBytes
// (unless a test figure is set) and when the system does not say; else whether they fit in
// available_memory_bytes(), whose value goes to *available.
bool buffers_fit_in_memory(size_t bytes, size_t* available);

// Tests: available_memory_bytes() answers `bytes`, and every buffer is weighed against it (0: the
// system's figure again).
void set_available_memory_for_testing(size_t bytes);

}  // namespace transcribe
