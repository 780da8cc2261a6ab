#include "commands/app/settings_change.h"

#include <optional>

#include "commands/app/log_target.h"
#include "logging/log.h"
#include "settings/settings_store.h"

namespace velto::commands {
settings::AppSettings change_settings(const std::function<void(settings::AppSettings&)>& change) {
  settings::AppSettings saved;
  auto result = settings::update_settings([&](settings::AppSettings& s) {
    change(s);
    saved = s;
  });
  if (!result.ok()) log::warn(kTarget, "Settings saved with an error: {}", result.error());
  return saved;
}

Result<settings::AppSettings> change_settings_or_refuse(
    const std::function<Status(settings::AppSettings&)>& change) {
  std::optional<std::string> refused;
  settings::AppSettings saved;
  auto result = settings::try_update_settings([&](settings::AppSettings& s) -> Status {
    Status st = change(s);
    if (!st.ok()) {
      refused = st.error();
      return st;
    }
    saved = s;
    return {};
  });
  if (refused) return make_error(*refused);
  if (!result.ok()) log::warn(kTarget, "Settings saved with an error: {}", result.error());
  return saved;
}

}  // namespace velto::commands
