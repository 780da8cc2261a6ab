import "./notetaker.css";
import { boot } from "../lib/boot";
import { installDragRegions } from "../lib/dragRegion";
import { PopupPage } from "./PopupPage";

installDragRegions();
void boot(PopupPage);
