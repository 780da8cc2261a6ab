// Stand-ins for the notes library page and the settings dialog, which come with their own
// pages. The frame already routes to them: the notes page reads `noteRequest` and
// `consentRequest` from the navigation store, the dialog reads `settingsDialog`.
import { useTranslation } from "react-i18next";
import { PagePlaceholder } from "../../components/PagePlaceholder";
import { Dialog } from "../../components/ui";
import { useNavigation } from "../navigation";

export function NotetakerSection() {
  const { t } = useTranslation();
  return <PagePlaceholder name={t("sidebar.notetaker")} />;
}

export function SettingsDialogSlot() {
  const { t } = useTranslation();
  const { open } = useNavigation((s) => s.settingsDialog);
  const close = useNavigation((s) => s.closeSettingsDialog);
  return (
    <Dialog open={open} onClose={close} title={t("sidebar.settings")} closeLabel={t("common.close")}>
      <PagePlaceholder name={t("sidebar.settings")} />
    </Dialog>
  );
}
