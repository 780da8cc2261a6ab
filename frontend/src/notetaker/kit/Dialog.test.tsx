// @vitest-environment jsdom
// The dialog's focus trap: its first frame moves the focus into the dialog, unless a Tab pressed
// before that frame already took it there (the frame would send it back to the start).
import { act, useRef } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useFocusTrap } from "./Dialog";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let frames: FrameRequestCallback[] = [];
beforeEach(() => {
  frames = [];
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal("cancelAnimationFrame", () => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  document.body.innerHTML = "";
});

function Trapped() {
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(true, () => {}, panel);
  return (
    <div ref={panel} tabIndex={-1} id="panel">
      <button id="close">Close</button>
      <button id="copy">Copy</button>
    </div>
  );
}

function open() {
  const div = document.createElement("div");
  document.body.appendChild(div);
  const root = createRoot(div);
  act(() => root.render(<Trapped />));
  return () => act(() => root.unmount());
}

describe("focus trap", () => {
  it.each([
    { what: "nothing focused yet", before: null, after: "panel" },
    { what: "a Tab already in the dialog", before: "copy", after: "copy" },
  ])("its first frame with $what leaves the focus on #$after", ({ before, after }) => {
    const close = open();
    if (before) document.getElementById(before)!.focus();
    act(() => frames.forEach((f) => f(0)));
    expect(document.activeElement?.id).toBe(after);
    close();
  });
});
