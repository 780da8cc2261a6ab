#pragma once
// The loader's repairs of a decoded record: one-time migrations decided by the raw stored keys
// (decoding fills absent fields with defaults, so only the raw object tells absent from
// default-looking), and the missing default bindings.

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"

namespace velto::settings {

// Runs the migrations on `settings`, consulting `raw` (the stored value as found; anything that
// is not an object counts as having no keys). True when the record changed and must be written.
bool apply_migrations(AppSettings& settings, const nlohmann::json& raw);

// Adds every default binding whose id is missing. True when one was added.
bool add_missing_default_bindings(AppSettings& settings);

}  // namespace velto::settings
