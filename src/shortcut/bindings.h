#pragma once
// Which bindings are registered when: every operation that registers all bindings at once
// (start-up of either implementation, the implementation switch) registers the same set.

#include <vector>

#include "settings/app_settings.h"

namespace velto::shortcut {

inline constexpr const char* kCancelBinding = "cancel";
inline constexpr const char* kPostProcessBinding = "transcribe_with_post_process";

// The ids of the default bindings, each taken from the settings' bindings where present and from
// the defaults otherwise, in the defaults' map order; never "cancel" (registered only while a
// dictation records), and "transcribe_with_post_process" only while post-processing is on.
std::vector<settings::ShortcutBinding> active_bindings(const settings::AppSettings& settings,
                                                       const settings::AppSettings& defaults);

}  // namespace velto::shortcut
