// The notes library's commands on the dispatcher: reading, searching and organising the notes.
// Every change is announced once the store's lock is released.
#include "commands/command.h"
#include "commands/notetaker/notetaker_commands.h"
#include "commands/notetaker/notetaker_types.h"
#include "notetaker/store/notes_query.h"
#include "notetaker/store/notes_writes.h"

namespace velto::commands {
namespace {

using notetaker::Notetaker;
using NotesOwner = std::shared_ptr<Notetaker>;

// Runs a change of the library and announces it when it succeeded.
Status announced(Notetaker& n, Status change) {
  // The change argument is evaluated before this function is entered, so the store call has
  // already finished when the event goes out. A failed change passes through with its error
  // untouched and sends nothing, so listeners are not told to reload notes that did not change.
  if (change.ok()) n.emit_meetings_changed();
  return change;
}

}  // namespace

// Collects the definitions first and hands them to the list at the end. In each entry the handler
// takes the app context, then the managed Notetaker, then its arguments in the order the arg
// entries name them; changing one side means changing the other.
Status register_notes_commands(CommandList& list) {
  const auto nt = managed<Notetaker>("notetaker");
  std::vector<CommandDefinition> c;
  c.push_back(make_command(
      "notetaker_list", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::optional<std::string> query) { return notes::list_meetings(n->store(), query); },
      nt, arg<std::optional<std::string>>("query")));
  c.push_back(make_command(
      "notetaker_get", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::string id) { return notes::load_meeting_detail(n->store(), id); }, nt,
      arg<std::string>("id")));
  // The rows go in one transaction before the audio folder, so a failed deletion never leaves a
  // note whose recording is gone.
  c.push_back(make_command(
      "notetaker_delete", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::string id) {
        // The recordings folder comes from the same Notetaker as the store, so the rows and the
        // audio removed belong together.
        return announced(*n, notes::delete_note(n->store(), id, n->recordings_dir()));
      },
      nt, arg<std::string>("id")));
  c.push_back(make_command(
      "notetaker_rename", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::string id, std::string title) {
        return announced(*n, notes::rename_note(n->store(), id, title));
      },
      nt, arg<std::string>("id"), arg<std::string>("title")));
  // The one entry here registered as Async; the other notes commands are Sync.
  c.push_back(make_command(
      "notetaker_list_notes", Mode::Async, doc_text({"One page of the notes list (filters, sort, full-text search)."}),
      [](AppContext&, NotesOwner n, notes::NoteQuery query) { return notes::query_notes(n->store(), query); }, nt,
      arg<notes::NoteQuery>("query")));
  c.push_back(make_command("notetaker_people", Mode::Sync,
                           doc_text({"Everyone in at least one note, for the person filter."}),
                           [](AppContext&, NotesOwner n) { return notes::list_people(n->store()); }, nt));
  c.push_back(make_command("notetaker_folders", Mode::Sync, "",
                           [](AppContext&, NotesOwner n) { return notes::list_folders(n->store()); }, nt));
  c.push_back(make_command(
      "notetaker_create_folder", Mode::Sync, "",
      [](AppContext& app, NotesOwner n, std::string name) -> Result<notes::Folder> {
        // The app's clock is read here and passed in, so the store function gets its creation time
        // from the caller.
        auto folder = notes::create_folder(n->store(), name, app.now_ms());
        // The announced helper carries only a Status and would drop the new folder, so its check
        // is repeated here and the caller still receives the Folder.
        if (folder.ok()) n->emit_meetings_changed();
        return folder;
      },
      nt, arg<std::string>("name")));
  c.push_back(make_command(
      "notetaker_rename_folder", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::string id, std::string name) {
        return announced(*n, notes::rename_folder(n->store(), id, name));
      },
      nt, arg<std::string>("id"), arg<std::string>("name")));
  c.push_back(make_command(
      "notetaker_delete_folder", Mode::Sync, "",
      [](AppContext&, NotesOwner n, std::string id) { return announced(*n, notes::delete_folder(n->store(), id)); },
      nt, arg<std::string>("id")));
  c.push_back(make_command(
      "notetaker_move_note", Mode::Sync, doc_text({"Put a note in a folder, or back in no folder with `null`."}),
      [](AppContext&, NotesOwner n, std::string id, std::optional<std::string> folder_id) {
        // An empty folder_id is handed on as it is and is no error: it takes the note out of its
        // folder.
        return announced(*n, notes::move_note_to_folder(n->store(), id, folder_id));
      },
      nt, arg<std::string>("id"), arg<std::optional<std::string>>("folder_id")));
  // The first definition the list refuses ends the registration with that error; those added
  // before it are not taken back here. Each definition is moved out, so the vector must not be
  // read afterwards.
  for (auto& d : c)
    if (Status s = list.add(std::move(d)); !s.ok()) return s;
  return {};
}

}  // namespace velto::commands
