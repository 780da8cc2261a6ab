#pragma once
// Rebuilding a record from a stored object that does not decode as a whole: stored members are
// taken over one by one (in ascending key order) onto the encoded default record, and a member
// that breaks decoding is dropped. In a list or map only the bad elements are dropped; the rest
// of the user's list stays. Every drop is logged as a warning.

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"

namespace velto::settings {

struct SalvageResult {
  AppSettings settings;
  bool fell_back_to_defaults = false;  // the merged object still failed; defaults were taken
};

// `raw` must be a JSON object.
SalvageResult salvage_settings(const nlohmann::json& raw);

}  // namespace velto::settings
