// The dictation card and recording overlay commands. Their window work is the window
// subsystem's, reached through WindowServices.
#include "commands/app/app_commands.h"
#include "commands/app/window_services.h"

namespace velto::commands {

Status register_window_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command("dictation_card_close", Mode::Sync, "",
                           [](AppContext& app) { windows_of(app).close_dictation_card(); }));
  c.push_back(make_command(
      "dictation_card_fit", Mode::Sync,
      doc_text({"The page measured itself: grow or shrink to fit, keeping the bottom edge", "on the screen edge."}),
      [](AppContext& app, double height) { windows_of(app).fit_dictation_card(height); }, arg<double>("height")));
  c.push_back(make_command("overlay_drag_start", Mode::Sync,
                           doc_text({"The pill was pressed: the next moves are the user's drag."}),
                           [](AppContext& app) { windows_of(app).start_overlay_drag(); }));
  c.push_back(make_command("dictation_card_text", Mode::Sync, "",
                           [](AppContext& app) { return windows_of(app).dictation_card_text(); }));
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
