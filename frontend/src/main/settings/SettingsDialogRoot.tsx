// The settings dialog as the main window mounts it: shown while the navigation store has it open,
// only once the notetaker settings have loaded, with whether summaries can be written asked
// afresh at mount, after every change of the meetings and each time a section is shown.
import { useCallback, useEffect, useState } from "react";
import { commands } from "../../lib/commands";
import { useEvent, useNotetakerSettings } from "../../lib/hooks";
import { useNavigation } from "../navigation";
import { SettingsDialog } from "./SettingsDialog";

export function SettingsDialogRoot() {
  const { open, section } = useNavigation((s) => s.settingsDialog);
  const openSettings = useNavigation((s) => s.openSettingsDialog);
  const closeSettings = useNavigation((s) => s.closeSettingsDialog);
  const { settings, save } = useNotetakerSettings();
  const [summaries, setSummaries] = useState(false);

  const askSummaries = useCallback(() => {
    commands
      .notetakerSummaryAvailable()
      .then((available) => setSummaries(available === true))
      .catch(() => {});
  }, []);
  useEffect(askSummaries, [askSummaries]);
  useEvent("notetaker-meetings-changed", askSummaries);
  useEffect(() => {
    if (open) askSummaries();
  }, [open, section, askSummaries]);

  // The upcoming list follows the calendar event that the refresh brings; its answer is not used.
  const onCalendarChanged = useCallback(() => {
    commands.notetakerRefreshCalendar().catch(() => {});
  }, []);

  if (!settings) return null;
  return (
    <SettingsDialog
      open={open}
      section={section}
      onSectionChange={openSettings}
      onClose={closeSettings}
      settings={settings}
      summariesAvailable={summaries}
      save={save}
      onCalendarChanged={onCalendarChanged}
    />
  );
}
