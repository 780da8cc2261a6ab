import "./notetaker.css";
import { boot } from "../lib/boot";
import { WidgetPage } from "./WidgetPage";

// The widget handles its own presses: a click toggles the live notes, a move drags the window.
void boot(WidgetPage);
