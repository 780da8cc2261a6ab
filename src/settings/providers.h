#pragma once
// The built-in language-model providers and their reconciliation with the stored list.

#include "settings/app_settings.h"

namespace velto::settings {

// Default model of a built-in provider ("Apple Intelligence" for apple_intelligence, else empty).
std::string default_model_for(std::string_view provider_id);

// Brings the record's providers in step with the built-in list: every built-in provider present
// (missing ones appended), its `supports_structured_output` refreshed, an API key entry and a
// model entry for each. Everything else the user changed stays. True when anything changed.
bool ensure_post_process_providers(AppSettings& settings);

}  // namespace velto::settings
