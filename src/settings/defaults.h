#pragma once
// The default record of a fresh installation, the default bindings and prompt, and the two
// defaults derived from the user's preferred language.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "settings/app_settings.h"

namespace velto::settings {

// The record a fresh installation starts with: the field defaults plus the three default
// bindings, `mute_while_recording` on and `chinese_script` from the preferred language. Every
// call builds a new record and asks for the preferred language afresh. Never fails.
AppSettings default_settings();

// The default bindings, in insertion order: "transcribe", "transcribe_with_post_process",
// "cancel", each with current_binding equal to default_binding.
std::vector<ShortcutBinding> default_bindings();

// The user's first preferred language as the system gives it ("en_GB", "zh-Hant-TW"), or nothing.
// On Linux it comes from LANGUAGE (first entry), LC_ALL, LC_MESSAGES, LANG, the first one set and
// non-empty; ".codeset" and "@modifier" are stripped, and "C" and "POSIX" count as no language.
// `getenv` is injectable for tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> preferred_language(const EnvLookup& getenv);
std::optional<std::string> preferred_language();

// The interface language: the preferred language with "_" turned into "-", else "en".
std::string app_language_from(const std::optional<std::string>& preferred);

// The Chinese script a locale implies: Simplified or Traditional for zh and yue tags, nothing
// for any other language. Pure.
std::optional<ChineseScript> chinese_script_from_locale(std::string_view locale);

}  // namespace velto::settings
