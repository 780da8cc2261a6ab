import "./notetaker.css";
import { boot } from "../lib/boot";
import { installDragRegions } from "../lib/dragRegion";
import { DictationCard } from "./DictationCardPage";

installDragRegions();
void boot(DictationCard);
