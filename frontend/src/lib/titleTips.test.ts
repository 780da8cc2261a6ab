import { describe, expect, it } from "vitest";
import { placeTip, tipText } from "./titleTips";

describe("title tips", () => {
  const view = { width: 800, height: 600 };
  const tip = { width: 200, height: 30 };
  it.each([
    ["centred below the control", { left: 300, top: 100, width: 40, height: 30 }, { left: 220, top: 136 }],
    ["above a control at the window's foot", { left: 300, top: 560, width: 40, height: 30 }, { left: 220, top: 524 }],
    ["inside the window's left edge", { left: 0, top: 100, width: 40, height: 30 }, { left: 4, top: 136 }],
    ["inside the window's right edge", { left: 780, top: 100, width: 20, height: 30 }, { left: 596, top: 136 }],
  ])("%s", (_case, anchor, want) => {
    expect(placeTip(anchor, tip, view)).toEqual(want);
  });

  it("keeps a tip wider than the window at its left margin, and one taller below the control", () => {
    expect(placeTip({ left: 10, top: 10, width: 20, height: 20 }, { width: 900, height: 700 }, view)).toEqual({ left: 4, top: 36 });
  });

  it.each([
    ["Rescan", "Rescan"],
    ["  More actions \n", "More actions"],
    ["", null],
    ["   ", null],
    [null, null],
  ])("the title %j shows %j", (title, want) => {
    const el = { getAttribute: (name: string) => (name === "title" ? title : null) } as unknown as Element;
    expect(tipText(el)).toBe(want);
  });
});
