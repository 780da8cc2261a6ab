#pragma once
// The settings enumerations. Each value has one lower-case text that the store, the front end
// and the commands exchange, and a CamelCase name used by the log form of the settings.
// Declaration order matters: error messages list the names in it, and LogLevel's integer form
// (1 = trace .. 5 = error) follows it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::settings {

enum class ShortcutActivation : uint8_t { Toggle, PushToTalk, HoldOrToggle };
enum class SoundTheme : uint8_t { Marimba, Pop, Soft, Custom };
// "none" is accepted when reading (as Bottom) but never written.
enum class OverlayPosition : uint8_t { Top, Bottom, Left, Right };
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout : uint8_t { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod : uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod : uint8_t { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling : uint8_t { DontModify, CopyToClipboard };
enum class AutoSubmitKey : uint8_t { Enter, CtrlEnter, CmdEnter };
enum class Theme : uint8_t { System, Light, Dark };
// Shell: the desktop shell's global-shortcut service ("shell"); NodraKeys: our own keyboard hook.
enum class KeyboardImplementation : uint8_t { Shell, NodraKeys };
enum class TypingTool : uint8_t { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class ChineseScript : uint8_t { AsTranscribed, Simplified, Traditional };
enum class TranscribeAcceleratorSetting : uint8_t { Auto, Cpu, Gpu };
enum class OrtAcceleratorSetting : uint8_t { Auto, Cpu, Cuda, DirectMl, Rocm };
enum class VadBackend : uint8_t { Silero, Earshot };
enum class OverlayStyle : uint8_t { None, Minimal, Live };

// Per-type tables. `texts` and `debug_names` are indexed by the value; `accepted` lists every
// text the reader takes, in the order error messages name them.
template <class E>
struct EnumTraits;

template <class E>
struct EnumAccepted {
  std::string_view text;
  E value;
};

#define VELTO_ENUM_TRAITS(E, N, M)                                   \
  template <>                                                        \
  struct EnumTraits<E> {                                             \
    static const std::array<std::string_view, N> texts;              \
    static const std::array<std::string_view, N> debug_names;        \
    static const std::array<EnumAccepted<E>, M> accepted;            \
  };

VELTO_ENUM_TRAITS(ShortcutActivation, 3, 3)
VELTO_ENUM_TRAITS(SoundTheme, 4, 4)
VELTO_ENUM_TRAITS(OverlayPosition, 4, 5)
VELTO_ENUM_TRAITS(LogLevel, 5, 5)
VELTO_ENUM_TRAITS(ModelUnloadTimeout, 8, 8)
VELTO_ENUM_TRAITS(RecordingRetentionPeriod, 5, 5)
VELTO_ENUM_TRAITS(PasteMethod, 6, 6)
VELTO_ENUM_TRAITS(ClipboardHandling, 2, 2)
VELTO_ENUM_TRAITS(AutoSubmitKey, 3, 3)
VELTO_ENUM_TRAITS(Theme, 3, 3)
VELTO_ENUM_TRAITS(KeyboardImplementation, 2, 2)
VELTO_ENUM_TRAITS(TypingTool, 6, 6)
VELTO_ENUM_TRAITS(ChineseScript, 3, 3)
VELTO_ENUM_TRAITS(TranscribeAcceleratorSetting, 3, 3)
VELTO_ENUM_TRAITS(OrtAcceleratorSetting, 5, 5)
VELTO_ENUM_TRAITS(VadBackend, 2, 2)
VELTO_ENUM_TRAITS(OverlayStyle, 3, 3)

#undef VELTO_ENUM_TRAITS

// The stored text of a value ("hold_or_toggle").
template <class E>
std::string_view to_text(E value) {
  return EnumTraits<E>::texts[static_cast<size_t>(value)];
}

// The log form's name of a value ("HoldOrToggle").
template <class E>
std::string_view debug_name(E value) {
  return EnumTraits<E>::debug_names[static_cast<size_t>(value)];
}

// The value for an exact, case-sensitive accepted text; nothing otherwise.
template <class E>
std::optional<E> from_text(std::string_view text) {
  for (const auto& a : EnumTraits<E>::accepted)
    if (a.text == text) return a.value;
  return std::nullopt;
}

// Idle limit of a model-unload setting in seconds; nothing for Never.
std::optional<uint64_t> idle_limit_seconds(ModelUnloadTimeout timeout);

// Age limit of a retention setting in seconds; nothing for Never and PreserveLimit.
std::optional<uint64_t> retention_age_seconds(RecordingRetentionPeriod period);

}  // namespace velto::settings
