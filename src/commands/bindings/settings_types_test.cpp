/*
 * Checks how the settings types cross the command boundary, by describing them into a fresh
 * TypeRegistry and comparing the result with literal expectations. The tests on the whole record
 * compare fields, order and named types, then set the encoded default record beside its own
 * description. The enumeration tests go through a shared template that ties the described variants
 * to the stored texts and sends each text through decode and encode. The remaining tests pin the
 * exact decode errors and what happens when a type is described twice.
 */
#include "commands/bindings/settings_types.h"

#include <gtest/gtest.h>

namespace velto::commands {
namespace {

// Flattens a definition into one comparable line, with a space after each field including the
// last. The "?" comes from the field's optional flag, while nullable<...> is part of the type's
// own notation, so a field can show both: selected_channel gives "selected_channel:nullable<u16>?
// ".
std::string kind_row(const TypeDefinition& d) {
  std::string out;
  for (const auto& f : d.fields) out += f.name + ":" + f.type.notation() + (f.optional ? "?" : "") + " ";
  return out;
}

TEST(SettingsDescription, AppSettingsHasTheSixtySixFieldsInOrderAllOptional) {
  TypeRegistry reg;
  // describe returns just a reference by name; the full definition has to be fetched from the
  // registry, and the null check must come before the first use of d.
  EXPECT_EQ(Wire<settings::AppSettings>::describe(reg).notation(), "AppSettings");
  const TypeDefinition* d = reg.find("AppSettings");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->location.text(), "src/settings:396:48");
  ASSERT_EQ(d->fields.size(), 66u);
  // Adjacent literals join with nothing between them, so each one needs its trailing space to
  // match what kind_row produces. When a settings field is added, this row, the two 66 counts and
  // possibly the registry size below change together.
  EXPECT_EQ(
      kind_row(*d),
      "settings_schema_version:u32? bindings:map<string, ShortcutBinding>? shortcut_activation:ShortcutActivation? "
      "hold_threshold_ms:u64? audio_feedback:bool? audio_feedback_volume:f32? sound_theme:SoundTheme? "
      "start_hidden:bool? autostart_enabled:bool? update_checks_enabled:bool? show_whats_new_on_update:bool? "
      "whats_new_last_seen_version:string? selected_model:string? onboarding_completed:bool? "
      "always_on_microphone:bool? selected_microphone:nullable<string>? selected_channel:nullable<u16>? "
      "clamshell_microphone:nullable<string>? selected_output_device:nullable<string>? translate_to_english:bool? "
      "selected_language:string? overlay_position:OverlayPosition? overlay_offset:f64? debug_mode:bool? "
      "log_level:LogLevel? custom_words:list<string>? word_replacements:list<WordReplacement>? "
      "snippets:list<Snippet>? model_unload_timeout:ModelUnloadTimeout? word_correction_threshold:f64? "
      "history_limit:usize? recording_retention_period:RecordingRetentionPeriod? paste_method:PasteMethod? "
      "clipboard_handling:ClipboardHandling? auto_submit:bool? auto_submit_key:AutoSubmitKey? "
      "post_process_enabled:bool? post_process_provider_id:string? "
      "post_process_providers:list<PostProcessProvider>? post_process_api_keys:SecretMap? "
      "post_process_models:map<string, string>? post_process_prompts:list<LLMPrompt>? "
      "post_process_selected_prompt_id:nullable<string>? mute_while_recording:bool? append_trailing_space:bool? "
      "app_language:string? theme:Theme? experimental_enabled:bool? lazy_stream_close:bool? "
      "keyboard_implementation:KeyboardImplementation? show_tray_icon:bool? paste_delay_ms:u64? "
      "paste_delay_after_ms:u64? reliable_paste:bool? typing_tool:TypingTool? external_script_path:nullable<string>? "
      "filler_word_removal_enabled:bool? custom_filler_words:nullable<list<string>>? chinese_script:ChineseScript? "
      "transcribe_accelerator:TranscribeAcceleratorSetting? ort_accelerator:OrtAcceleratorSetting? "
      "transcribe_gpu_device:nullable<string>? extra_recording_buffer_ms:u64? vad_enabled:bool? "
      "vad_backend:VadBackend? overlay_style:OverlayStyle? ");
  // The same record as the settings codec writes: the text form has these keys in this order.
  const auto encoded = Wire<settings::AppSettings>::encode(settings::AppSettings{});
  // The index is kept outside the loop so that it ends as the number of encoded keys. A surplus
  // key makes at() throw instead of reading past the fields, and a missing key at the end shows up
  // in the count check afterwards.
  size_t i = 0;
  for (auto it = encoded.begin(); it != encoded.end(); ++it, ++i) EXPECT_EQ(it.key(), d->fields.at(i).name);
  EXPECT_EQ(i, 66u);
  // The named types its fields use are registered before it is finished.
  EXPECT_EQ(reg.order().back(), "AppSettings");
  EXPECT_EQ(reg.size(), 24u);  // AppSettings, 5 records, SecretMap and 17 enumerations
  // SecretMap is an alias with a name of its own, so post_process_api_keys shows that name in the
  // row above, while post_process_models, of the same shape, shows map<string, string> directly.
  const TypeDefinition* secret = reg.find("SecretMap");
  ASSERT_NE(secret, nullptr);
  EXPECT_EQ(secret->body, TypeDefinition::Body::Alias);
  EXPECT_EQ(secret->alias->notation(), "map<string, string>");
}

TEST(SettingsDescription, RecordsInsideTheSettings) {
  TypeRegistry reg;
  // Only the outer record is described; the nested records must land in the registry as a side
  // effect, which is why the returned reference is dropped.
  Wire<settings::AppSettings>::describe(reg);
  // Unlike the outer record, these rows are mostly required fields. Only the last three fields of
  // PostProcessProvider carry the "?".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ShortcutBinding", "id:string name:string description:string default_binding:string current_binding:string "},
      {"LLMPrompt", "id:string name:string prompt:string "},
      {"WordReplacement", "from:string to:string "},
      {"Snippet", "trigger:string expansion:string "},
      {"PostProcessProvider",
       "id:string label:string base_url:string allow_base_url_edit:bool? models_endpoint:nullable<string>? "
       "supports_structured_output:bool? "},
  };
  for (const auto& [name, fields] : cases) {
    ASSERT_NE(reg.find(name), nullptr) << name;
    EXPECT_EQ(kind_row(*reg.find(name)), fields) << name;
  }
}

// Each enumeration's described variants are exactly the texts the settings store uses.
template <class E>
void expect_enum_matches(TypeRegistry& reg, size_t variants) {
  // A failed ASSERT in this helper returns from the helper alone, so the calling test still goes
  // on to the next enumeration. The expected count is passed in as a literal, so adding or
  // removing a variant fails until the call is updated.
  const std::string name(SettingsEnumName<E>::value);
  EXPECT_EQ(Wire<E>::describe(reg).notation(), name);
  const TypeDefinition* d = reg.find(name);
  ASSERT_NE(d, nullptr) << name;
  ASSERT_EQ(d->variants.size(), variants) << name;
  // decode turns a position in texts straight into an enumerator by cast, so the round trip holds
  // only while the enumerators' values follow the order of texts. For OverlayPosition, "bottom" is
  // at index 1, becomes the enumerator with value 1, and must encode back to "bottom".
  for (size_t i = 0; i < variants; ++i) {
    EXPECT_EQ(d->variants[i].name, settings::EnumTraits<E>::texts[i]) << name;
    EXPECT_FALSE(d->variants[i].has_fields) << name;
    // The wire form round-trips.
    auto decoded = Wire<E>::decode(std::string(settings::EnumTraits<E>::texts[i]));
    ASSERT_TRUE(decoded.ok()) << name;
    EXPECT_EQ(Wire<E>::encode(*decoded), d->variants[i].name);
  }
}

TEST(SettingsDescription, EnumerationsMatchTheStoredTexts) {
  using namespace settings;
  // One registry serves all the calls, so the lookups by name further down find what the calls
  // before them registered.
  TypeRegistry reg;
  expect_enum_matches<ShortcutActivation>(reg, 3);
  expect_enum_matches<SoundTheme>(reg, 4);
  expect_enum_matches<OverlayPosition>(reg, 4);
  expect_enum_matches<OverlayStyle>(reg, 3);
  expect_enum_matches<LogLevel>(reg, 5);
  expect_enum_matches<ModelUnloadTimeout>(reg, 8);
  expect_enum_matches<RecordingRetentionPeriod>(reg, 5);
  expect_enum_matches<PasteMethod>(reg, 6);
  expect_enum_matches<ClipboardHandling>(reg, 2);
  expect_enum_matches<AutoSubmitKey>(reg, 3);
  expect_enum_matches<Theme>(reg, 3);
  expect_enum_matches<KeyboardImplementation>(reg, 2);
  expect_enum_matches<TypingTool>(reg, 6);
  expect_enum_matches<ChineseScript>(reg, 3);
  expect_enum_matches<TranscribeAcceleratorSetting>(reg, 3);
  expect_enum_matches<OrtAcceleratorSetting>(reg, 5);
  expect_enum_matches<VadBackend>(reg, 2);
  EXPECT_EQ(reg.find("ModelUnloadTimeout")->variants[3].name, "min5");
  EXPECT_EQ(reg.find("RecordingRetentionPeriod")->variants[2].name, "days3");
  EXPECT_EQ(reg.find("ShortcutActivation")->location.text(), "src/settings:179:69");
  EXPECT_EQ(reg.find("LogLevel")->location.text(), "src/settings:14:56");
  // Documentation is compared byte for byte: every line keeps its leading space, lines are joined
  // by a newline, and none follows the last.
  EXPECT_EQ(reg.find("ShortcutActivation")->variants[2].documentation,
            " Hold to record and release to stop, or tap to keep recording until the\n"
            " next press. Which one it was is decided by how long the key was held\n"
            " (`hold_threshold_ms`).");
}

TEST(SettingsDescription, EnumerationDecodingIsExactAndCaseSensitive) {
  // The inputs are JSON source, so string cases carry their own quotes, while null and 1 parse to
  // non-strings. decode tests the type before it looks at the names, hence the two kinds of
  // message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("none")", "unknown variant `none`, expected one of `top`, `bottom`, `left`, `right`"},
      {R"("Top")", "unknown variant `Top`, expected one of `top`, `bottom`, `left`, `right`"},
      {"null", "invalid type: null, expected enum OverlayPosition"},
      {"1", "invalid type: integer `1`, expected enum OverlayPosition"},
  };
  for (const auto& [in, error] : cases) {
    auto r = Wire<settings::OverlayPosition>::decode(nlohmann::json::parse(in));
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), error);
  }
}

// SoundTheme is registered alone first and is then reached again through the sound_theme field. It
// must keep its single entry and its place at the front, and describing the whole record a second
// time must add nothing.
TEST(SettingsDescription, AnEarlierRegistrationIsKept) {
  TypeRegistry reg;
  Wire<settings::SoundTheme>::describe(reg);
  Wire<settings::AppSettings>::describe(reg);
  Wire<settings::AppSettings>::describe(reg);
  const auto& order = reg.order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "SoundTheme"), 1);
  EXPECT_EQ(order.front(), "SoundTheme");
  EXPECT_EQ(std::count(order.begin(), order.end(), "AppSettings"), 1);
}

TEST(SettingsDescription, RecordArgumentsDecodeThroughTheSettingsCodec) {
  auto ok = Wire<std::vector<settings::WordReplacement>>::decode(nlohmann::json::parse(R"([{"from":"a","to":"b"}])"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->at(0).to, "b");
  // The element's own error comes through unchanged, with no index or path to say which list entry
  // failed.
  auto bad = Wire<std::vector<settings::Snippet>>::decode(nlohmann::json::parse(R"(["x"])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"x\", expected struct Snippet");
}

}  // namespace
}  // namespace velto::commands
