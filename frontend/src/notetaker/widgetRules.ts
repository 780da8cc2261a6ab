// The notetaker widget's decisions: its shape from the window's size, and whether a press was a
// click or the start of a drag.

export const DRAG_THRESHOLD_PX = 4;
export const COLLAPSE_DELAY_MS = 250;

// Vertical on the left and right edges; expanded once the back end has grown the window.
export function widgetShape(width: number, height: number): { vertical: boolean; expanded: boolean } {
  const vertical = height > width;
  return { vertical, expanded: vertical ? height >= 100 : width >= 120 };
}

export interface Press {
  x: number;
  y: number;
  dragging: boolean;
}

// A move with the primary button still down turns the press into a drag once the pointer is more
// than 4 px (straight-line distance) from where it was pressed.
export function becomesDrag(press: Press | null, x: number, y: number, primaryDown: boolean): boolean {
  if (!press || press.dragging || !primaryDown) return false;
  return Math.hypot(x - press.x, y - press.y) > DRAG_THRESHOLD_PX;
}

// The recording time split where a vertical widget stacks it ("1:02:03" → ["1", "02", "03"]).
export function clockParts(clock: string): string[] {
  return clock.split(":");
}
