// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { useEvent, useNotetakerStatus } from "./hooks";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge("main");
});

function mount(element: React.ReactElement) {
  const div = document.createElement("div");
  const root = createRoot(div);
  act(() => root.render(element));
  return { div, unmount: () => act(() => root.unmount()) };
}

const flush = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

describe("event hook", () => {
  it("calls the latest handler and stops listening when the component goes away", async () => {
    const got: unknown[] = [];
    function Probe({ tag }: { tag: string }) {
      useEvent<number>("mic-level", (p) => got.push(`${tag}:${p}`));
      return null;
    }
    const div = document.createElement("div");
    const root = createRoot(div);
    act(() => root.render(<Probe tag="a" />));
    await flush();
    act(() => root.render(<Probe tag="b" />));
    bridge.emit("mic-level", 1);
    expect(got).toEqual(["b:1"]);
    expect(bridge.listeners("mic-level")).toBe(1);
    act(() => root.unmount());
    await flush();
    expect(bridge.listeners("mic-level")).toBe(0);
  });

  it("a component gone before its listen completes never hears the event and leaves nothing behind", async () => {
    bridge.holdListens = true;
    const got: unknown[] = [];
    function Probe() {
      useEvent("hide-overlay", (p) => got.push(p));
      return null;
    }
    const m = mount(<Probe />);
    m.unmount();
    bridge.release();
    await flush();
    bridge.emit("hide-overlay", 1);
    expect(got).toEqual([]);
    expect(bridge.listeners()).toBe(0);
  });
});

describe("notetaker status hook", () => {
  it("does not let a late first answer replace a newer event", async () => {
    let answer!: (s: unknown) => void;
    bridge.answer = (cmd) => (cmd === "notetaker_status" ? new Promise((r) => (answer = r)) : null);
    let seen: unknown = undefined;
    function Probe() {
      seen = useNotetakerStatus()?.state ?? null;
      return null;
    }
    mount(<Probe />);
    await flush();
    act(() => bridge.emit("notetaker-status", { state: "recording" }));
    answer({ state: "idle" });
    await flush();
    expect(seen).toBe("recording");
  });
});
