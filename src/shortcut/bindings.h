#pragma once
// Which bindings are registered when: every operation that registers all bindings at once
// (start-up of either implementation, the implementation switch) registers the same set.

#include <string>
#include <vector>

#include "settings/app_settings.h"

namespace velto::shortcut {

inline constexpr const char* kCancelBinding = "cancel";
inline constexpr const char* kPostProcessBinding = "transcribe_with_post_process";
// The cancel key pressed with the modifiers of a dictation shortcut is registered under this
// prefix and that shortcut's id ("cancel_while_transcribe"): the user may still hold them.
inline constexpr const char* kHeldCancelPrefix = "cancel_while_";

// "cancel", or the cancel key with a held dictation shortcut's modifiers.
bool is_cancel_binding(const std::string& id);

// The ids of the default bindings, each taken from the settings' bindings where present and from
// the defaults otherwise, in the defaults' map order; never "cancel" (registered only while a
// dictation records), and "transcribe_with_post_process" only while post-processing is on.
std::vector<settings::ShortcutBinding> active_bindings(const settings::AppSettings& settings,
                                                       const settings::AppSettings& defaults);

// What a dictation registers while it records: `cancel` itself, then, for each active binding
// whose modifiers it lacks, its key with those modifiers added ("ctrl+option+escape" for
// "escape" while "ctrl+option+space" is held, under "cancel_while_transcribe"). A binding
// without modifiers, or one that does not parse, adds nothing; so does one that gives a text
// already listed.
std::vector<settings::ShortcutBinding> cancel_bindings(const settings::ShortcutBinding& cancel,
                                                       const std::vector<settings::ShortcutBinding>& active);

}  // namespace velto::shortcut
