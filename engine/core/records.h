#pragma once
// Reading and writing caller-owned records whose size the caller states in struct_size, so
// older and newer callers can share one binary interface.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/include/transcribe.h"

namespace transcribe {

// Minimum struct_size each operation accepts.
inline constexpr size_t kMinModelLoadParams = 24;
inline constexpr size_t kMinSessionParams = 16;
inline constexpr size_t kMinRunParams = 68;
inline constexpr size_t kMinStreamParams = 16;
inline constexpr size_t kMinCapabilities = 31;
inline constexpr size_t kMinTimings = 24;
inline constexpr size_t kMinStreamUpdate = 40;
inline constexpr size_t kMinStreamText = 64;
inline constexpr size_t kMinSegment = 48;
inline constexpr size_t kMinWord = 48;
inline constexpr size_t kMinToken = 48;
inline constexpr size_t kMinSpeakerSegment = 32;
inline constexpr size_t kMinDeviceInfo = 32;
inline constexpr size_t kMinBackendInitParams = 20;
inline constexpr size_t kExtHeaderBytes = 16;

// A private copy: the initialiser's defaults overlaid with min(struct_size, sizeof(T)) bytes of
// the caller's record (the defaults alone for a null record). struct_size keeps the caller's.
template <class T>
T read_input_record(const T* in, void (*init)(T*)) {
  T record;
  init(&record);
  if (in != nullptr) {
    size_t n = std::min(in->struct_size, sizeof(T));
    std::memcpy(static_cast<void*>(&record), in, n);
  }
  return record;
}

// Copies min(struct_size, sizeof(T)) bytes of `full` to the caller, keeping its struct_size.
template <class T>
void write_output_record(T* out, const T& full) {
  size_t keep = out->struct_size;
  size_t n = std::min(keep, sizeof(T));
  std::memcpy(static_cast<void*>(out), &full, n);
  out->struct_size = keep;
}

// Zeroes the caller's fields after struct_size, as far as struct_size reaches.
template <class T>
void clear_output_record(T* out) {
  size_t n = std::min(out->struct_size, sizeof(T));
  if (n > sizeof(size_t)) {
    std::memset(reinterpret_cast<unsigned char*>(out) + sizeof(size_t), 0, n - sizeof(size_t));
  }
}

// A byte copied from the caller may hold any value; a C++ bool must be 0 or 1.
inline bool normalize_bool(const bool& b) {
  unsigned char raw;
  std::memcpy(&raw, &b, 1);
  return raw != 0;
}

}  // namespace transcribe
