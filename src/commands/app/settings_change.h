#pragma once
// How the setting commands change the settings: load, change and save under the settings lock,
// so two commands that overlap never lose each other's change. The record is saved even when an
// API key cannot reach the credential store; that failure is logged and the change stands.

#include <functional>

#include "settings/app_settings.h"
#include "utils/result.h"

namespace velto::commands {

// Returns the record as saved.
settings::AppSettings change_settings(const std::function<void(settings::AppSettings&)>& change);

// As change_settings, but `change` may refuse: nothing is saved and its error is returned.
Result<settings::AppSettings> change_settings_or_refuse(
    const std::function<Status(settings::AppSettings&)>& change);

}  // namespace velto::commands
