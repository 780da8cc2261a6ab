/*
 * Checks the migrations against stored shapes and the filling in of default bindings. The table
 * test edits a complete stored object, decodes it, and passes the record together with the same
 * raw object to apply_migrations, so that decoding and migrating are tested as a pair. Two further
 * tests change or replace the raw object after the record is made, to reach inputs the table does
 * not cover. The last one runs the bindings pass on a record with bindings of its own.
 */
#include "settings/migrations.h"

#include <gtest/gtest.h>

#include "settings/codec.h"
#include "settings/defaults.h"

namespace velto::settings {
namespace {

using nlohmann::json;

// Every case is a stored object with all keys the migrations look at, except where the case
// removes or overrides them; the record is decoded from it as the loader would.
json complete_raw() {
  json raw = settings_to_json_value(default_settings());
  return raw;
}

// One row of the table. `changed` is the expected return value of apply_migrations, and `check`
// inspects the record afterwards; it is called for every row, so a row with nothing to inspect
// still needs an empty lambda, as calling an empty std::function throws.
struct Case {
  const char* name;
  json overrides;                    // merged into the complete stored object
  std::vector<const char*> removed;  // keys taken out of it
  bool changed;
  std::function<void(const AppSettings&)> check;
};

TEST(Migrations, TableOfStoredShapes) {
  using TA = TranscribeAcceleratorSetting;
  const Case cases[] = {
      {"current store: nothing to do", json::object(), {}, false, [](const AppSettings&) {}},
      {"onboarding absent, model chosen", {{"selected_model", "parakeet"}}, {"onboarding_completed"}, true,
       [](const AppSettings& s) { EXPECT_TRUE(s.onboarding_completed); }},
      {"onboarding absent, no model", json::object(), {"onboarding_completed"}, true,
       [](const AppSettings& s) { EXPECT_FALSE(s.onboarding_completed); }},
      {"what's-new version absent", json::object(), {"whats_new_last_seen_version"}, true,
       [](const AppSettings& s) { EXPECT_EQ(s.whats_new_last_seen_version, ""); }},
      {"push_to_talk true", {{"push_to_talk", true}}, {"shortcut_activation"}, true,
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::PushToTalk); }},
      {"push_to_talk false", {{"push_to_talk", false}}, {"shortcut_activation"}, true,
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::Toggle); }},
      {"push_to_talk not a boolean", {{"push_to_talk", "yes"}}, {"shortcut_activation"}, false,
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::HoldOrToggle); }},
      {"zh-Hans language", {{"selected_language", "zh-Hans"}}, {"chinese_script"}, true,
       [](const AppSettings& s) {
         // Both fields come from the one old language value: the script moves to its own setting
         // and the language is reduced to plain "zh".
         EXPECT_EQ(s.chinese_script, ChineseScript::Simplified);
         EXPECT_EQ(s.selected_language, "zh");
       }},
      {"zh-Hant language", {{"selected_language", "zh-Hant"}}, {"chinese_script"}, true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.chinese_script, ChineseScript::Traditional);
         EXPECT_EQ(s.selected_language, "zh");
       }},
      {"zh-hans in lower case", {{"selected_language", "zh-hans"}, {"chinese_script", "traditional"}},
       {"chinese_script"}, true,
       [](const AppSettings& s) {
         // The row both overrides and removes chinese_script. Removal comes last, so "traditional"
         // never reaches the decoder and the migration runs as for an absent key.
         EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
         // The match is case-sensitive, so this language is left exactly as stored.
         EXPECT_EQ(s.selected_language, "zh-hans");
       }},
      {"no version, paste delay 60", {{"paste_delay_ms", 60}}, {"settings_schema_version"}, true,
       [](const AppSettings& s) {
         // With its key removed the version reads as 0, which is below 3, so the delay of 60
         // becomes 20.
         EXPECT_EQ(s.paste_delay_ms, 20u);
         EXPECT_EQ(s.settings_schema_version, 3u);
       }},
      {"version 3, paste delay 60", {{"paste_delay_ms", 60}}, {}, false,
       [](const AppSettings& s) { EXPECT_EQ(s.paste_delay_ms, 60u); }},
      {"version 2 keeps the device", {{"settings_schema_version", 2}, {"transcribe_gpu_device", "cuda0"},
                                      {"transcribe_accelerator", "gpu"}, {"paste_delay_ms", 60}},
       {}, true,
       [](const AppSettings& s) {
         // Only versions 0 and 1 clear the device. It survives here, and so the later fallback
         // from gpu does not apply either.
         EXPECT_EQ(s.transcribe_gpu_device, "cuda0");
         EXPECT_EQ(s.transcribe_accelerator, TA::Gpu);
         // The delay step covers version 2 as well, unlike the clearing of the device.
         EXPECT_EQ(s.paste_delay_ms, 20u);
         EXPECT_EQ(s.settings_schema_version, 3u);
       }},
      {"version 1 clears the device; gpu falls back to auto",
       {{"settings_schema_version", 1}, {"transcribe_gpu_device", "cuda0"}, {"transcribe_accelerator", "gpu"}},
       {}, true,
       [](const AppSettings& s) {
         // The two results are linked: the version step clears the device, and the accelerator
         // then falls back because gpu is left without one.
         EXPECT_FALSE(s.transcribe_gpu_device);
         EXPECT_EQ(s.transcribe_accelerator, TA::Auto);
       }},
      {"version 1 with cpu keeps cpu",
       {{"settings_schema_version", 1}, {"transcribe_gpu_device", "cuda0"}, {"transcribe_accelerator", "cpu"}},
       {}, true, [](const AppSettings& s) { EXPECT_EQ(s.transcribe_accelerator, TA::Cpu); }},
      {"no version, device index 1", {{"transcribe_accelerator", "cpu"}, {"transcribe_gpu_device", 1}},
       {"settings_schema_version"}, true,
       [](const AppSettings& s) {
         // Starting from cpu shows that the index itself causes the change, since the fallback for
         // a missing device applies only to gpu.
         EXPECT_EQ(s.transcribe_accelerator, TA::Auto);
         EXPECT_FALSE(s.transcribe_gpu_device);
       }},
      {"no version, device index 0", {{"transcribe_accelerator", "cpu"}, {"transcribe_gpu_device", 0}},
       {"settings_schema_version"}, true,
       [](const AppSettings& s) {
         // Index 0 is not positive, so the accelerator stays cpu, while the device is still
         // cleared because the version is 0.
         EXPECT_EQ(s.transcribe_accelerator, TA::Cpu);
         EXPECT_FALSE(s.transcribe_gpu_device);
       }},
      {"version 3, gpu without a device", {{"transcribe_accelerator", "gpu"}, {"transcribe_gpu_device", nullptr}},
       {}, true, [](const AppSettings& s) { EXPECT_EQ(s.transcribe_accelerator, TA::Auto); }},
      {"version 4 is left alone", {{"settings_schema_version", 4}, {"paste_delay_ms", 60}}, {}, false,
       [](const AppSettings& s) {
         // 4 is not below 3, so the whole version step is skipped: the number is not lowered and
         // the delay of 60 stays.
         EXPECT_EQ(s.settings_schema_version, 4u);
         EXPECT_EQ(s.paste_delay_ms, 60u);
       }},
      {"overlay off in the old way", {{"overlay_position", "none"}}, {"overlay_style"}, true,
       [](const AppSettings& s) {
         EXPECT_EQ(s.overlay_style, OverlayStyle::None);
         // The migration never writes overlay_position; Bottom is what decoding gives for the
         // stored "none". The style is taken from the raw string, which still says "none".
         EXPECT_EQ(s.overlay_position, OverlayPosition::Bottom);
       }},
      {"overlay None with a capital", {{"overlay_position", "top"}, {"overlay_style", "minimal"}},
       {"overlay_style"}, true, [](const AppSettings& s) { EXPECT_EQ(s.overlay_style, OverlayStyle::Live); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json raw = complete_raw();
    // In a merge patch a null member deletes the key, so the row that sets transcribe_gpu_device
    // to nullptr ends up without that key rather than with a null.
    raw.merge_patch(c.overrides);
    // Runs after the merge, so a key named in both lists is absent from the final object.
    for (const char* k : c.removed) raw.erase(k);
    auto decoded = decode_settings(raw);
    // A failed ASSERT leaves the whole test, so the remaining rows do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    AppSettings s = *decoded;
    EXPECT_EQ(apply_migrations(s, raw), c.changed);
    c.check(s);
  }
}

// Each value must count as version 0. The cleared device tells this apart from a lenient reading:
// 2.0 taken as 2 would keep "dev", and "3" taken as 3 would also leave the delay at 60.
TEST(Migrations, SchemaVersionOnlyCountsNonNegativeIntegers) {
  // A bad raw version cannot come through decoding, so feed the raw object alone.
  for (json version : {json(-1), json(2.0), json("3"), json(nullptr)}) {
    AppSettings s = default_settings();
    s.paste_delay_ms = 60;
    s.transcribe_gpu_device = "dev";
    json raw = settings_to_json_value(s);
    raw["settings_schema_version"] = version;
    EXPECT_TRUE(apply_migrations(s, raw)) << version.dump();
    EXPECT_EQ(s.paste_delay_ms, 20u) << version.dump();
    EXPECT_FALSE(s.transcribe_gpu_device) << version.dump();
  }
}

TEST(Migrations, NonObjectCountsAsEveryKeyAbsent) {
  AppSettings s = default_settings();
  // Set to something other than Live, so that the later check proves the migration overwrote the
  // style.
  s.overlay_style = OverlayStyle::Minimal;
  EXPECT_TRUE(apply_migrations(s, json(42)));
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_EQ(s.overlay_style, OverlayStyle::Live);
  EXPECT_EQ(s.chinese_script, ChineseScript::AsTranscribed);
  // Follows from the empty model selection in the default record.
  EXPECT_FALSE(s.onboarding_completed);
  EXPECT_EQ(s.settings_schema_version, 3u);
}

TEST(MissingBindings, AddsDefaultsAndKeepsUserBindings) {
  AppSettings s;
  s.bindings["transcribe"] = {"transcribe", "Transcribe", "x", "option+space", "f5"};
  s.bindings["mine"] = {"mine", "Mine", "", "f1", "f1"};
  EXPECT_TRUE(add_missing_default_bindings(s));
  // Two bindings of the user plus two added defaults; "transcribe" is already there and is not
  // added again.
  EXPECT_EQ(s.bindings.size(), 4u);
  // Bindings are matched by id alone, so the user's "f5" is not replaced by the default.
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "f5");
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "escape");
  EXPECT_TRUE(s.bindings.count("mine"));
  // A second run finds every default id present and reports no change.
  EXPECT_FALSE(add_missing_default_bindings(s));
}

}  // namespace
}  // namespace velto::settings
