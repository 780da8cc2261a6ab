// The notetaker windows' decisions as tables: the popup's reminder line, the panel's steps and the
// widget's shape and drag threshold.
import i18next from "i18next";
import { describe, expect, it } from "vitest";
import english from "../i18n/locales/en/translation.json";
import { panelSteps, stepState } from "./panelRules";
import { reminderLine } from "./popupRules";
import { becomesDrag, widgetShape } from "./widgetRules";

const i18n = i18next.createInstance();
void i18n.init({ resources: { en: { translation: english } }, lng: "en", initAsync: false, interpolation: { escapeValue: false } });
const t = (key: string, options?: Record<string, unknown>) => i18n.t(key, options ?? {}) as string;

describe("popup reminder line", () => {
  it.each([
    [44_000, "In 44 s"],
    [100, "In 1 s"],
    [44_999, "In 45 s"],
    [45_000, "In 1 min"],
    [46_000, "In 1 min"],
    [89_999, "In 1 min"],
    [90_000, "In 2 min"],
    [0, "Starting now"],
    [-30_000, "Starting now"],
    [-59_999, "Starting now"],
    [-61_000, "Started 1 min ago"],
    [-600_000, "Started 10 min ago"],
  ])("%d ms before the start reads %s", (d, want) => {
    expect(reminderLine(d, t)).toBe(want);
  });
});

describe("panel steps", () => {
  const shown = (...args: Parameters<typeof panelSteps>) => panelSteps(...args).map((s) => `${s.key}:${s.state}${s.percent !== undefined ? `:${s.percent}` : ""}`);
  it.each([
    ["saving", 0, "runs", ["saving:active", "transcribing:todo", "summarizing:todo", "done:todo"]],
    ["transcribing", 0, "runs", ["saving:done", "transcribing:active", "summarizing:todo", "done:todo"]],
    ["transcribing", 0.345, "off", ["saving:done", "transcribing:active:35", "done:todo"]],
    ["summarizing", 1, "runs", ["saving:done", "transcribing:done", "summarizing:active", "done:todo"]],
    ["summarizing", 1, "off", ["saving:done", "transcribing:done", "done:todo"]],
    ["done", 1, "needs_key", ["saving:done", "transcribing:done", "needsKey:muted", "done:done"]],
    ["recording", 0, "runs", ["saving:todo", "transcribing:todo", "summarizing:todo", "done:todo"]],
  ] as const)("phase %s, progress %d, summary %s", (phase, progress, summary, want) => {
    expect(shown(phase, progress, summary, null)).toEqual(want);
  });

  it("a failure is one step with its error, or none", () => {
    expect(panelSteps("failed", 0, "runs", "Disk full")).toEqual([{ key: "failed", state: "failed", text: "Disk full" }]);
    expect(panelSteps("failed", 0, "runs", undefined)).toEqual([{ key: "failed", state: "failed", text: null }]);
    expect(stepState("saving", "done")).toBe("done");
  });
});

describe("widget", () => {
  it.each([
    [84, 26, false, false],
    [160, 26, false, true],
    [119, 26, false, false],
    [120, 26, false, true],
    [26, 76, true, false],
    [26, 140, true, true],
    [26, 99, true, false],
    [26, 100, true, true],
  ])("a %d × %d window", (w, h, vertical, expanded) => {
    expect(widgetShape(w, h)).toEqual({ vertical, expanded });
  });

  it.each([
    [null, 50, 0, true, false],
    [{ x: 0, y: 0, dragging: false }, 4, 0, true, false],
    [{ x: 0, y: 0, dragging: false }, 5, 0, true, true],
    [{ x: 0, y: 0, dragging: false }, 3, 3, true, true],
    [{ x: 0, y: 0, dragging: false }, 9, 0, false, false],
    [{ x: 0, y: 0, dragging: true }, 9, 0, true, false],
  ])("press %j moved to (%d, %d), button down %s: drag %s", (press, x, y, down, want) => {
    expect(becomesDrag(press, x, y, down)).toBe(want);
  });
});
