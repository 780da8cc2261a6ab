import "./notetakerPanel.css";
import { PagePlaceholder } from "../components/PagePlaceholder";
import { boot } from "../lib/boot";
import { installDragRegions } from "../lib/dragRegion";

installDragRegions();
void boot(() => <PagePlaceholder name="Velto Notetaker" />, { followTheme: true });
