/*
 * Builds the commands that each change one setting, mostly from a few templates that take a
 * pointer to the AppSettings field. A call decodes its argument, writes the field through
 * change_settings and then runs an optional hook with the settings that were saved. The hooks
 * carry the change to the running app, such as the tray, the overlay or the window theme, or
 * announce it to the windows with an event. Commands that need more than one field, a check or a
 * cleaned value are written out by hand. register_setting_commands collects all of them and adds
 * them to the command list.
 */
#include <fmt/format.h>

#include "commands/app/app_commands.h"
#include "commands/app/app_services.h"
#include "commands/app/log_target.h"
#include "commands/app/settings_change.h"
#include "commands/bindings/settings_types.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "settings/settings_store.h"
#include "settings/updater_flag.h"

namespace velto::commands {
namespace {

using settings::AppSettings;

// The windows receive an object such as {"setting":"debug_mode","value":true}, so one listener can
// tell all announced settings apart by the "setting" text.
void emit_settings_changed(AppContext& app, const char* setting, nlohmann::json value) {
  app.emitter->emit("settings-changed", nlohmann::json{{"setting", setting}, {"value", std::move(value)}});
}

using After = std::function<void(AppContext&, const AppSettings&)>;

// The base of the other templates: `key` is the name of the argument in the call and `field` says
// where its value goes. The field pointer and the hook are captured by copy because the handler
// outlives this function call.
template <class T>
CommandDefinition value_setting(std::string name, std::string key, T AppSettings::*field, After after = nullptr) {
  return make_command(
      std::move(name), Mode::Sync, "",
      [field, after](AppContext& app, T value) -> Status {
        // The hook gets the settings returned by the change, not the raw argument, and runs after
        // the change is done. It can therefore read any other setting that it needs from the same
        // state.
        const AppSettings saved = change_settings([&](AppSettings& s) { s.*field = value; });
        // An empty std::function tests false; calling it would throw.
        if (after) after(app, saved);
        return {};
      },
      arg<T>(std::move(key)));
}

// Every switch built here takes its argument under the key "enabled", whatever the field is
// called.
CommandDefinition switch_setting(std::string name, bool AppSettings::*field, After after = nullptr) {
  return value_setting<bool>(std::move(name), "enabled", field, std::move(after));
}

// A switch announced by "settings-changed" under its settings key.
CommandDefinition announced_switch(std::string name, const char* setting, bool AppSettings::*field,
                                   std::function<void(AppContext&, bool)> before_emit = nullptr) {
  // The effect comes before the event, so a window that reacts to the event finds it already
  // applied. Both use the saved field rather than the argument.
  return switch_setting(std::move(name), field, [setting, field, before_emit](AppContext& app, const AppSettings& s) {
    if (before_emit) before_emit(app, s.*field);
    emit_settings_changed(app, setting, s.*field);
  });
}

// An enumeration sent as text: matched exactly; anything else stores `fallback` with a warning.
template <class E>
CommandDefinition text_enum_setting(std::string name, std::string key, E AppSettings::*field, E fallback,
                                    std::string label, std::vector<std::pair<std::string, E>> extra = {},
                                    After after = nullptr) {
  // Takes plain text rather than the enumeration type, so an unknown value reaches the handler and
  // can be replaced instead of failing while the arguments are read.
  return make_command(
      std::move(name), Mode::Sync, "",
      [=](AppContext& app, std::string text) -> Status {
        const AppSettings saved = change_settings([&](AppSettings& s) {
          // Stays empty until a text matches. The pairs in `extra` are tried first and win over
          // the regular texts; if `extra` lists a text twice, the later pair counts.
          std::optional<E> value;
          for (const auto& [t, v] : extra)
            if (t == text) value = v;
          if (!value) {
            // The index of a text is cast to the enumeration, so `texts` must list the values in
            // declaration order, starting from zero. The text at index 2 gives the value 2.
            const auto& texts = settings::EnumTraits<E>::texts;
            for (size_t i = 0; i < texts.size(); ++i)
              if (texts[i] == text) value = static_cast<E>(i);
          }
          // An unknown text is not an error for the caller: the command succeeds, and the fallback
          // replaces whatever was stored before.
          if (!value) {
            log::warn(kTarget, "Invalid {} '{}', defaulting to {}", label, text, settings::to_text(fallback));
            value = fallback;
          }
          s.*field = *value;
        });
        // After a fallback the hook sees the replaced value, not the text that was sent.
        if (after) after(app, saved);
        return {};
      },
      arg<std::string>(std::move(key)));
}

// Strips ASCII white space only. For " 1.2 " the first kept index is 1 and the last is 3, so 3 - 1
// + 1 = 3 characters are taken: "1.2".
std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  // Empty or blank text has no first character to keep; going on would pass npos to substr, which
  // throws.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// Within each definition the text after the command's name is the argument key the front end must
// send, so renaming one breaks its callers.
Status register_setting_commands(CommandList& list) {
  using namespace settings;
  std::vector<CommandDefinition> c;
  // The enumeration is the argument type itself here, so the fallback of text_enum_setting does
  // not apply.
  c.push_back(value_setting<ShortcutActivation>("change_shortcut_activation_setting", "activation",
                                                &AppSettings::shortcut_activation));
  c.push_back(value_setting<uint64_t>("change_hold_threshold_ms_setting", "ms", &AppSettings::hold_threshold_ms));
  c.push_back(switch_setting("change_audio_feedback_setting", &AppSettings::audio_feedback));
  c.push_back(value_setting<float>("change_audio_feedback_volume_setting", "volume", &AppSettings::audio_feedback_volume));
  c.push_back(text_enum_setting<SoundTheme>("change_sound_theme_setting", "theme", &AppSettings::sound_theme,
                                            SoundTheme::Marimba, "sound theme"));
  // The window is restyled before the event goes out. The event carries the text of the saved
  // theme, so an unknown name is announced as the System theme.
  c.push_back(text_enum_setting<Theme>("change_theme_setting", "theme", &AppSettings::theme, Theme::System, "theme",
                                       {}, [](AppContext& app, const AppSettings& s) {
                                         services_of(app).apply_window_theme(s.theme);
                                         app.emitter->emit("theme-changed", std::string(to_text(s.theme)));
                                       }));
  c.push_back(announced_switch("change_start_hidden_setting", "start_hidden", &AppSettings::start_hidden));
  // The hook runs with the saved value before the event, so listeners hear of the switch only
  // after it has been passed on.
  c.push_back(announced_switch("change_autostart_setting", "autostart_enabled", &AppSettings::autostart_enabled,
                               [](AppContext& app, bool on) { services_of(app).apply_autostart_setting(on); }));
  c.push_back(switch_setting("change_translate_to_english_setting", &AppSettings::translate_to_english));
  c.push_back(value_setting<std::string>("change_selected_language_setting", "language",
                                         &AppSettings::selected_language));
  {
    // The position and the offset change in one save; "none" is an old spelling of bottom.
    c.push_back(make_command(
        "change_overlay_position_setting", Mode::Sync, "",
        [](AppContext& app, std::string position) -> Status {
          // Everything happens in one callback, so no other change can come between the new
          // position and its offset.
          change_settings([&](AppSettings& s) {
            // Handled ahead of the lookup so that the old spelling neither depends on from_text
            // nor logs a warning.
            if (position == "none") {
              s.overlay_position = OverlayPosition::Bottom;
            } else if (auto p = from_text<OverlayPosition>(position)) {
              s.overlay_position = *p;
            } else {
              log::warn(kTarget, "Invalid overlay position '{}', defaulting to bottom", position);
              s.overlay_position = OverlayPosition::Bottom;
            }
            // Reset on every call, even when the position stays the same or was not recognised, so
            // an offset stored earlier does not carry over.
            s.overlay_offset = 0.5;
          });
          // Takes no arguments, so it comes after the save, when the new position is in the
          // settings.
          services_of(app).update_overlay_position();
          return {};
        },
        arg<std::string>("position")));
  }
  // The hook first turns the overlay on or off, with the style None meaning off, and then updates
  // its position. An unknown style falls back to Minimal and so turns the overlay on.
  c.push_back(text_enum_setting<OverlayStyle>("change_overlay_style_setting", "style", &AppSettings::overlay_style,
                                              OverlayStyle::Minimal, "overlay style", {},
                                              [](AppContext& app, const AppSettings& s) {
                                                services_of(app).set_overlay_enabled(s.overlay_style !=
                                                                                     OverlayStyle::None);
                                                services_of(app).update_overlay_position();
                                              }));
  // The log flag follows the switch at once and is set before the windows are told.
  c.push_back(announced_switch("change_debug_mode_setting", "debug_mode", &AppSettings::debug_mode,
                               [](AppContext&, bool on) { log::webview_log_enabled = on; }));
  c.push_back(value_setting<double>("change_word_correction_threshold_setting", "threshold",
                                    &AppSettings::word_correction_threshold));
  c.push_back(value_setting<uint64_t>("change_extra_recording_buffer_setting", "ms",
                                      &AppSettings::extra_recording_buffer_ms));
  c.push_back(value_setting<uint64_t>("change_paste_delay_ms_setting", "ms", &AppSettings::paste_delay_ms));
  c.push_back(value_setting<uint64_t>("change_paste_delay_after_ms_setting", "ms", &AppSettings::paste_delay_after_ms));
  c.push_back(switch_setting("change_reliable_paste_setting", &AppSettings::reliable_paste));
  c.push_back(text_enum_setting<PasteMethod>("change_paste_method_setting", "method", &AppSettings::paste_method,
                                             PasteMethod::CtrlV, "paste method"));
  // Depends on no setting: the answer is a fixed list with one entry.
  c.push_back(make_command("get_available_typing_tools", Mode::Sync, "",
                           [](AppContext&) { return std::vector<std::string>{"auto"}; }));
  c.push_back(text_enum_setting<TypingTool>("change_typing_tool_setting", "tool", &AppSettings::typing_tool,
                                            TypingTool::Auto, "typing tool"));
  // The field is optional, so a saved state without a script path can be told from an empty path.
  c.push_back(value_setting<std::optional<std::string>>("change_external_script_path_setting", "path",
                                                        &AppSettings::external_script_path));
  // An unknown text falls back to DontModify.
  c.push_back(text_enum_setting<ClipboardHandling>("change_clipboard_handling_setting", "handling",
                                                   &AppSettings::clipboard_handling, ClipboardHandling::DontModify,
                                                   "clipboard handling"));
  c.push_back(switch_setting("change_auto_submit_setting", &AppSettings::auto_submit));
  c.push_back(text_enum_setting<AutoSubmitKey>("change_auto_submit_key_setting", "key", &AppSettings::auto_submit_key,
                                               AutoSubmitKey::Enter, "auto submit key"));
  c.push_back(switch_setting("change_experimental_enabled_setting", &AppSettings::experimental_enabled));
  c.push_back(switch_setting("change_mute_while_recording_setting", &AppSettings::mute_while_recording));
  c.push_back(switch_setting("change_append_trailing_space_setting", &AppSettings::append_trailing_space));
  c.push_back(switch_setting("change_lazy_stream_close_setting", &AppSettings::lazy_stream_close));
  c.push_back(switch_setting("change_vad_enabled_setting", &AppSettings::vad_enabled));
  c.push_back(switch_setting("change_filler_word_removal_enabled_setting", &AppSettings::filler_word_removal_enabled));
  c.push_back(value_setting<ChineseScript>("change_chinese_script_setting", "script", &AppSettings::chinese_script));
  // The tray and every window follow a new language; the windows hear of it by the event.
  c.push_back(value_setting<std::string>("change_app_language_setting", "language", &AppSettings::app_language,
                                         [](AppContext& app, const AppSettings& s) {
                                           // The tray is refreshed after the save and before the
                                           // windows are told.
                                           services_of(app).refresh_tray();
                                           emit_settings_changed(app, "app_language", s.app_language);
                                         }));
  c.push_back(make_command(
      "change_update_checks_setting", Mode::Sync, "",
      [](AppContext& app, bool enabled) -> Status {
        // Tested before anything else: a refused call neither changes the setting nor sends an
        // event.
        if (updater_disabled())
          return make_error("Update checks are disabled by system configuration (NODRA_DISABLE_UPDATER)");
        change_settings([&](AppSettings& s) { s.update_checks_enabled = enabled; });
        // Sent by hand, because the check above keeps this command from being an announced_switch.
        emit_settings_changed(app, "update_checks_enabled", enabled);
        return {};
      },
      arg<bool>("enabled")));
  c.push_back(make_command(
      "change_whats_new_last_seen_version_setting", Mode::Sync, "",
      [](AppContext& app, std::string version) -> Status {
        // Trimmed once, so the stored value and the announced one are the same text. A blank
        // version is stored as an empty string.
        const std::string trimmed = trim(version);
        change_settings([&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; });
        emit_settings_changed(app, "whats_new_last_seen_version", trimmed);
        return {};
      },
      arg<std::string>("version")));
  // Acts on the tray directly and sends no "settings-changed" event, unlike the announced
  // switches.
  c.push_back(switch_setting("change_show_tray_icon_setting", &AppSettings::show_tray_icon,
                             [](AppContext& app, const AppSettings& s) {
                               services_of(app).set_tray_visible(s.show_tray_icon);
                             }));
  c.push_back(announced_switch("change_show_whats_new_on_update_setting", "show_whats_new_on_update",
                               &AppSettings::show_whats_new_on_update));
  // The first definition that is refused ends the registration with its error.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
