import { describe, expect, it } from "vitest";
import { initialOverlayState, overlayReducer, type OverlayAction, type OverlayState } from "./overlayState";

const run = (actions: OverlayAction[], from: OverlayState = initialOverlayState) => actions.reduce(overlayReducer, from);

describe("overlay state", () => {
  it("a recording show clears the last recording; a transcribing show keeps the text", () => {
    const recorded = run([
      { type: "show", mode: "streaming" },
      { type: "ready" },
      { type: "level", level: 0.8 },
      { type: "text", text: { committed: "a", tentative: "b" } },
      { type: "tick" },
    ]);
    expect(recorded).toMatchObject({ visible: true, ready: true, level: 0.8, seconds: 1, run: 1 });
    expect(run([{ type: "show", mode: "transcribing" }], recorded)).toMatchObject({ mode: "transcribing", ready: true, text: { committed: "a", tentative: "b" }, run: 1 });
    expect(run([{ type: "show", mode: "recording" }], recorded)).toMatchObject({ ready: false, level: 0, text: { committed: "", tentative: "" }, run: 1 });
  });

  it("each streaming show starts a new run: listening, seconds 0, sticking to the bottom", () => {
    const before = run([
      { type: "show", mode: "streaming" },
      { type: "phase", payload: { phase: "working", kind: "polishing" } },
      { type: "stick", stick: false },
      { type: "overflowing", overflowing: true },
      { type: "loading-seen" },
    ]);
    expect(before).toMatchObject({ phase: "working", workKind: "polishing", loadingSeen: true });
    expect(run([{ type: "show", mode: "streaming" }], before)).toMatchObject({
      phase: "listening",
      workKind: "transcribing",
      seconds: 0,
      loadingSeen: false,
      run: 2,
      stickToBottom: true,
      overflowing: false,
    });
  });

  it("hide keeps everything but visibility and readiness", () => {
    const shown = run([{ type: "show", mode: "recording" }, { type: "ready" }, { type: "position", position: "left" }]);
    expect(run([{ type: "hide" }], shown)).toEqual({ ...shown, visible: false, ready: false });
  });

  it.each([
    [{ phase: "working", kind: "polishing" }, "working", "polishing"],
    [{ phase: "working" }, "working", "transcribing"],
    [{ phase: "listening", kind: null }, "listening", "transcribing"],
    [null, "listening", "transcribing"],
  ])("phase payload %j gives %s / %s", (payload, phase, kind) => {
    expect(run([{ type: "phase", payload }])).toMatchObject({ phase, workKind: kind });
  });

  it.each([
    ["top", "top"],
    ["left", "left"],
    ["middle", "bottom"],
    [3, "bottom"],
    [null, "bottom"],
  ])("position %j is %s", (position, edge) => {
    expect(run([{ type: "position", position }]).position).toBe(edge);
  });

  it("a model load marks loading; only its end clears the slow mark", () => {
    const slow = run([{ type: "loading-started" }, { type: "loading-slow" }]);
    expect(slow).toMatchObject({ modelLoading: true, loadingSlow: true });
    expect(run([{ type: "loading-started" }], slow)).toMatchObject({ modelLoading: true, loadingSlow: false });
    expect(run([{ type: "loading-ended" }], slow)).toMatchObject({ modelLoading: false, loadingSlow: false });
  });
  it("a notice shows by itself, names its kind and reason, and goes with the next show or hide", () => {
    const recorded = run([{ type: "show", mode: "recording" }, { type: "ready" }, { type: "hide" }]);
    const told = run([{ type: "notice", notice: { kind: "recording_not_saved", reason: "No space left on device" } }], recorded);
    expect(told).toMatchObject({ visible: true, mode: "notice", notice: { kind: "recording_not_saved", reason: "No space left on device" } });
    expect(run([{ type: "notice", notice: { kind: "no_speech", reason: null } }], recorded).notice).toEqual({ kind: "no_speech", reason: "" });
    expect(run([{ type: "show", mode: "recording" }], told)).toMatchObject({ mode: "recording", notice: null });
    expect(run([{ type: "hide" }], told)).toMatchObject({ visible: false, notice: null });
    // What the page does not know changes nothing.
    for (const notice of [null, "no_speech", { kind: "gone" }, { reason: "x" }]) {
      expect(run([{ type: "notice", notice }], recorded)).toBe(recorded);
    }
  });
});
