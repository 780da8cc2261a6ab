// The keyboard's Tab order inside one container: the elements it stops at, and moving the focus
// round from the last to the first (Shift+Tab: from the first to the last), as a dialog does
// and as a window does whose page is all there is in it: on Linux, Tab past the page's last
// element leaves the web view for the window itself, one stop that shows no focus anywhere.

export const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The elements of `root` that Tab stops at, in document order: focusable, not taken out of the
// order and drawn.
export function tabStops(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
}

// For a Tab key press: when it would take the focus past the last stop of `root` (Shift+Tab:
// before its first), or comes from outside `root`, the focus goes round to the other end and the
// browser's own move is stopped. With no stop at all the focus stays where it is. Returns
// whether it acted.
export function cycleTab(e: KeyboardEvent, root: HTMLElement): boolean {
  if (e.key !== "Tab") return false;
  const stops = tabStops(root);
  if (stops.length === 0) {
    e.preventDefault();
    return true;
  }
  const at = document.activeElement;
  const outside = !root.contains(at);
  const target = e.shiftKey ? (at === stops[0] || outside ? stops[stops.length - 1] : null) : at === stops[stops.length - 1] || outside ? stops[0] : null;
  if (!target) return false;
  e.preventDefault();
  target.focus();
  return true;
}
