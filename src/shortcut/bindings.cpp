#include "shortcut/bindings.h"

namespace velto::shortcut {

std::vector<settings::ShortcutBinding> active_bindings(const settings::AppSettings& settings,
                                                       const settings::AppSettings& defaults) {
  std::vector<settings::ShortcutBinding> out;
  for (const auto& [id, default_binding] : defaults.bindings) {
    if (id == kCancelBinding) continue;
    if (id == kPostProcessBinding && !settings.post_process_enabled) continue;
    auto it = settings.bindings.find(id);
    out.push_back(it != settings.bindings.end() ? it->second : default_binding);
  }
  return out;
}

}  // namespace velto::shortcut
