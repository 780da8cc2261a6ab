// The window-drag marker: an element carrying DRAG_ATTRIBUTE moves its window when pressed.
//   "" or "true"  a press on the element itself drags (not on its children)
//   "deep"        a press anywhere inside it drags
//   "false"       no dragging from here or through here
// The desktop shell injects the same behaviour (its handler runs first and stops the press); this
// one serves where no shell script runs, such as the page tests.
import { currentWindow } from "./ipc";

export const DRAG_ATTRIBUTE = "data-velto-drag-region";
const INSTALLED_FLAG = "__VELTO_DRAG_REGION__";

const CLICKABLE_TAGS = new Set(["A", "BUTTON", "INPUT", "SELECT", "TEXTAREA", "SUMMARY", "LABEL", "OPTION"]);
const CLICKABLE_ROLES = new Set(["button", "link", "menuitem", "tab", "checkbox", "radio", "switch", "option"]);

function isClickable(el: Element): boolean {
  if (CLICKABLE_TAGS.has(el.tagName)) return true;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  const tabIndex = el.getAttribute("tabindex");
  if (tabIndex !== null && tabIndex !== "-1") return true;
  const role = el.getAttribute("role");
  return role !== null && CLICKABLE_ROLES.has(role.toLowerCase());
}

// Whether a press on `target` should move the window: walk outwards to the first marker.
export function pressDrags(target: Element | null): boolean {
  for (let el = target, self = true; el; el = el.parentElement, self = false) {
    const marker = el.getAttribute(DRAG_ATTRIBUTE);
    if (marker === null) {
      if (isClickable(el)) return false;
      continue;
    }
    if (marker === "false") return false;
    if (marker === "deep") return true;
    if (marker === "" || marker === "true") return self;
    return false;
  }
  return false;
}

export function installDragRegions(): void {
  const flags = window as unknown as Record<string, unknown>;
  if (flags[INSTALLED_FLAG]) return;
  flags[INSTALLED_FLAG] = true;
  document.addEventListener("mousedown", (e) => {
    // The shell's own marker script, where present, has handled the press already.
    if (e.defaultPrevented || e.button !== 0 || !pressDrags(e.target as Element | null)) return;
    e.preventDefault();
    const win = currentWindow();
    const call = e.detail === 2 ? win.toggleMaximize() : win.startDragging();
    call.catch(() => {});
  });
}
