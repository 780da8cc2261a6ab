#pragma once
// Keeps every internal failure inside the flat interface: exceptions become statuses (or a
// function's neutral value) with one error line naming the function.

#include <new>
#include <stdexcept>

#include "engine/core/log.h"

namespace transcribe {

template <class F>
transcribe_status contain(const char* label, F&& work) noexcept {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: out of memory", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", label, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", label);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

// For functions that answer a value: any failure gives `neutral`.
template <class T, class F>
T contain_value(const char* label, T neutral, F&& work) noexcept {
  try {
    return work();
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", label, e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", label);
  }
  return neutral;
}

}  // namespace transcribe
