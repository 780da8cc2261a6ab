// The What's New dialog: the release note of a version the user has not seen yet, or one the
// debug page asks to preview.
import { Component, useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Markdown } from "../../components/Markdown";
import { Dialog } from "../../components/ui";
import { invoke } from "../../lib/ipc";
import { useSettingsStore } from "../../stores/settingsStore";
import { useNavigation } from "../navigation";
import { chooseReleaseNote, type ReleaseNote } from "./frameRules";
import { RELEASE_NOTES } from "./releaseNotes";

const NOTE_SCHEMES = ["http:", "https:", "mailto:"];

// A failure while drawing the dialog removes the dialog only.
class Isolated extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("Failed to show What's New:", error);
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

export function ReleaseNoteDialog({ note, onClose }: { note: ReleaseNote; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Dialog open onClose={onClose} title={t("whatsNew.title", { version: note.version })} closeLabel={t("common.close")}>
      <div className="whats-new-body">
        <Markdown text={note.markdown} schemes={NOTE_SCHEMES} openFailure="Failed to open release note link:" />
      </div>
    </Dialog>
  );
}

export function WhatsNew({ notes = RELEASE_NOTES }: { notes?: readonly ReleaseNote[] }) {
  const settings = useSettingsStore((s) => s.settings);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const previewNote = useNavigation((s) => s.previewNote);
  const showPreviewNote = useNavigation((s) => s.showPreviewNote);
  const [version, setVersion] = useState<string | null>(null);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const wanted = settings !== null && settings.show_whats_new_on_update === true;

  useEffect(() => {
    if (!wanted) return;
    let live = true;
    invoke<string>("plugin:app|version")
      .then((v) => live && setVersion(v))
      .catch((e) => console.error("Failed to load release notes:", e));
    return () => {
      live = false;
    };
  }, [wanted]);

  if (previewNote) {
    return (
      <Isolated key={`preview-${previewNote.version}`}>
        <ReleaseNoteDialog note={previewNote} onClose={() => showPreviewNote(null)} />
      </Isolated>
    );
  }
  if (!wanted || !version) return null;
  const note = chooseReleaseNote(notes, version, settings?.whats_new_last_seen_version, dismissed);
  if (!note) return null;
  const dismiss = () => {
    setDismissed(note.version);
    void updateSetting("whats_new_last_seen_version", note.version);
  };
  return (
    <Isolated key={note.version}>
      <ReleaseNoteDialog note={note} onClose={dismiss} />
    </Isolated>
  );
}
