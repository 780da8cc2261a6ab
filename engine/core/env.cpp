/*
 * Reads switches from the process environment: getenv_nonempty folds unset and empty into null,
 * and env_flag decides from the first character.
 */
#include "engine/core/env.h"

#include <cstdlib>

namespace transcribe {

const char* getenv_nonempty(const char* name) {
  if (name == nullptr) return nullptr;
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

bool env_flag(const char* name) {
  const char* v = getenv_nonempty(name);
  return v != nullptr && v[0] != '0';
}

}  // namespace transcribe
