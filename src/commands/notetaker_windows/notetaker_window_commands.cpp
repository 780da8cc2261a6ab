/*
 * Registers four synchronous commands that drive the notetaker's windows. Each handler goes
 * through one helper that looks the notetaker up when the call arrives, so registration needs no
 * notetaker and one managed later is still found. The panel commands go on to the object behind
 * `windows()`, while the expand command goes to the notetaker itself, which keeps the expanded
 * flag.
 */
#include "commands/notetaker_windows/notetaker_window_commands.h"

#include "commands/call.h"
#include "commands/command.h"
#include "logging/log.h"
#include "notetaker/core/notetaker.h"

namespace velto::commands {
namespace {

// Runs `work` on the managed notetaker; without one (a run whose notetaker could not start)
// the request is logged and dropped, as a window request that finds no window.
template <typename Work>
void with_notetaker(AppContext& app, const char* command, Work work) {
  if (auto n = app.state.try_get<notetaker::Notetaker>()) {
    work(*n);
    return;
  }
  // The handler returns normally from here, so the front end gets a successful null answer and
  // only the log tells that nothing happened.
  log::warn(notetaker::kNotetakerTarget, "{}: the notetaker is not running", command);
}

}  // namespace

Status register_notetaker_window_commands(CommandList& list) {
  std::vector<CommandDefinition> c;
  c.push_back(make_command("notetaker_show_panel", Mode::Sync, doc_text({"Open the side panel (Dedi Zer \"Open notes\")."}),
                           [](AppContext& app) {
                             with_notetaker(app, "notetaker_show_panel",
                                            [](notetaker::Notetaker& n) { n.windows().show_live_notes_panel(); });
                           }));
  c.push_back(make_command("notetaker_hide_panel", Mode::Sync, "", [](AppContext& app) {
    with_notetaker(app, "notetaker_hide_panel", [](notetaker::Notetaker& n) { n.windows().hide_live_notes_panel(); });
  }));
  c.push_back(make_command(
      "notetaker_toggle_panel", Mode::Sync,
      doc_text({"Clicking the Dedi Zer opens the live notes, or puts them away."}), [](AppContext& app) {
        with_notetaker(app, "notetaker_toggle_panel",
                       [](notetaker::Notetaker& n) { n.windows().toggle_live_notes_panel(); });
      }));
  c.push_back(make_command(
      "notetaker_widget_expand", Mode::Sync, "",
      [](AppContext& app, bool expanded) {
        with_notetaker(app, "notetaker_widget_expand",
                       [expanded](notetaker::Notetaker& n) { n.set_widget_expanded(expanded); });
      },
      arg<bool>("expanded")));
  // The definitions are moved out, so `c` is spent after the loop. The first refusal ends it, and
  // nothing here takes back the commands added before.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
