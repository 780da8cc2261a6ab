// The shortcut binding commands, binding capture, the Secure Input status and the keyboard
// diagnostic. Their work is the global-shortcut subsystem's, reached through ShortcutService.
#include <fmt/format.h>

#include <algorithm>

#include "commands/app/app_commands.h"
#include "commands/app/shortcut_service.h"
#include "commands/bindings/shortcut_types.h"
#include "settings/settings_store.h"

namespace velto::commands {
namespace {

// Unless told otherwise the diagnostic listens for 10 seconds, and never less than 3 or more
// than 30.
std::chrono::seconds diagnostic_length(std::optional<uint32_t> seconds) {
  if (!seconds) return std::chrono::seconds(10);
  return std::chrono::seconds(std::clamp<uint32_t>(*seconds, 3, 30));
}

Result<BindingResponse> reset_binding(AppContext& app, const std::string& id) {
  const settings::AppSettings s = settings::get_settings();
  auto it = s.bindings.find(id);
  // Only stored bindings count: a default binding that was never stored is not reset.
  if (it == s.bindings.end()) return make_error(fmt::format("Binding with id '{}' not found", id));
  return shortcuts_of(app).change_binding(id, it->second.default_binding);
}

}  // namespace

Status register_shortcut_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "change_binding", Mode::Sync, "",
      [](AppContext& app, std::string id, std::string binding) { return shortcuts_of(app).change_binding(id, binding); },
      arg<std::string>("id"), arg<std::string>("binding")));
  c.push_back(make_command("reset_binding", Mode::Sync, "", reset_binding, arg<std::string>("id")));
  c.push_back(make_command(
      "suspend_all_bindings", Mode::Sync,
      doc_text({"Temporarily unregister all bindings while the user is recording a",
                "shortcut in the UI. This avoids firing actions while keys are recorded."}),
      [](AppContext& app) -> Status {
        shortcuts_of(app).suspend_all();
        return {};
      }));
  c.push_back(make_command("resume_all_bindings", Mode::Sync,
                           doc_text({"Re-register all bindings after the user has finished recording."}),
                           [](AppContext& app) -> Status {
                             shortcuts_of(app).resume_all();
                             return {};
                           }));
  c.push_back(make_command(
      "change_keyboard_implementation_setting", Mode::Sync,
      doc_text({"Change the keyboard implementation with runtime switching.",
                "This will unregister all shortcuts from the old implementation,",
                "validate shortcuts for the new implementation (resetting invalid ones to defaults),",
                "and register them with the new implementation."}),
      [](AppContext& app, std::string implementation) {
        return shortcuts_of(app).change_keyboard_implementation(implementation);
      },
      arg<std::string>("implementation")));
  c.push_back(make_command("get_keyboard_implementation", Mode::Sync,
                           doc_text({"Get the current keyboard implementation"}), [](AppContext&) {
                             return std::string(settings::to_text(settings::get_settings().keyboard_implementation));
                           }));
  c.push_back(make_command(
      "start_nodra_keys_recording", Mode::Sync, doc_text({"Start key recording mode"}),
      [](AppContext& app, std::string binding_id) { return shortcuts_of(app).start_binding_capture(binding_id); },
      arg<std::string>("binding_id")));
  c.push_back(make_command("stop_nodra_keys_recording", Mode::Sync, doc_text({"Stop key recording mode"}),
                           [](AppContext& app) { return shortcuts_of(app).stop_binding_capture(); }));
  c.push_back(make_command("get_secure_input_status", Mode::Sync, "",
                           [](AppContext& app) { return shortcuts_of(app).secure_input_status(); }));
  c.push_back(make_command(
      "run_keyboard_diagnostic", Mode::Async, "",
      [](AppContext& app, std::optional<uint32_t> duration_secs) -> Result<KeyboardDiagnosticReport> {
        try {
          return shortcuts_of(app).run_keyboard_diagnostic(diagnostic_length(duration_secs));
        } catch (const std::exception& e) {
          return make_error(fmt::format("Diagnostic task failed: {}", e.what()));
        }
      },
      arg<std::optional<uint32_t>>("duration_secs")));
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
