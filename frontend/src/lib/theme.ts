// The theme store: the last applied theme is kept in the web view's local storage, so a page can
// show it before the settings have answered.
import { commands } from "./commands";

export type Theme = "system" | "light" | "dark";
export const THEME_STORAGE_KEY = "nodra.theme";
const THEMES: readonly Theme[] = ["system", "light", "dark"];

export function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage can be full or refused; the theme still applies for this page's life.
  }
}

export function readStoredTheme(): Theme {
  try {
    const stored = localStorage.getItem(THEME_STORAGE_KEY);
    return isTheme(stored) ? stored : "system";
  } catch {
    return "system";
  }
}

export function applyStoredTheme(): void {
  applyTheme(readStoredTheme());
}

export async function syncThemeFromSettings(): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    if (result.status !== "ok") return;
    const theme = (result.data as { theme?: unknown }).theme;
    applyTheme(isTheme(theme) ? theme : "system");
  } catch (e) {
    console.error("Failed to sync theme from settings:", e);
  }
}
