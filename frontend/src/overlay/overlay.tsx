// The recording overlay's own start-up: the localisation module is loaded ahead with the page,
// and the stylesheet is dark in every theme, so no start-up module is needed.
import "../i18n";
import "./overlay.css";
import { listenToThemeChanges } from "../lib/boot";
import { installDragRegions } from "../lib/dragRegion";
import { mountPage } from "../lib/mount";
import { applyStoredTheme, syncThemeFromSettings } from "../lib/theme";
import { RecordingOverlay } from "./RecordingOverlay";

applyStoredTheme();
void syncThemeFromSettings();
listenToThemeChanges();
installDragRegions();
mountPage(document.getElementById("root")!, <RecordingOverlay />);
