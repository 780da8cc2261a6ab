#include "commands/app/window_services.h"

#include "commands/app/log_target.h"
#include "logging/log.h"

namespace velto::commands {
void LoggingWindowServices::close_dictation_card() { log::debug(kTarget, "No desktop shell: dictation card not closed"); }
void LoggingWindowServices::fit_dictation_card(double height) {
  log::debug(kTarget, "No desktop shell: dictation card not fitted to {}", height);
}
std::optional<std::string> LoggingWindowServices::dictation_card_text() { return std::nullopt; }
void LoggingWindowServices::start_overlay_drag() { log::debug(kTarget, "No desktop shell: overlay drag not started"); }

WindowServices& windows_of(AppContext& app) {
  if (auto w = app.state.try_get<WindowServices>()) return *w;
  static LoggingWindowServices fallback;
  return fallback;
}

}  // namespace velto::commands
