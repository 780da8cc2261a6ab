// The main window's start-up: platform marker, stored theme, settings sync, model store, page.
import "../i18n";
import "./main.css";
import { osInfo } from "../lib/ipc";
import { mountPage } from "../lib/mount";
import { applyStoredTheme, syncThemeFromSettings } from "../lib/theme";
import { installTitleTips } from "../lib/titleTips";
import { useModelStore } from "../stores/modelStore";
import { MainWindow } from "./MainWindow";

try {
  document.documentElement.setAttribute("data-platform", osInfo().platform);
} catch {
  // Outside the application there is no platform to name.
}
applyStoredTheme();
void syncThemeFromSettings();
void useModelStore.getState().initialize();
installTitleTips();
mountPage(document.getElementById("root")!, <MainWindow />);
