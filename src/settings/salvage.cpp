/*
 * Lays each stored member over the encoded defaults and decodes the whole object after each one,
 * so a failure can be blamed on the member just added. A failing collection gets a second try with
 * its elements filtered; if that fails too, the value from before is put back. The cost is at
 * least one full decode per stored member.
 */
#include "settings/salvage.h"

#include <optional>

#include "logging/log.h"
#include "settings/codec.h"
#include "settings/defaults.h"
#include "settings/log_target.h"

namespace velto::settings {
namespace {

using json = nlohmann::json;

// The collection without the elements that do not decode on their own; nothing when no element
// survives (the field then keeps its default, as a wholly invalid field does).
std::optional<json> without_bad_elements(const std::string& key, const json& value) {
  // Only a target for the trial decodes; its contents are never read.
  AppSettings scratch;
  json kept = value.is_array() ? json::array() : json::object();
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      // Each element is tried in an array of its own, so one bad element cannot fail its
      // neighbours: of [a, bad, c], the result is [a, c] in the stored order.
      Status s = decode_settings_field(key, json::array({value[i]}), scratch);
      if (s) {
        kept.push_back(value[i]);
      } else {
        log::warn(kTarget, "Dropping invalid element {} of settings field '{}' ({})", i, key, s.error());
      }
    }
  } else {
    for (const auto& [k, v] : value.items()) {
      Status s = decode_settings_field(key, json::object({{k, v}}), scratch);
      if (s) {
        kept[k] = v;
      } else {
        log::warn(kTarget, "Dropping invalid entry '{}' of settings field '{}' ({})", k, key, s.error());
      }
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

}  // namespace

SalvageResult salvage_settings(const json& raw) {
  json merged = settings_to_json_value(default_settings());
  for (const auto& [key, value] : raw.items()) {
    // Stays empty when the defaults have no such member; undoing the step then means erasing the
    // key rather than restoring a value.
    std::optional<json> previous;
    if (auto it = merged.find(key); it != merged.end()) previous = *it;
    merged[key] = value;
    if (decode_settings(merged).ok()) continue;

    if (is_collection_field(key) && (value.is_array() || value.is_object())) {
      if (auto kept = without_bad_elements(key, value)) {
        // Elements that decode one at a time may still fail together or beside the other members,
        // so the whole object is decoded again.
        merged[key] = std::move(*kept);
        if (decode_settings(merged).ok()) continue;
      }
    }

    log::warn(kTarget, "Dropping invalid settings field '{}', keeping its default", key);
    if (previous) {
      merged[key] = std::move(*previous);
    } else {
      merged.erase(key);
    }
  }

  auto decoded = decode_settings(merged);
  if (decoded) return {std::move(decoded).value(), false};
  log::warn(kTarget, "Failed to reassemble salvaged settings ({}); falling back to defaults", decoded.error());
  return {default_settings(), true};
}

}  // namespace velto::settings
