#include "shortcut/shortcut_app.h"

#include "logging/log.h"
#include "shortcut/nodra_keys.h"
#include "shortcut/shell_shortcut.h"

namespace velto::shortcut {

ShortcutApp::ShortcutApp(ShortcutAppDeps deps) : deps_(std::move(deps)) {}

ShortcutApp::~ShortcutApp() {
  std::shared_ptr<NodraKeysState> state;
  {
    std::lock_guard lock(state_mu_);
    state = std::move(nodra_keys_);
  }
  state.reset();  // joins the hook's threads, which use this object
}

Result<settings::AppSettings> ShortcutApp::update_settings(const std::function<Status(settings::AppSettings&)>& change) {
  auto saved = deps_.update_settings(change);
  if (!saved.ok()) log::warn(kLogTarget, "Saving the shortcut settings: {}", saved.error());
  return saved;
}

std::shared_ptr<NodraKeysState> ShortcutApp::nodra_keys_state() {
  std::lock_guard lock(state_mu_);
  return nodra_keys_;
}

bool ShortcutApp::manage_nodra_keys_state(std::shared_ptr<NodraKeysState> state) {
  std::lock_guard lock(state_mu_);
  if (nodra_keys_) return false;
  nodra_keys_ = std::move(state);
  return true;
}

}  // namespace velto::shortcut
