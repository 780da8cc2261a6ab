// Draws a page into its root element and marks the document once the first drawing is in it,
// with the effects that drawing started: something that drives the page (the page tests) waits
// on that mark rather than on a quiet network, which a busy machine may never give. The same
// moment tells the back end that the page listens: the effects before have subscribed to its
// events, and what it sent while the page loaded comes now.
import type { ReactNode } from "react";
import { useEffect } from "react";
import { createRoot } from "react-dom/client";
import { announceListening } from "./ipc";

export const MOUNTED_ATTRIBUTE = "data-mounted";

// Last among its siblings, so its effect runs after those of the whole page before it.
function MountedMark() {
  useEffect(() => {
    announceListening();
    document.documentElement.setAttribute(MOUNTED_ATTRIBUTE, "");
  }, []);
  return null;
}

export function mountPage(element: HTMLElement, page: ReactNode): void {
  createRoot(element).render(
    <>
      {page}
      <MountedMark />
    </>,
  );
}
