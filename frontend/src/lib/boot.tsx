// The start-up of the card, popup, widget and panel pages: theme first, then the localisation
// module, then the page component.
import type { ComponentType } from "react";
import { listen } from "./ipc";
import { mountPage } from "./mount";
import { applyStoredTheme, applyTheme, isTheme, syncThemeFromSettings } from "./theme";
import { installTitleTips } from "./titleTips";

export interface BootOptions {
  // Follow the theme setting instead of drawing dark colours whatever the theme.
  followTheme?: boolean;
  // Draw the tooltips of titles in the page (the window's shell opens none of its own): only for
  // windows large enough to hold them.
  titleTips?: boolean;
}

export async function boot(Page: ComponentType, options: BootOptions = {}): Promise<void> {
  if (!options.followTheme) document.documentElement.classList.add("nt-dark");
  applyStoredTheme();
  void syncThemeFromSettings();
  listenToThemeChanges();
  if (options.titleTips) installTitleTips();
  const i18n = await import("../i18n");
  // These windows live as long as the application: they follow a language chosen meanwhile.
  listen<{ setting?: string }>("settings-changed", (event) => {
    if (event.payload?.setting === "app_language") void i18n.syncLanguageFromSettings();
  }).catch(() => {});
  const element = document.getElementById("root");
  if (!element) throw new Error('The page has no element "root"');
  mountPage(element, <Page />);
}

// Lives as long as the page; a failure to listen leaves the page in its current theme.
export function listenToThemeChanges(): void {
  listen<unknown>("theme-changed", (event) => {
    if (isTheme(event.payload)) applyTheme(event.payload);
  }).catch(() => {});
}
