// One button that shows the current theme and moves to the next: light, dark, system.
import { Monitor, Moon, Sun } from "lucide-react";
import { useTranslation } from "react-i18next";
import { applyTheme, isTheme, type Theme } from "../../lib/theme";
import { useSettingsStore } from "../../stores/settingsStore";

export const NEXT_THEME: Record<Theme, Theme> = { light: "dark", dark: "system", system: "light" };

export function ThemeToggle() {
  const { t } = useTranslation();
  const stored = useSettingsStore((s) => s.settings?.theme);
  const updateSetting = useSettingsStore((s) => s.updateSetting);
  const current: Theme = isTheme(stored) ? stored : "system";
  const next = NEXT_THEME[current];
  const label = t("theme.toggle", { current: t(`theme.options.${current}`), next: t(`theme.options.${next}`) });
  const Icon = current === "light" ? Sun : current === "dark" ? Moon : Monitor;
  return (
    <button
      type="button"
      className="theme-toggle"
      title={label}
      aria-label={label}
      data-theme-value={current}
      onClick={() => {
        applyTheme(next);
        void updateSetting("theme", next);
      }}
    >
      <Icon size={16} aria-hidden="true" />
    </button>
  );
}
