#include "utils/thread_name.h"

#include <pthread.h>

#include <string>

namespace velto {

std::string_view os_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return name;
  size_t cut = kMax;
  // Step back over continuation bytes so the cut lands on the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(std::string_view name) {
  std::string os_name(os_thread_name(name));
  (void)pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace velto
