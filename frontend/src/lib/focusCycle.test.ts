// @vitest-environment jsdom
// Tab and Shift+Tab go round a container's stops instead of leaving it.
import { afterEach, describe, expect, it } from "vitest";
import { cycleTab, tabStops } from "./focusCycle";

function build(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  document.body.append(root);
  // jsdom draws nothing: every element counts as drawn unless marked hidden here.
  for (const el of root.querySelectorAll<HTMLElement>("*"))
    el.getClientRects = () => (el.dataset.hidden !== undefined ? [] : [{}]) as unknown as DOMRectList;
  return root;
}

function tab(shift = false): KeyboardEvent {
  return new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, cancelable: true });
}

afterEach(() => (document.body.innerHTML = ""));

describe("focus cycle", () => {
  it("stops at what Tab reaches: not disabled, not out of the order, drawn", () => {
    const root = build(`<button id="a">A</button><button disabled>B</button><a href="#" id="c">C</a><a>no link</a>
      <div tabindex="0" id="d">D</div><div tabindex="-1">E</div><button tabindex="-1">F</button>
      <button data-hidden>G</button><input type="hidden"><input id="h">`);
    expect(tabStops(root).map((e) => e.id)).toEqual(["a", "c", "d", "h"]);
  });

  it.each([
    // focused, shift, acted, focused after
    ["last", false, true, "first"],
    ["first", true, true, "last"],
    ["middle", false, false, "middle"],
    ["middle", true, false, "middle"],
    ["first", false, false, "first"],
    ["outside", false, true, "first"],
    ["outside", true, true, "last"],
  ] as const)("Tab from %s (shift %s) acts %s and leaves the focus on %s", (from, shift, acted, to) => {
    const root = build(`<button id="first">1</button><button id="middle">2</button><button id="last">3</button>`);
    const outside = document.createElement("button");
    outside.id = "outside";
    document.body.append(outside);
    document.getElementById(from)!.focus();
    const e = tab(shift);
    expect(cycleTab(e, root)).toBe(acted);
    expect(e.defaultPrevented).toBe(acted);
    expect(document.activeElement?.id).toBe(to);
  });

  it("keeps the focus where it is when nothing in the container takes it", () => {
    const root = build(`<p>text only</p>`);
    const e = tab();
    expect(cycleTab(e, root)).toBe(true);
    expect(e.defaultPrevented).toBe(true);
  });
});
