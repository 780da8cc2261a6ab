// Where a list opens beside its button: below it, unless the room below (up to the edge of the
// window or of the scrolling area that would cut it off) is too small for the list and there is
// more room above; its height is bounded by the room on the side it opens to.
import { useLayoutEffect, useState, type RefObject } from "react";

export interface Span {
  top: number;
  bottom: number;
}

export interface ListPlacement {
  upward: boolean;
  maxHeight: number;
}

const GAP = 4; // between the button and the list
const MARGIN = 8; // kept clear between the list and the edge

// `natural` is the list's height when nothing limits it (its own maximum included).
export function placeList(button: Span, natural: number, bounds: Span): ListPlacement {
  const below = bounds.bottom - button.bottom - GAP - MARGIN;
  const above = button.top - bounds.top - GAP - MARGIN;
  const upward = natural > below && above > below;
  return { upward, maxHeight: Math.max(0, Math.floor(Math.min(natural, upward ? above : below))) };
}

// The part of the window that an element's scrolling ancestors leave visible, top to bottom.
export function visibleSpan(element: Element): Span {
  let top = 0;
  let bottom = window.innerHeight;
  for (let e = element.parentElement; e; e = e.parentElement) {
    const style = getComputedStyle(e);
    if (!/(auto|scroll|hidden|clip)/.test(style.overflowY)) continue;
    const r = e.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

// Measures the open list before it is drawn and places it; null while closed.
export function useListPlacement(open: boolean, anchor: RefObject<HTMLElement | null>, list: RefObject<HTMLElement | null>): ListPlacement | null {
  const [placement, setPlacement] = useState<ListPlacement | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    const a = anchor.current;
    const l = list.current;
    if (!a || !l) return;
    const limit = parseFloat(getComputedStyle(l).maxHeight);
    const natural = Math.min(l.scrollHeight, Number.isFinite(limit) ? limit : Number.POSITIVE_INFINITY);
    const r = a.getBoundingClientRect();
    setPlacement(placeList({ top: r.top, bottom: r.bottom }, natural, visibleSpan(a)));
  }, [open, anchor, list]);
  return placement;
}

// The list's class and style for a placement.
export function placementProps(placement: ListPlacement | null): { className: string; style?: { maxHeight: number } } {
  if (!placement) return { className: "" };
  return { className: placement.upward ? " opens-up" : "", style: { maxHeight: placement.maxHeight } };
}
