// The notetaker section: the notes page, fed by the frame's requests (a note to open, the consent
// dialog) and the settings dialog it asks for. Requests reach the section through the navigation store
// because the frame switches here first and the page mounts after; each request's number is
// remembered so that coming back to the section does not replay an old one.
import { useEffect } from "react";
import { useNavigation } from "../navigation";
import { NotesPage } from "../notes/NotesPage";
import { useNotetakerUi } from "../notes/notetakerUiStore";
import "../notes/notes.css";

let seenNoteRequest = 0;
let seenConsentRequest = 0;

export function NotetakerSection() {
  const noteRequest = useNavigation((s) => s.noteRequest);
  const consentRequest = useNavigation((s) => s.consentRequest);
  const settingsSection = useNotetakerUi((s) => s.settingsSection);
  const openSettingsDialog = useNavigation((s) => s.openSettingsDialog);

  useEffect(() => {
    if (!noteRequest || noteRequest.serial <= seenNoteRequest) return;
    seenNoteRequest = noteRequest.serial;
    useNotetakerUi.getState().requestOpen(noteRequest.id);
  }, [noteRequest]);
  useEffect(() => {
    if (consentRequest <= seenConsentRequest) return;
    seenConsentRequest = consentRequest;
    // The start that was refused (the tray's, the popup's) waits for the dialog's confirmation.
    // The refused start's own answer may have come first and left the same request waiting: keep it.
    const start = useNavigation.getState().consentStart;
    const ui = useNotetakerUi.getState();
    if (!ui.consentOpen || (start && !ui.pendingStart)) ui.openConsent(start);
  }, [consentRequest]);
  // The page asks for settings through its own store; the frame owns the dialog.
  useEffect(() => {
    if (settingsSection === null) return;
    openSettingsDialog(settingsSection);
    useNotetakerUi.getState().closeSettings();
  }, [settingsSection, openSettingsDialog]);

  return <NotesPage />;
}
