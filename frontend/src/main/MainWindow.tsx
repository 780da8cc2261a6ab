// The main window's page. Its sections come with the main-window pages; until then it shows
// that it loaded, in the current language and theme.
import { PagePlaceholder } from "../components/PagePlaceholder";
import { Toaster } from "../lib/hooks";

export function MainWindow() {
  return (
    <>
      <PagePlaceholder name="Velto" />
      <Toaster />
    </>
  );
}

export default MainWindow;
