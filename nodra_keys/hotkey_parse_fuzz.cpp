// Any binding text, as the settings file may hold it: parsing never crashes, a parsed hotkey
// prints and its storable text reads back as the same hotkey, and the shell service's parser
// never crashes either.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nodra_keys/hotkey.h"
#include "shortcut/shell_shortcut.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = nodra_keys::parse_hotkey(text);
  if (parsed.ok()) {
    (void)nodra_keys::display_string(*parsed.hotkey);
    (void)nodra_keys::debug_string(*parsed.hotkey);
    auto again = nodra_keys::parse_hotkey(nodra_keys::to_binding_string(*parsed.hotkey));
    if (!again.ok() || !(*again.hotkey == *parsed.hotkey)) std::abort();
  } else if (parsed.error->message().empty()) {
    std::abort();
  }
  (void)shortcut::validate_shell_shortcut(text);
  return 0;
}
