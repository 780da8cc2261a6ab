/*
 * Keeps the process-wide accelerator choice in one atomic byte that any thread may set or read.
 */
#include "onnx_pipelines/session/accelerator.h"

#include <atomic>

namespace orvane {
namespace {
std::atomic<uint8_t> g_accelerator{static_cast<uint8_t>(OrtAccelerator::Auto)};
}

void set_ort_accelerator(OrtAccelerator accelerator) {
  // Relaxed order is enough because no other data is published with the value.
  g_accelerator.store(static_cast<uint8_t>(accelerator), std::memory_order_relaxed);
}

OrtAccelerator ort_accelerator() {
  return static_cast<OrtAccelerator>(g_accelerator.load(std::memory_order_relaxed));
}

// An index past the last value, such as 5, becomes Auto.
OrtAccelerator ort_accelerator_from_index(uint8_t index) {
  return index <= static_cast<uint8_t>(OrtAccelerator::Rocm) ? static_cast<OrtAccelerator>(index)
                                                             : OrtAccelerator::Auto;
}

}  // namespace orvane
