// "Auto-Delete Recordings": how long recordings are kept.
import { useTranslation } from "react-i18next";
import { Dropdown, SettingRow } from "../../components/ui";
import { useSettings } from "../../stores/settingsStore";

export function RetentionRow() {
  const { t } = useTranslation();
  const s = useSettings();
  const limit = s.settings?.history_limit ?? 5;
  const options = [
    { value: "never", label: t("settings.debug.recordingRetention.never") },
    { value: "preserve_limit", label: t("settings.debug.recordingRetention.preserveLimit", { count: limit }) },
    { value: "days3", label: t("settings.debug.recordingRetention.days3") },
    { value: "weeks2", label: t("settings.debug.recordingRetention.weeks2") },
    { value: "months3", label: t("settings.debug.recordingRetention.months3") },
  ];
  return (
    <SettingRow grouped descriptionAs="tooltip" title={t("settings.debug.recordingRetention.title")} description={t("settings.debug.recordingRetention.description")}>
      <Dropdown
        options={options}
        selectedValue={s.settings?.recording_retention_period ?? "never"}
        placeholder={t("settings.debug.recordingRetention.placeholder")}
        disabled={s.isUpdating("recording_retention_period")}
        onSelect={(v) => void s.updateSetting("recording_retention_period", v as "never")}
      />
    </SettingRow>
  );
}
