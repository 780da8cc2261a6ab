/*
 * Selects the shortcut bindings to register and derives the extra cancel bindings needed while
 * modifiers are held. The active list feeds the cancel list, which compares normalised hotkey
 * texts to avoid registering one combination twice.
 */
#include "shortcut/bindings.h"

#include <algorithm>

#include "nodra_keys/hotkey.h"

namespace velto::shortcut {

bool is_cancel_binding(const std::string& id) { return id == kCancelBinding || id.rfind(kHeldCancelPrefix, 0) == 0; }

std::vector<settings::ShortcutBinding> active_bindings(const settings::AppSettings& settings,
                                                       const settings::AppSettings& defaults) {
  std::vector<settings::ShortcutBinding> out;
  // Walks the defaults, so an id found only in the settings is never registered.
  for (const auto& [id, default_binding] : defaults.bindings) {
    if (id == kCancelBinding) continue;
    if (id == kPostProcessBinding && !settings.post_process_enabled) continue;
    auto it = settings.bindings.find(id);
    out.push_back(it != settings.bindings.end() ? it->second : default_binding);
  }
  return out;
}

std::vector<settings::ShortcutBinding> cancel_bindings(const settings::ShortcutBinding& cancel,
                                                       const std::vector<settings::ShortcutBinding>& active) {
  std::vector<settings::ShortcutBinding> out = {cancel};
  const auto own = nodra_keys::parse_hotkey(cancel.current_binding);
  // A cancel hotkey that does not parse, or has modifiers but no key, is returned alone.
  if (!own.ok() || !own.hotkey->key) return out;
  // Seeded with the cancel key's own text, so a binding whose modifiers it already contains adds
  // nothing.
  std::vector<std::string> texts = {nodra_keys::to_binding_string(*own.hotkey)};
  for (const auto& binding : active) {
    const auto held = nodra_keys::parse_hotkey(binding.current_binding);
    if (!held.ok() || held.hotkey->modifiers.bits == 0) continue;
    nodra_keys::Hotkey with = *own.hotkey;
    with.modifiers = with.modifiers | held.hotkey->modifiers;
    std::string text = nodra_keys::to_binding_string(with);
    if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
    texts.push_back(text);
    // Copies the cancel binding, so only the id and the current hotkey differ.
    settings::ShortcutBinding added = cancel;
    added.id = kHeldCancelPrefix + binding.id;
    added.current_binding = text;
    out.push_back(std::move(added));
  }
  return out;
}

}  // namespace velto::shortcut
