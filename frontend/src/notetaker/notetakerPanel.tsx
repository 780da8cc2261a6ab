import "./notetakerPanel.css";
import { boot } from "../lib/boot";
import { installDragRegions } from "../lib/dragRegion";
import { PanelPage } from "./PanelPage";

installDragRegions();
void boot(PanelPage, { followTheme: true, titleTips: true });
