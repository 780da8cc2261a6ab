/*
 * Upgrades a decoded settings record in place, in two separate passes: migrations decided by the
 * keys the raw stored object holds, and the filling in of absent default bindings. Both return
 * whether the record changed. The migration steps run in a fixed order, because a later step acts
 * on what an earlier one left in the record; the raw object is only read.
 */
#include "settings/migrations.h"

#include "logging/log.h"
#include "settings/defaults.h"
#include "settings/log_target.h"

namespace velto::settings {
namespace {

// The pointer refers into `raw`, so it holds only while that object is left unmodified. A key that
// stores null still gives a pointer and counts as present.
const nlohmann::json* raw_key(const nlohmann::json& raw, const char* key) {
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(key);
  return it == raw.end() ? nullptr : &*it;
}

// Only a non-negative JSON integer counts; anything else is version 0.
uint64_t raw_schema_version(const nlohmann::json& raw) {
  const auto* v = raw_key(raw, "settings_schema_version");
  if (!v) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // A json value built from a C++ int is held as signed even when it is positive, so the unsigned
  // test alone would miss it.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return 0;
}

bool raw_is_positive_integer(const nlohmann::json* v) {
  if (!v) return false;
  if (v->is_number_unsigned()) return v->get<uint64_t>() >= 1;
  if (v->is_number_integer()) return v->get<int64_t>() >= 1;
  return false;
}

}  // namespace

bool apply_migrations(AppSettings& s, const nlohmann::json& raw) {
  bool changed = false;

  if (!raw_key(raw, "onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    changed = true;
  }

  if (!raw_key(raw, "whats_new_last_seen_version")) {
    // Stores from before the key existed belong to users who have not seen this version's notes.
    s.whats_new_last_seen_version.clear();
    changed = true;
  }

  // When push_to_talk is absent or not a boolean, the decoded value stands and no change is
  // reported.
  if (!raw_key(raw, "shortcut_activation")) {
    const auto* ptt = raw_key(raw, "push_to_talk");
    if (ptt && ptt->is_boolean()) {
      s.shortcut_activation = ptt->get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
      changed = true;
    }
  }

  if (!raw_key(raw, "chinese_script")) {
    if (s.selected_language == "zh-Hans") {
      s.chinese_script = ChineseScript::Simplified;
      s.selected_language = "zh";
    } else if (s.selected_language == "zh-Hant") {
      s.chinese_script = ChineseScript::Traditional;
      s.selected_language = "zh";
    } else {
      s.chinese_script = ChineseScript::AsTranscribed;
    }
    changed = true;
  }

  uint64_t version = raw_schema_version(raw);
  if (version < kCurrentSettingsSchemaVersion) {
    if (version == 0 && raw_is_positive_integer(raw_key(raw, "transcribe_gpu_device"))) {
      // Version 0 stored a device index; an index above 0 is not a choice worth keeping.
      s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    }
    if (version <= 1) s.transcribe_gpu_device.reset();
    // Applies below the current version only; once that version is recorded, a delay of 60 is
    // kept.
    if (s.paste_delay_ms == 60) s.paste_delay_ms = 20;
    s.settings_schema_version = kCurrentSettingsSchemaVersion;
    changed = true;
  }

  // Must follow the version step: a version 1 record with gpu and "cuda0" loses its device there
  // and falls back to Auto here. Being outside that step, it also repairs records of the current
  // version.
  if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !s.transcribe_gpu_device) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    changed = true;
  }

  if (!raw_key(raw, "overlay_style")) {
    const auto* pos = raw_key(raw, "overlay_position");
    s.overlay_style = (pos && pos->is_string() && pos->get<std::string>() == "none") ? OverlayStyle::None
                                                                                     : OverlayStyle::Live;
    changed = true;
  }

  return changed;
}

bool add_missing_default_bindings(AppSettings& s) {
  bool changed = false;
  for (auto& b : default_settings().bindings) {
    if (s.bindings.count(b.first)) continue;
    log::debug(kTarget, "Adding missing binding: {}", b.first);
    s.bindings.emplace(b.first, b.second);
    changed = true;
  }
  return changed;
}

}  // namespace velto::settings
