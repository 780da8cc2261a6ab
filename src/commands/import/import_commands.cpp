/*
 * Defines the commands that import transcripts and Wispr Flow meetings and that connect Claude
 * Desktop, along with the JSON form of their two result types. Each result type has one record,
 * used both to encode values and to describe the type, so the two cannot drift apart. The handlers
 * hold little logic: they take the notetaker and the folders to look in from the application's
 * state and pass them to the import and MCP functions. Registration builds the definitions first
 * and then adds them to the list in order.
 */
#include "commands/import/import_commands.h"

#include "commands/bindings/record_wire.h"
#include "commands/command.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/import/transcript_import.h"
#include "notetaker/import/wispr_import.h"

namespace velto::commands {
namespace {

using notes_import::ImportReport;
using notetaker::Notetaker;
using NotetakerPtr = std::shared_ptr<Notetaker>;

// Built on the first call and shared after that; C++ makes this initialisation happen once even
// when threads race. Members are encoded in the order given here, so moving one changes the JSON
// text.
const Record<ImportReport>& import_report_record() {
  static const Record<ImportReport> r(
      "ImportReport", {"src/notetaker/mod", 150, 48}, "",
      {member("imported", &ImportReport::imported),
       member("failed", &ImportReport::failed, doc_text({"one element per unreadable file, in the form \"file name: reason\""}))});
  return r;
}

const Record<mcp::ClaudeConnection>& claude_connection_record() {
  using C = mcp::ClaudeConnection;
  static const Record<C> r(
      "ClaudeConnection", {"src/mcp", 333, 28}, doc_text({"What Settings shows for \"Connect to Claude\"."}),
      {member("desktop_installed", &C::desktop_installed, doc_text({"Claude Desktop is installed (its settings folder exists)."})),
       member("desktop_connected", &C::desktop_connected,
              doc_text({"Velto is in Claude Desktop's MCP servers, pointing at this copy."})),
       member("code_command", &C::code_command, doc_text({"The line to paste into a terminal for Claude Code."})),
       member("blocked", &C::blocked, doc_text({"Why connecting would not work from this copy (run from the disk image)."})),
       member("config_path", &C::config_path,
              doc_text({"Where Claude Desktop's config file is (shown when connecting fails)."})),
       member("can_reopen", &C::can_reopen, doc_text({"Velto can quit and reopen Claude Desktop for the user (macOS)."}))});
  return r;
}

// Falls back when no ImportPlaces is managed and also when its `home` function is empty, so a
// caller may set just one of the two functions. The result can be empty, which the import code
// receives as it is.
std::optional<std::filesystem::path> home_of(AppContext& app) {
  auto places = app.state.try_get<ImportPlaces>();
  return places && places->home ? places->home() : notes_import::home_folder();
}

mcp::ClaudePlaces claude_of(AppContext& app) {
  auto places = app.state.try_get<ImportPlaces>();
  return places && places->claude ? places->claude() : mcp::claude_places();
}

// The places are looked up anew for each command, and counting and importing share this context,
// so both search the same home folder. The callback holds its own shared pointer, which keeps the
// notetaker alive as long as the context exists.
notes_import::WisprImportContext wispr_context(AppContext& app, const NotetakerPtr& n) {
  return {n->store(), home_of(app), [n] { n->emit_meetings_changed(); }};
}

}  // namespace

ojson Wire<ImportReport>::encode(const ImportReport& value) { return import_report_record().encode(value); }
TypeExpr Wire<ImportReport>::describe(TypeRegistry& reg) { return import_report_record().describe(reg); }
ojson Wire<mcp::ClaudeConnection>::encode(const mcp::ClaudeConnection& value) {
  return claude_connection_record().encode(value);
}
TypeExpr Wire<mcp::ClaudeConnection>::describe(TypeRegistry& reg) { return claude_connection_record().describe(reg); }

Status register_import_commands(CommandList& list) {
  const auto notetaker = managed<Notetaker>("notetaker");
  std::vector<CommandDefinition> c;
  // The descriptors after the handler follow its parameters: first the notetaker, then "paths",
  // decoded to a list of strings. A value of another type, such as a single string, fails the
  // command.
  c.push_back(make_command(
      "notetaker_import", Mode::Sync, "",
      [](AppContext& app, NotetakerPtr n, std::vector<std::string> paths) {
        // Filled by position: store, id maker, clock, change callback. The id maker reads the
        // notetaker's wall clock at each call, so an id carries the time it was made, not the time
        // the command began.
        notes_import::TranscriptImportContext context{
            n->store(), [n] { return notetaker::make_meeting_id(n->wall()); }, app.now_ms,
            [n] { n->emit_meetings_changed(); }};
        return notes_import::import_transcript_files(context, paths);
      },
      notetaker, arg<std::vector<std::string>>("paths")));
  // Null and 0 differ for the caller: null means there is no Wispr Flow here, 0 that everything in
  // it has been imported.
  c.push_back(make_command(
      "notetaker_wispr_pending", Mode::Async,
      doc_text({"Meetings in Wispr Flow not yet imported; `None` = Wispr Flow not found."}),
      [](AppContext& app, NotetakerPtr n) { return notes_import::count_pending_wispr_meetings(wispr_context(app, n)); },
      notetaker));
  c.push_back(make_command(
      "notetaker_import_wispr", Mode::Async, "",
      [](AppContext& app, NotetakerPtr n) { return notes_import::import_wispr_flow(wispr_context(app, n)); }, notetaker));
  // Takes no notetaker, like the two commands after it: the Claude Desktop commands do not touch
  // the notes.
  c.push_back(make_command(
      "claude_connection_status", Mode::Sync, "",
      [](AppContext& app) { return mcp::claude_connection_status(claude_of(app)); }));
  c.push_back(make_command(
      "connect_claude_desktop", Mode::Sync,
      doc_text({"Add (or repoint) the `velto` entry in Claude Desktop's config, keeping",
                "everything else in the file. Claude Desktop reads it on its next start."}),
      [](AppContext& app) { return mcp::connect_claude_desktop(claude_of(app)); }));
  c.push_back(make_command(
      "reopen_claude_desktop", Mode::Async,
      doc_text({"Quit Claude Desktop (if it is open) and open it again, so it loads Velto.",
                "macOS only; elsewhere the user restarts it."}),
      // No way to quit and start another application here: the user restarts it.
      [](AppContext&) -> Status { return make_error(mcp::kClaudeReopenUnavailable); }));
  // Stops at the first definition the list refuses and returns that error; nothing here takes back
  // the ones already added. Each definition is moved out, so `c` must not be used after the loop.
  for (auto& command : c)
    if (Status s = list.add(std::move(command)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
