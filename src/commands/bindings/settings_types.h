#pragma once
// The settings record, the records it holds and its seventeen enumerations on the command
// boundary: their JSON forms for arguments and results, and their descriptions for the
// bindings (names, fields or variants in order, documentation, source locations).

#include <string_view>
#include <type_traits>

#include "commands/wire.h"
#include "settings/app_settings.h"
#include "settings/enums.h"

namespace velto::commands {

template <class E>
struct SettingsEnumName;
#define VELTO_SETTINGS_ENUM(E) \
  template <>                  \
  struct SettingsEnumName<settings::E> { static constexpr std::string_view value = #E; };
VELTO_SETTINGS_ENUM(ShortcutActivation)
VELTO_SETTINGS_ENUM(SoundTheme)
VELTO_SETTINGS_ENUM(OverlayPosition)
VELTO_SETTINGS_ENUM(OverlayStyle)
VELTO_SETTINGS_ENUM(LogLevel)
VELTO_SETTINGS_ENUM(ModelUnloadTimeout)
VELTO_SETTINGS_ENUM(RecordingRetentionPeriod)
VELTO_SETTINGS_ENUM(PasteMethod)
VELTO_SETTINGS_ENUM(ClipboardHandling)
VELTO_SETTINGS_ENUM(AutoSubmitKey)
VELTO_SETTINGS_ENUM(Theme)
VELTO_SETTINGS_ENUM(KeyboardImplementation)
VELTO_SETTINGS_ENUM(TypingTool)
VELTO_SETTINGS_ENUM(ChineseScript)
VELTO_SETTINGS_ENUM(TranscribeAcceleratorSetting)
VELTO_SETTINGS_ENUM(OrtAcceleratorSetting)
VELTO_SETTINGS_ENUM(VadBackend)
#undef VELTO_SETTINGS_ENUM

template <class E, class = void>
struct is_settings_enum : std::false_type {};
template <class E>
struct is_settings_enum<E, std::void_t<decltype(SettingsEnumName<E>::value)>> : std::true_type {};

// Registers one settings enumeration by name (the seventeen names above).
TypeExpr describe_settings_enum(TypeRegistry& reg, std::string_view name);

// A settings enumeration travels as the JSON string of its variant; only the described
// strings are values (a stored "none" overlay position is the settings reader's business).
template <class E>
struct Wire<E, std::enable_if_t<is_settings_enum<E>::value>> {
  static Result<E> decode(const nlohmann::json& v) {
    std::vector<std::string_view> names(settings::EnumTraits<E>::texts.begin(), settings::EnumTraits<E>::texts.end());
    if (!v.is_string()) return make_error(invalid_type(v, "enum " + std::string(SettingsEnumName<E>::value)));
    const auto& s = v.get_ref<const std::string&>();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<E>(i);
    return make_error(unknown_variant(s, names));
  }
  static ojson encode(E e) { return std::string(settings::to_text(e)); }
  static TypeExpr describe(TypeRegistry& reg) { return describe_settings_enum(reg, SettingsEnumName<E>::value); }
};

#define VELTO_SETTINGS_RECORD_WIRE(T)                     \
  template <>                                             \
  struct Wire<settings::T> {                              \
    static Result<settings::T> decode(const nlohmann::json& v); \
    static ojson encode(const settings::T& value);        \
    static TypeExpr describe(TypeRegistry& reg);          \
  };
VELTO_SETTINGS_RECORD_WIRE(ShortcutBinding)
VELTO_SETTINGS_RECORD_WIRE(WordReplacement)
VELTO_SETTINGS_RECORD_WIRE(Snippet)
VELTO_SETTINGS_RECORD_WIRE(LLMPrompt)
VELTO_SETTINGS_RECORD_WIRE(PostProcessProvider)
VELTO_SETTINGS_RECORD_WIRE(AppSettings)
#undef VELTO_SETTINGS_RECORD_WIRE

// The named alias `SecretMap` (map<string, string>).
TypeExpr describe_secret_map(TypeRegistry& reg);

}  // namespace velto::commands
